/*
 * Runs the qv_analytics client end to end against a local HTTP test server. Tests call Init,
 * Track, AddSuperProperties, Flush and Shutdown, then check what the collector received or what
 * was written to the staging file. Each received body is unwrapped by DecodeBody, which undoes the
 * percent, base64 and gzip layers. EventNames then parses the resulting JSON array. The fixture
 * gives every test a UTC time zone, a temp directory for the staging file, a controllable
 * TestClock and a server whose /collect handler accepts each request. Gate lets a handler block
 * mid-request so tests can race Flush against Shutdown.
 */
#include "telemetry/analytics_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/locations.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"
#include "support/test_ca.h"
#include "support/test_clock.h"

namespace qv_analytics {
namespace {

using oru::testing::Fault;
using oru::testing::HttpRequest;
using oru::testing::HttpResponse;
using oru::testing::HttpTestServer;
using oru::testing::ReadFileForTesting;
using oru::testing::ScopedTempDir;
using oru::testing::TestClock;
using oru::testing::WriteFileForTesting;

// Replaces each "%XY" with the byte whose hex value is XY and copies every other character. A '%'
// with fewer than two characters after it is copied unchanged. Example: "a%2Bb" becomes "a+b".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Collects 6 bits per symbol in buffer and emits a byte as soon as 8 or more bits are pending, so
// only the low byte after the shift matters. It stops at the first '=' padding and returns a
// marker for any character outside the alphabet. Example: "TQ==" gives 19 then 16, so buffer is
// 1232 with 12 bits pending; 1232>>4 is 77, which is 'M'.
std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return "<bad base64>";
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Only a gzip stream (window bits 31) is accepted.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // Window bits 31 means 15 plus 16, which tells zlib to expect a gzip header and trailer rather
  // than a raw or zlib stream.
  if (inflateInit2(&stream, 31) != Z_OK) return "<inflateInit2 failed>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int code = Z_OK;
  // Inflates into the 4 KiB chunk repeatedly, appending whatever each call produced. The loop ends
  // on the first code other than Z_OK: Z_STREAM_END for a complete stream, or an error when the
  // input is truncated or corrupt.
  while (code == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  // Only a stream that reached its end yields the text, so a truncated body shows up as a mismatch
  // in the test rather than as partial JSON.
  return code == Z_STREAM_END ? out : "<not a gzip stream>";
}

// The JSON array carried by a collector body.
std::string DecodeBody(const std::string& body) {
  const std::string prefix = "data_list=";
  const std::string suffix = "&gzip=1";
  // The size check keeps the prefix and suffix from overlapping in a body shorter than both
  // together.
  if (body.rfind(prefix, 0) != 0 || body.size() < prefix.size() + suffix.size() ||
      body.compare(body.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "<bad body: " + body + ">";
  }
  const std::string encoded = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
  // Every payload byte must be alphanumeric, '%' or one of "-._~". A raw '+', '/' or '=' left over
  // from base64 therefore makes the body fail.
  for (char c : encoded) {
    const bool unreserved = std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (!unreserved) return "<unencoded byte in body>";
  }
  // Undoes the layers in reverse order of encoding: percent-encoding first, then base64, then
  // gzip.
  return Gunzip(Base64Decode(PercentDecode(encoded)));
}

// The "event" names of a batch, in order.
std::vector<std::string> EventNames(const std::string& body) {
  std::vector<std::string> names;
  auto doc = oru::JsonDocument::Parse(DecodeBody(body));
  // Returns a single marker element, so a failed decode shows as a readable mismatch in EXPECT_EQ.
  if (!doc || !doc->root().IsArray()) return {"<not a JSON array>"};
  // A record without a text "event" field contributes "?" so that positions still line up.
  for (int i = 0; i < doc->root().Size(); ++i) names.push_back(doc->root().At(i).Get("event").String().value_or("?"));
  return names;
}

// Builds a half-open range: Names("e", 1, 4) yields e1, e2, e3.
std::vector<std::string> Names(const std::string& prefix, int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// Builds one staging-file line with a fixed distinct_id and time. It is used to seed staging files
// and to build large batches.
std::string RecordLine(const std::string& event) {
  return "{\"distinct_id\":\"old\",\"event\":\"" + event + "\",\"time\":1,\"type\":\"track\"}";
}

// A gate a collector handler waits on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups. Once opened, the gate stays open for every
    // later Wait.
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    // Setting the flag under the lock means a waiter cannot miss the change between checking it
    // and going to sleep.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class AnalyticsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp stops the test before any client is created.
    ASSERT_TRUE(server_.ok()) << server_.error();
    // The default handler returns a default HttpResponse, which the flushes in these tests accept
    // as a successful send.
    server_.SetHandler("POST", "/collect", [](const HttpRequest&) { return HttpResponse{}; });
  }
  // Shutting down after each test means the next test starts with no client instance.
  void TearDown() override { Shutdown(); }

  void InitClient(std::vector<std::string> urls = {}) {
    // With no URLs given, the client uses only the fixture server's /collect.
    if (urls.empty()) urls = {server_.Url("/collect")};
    ASSERT_TRUE(Init(staging_, urls, "device-1", clock_));
  }

  void TrackAll(const std::vector<std::string>& names) {
    for (const auto& name : names) ASSERT_TRUE(Track(name, PropertiesNode()));
  }

  // Flushes once and returns the event names the collector received.
  std::vector<std::string> FlushedNames() {
    // Clearing the log first makes the count cover this flush alone; zero or several requests
    // yield a marker element.
    server_.ClearLog();
    EXPECT_TRUE(Flush());
    const auto requests = server_.RequestsFor("/collect");
    if (requests.size() != 1) return {"<" + std::to_string(requests.size()) + " requests>"};
    return EventNames(requests[0].body);
  }

  std::string LastBatch() {
    // Reads the most recent request without clearing the log, so it can follow a plain Flush.
    const auto requests = server_.RequestsFor("/collect");
    return requests.empty() ? "<none>" : DecodeBody(requests.back().body);
  }

  // utc_ is declared first so that TZ is set before anything formats times. staging_ reads dir_,
  // which must be declared before it because members initialise in declaration order.
  oru::testing::ScopedEnv utc_{"TZ", "UTC"};
  ScopedTempDir dir_;
  std::string staging_ = dir_.Child("analytics.dat");
  TestClock clock_;
  HttpTestServer server_;
};

TEST_F(AnalyticsClientTest, RecordJsonListsKeysInByteOrderWithLibAndEscapes) {
  InitClient();
  PropertiesNode super;
  // Keys sort by byte value, so '$' comes before upper case and upper case before lower case; that
  // is why "Zone" follows "$lib_version" and precedes "a".
  super.SetText("Zone", "eu");  // upper case sorts before lower case
  AddSuperProperties(super);

  PropertiesNode props;
  props.SetInteger("b", int32_t{-7});
  props.SetText("a", "x\ty\"z\\");
  // The expected record shows "$project" removed from properties and emitted as the top-level
  // "project".
  props.SetText("$project", "proj");
  // The expected "0.333333" shows six significant digits.
  props.SetNumber("n", 1.0 / 3.0);
  props.SetBoolean("flag", true);
  props.SetTextList("list", {"p", "q"});
  props.SetText("name", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
  // The DateTime is rendered as text in UTC with a millisecond part, which depends on the TZ set
  // by the fixture.
  props.SetDateTime("when", 1704067200, 42);
  PropertiesNode nested;
  // The value exceeds 32 bits and must come through unchanged inside the nested object.
  nested.SetInteger("k", int64_t{5000000000});
  props.SetObject("obj", nested);
  ASSERT_TRUE(Track("install_start", props));
  ASSERT_TRUE(Flush());

  const auto requests = server_.RequestsFor("/collect");
  ASSERT_EQ(requests.size(), 1u);
  // Every request carries this fixed User-Agent and no Cookie header.
  EXPECT_EQ(requests[0].Header("User-Agent"), "QvAnalytics CPP SDK 0.8");
  EXPECT_FALSE(requests[0].HasHeader("Cookie"));
  EXPECT_EQ(DecodeBody(requests[0].body),
            "[{\"distinct_id\":\"device-1\",\"event\":\"install_start\","
            "\"lib\":{\"$lib\":\"cpp\",\"$lib_method\":\"code\",\"$lib_version\":\"0.8\"},"
            "\"project\":\"proj\","
            "\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"0.8\",\"Zone\":\"eu\",\"a\":\"x\\ty\\\"z\\\\\","
            "\"b\":-7,\"flag\":true,\"list\":[\"p\",\"q\"],\"n\":0.333333,"
            "\"name\":\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80\",\"obj\":{\"k\":5000000000},"
            "\"when\":\"2024-01-01 00:00:00.042\"},"
            "\"time\":1704067200000,\"type\":\"track\"}]");
}

TEST_F(AnalyticsClientTest, TimePropertyBecomesRecordTimeAndEventOverridesSuperProperties) {
  InitClient();
  PropertiesNode super;
  super.SetText("channel", "super");
  super.SetText("keep", "yes");
  AddSuperProperties(super);
  PropertiesNode props;
  props.SetText("channel", "event");
  // "$time" leaves properties and becomes the record time in milliseconds: 1700000000 seconds plus
  // 123 ms gives 1700000000123.
  props.SetDateTime("$time", 1700000000, 123);
  ASSERT_TRUE(Track("e", props));
  ASSERT_TRUE(Flush());
  // "channel" from the event replaces the super property's value, while "keep" from the super
  // properties survives.
  EXPECT_EQ(LastBatch(),
            "[{\"distinct_id\":\"device-1\",\"event\":\"e\","
            "\"lib\":{\"$lib\":\"cpp\",\"$lib_method\":\"code\",\"$lib_version\":\"0.8\"},"
            "\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"0.8\",\"channel\":\"event\",\"keep\":\"yes\"},"
            "\"time\":1700000000123,\"type\":\"track\"}]");
}

TEST_F(AnalyticsClientTest, RejectedTextValuesAreNotSetAndTheEventStillGoes) {
  struct Case {
    std::string value;
    std::string diagnostic;
  };
  const std::string too_long = "String property 'v' is too long, value: ";
  const std::string not_utf8 = "String property 'v' is not valid UTF-8 string, value: ";
  const std::vector<Case> rejected = {
      {std::string(8193, 'a'), too_long},
      {"a\x01" "b", not_utf8},
      {"\x1F", not_utf8},
      {"\x7F", not_utf8},
      {"\xC3\x28", not_utf8},          // lead byte without continuation
      {"\xC0\xAF", not_utf8},          // overlong
      {"\xED\xA0\x80", not_utf8},      // surrogate half
      {"\xF4\x90\x80\x80", not_utf8},  // beyond U+10FFFF
      {"\xE2\x82", not_utf8},          // cut short at the end
  };
  InitClient();
  for (const auto& c : rejected) {
    PropertiesNode props;
    props.SetText("v", "before");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(props.SetText("v", c.value));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.diagnostic + c.value + "\n");
    // A rejected SetText leaves the previous value in place.
    EXPECT_EQ(props.Find("v")->text(), "before");
  }
  PropertiesNode props;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(props.SetText("bad", "\x01"));
  // A list fails as a whole when any element fails, and the diagnostic quotes the offending
  // element.
  EXPECT_FALSE(props.SetTextList("list", {"ok", "\xFF"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "String property 'bad' is not valid UTF-8 string, value: \x01\n"
            "String property 'list' is not valid UTF-8 string, value: \xFF\n");
  EXPECT_TRUE(props.SetText("edge", std::string(8192, 'b')));
  EXPECT_TRUE(props.SetText("ctl", "t\tn\nr\r"));
  ASSERT_TRUE(Track("e", props));
  ASSERT_TRUE(Flush());
  const std::string batch = LastBatch();
  // Keys whose set failed are absent from the sent record, yet the event itself is still sent.
  EXPECT_EQ(batch.find("\"bad\""), std::string::npos);
  EXPECT_EQ(batch.find("\"list\""), std::string::npos);
  EXPECT_NE(batch.find("\"ctl\":\"t\\tn\\nr\\r\""), std::string::npos);
  EXPECT_NE(batch.find(std::string(8192, 'b')), std::string::npos);
}

TEST_F(AnalyticsClientTest, NameChecksDropTheEvent) {
  struct Case {
    std::string event;
    std::string key;
    bool accepted;
    std::string diagnostic;
  };
  const std::string bad_key = "The Property Key need to be a valid variable name.\n";
  const std::string long_key = "The Property Key is empty or too long, max length is 100\n";
  // Keys and event names must start with a letter, '$' or '_', contain no '-', and be 1 to 100
  // characters long.
  const std::vector<Case> cases = {
      {"e", "1abc", false, bad_key},
      {"e", "a-b", false, bad_key},
      {"e", std::string(101, 'k'), false, long_key},
      {"e", "", false, long_key},
      {"e", "$abc", true, ""},
      {"e", "_x9", true, ""},
      {"e", std::string(100, 'k'), true, ""},
      {"9e", "k", false, "The Event Name need to be a valid variable name.\n"},
      {"", "k", false, "The Event Name is empty or too long, max length is 100\n"},
      {"$e_1", "k", true, ""},
  };
  InitClient();
  for (const auto& c : cases) {
    PropertiesNode props;
    // SetInteger stores even an invalid key; the check happens in Track, which drops the whole
    // event.
    props.SetInteger(c.key, int64_t{1});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Track(c.event, props), c.accepted) << c.event << " / " << c.key;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostic) << c.event << " / " << c.key;
  }
  // Four cases are accepted ("$abc", "_x9", the 100-character key and "$e_1"), so exactly four
  // events are queued.
  EXPECT_EQ(QueuedCount(), 4u);
}

TEST_F(AnalyticsClientTest, ReservedPropertiesOfTheWrongKindDropTheEvent) {
  InitClient();
  PropertiesNode time_as_text;
  // A reserved key with the wrong value kind drops the event rather than just the property.
  time_as_text.SetText("$time", "2024-01-01");
  PropertiesNode project_as_number;
  project_as_number.SetInteger("$project", int64_t{3});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Track("e", time_as_text));
  EXPECT_FALSE(Track("e", project_as_number));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "The property '$time' should be DateTime type.\nThe property '$project' should be String type.\n");
  EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(AnalyticsClientTest, DistinctIdIsChecked) {
  struct Case {
    std::string id;
    bool ok;
    std::string diagnostic;
  };
  // A distinct ID must be 1 to 255 characters long; Init fails with a diagnostic otherwise.
  const std::vector<Case> cases = {
      {"", false, "The Distinct ID is empty.\n"},
      {std::string(256, 'd'), false, "The Distinct ID is too long, max length is 255.\n"},
      {std::string(255, 'd'), true, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Init(staging_, {server_.Url("/collect")}, c.id, clock_), c.ok);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostic);
  }
}

// A plain TEST has no fixture and no Init, so no instance exists. Flush and Track report false,
// and Shutdown reports true.
TEST(AnalyticsWithoutInstance, OperationsDoNothing) {
  EXPECT_FALSE(Flush());
  EXPECT_FALSE(Track("e", PropertiesNode()));
  AddSuperProperties(PropertiesNode());
  EXPECT_EQ(QueuedCount(), 0u);
  EXPECT_TRUE(Shutdown());
}

TEST_F(AnalyticsClientTest, QueueKeepsTheNewestHundredAndSendsBatchesOfThirtyOldestFirst) {
  InitClient();
  // The queue is capped at 100 records and the oldest is dropped on overflow. Batches hold at most
  // 30, so 100 records go out as 30, 30, 30 and 10.
  TrackAll(Names("e", 0, 101));
  EXPECT_EQ(QueuedCount(), 100u);
  EXPECT_EQ(FlushedNames(), Names("e", 1, 31));  // e0 was dropped by the 101st
  EXPECT_EQ(FlushedNames(), Names("e", 31, 61));
  EXPECT_EQ(FlushedNames(), Names("e", 61, 91));
  EXPECT_EQ(FlushedNames(), Names("e", 91, 101));
  server_.ClearLog();
  // Flushing an empty queue succeeds without sending any request.
  EXPECT_TRUE(Flush());  // empty queue: nothing sent
  EXPECT_EQ(server_.RequestCount(), 0);
}

TEST_F(AnalyticsClientTest, FortyRecordsGoInTwoFlushes) {
  InitClient();
  TrackAll(Names("e", 0, 40));
  EXPECT_EQ(FlushedNames(), Names("e", 0, 30));
  EXPECT_EQ(FlushedNames(), Names("e", 30, 40));
  EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(AnalyticsClientTest, FailedFlushPutsTheBatchBackInOrder) {
  // Only the first request gets the 500; later flushes succeed.
  server_.AddFault("/collect", Fault::Status(500), 1);
  InitClient();
  TrackAll(Names("e", 0, 40));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Flush());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("QvAnalytics SDK send failed: ", 0), 0u);
  // A failed flush puts the whole batch back in front, in its original order.
  EXPECT_EQ(QueuedCount(), 40u);
  EXPECT_EQ(FlushedNames(), Names("e", 0, 30));
  EXPECT_EQ(FlushedNames(), Names("e", 30, 40));
}

TEST_F(AnalyticsClientTest, FailedFlushPutsBackOnlyTheNewestThatFit) {
  InitClient();
  TrackAll(Names("a", 0, 30));
  // While the batch is on its way, 80 more records are tracked.
  server_.SetHandler("POST", "/collect", [](const HttpRequest&) {
    for (const auto& name : Names("m", 0, 80)) Track(name, PropertiesNode());
    HttpResponse response;
    response.status = 500;
    return response;
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Flush());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(QueuedCount(), 100u);

  server_.SetHandler("POST", "/collect", [](const HttpRequest&) { return HttpResponse{}; });
  std::vector<std::string> expected = Names("a", 10, 30);
  const auto m = Names("m", 0, 10);
  expected.insert(expected.end(), m.begin(), m.end());
  EXPECT_EQ(FlushedNames(), expected);
}

TEST_F(AnalyticsClientTest, FailedFlushWithAFullQueueDropsTheBatch) {
  InitClient();
  TrackAll(Names("a", 0, 30));
  server_.SetHandler("POST", "/collect", [](const HttpRequest&) {
    // Here the queue is full while the batch is away, so none of the batch fits back and it is
    // lost.
    for (const auto& name : Names("m", 0, 100)) Track(name, PropertiesNode());
    HttpResponse response;
    response.status = 503;
    return response;
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Flush());
  ::testing::internal::GetCapturedStderr();
  server_.SetHandler("POST", "/collect", [](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_EQ(FlushedNames(), Names("m", 0, 30));
}

TEST_F(AnalyticsClientTest, CollectorsAreTriedInOrderUntilOneAnswers200) {
  server_.SetHandler("POST", "/bad", [](const HttpRequest&) {
    HttpResponse response;
    response.status = 500;
    response.body = "busy";
    return response;
  });
  server_.SetHandler("POST", "/moved", [](const HttpRequest&) {
    HttpResponse response;
    response.status = 302;
    response.headers = {{"Location", "/collect"}};
    return response;
  });
  // Non-success answers, including the 302, pass the batch on to the next URL in the list; the
  // batch stops at the first collector that accepts it.
  InitClient({server_.Url("/bad"), server_.Url("/moved"), server_.Url("/collect")});
  TrackAll({"e"});
  EXPECT_TRUE(Flush());
  EXPECT_EQ(server_.RequestCount("/bad"), 1);
  EXPECT_EQ(server_.RequestCount("/moved"), 1);
  EXPECT_EQ(server_.RequestCount("/collect"), 1);  // the redirect was not followed
  EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(AnalyticsClientTest, EveryCollectorFailingReportsTheLastAnswer) {
  server_.SetHandler("POST", "/bad", [](const HttpRequest&) {
    HttpResponse response;
    response.status = 500;
    response.body = "busy";
    return response;
  });
  // Nothing listens on port 1; the second collector answers with a transfer error.
  InitClient({server_.Url("/bad"), "http://127.0.0.1:1/collect"});
  TrackAll({"e"});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Flush());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("QvAnalytics SDK send failed: ", 0), 0u) << err;
  EXPECT_EQ(err.find("busy"), std::string::npos) << err;  // the last answer, not the first
  EXPECT_EQ(QueuedCount(), 1u);
}

TEST_F(AnalyticsClientTest, HttpsCollectorIsVerifiedAgainstTheBundle) {
  // HTTPS cases are skipped where the helpers report that TLS is unavailable.
  if (std::string why = oru::testing::HttpsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  oru::testing::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  const oru::Locations saved = oru::ProcessLocations();
  oru::Locations with_bundle = saved;
  with_bundle.ca_bundle = ca.bundle_path();
  // The client verifies collectors against the process CA bundle, so the test's CA is swapped in
  // and the saved locations are restored at the end.
  oru::SetProcessLocationsForTesting(with_bundle);
  struct Case {
    const char* name;
    oru::testing::TestCa::Kind kind;
    bool sent;
  };
  const Case cases[] = {
      {"trusted", oru::testing::TestCa::Kind::kValid, true},
      {"self-signed", oru::testing::TestCa::Kind::kSelfSigned, false},
      {"expired", oru::testing::TestCa::Kind::kExpired, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh client, because InitClient points it at this case's server.
    Shutdown();
    HttpTestServer https(oru::testing::HttpServerOptions().Tls(ca.IssueLeaf(c.name, {"127.0.0.1"}, c.kind)));
    ASSERT_TRUE(https.ok()) << https.error();
    https.SetHandler("POST", "/collect", [](const HttpRequest&) { return HttpResponse{}; });
    InitClient({https.Url("/collect")});
    TrackAll({"e"});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Flush(), c.sent);
    ::testing::internal::GetCapturedStderr();
    // When verification fails, no request reaches the handler at all.
    EXPECT_EQ(https.RequestCount("/collect"), c.sent ? 1 : 0);
    Shutdown();
  }
  oru::SetProcessLocationsForTesting(saved);
}

TEST_F(AnalyticsClientTest, StagingFileLinesGoInFrontOfThisRunsRecords) {
  std::string file;
  for (int i = 0; i < 150; ++i) {
    file += RecordLine("f" + std::to_string(i)) + "\r\n";
    if (i % 50 == 0) file += "garbage line\r\n{not closed\r\n\r\n";
  }
  WriteFileForTesting(staging_, file);
  InitClient();
  TrackAll(Names("t", 0, 10));

  // The 150 staged records come before this run's 10, and the cap of 100 keeps the newest: f60 to
  // f149, then t0 to t9. The first batch is therefore f60 to f89.
  EXPECT_EQ(FlushedNames(), Names("f", 60, 90));
  // The staging file is emptied once its records have been taken into the queue.
  EXPECT_EQ(ReadFileForTesting(staging_), "");
  EXPECT_EQ(QueuedCount(), 70u);
  EXPECT_EQ(FlushedNames(), Names("f", 90, 120));
  EXPECT_EQ(FlushedNames(), Names("f", 120, 150));
  EXPECT_EQ(FlushedNames(), Names("t", 0, 10));
}

TEST_F(AnalyticsClientTest, ShutdownPersistsUnsentRecordsForTheNextRun) {
  InitClient();
  PropertiesNode props;
  props.SetText("city", "K\xC3\xB6ln");
  ASSERT_TRUE(Track("first", props));
  TrackAll({"second"});
  EXPECT_TRUE(Shutdown());
  const std::string file = ReadFileForTesting(staging_);
  // Shutdown writes one record per line, each ended by CRLF, and keeps UTF-8 text as raw bytes.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  EXPECT_NE(file.find("}\r\n{"), std::string::npos);
  EXPECT_NE(file.find("K\xC3\xB6ln"), std::string::npos);
  EXPECT_FALSE(Flush());  // no instance any more

  InitClient();
  // A new Init reloads the saved records ahead of anything tracked in this run.
  EXPECT_EQ(FlushedNames(), (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(LastBatch().find("\"city\":\"K\xC3\xB6ln\""), std::string::npos);
}

// A link planted at the staging file's name is neither read nor written
// through: the file it names keeps its bytes.
TEST_F(AnalyticsClientTest, ALinkAtTheStagingNameIsNeverFollowed) {
  const std::string target = dir_.Child("precious");
  WriteFileForTesting(target, RecordLine("planted") + "\r\n");
  // Skipped where a symbolic link cannot be created.
  if (std::string why = oru::testing::MakeSymlinkForTesting(target, staging_); !why.empty()) GTEST_SKIP() << why;
  InitClient();
  TrackAll({"e"});
  EXPECT_EQ(FlushedNames(), (std::vector<std::string>{"e"}));
  TrackAll({"kept"});
  EXPECT_TRUE(Shutdown());
  EXPECT_EQ(ReadFileForTesting(target), RecordLine("planted") + "\r\n");
  // Reading through staging_ now yields "kept", which the target never contained, so the link
  // itself was replaced by a regular file.
  EXPECT_NE(ReadFileForTesting(staging_).find("\"event\":\"kept\""), std::string::npos);
}

TEST(AnalyticsStaging, ParseKeepsTheLastRecordLinesInOrder) {
  struct Case {
    std::string text;
    size_t max;
    std::vector<std::string> records;
  };
  // Lines split on '\n' with one optional '\r' removed. A line that is not a complete {...} after
  // that is skipped, so "{x}\r\r\n" leaves "{x}\r" and is rejected. Only the last max records are
  // kept, and max 0 keeps none.
  const Case cases[] = {
      {"{a}\r\n{b}\n{c}", 10, {"{a}", "{b}", "{c}"}},
      {"{a}\r\n{b}\r\n{c}\r\n", 2, {"{b}", "{c}"}},
      {"junk\r\n{open\r\n\r\n\r\r\n{x}\r\r\n", 10, {}},
      {"{a}\n", 0, {}},
      {"", 5, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseStagingText(c.text, c.max), c.records) << c.text;
}

TEST_F(AnalyticsClientTest, MissingStagingFolderReadsAsEmpty) {
  // Parent folders that do not exist are treated as an empty staging file, not as an Init failure.
  staging_ = dir_.Child("no/such/dir/analytics.dat");
  InitClient();
  TrackAll({"e"});
  EXPECT_EQ(FlushedNames(), (std::vector<std::string>{"e"}));
}

TEST_F(AnalyticsClientTest, ShutdownWaitsForARunningFlush) {
  Gate gate;
  server_.SetHandler("POST", "/collect", [&gate](const HttpRequest&) {
    gate.Wait();
    HttpResponse response;
    response.status = 500;
    return response;
  });
  InitClient();
  TrackAll(Names("e", 0, 3));
  ::testing::internal::CaptureStderr();
  std::jthread flusher([] { EXPECT_FALSE(Flush()); });
  // The flusher is now blocked inside the handler, holding the batch.
  ASSERT_TRUE(server_.WaitForRequests("/collect", 1));
  bool destroyed = false;
  std::jthread stopper([&] { destroyed = Shutdown(std::chrono::seconds(5), clock_); });
  // Waiting until Shutdown sleeps on the test clock guarantees it is already waiting when the gate
  // opens.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  gate.Open();  // the flush fails and puts its batch back before the instance goes
  stopper.join();
  flusher.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(destroyed);
  const std::string file = ReadFileForTesting(staging_);
  for (const auto& name : Names("e", 0, 3)) EXPECT_NE(file.find("\"event\":\"" + name + "\""), std::string::npos);
  // Shutdown returned true only after the failed flush had put its three records back and they had
  // been saved; after that no instance is left.
  EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(AnalyticsClientTest, ShutdownPastItsBoundSavesTheQueueAndKeepsTheInstance) {
  Gate gate;
  server_.SetHandler("POST", "/collect", [&gate](const HttpRequest&) {
    gate.Wait();
    HttpResponse response;
    response.status = 500;
    return response;
  });
  InitClient();
  TrackAll(Names("e", 0, 3));
  ::testing::internal::CaptureStderr();
  std::jthread flusher([] { EXPECT_FALSE(Flush()); });
  ASSERT_TRUE(server_.WaitForRequests("/collect", 1));
  TrackAll({"late"});
  bool destroyed = true;
  std::jthread stopper([&] { destroyed = Shutdown(std::chrono::seconds(5), clock_); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Advancing the clock past the 5 second bound makes Shutdown give up while the send is still
  // blocked.
  clock_.Advance(std::chrono::seconds(5));
  stopper.join();
  EXPECT_FALSE(destroyed);
  const std::string saved = ReadFileForTesting(staging_);
  EXPECT_NE(saved.find("\"event\":\"late\""), std::string::npos);
  // Records held by the running flush are not in the queue, so only "late" is saved at this point.
  EXPECT_EQ(saved.find("\"event\":\"e0\""), std::string::npos);  // still in flight

  gate.Open();
  flusher.join();
  ::testing::internal::GetCapturedStderr();
  // The failed flush puts its three records back behind nothing and next to "late": 3 plus 1 gives
  // 4.
  EXPECT_EQ(QueuedCount(), 4u);  // the instance lived on and took the batch back
  EXPECT_TRUE(Shutdown());
  EXPECT_NE(ReadFileForTesting(staging_).find("\"event\":\"e0\""), std::string::npos);
}

TEST(AnalyticsEncoding, EmptyArrayRoundTripsThroughTheBody) {
  std::string body;
  ASSERT_TRUE(EncodeBatch("[]", body));
  EXPECT_EQ(body.rfind("data_list=", 0), 0u);
  // 7 is the length of "&gzip=1".
  EXPECT_EQ(body.substr(body.size() - 7), "&gzip=1");
  EXPECT_EQ(DecodeBody(body), "[]");
}

TEST(AnalyticsEncoding, LargeBatchRoundTripsAndBase64SpecialsArePercentEncoded) {
  std::string array = "[";
  // Multiplying by 7919 gives each record a different name, so the large array is not made of
  // repeated lines.
  for (int i = 0; i < 3000; ++i) array += (i ? "," : "") + RecordLine("x" + std::to_string(i * 7919));
  array += "]";
  std::string body;
  ASSERT_TRUE(EncodeBatch(array, body));
  EXPECT_EQ(DecodeBody(body), array);
  // 10 and 7 are the lengths of "data_list=" and "&gzip=1".
  const std::string encoded = body.substr(10, body.size() - 10 - 7);
  // The base64 characters '+', '/' and '=' must appear only in percent-encoded form.
  for (char c : std::string("+/=")) EXPECT_EQ(encoded.find(c), std::string::npos) << c;
}

TEST(AnalyticsValues, NumbersUseDefaultStreamFormatting) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"}, {100.0, "100"}, {1234567.0, "1.23457e+06"}, {-0.25, "-0.25"}, {1e-7, "1e-07"}};
  for (const auto& [value, json] : cases) EXPECT_EQ(PropertyValue::FromNumber(value).ToJson(), json);
}

}  // namespace
}  // namespace qv_analytics
