/*
 * Exercises the request layer against local HttpTestServer instances. CurlRequestTest uses plain
 * HTTP with a fresh server per case to cover CRLF removal, header collection across redirects,
 * HEAD, POST bodies, header-line cutting, failure codes and timeouts. CurlTlsTest starts one HTTPS
 * server per suite, whose addresses present differently flawed certificates from a TestCa.
 * ApiHostTest builds on it, pointing the CA bundle and the endpoints record at two of those
 * addresses. LogCapture lets the cases count the exact error lines the layer writes.
 */
#include "server_api/curl_request.h"

#include <gmock/gmock.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/locations.h"
#include "server_api/service_endpoints.h"
#include "support/scoped_ca_bundle.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_ca.h"

namespace oru {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Fault;
using testing::FaultRule;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServerOptions;
using testing::HttpTestServer;
using testing::HttpsUnavailableReason;
using testing::LogCapture;
using testing::TestCa;
using testing::TlsFiles;
using namespace std::chrono_literals;

// The exact body every token request must carry: grant_type first, then the app secret of the
// endpoints record the tests run with.
constexpr const char* kTokenBody =
    R"({"grant_type":"client_credentials","app_secret":"Wj7sLd2QhRv9NcTe5BxKp3ZyAm8GuFo6Iq"})";

using testing::ScopedCaBundle;

// Points the primary and secondary API hosts at test addresses for one scope. The whole saved
// record, app key and secret included, is restored on destruction, so nested scopes unwind in
// reverse order.
class ScopedEndpoints {
 public:
  ScopedEndpoints(const std::string& primary, const std::string& secondary) : saved_(GetServiceEndpoints()) {
    ServiceEndpoints changed = saved_;
    changed.api_primary = primary;
    changed.api_secondary = secondary;
    SetServiceEndpoints(changed);
  }
  ~ScopedEndpoints() { SetServiceEndpoints(saved_); }

 private:
  ServiceEndpoints saved_;
};

// Builds a response; the status is 200 unless a case needs an error or redirect status.
HttpResponse Text(std::string body, int status = 200) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// An address on the server's port where nothing listens.
std::string ClosedOrigin(const HttpTestServer& server) {
  // Keeps the live server's scheme and port so that only the address differs; the refused
  // connection ends in CURLE_COULDNT_CONNECT.
  return server.scheme() + "://127.0.0.9:" + std::to_string(server.port());
}

// ---------------------------------------------------------------- plain HTTP

class CurlRequestTest : public ::testing::Test {
 protected:
  // A server that failed to start would turn every case into a connection error, so the fixture
  // stops here and prints the server's error.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  std::string Get(const std::string& path, int32_t* result, bool collect = false) {
    // GET with HTTP/1.0, no extra headers and a 5 s limit; `collect` puts the response headers in
    // front of the body.
    return CurlRequest(RequestMethod::Get, server_.Url(path), {}, true, collect, "", result, 5s);
  }

  HttpTestServer server_;
  LogCapture log_;
};

TEST_F(CurlRequestTest, RemovesCrLfPairsButKeepsLoneLineEnds) {
  struct Case {
    std::string sent;
    std::string returned;
  };
  // Only "\r\n" pairs go. In "x\r\r\ny\n\r" the first CR stays, the pair after it goes, and the
  // trailing "\n\r" is in the wrong order to form a pair, giving "x\ry\n\r". An empty body comes
  // back empty with result 0.
  const std::vector<Case> cases = {
      {"{\r\n  \"code\":0,\r\n  \"data\":1\r\n}\r\n", "{  \"code\":0,  \"data\":1}"},
      {"line1\nline2\n", "line1\nline2\n"},
      {"a\rb\r", "a\rb\r"},
      {"x\r\r\ny\n\r", "x\ry\n\r"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The handler captures the case by reference and is replaced on each pass, so each request is
    // answered with the current case.
    server_.SetHandler("GET", "/body", [&](const HttpRequest&) { return Text(c.sent); });
    int32_t result = -1;
    EXPECT_EQ(Get("/body", &result), c.returned) << ::testing::PrintToString(c.sent);
    EXPECT_EQ(result, 0);
  }
  server_.SetHandler("GET", "/body", [](const HttpRequest&) { return Text("{\r\n\"code\":0\r\n}"); });
  int32_t result = -1;
  // ReadApiCode sees the body after CRLF removal, so CRLF-formatted JSON still yields code 0.
  EXPECT_EQ(ReadApiCode(Get("/body", &result)), 0) << "a CRLF-formatted answer still parses";
}

TEST_F(CurlRequestTest, CollectsTheHeadersOfEveryResponseOverARedirect) {
  server_.SetHandler("GET", "/start", [](const HttpRequest&) {
    HttpResponse r = Text("moved\r\n", 302);
    r.headers = {{"Location", "/final"}, {"X-Hop", "first"}};
    return r;
  });
  server_.SetHandler("GET", "/final", [](const HttpRequest&) {
    HttpResponse r = Text("done\r\nbody");
    r.headers = {{"X-Hop", "second"}};
    return r;
  });
  int32_t result = -1;
  const std::string text = Get("/start", &result, true);
  EXPECT_EQ(result, 0);
  ASSERT_THAT(text, StartsWith("HTTP/1."));
  // The positions prove the order: the 302 status line comes before its X-Hop header, which comes
  // before the 200 status line and the second hop's header.
  const size_t first_block = text.find(" 302");
  const size_t first_hop = text.find("X-Hop: first\r\n");
  const size_t second_block = text.find(" 200", first_hop);
  const size_t second_hop = text.find("X-Hop: second\r\n");
  ASSERT_NE(first_hop, std::string::npos) << text;
  ASSERT_NE(second_hop, std::string::npos) << text;
  EXPECT_LT(first_block, first_hop);
  EXPECT_LT(first_hop, second_block);
  EXPECT_LT(second_block, second_hop);
  // Header blocks keep their line ends; only the final body loses its CRLFs.
  EXPECT_THAT(text, HasSubstr("\r\n\r\n"));
  // The final body "done\r\nbody" ends the text as "donebody", while the 302 body "moved" is
  // dropped.
  EXPECT_EQ(text.substr(text.size() - 8), "donebody");
  EXPECT_THAT(text, ::testing::Not(HasSubstr("moved")));
}

TEST_F(CurlRequestTest, HeadReturnsNothingUnlessHeadersAreCollected) {
  server_.AddFile("/pkg.bin", std::string(1234, 'p'));
  int32_t result = -1;
  // HEAD yields no body either way; the 1234-byte file shows up only in its Content-Length header.
  EXPECT_EQ(CurlRequest(RequestMethod::Head, server_.Url("/pkg.bin"), {}, true, false, "", &result, 5s), "");
  EXPECT_EQ(result, 0);
  const std::string headers =
      CurlRequest(RequestMethod::Head, server_.Url("/pkg.bin"), {}, true, true, "", &result, 5s);
  EXPECT_THAT(headers, StartsWith("HTTP/1."));
  EXPECT_THAT(headers, HasSubstr("Content-Length: 1234\r\n"));
  EXPECT_THAT(headers, ::testing::Not(HasSubstr("ppp")));
  // Both calls must have gone out as HEAD, not as GET requests whose bodies were thrown away.
  for (const auto& r : server_.RequestsFor("/pkg.bin")) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(CurlRequestTest, PostSendsTheBodyAndTheHeaderLines) {
  server_.SetHandler("POST", "/api", [](const HttpRequest&) { return Text(R"({"code":0})"); });
  const std::string body = R"({"a":"b c","n":1})";
  int32_t result = -1;
  EXPECT_EQ(CurlRequest(RequestMethod::Post, server_.Url("/api"), {"Content-Type: application/json", "X-One: 1"},
                        true, false, body, &result, 5s),
            R"({"code":0})");
  EXPECT_EQ(result, 0);
  auto requests = server_.RequestsFor("/api");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The server must receive the body byte for byte and both header lines as given.
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("X-One"), "1");
}

TEST_F(CurlRequestTest, HeaderValueCannotSmuggleInAnotherHeader) {
  server_.SetHandler("GET", "/api", [](const HttpRequest&) { return Text("ok"); });
  int32_t result = -1;
  // A CRLF and a lone LF each end the line, so only "X-Client-Sn: abc" and "X-Next: 2" reach the
  // server.
  CurlRequest(RequestMethod::Get, server_.Url("/api"), {"X-Client-Sn: abc\r\nX-Injected: 1", "X-Next: 2\nX-Also: 3"},
              true, false, "", &result, 5s);
  auto requests = server_.RequestsFor("/api");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-Client-Sn"), "abc");
  EXPECT_EQ(requests[0].Header("X-Next"), "2");
  EXPECT_FALSE(requests[0].HasHeader("X-Injected"));
  EXPECT_FALSE(requests[0].HasHeader("X-Also"));
}

TEST_F(CurlRequestTest, FailedTransfersReportTheCurlCodeAndWhatArrived) {
  server_.AddFile("/stall", "abcdefghij");
  // The stall sends 4 of the 10 bytes and then holds the connection, so only the 300 ms timeout
  // ends the transfer and "abcd" is returned.
  server_.AddFault("/stall", Fault::StallAfter(4));
  // ftps: a scheme libcurl would follow by default, so only our setting
  // refuses it (a build without file: cannot even parse a file address).
  server_.AddFault("/to-ftps", Fault::Redirect("ftps://127.0.0.1:1/x"));
  server_.AddFault("/loop", Fault::Redirect(server_.Url("/loop")));
  struct Case {
    std::string url;
    int32_t code;
    std::string text;
    std::chrono::milliseconds timeout;  // short only where the timeout is the failure
  };
  // Each row pairs a URL with the libcurl code it must end in. All rows but the stall allow 10 s,
  // so there the timeout cannot be the cause.
  const std::vector<Case> cases = {
      {ClosedOrigin(server_) + "/x", CURLE_COULDNT_CONNECT, "", 10s},
      {server_.Url("/stall"), CURLE_OPERATION_TIMEDOUT, "abcd", 300ms},
      {server_.Url("/to-ftps"), CURLE_UNSUPPORTED_PROTOCOL, "", 10s},
      {server_.Url("/loop"), CURLE_TOO_MANY_REDIRECTS, "", 10s},
  };
  for (const Case& c : cases) {
    log_.Clear();
    int32_t result = -1;
    const std::string text = CurlRequest(RequestMethod::Get, c.url, {}, true, false, "", &result, c.timeout);
    EXPECT_EQ(result, c.code) << c.url;
    EXPECT_EQ(text, c.text) << c.url;
    // Each failure logs the plain-request perform line exactly once, with its numeric code.
    EXPECT_EQ(log_.Count("[ERROR] curl request, curl easy perform failed, code=[" + std::to_string(c.code) + "]."),
              1)
        << log_.All();
  }
  // The first request plus at most 10 followed redirects makes at most 11.
  EXPECT_LE(server_.RequestCount("/loop"), 11) << "a redirect loop must end";
}

// 0 ms is raised to 1 ms rather than read as no limit, so a stall after 2 bytes times out.
TEST_F(CurlRequestTest, ZeroTimeoutStillBoundsTheTransfer) {
  server_.AddFile("/stall", "abcdefghij");
  server_.AddFault("/stall", Fault::StallAfter(2));
  int32_t result = -1;
  CurlRequest(RequestMethod::Get, server_.Url("/stall"), {}, true, false, "", &result, 0ms);
  EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
}

// ---------------------------------------------------------------- HTTPS

// One HTTPS server with a differently flawed certificate on each address.
class CurlTlsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. When HTTPS is unavailable, ca_ and server_ stay null and each
  // case skips in SetUp before touching them.
  static void SetUpTestSuite() {
    if (!HttpsUnavailableReason().empty()) return;  // every case skips
    ca_ = new TestCa();
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    TlsFiles good = ca_->IssueLeaf("good", {"127.0.0.1", "127.0.0.5"});
    HttpServerOptions options;
    options.Addresses({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}).Tls(good).Threads(4);
    options.TlsOn("127.0.0.2", ca_->IssueLeaf("self", {"127.0.0.2"}, TestCa::Kind::kSelfSigned));
    options.TlsOn("127.0.0.3", ca_->IssueLeaf("other-name", {"localhost"}));
    options.TlsOn("127.0.0.4", ca_->IssueLeaf("expired", {"127.0.0.4"}, TestCa::Kind::kExpired));
    server_ = new HttpTestServer(options);
  }
  // Deleting null does nothing, so this also works when the suite was skipped.
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
    server_ = nullptr;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (std::string why = HttpsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(server_->ok()) << server_->error();
    // An empty method registers /hello for any method; ClearLog resets the counts so each case
    // sees only its own requests.
    server_->SetHandler("", "/hello", [](const HttpRequest&) { return Text("hello"); });
    server_->ClearLog();
  }

  static TestCa* ca_;
  static HttpTestServer* server_;
  LogCapture log_;
};

TestCa* CurlTlsTest::ca_ = nullptr;
HttpTestServer* CurlTlsTest::server_ = nullptr;

TEST_F(CurlTlsTest, VerifiesEveryPeerWhateverTheSchemeSpelling) {
  struct Case {
    std::string name;
    std::string url;
    bool use_test_ca;
    int32_t code;
  };
  const std::string port = std::to_string(server_->port());
  // The upper-case scheme rows check that the scheme's spelling changes neither success nor
  // refusal.
  const std::vector<Case> cases = {
      {"trusted", "https://127.0.0.1:" + port + "/hello", true, CURLE_OK},
      {"trusted, upper-case scheme", "HTTPS://127.0.0.1:" + port + "/hello", true, CURLE_OK},
      {"test CA unknown to the system store", "https://127.0.0.1:" + port + "/hello", false,
       CURLE_PEER_FAILED_VERIFICATION},
      {"self-signed", "https://127.0.0.2:" + port + "/hello", true, CURLE_PEER_FAILED_VERIFICATION},
      {"self-signed, upper-case scheme", "HTTPS://127.0.0.2:" + port + "/hello", true,
       CURLE_PEER_FAILED_VERIFICATION},
      {"name mismatch", "https://127.0.0.3:" + port + "/hello", true, CURLE_PEER_FAILED_VERIFICATION},
      {"expired", "https://127.0.0.4:" + port + "/hello", true, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const Case& c : cases) {
    // An empty bundle path leaves only the system store, which does not know the test CA, so even
    // the good certificate is refused.
    ScopedCaBundle bundle(c.use_test_ca ? ca_->bundle_path() : "");
    int32_t result = -1;
    const std::string text = CurlRequest(RequestMethod::Get, c.url, {}, true, false, "", &result, 5s);
    EXPECT_EQ(result, c.code) << c.name;
    EXPECT_EQ(text, c.code == CURLE_OK ? "hello" : "") << c.name;
  }
  // Only the two trusted rows reach the handler; a refused handshake ends before any HTTP request
  // is sent.
  EXPECT_EQ(server_->RequestCount("/hello"), 2) << "refused peers never see the request";
}

TEST_F(CurlTlsTest, FormUploadSendsTheFileAsPartFileToVerifiedPeersOnly) {
  testing::ScopedTempDir dir;
  const std::string path = dir.Child("qvORU.log");
  testing::WriteFileForTesting(path, "line one\nline two\n");
  server_->SetHandler("POST", "/upload", [](const HttpRequest&) { return Text("{\"code\":0,\r\n\"data\":{}}"); });
  ScopedCaBundle bundle(ca_->bundle_path());
  const std::string port = std::to_string(server_->port());

  int32_t result = -1;
  // The answer's "\r\n" is removed, the Authorization line is sent, and the file travels as part
  // "file" with its base name as the file name.
  EXPECT_EQ(CurlFormDataRequest("https://127.0.0.1:" + port + "/upload", {"Authorization: Bearer t1"}, path, &result),
            "{\"code\":0,\"data\":{}}");
  EXPECT_EQ(result, 0);
  auto requests = server_->RequestsFor("/upload");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer t1");
  ASSERT_EQ(requests[0].form_parts.size(), 1u);
  EXPECT_EQ(requests[0].form_parts[0].name, "file");
  EXPECT_EQ(requests[0].form_parts[0].filename, "qvORU.log");
  EXPECT_EQ(requests[0].form_parts[0].content, "line one\nline two\n");

  result = -1;
  // The self-signed address is refused with code 60, logged once with the form's own text.
  EXPECT_EQ(CurlFormDataRequest("https://127.0.0.2:" + port + "/upload", {}, path, &result), "");
  EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(log_.Count("[ERROR] curl form data request, curl easy perform failed, code=[60]."), 1) << log_.All();

  result = -1;
  // A missing file ends with a non-zero code and no new request, so the server's count stays at 1.
  EXPECT_EQ(CurlFormDataRequest("https://127.0.0.1:" + port + "/upload", {}, dir.Child("missing.log"), &result), "");
  EXPECT_NE(result, 0);
  EXPECT_EQ(server_->RequestCount("/upload"), 1);
}

// ------------------------------------------------- host switch and tokens

// Primary API host on 127.0.0.5, secondary on 127.0.0.1, both HTTPS and
// trusted through the test CA.
class ApiHostTest : public CurlTlsTest {
 protected:
  void SetUp() override {
    CurlTlsTest::SetUp();
    // After a skip or a failed base SetUp, no bundle or endpoints are installed, and server_ may
    // be null.
    if (IsSkipped() || HasFatalFailure()) return;
    bundle_ = std::make_unique<ScopedCaBundle>(ca_->bundle_path());
    endpoints_ = std::make_unique<ScopedEndpoints>(Primary(), Secondary());
  }
  void TearDown() override {
    // The endpoints are restored before the bundle, the reverse of SetUp; the handlers are removed
    // because the server outlives the case.
    endpoints_.reset();
    bundle_.reset();
    if (server_ == nullptr) return;
    server_->RemoveHandler("POST", "/v3/user/client/token");
    server_->RemoveHandler("POST", "/v3/echo");
  }
  static std::string Primary() { return "https://127.0.0.5:" + std::to_string(server_->port()); }
  static std::string Secondary() { return "https://127.0.0.1:" + std::to_string(server_->port()); }

  // Answers `primary` on the primary host and `secondary` on the other one.
  void Answer(const std::string& path, HttpResponse primary, HttpResponse secondary) {
    // The responses are captured by value so the handler stays valid after Answer returns; the
    // address the connection arrived on picks the answer.
    server_->SetHandler("POST", path, [primary, secondary](const HttpRequest& r) {
      return r.local_address == "127.0.0.5" ? primary : secondary;
    });
  }
  // Returns the requests for `path` that arrived on `address`, that is, on one host.
  std::vector<testing::RequestRecord> On(const std::string& path, const std::string& address) {
    std::vector<testing::RequestRecord> out;
    for (auto& r : server_->RequestsFor(path)) {
      if (r.local_address == address) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<ScopedCaBundle> bundle_;
  std::unique_ptr<ScopedEndpoints> endpoints_;
};

TEST_F(ApiHostTest, SwitchesToTheSecondaryHostUnlessThePrimaryAnswersCodeZero) {
  struct Case {
    std::string name;
    HttpResponse primary;
    bool switches;
  };
  // Every row except the numeric code 0 switches hosts, including a string "0", a missing code,
  // non-JSON text and an HTTP 502 page.
  const std::vector<Case> cases = {
      {"HTML error page", Text("<html><body>502 Bad Gateway</body></html>", 502), true},
      {"service refusal", Text(R"({"code":401,"msg":"unauthorized"})"), true},
      {"code as a string", Text(R"({"code":"0","data":1})"), true},
      {"code missing", Text(R"({"data":1})"), true},
      {"not JSON", Text(R"(code:0)"), true},
      {"success", Text(R"({"code":0,"data":"primary"})"), false},
  };
  const std::string body = R"({"k":"v"})";
  const HeaderList headers = {"Content-Type: application/json", "X-Case: 7"};
  for (const Case& c : cases) {
    server_->ClearLog();
    // The secondary answers with code 500, and that answer is still returned as it is.
    Answer("/v3/echo", c.primary, Text(R"({"code":500,"data":"secondary"})"));
    const std::string text = PostWithHostSwitch("/v3/echo", headers, body);
    EXPECT_EQ(text, c.switches ? R"({"code":500,"data":"secondary"})" : c.primary.body) << c.name;
    // The primary is asked once in every row; the secondary only in rows that switch.
    EXPECT_EQ(On("/v3/echo", "127.0.0.5").size(), 1u) << c.name;
    auto second = On("/v3/echo", "127.0.0.1");
    ASSERT_EQ(second.size(), c.switches ? 1u : 0u) << c.name;
    // Both hosts receive the same method, body and header lines.
    for (const auto& r : server_->RequestsFor("/v3/echo")) {
      EXPECT_EQ(r.method, "POST") << c.name;
      EXPECT_EQ(r.body, body) << c.name;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(r.Header("X-Case"), "7") << c.name;
    }
  }
}

TEST_F(ApiHostTest, UnreachableHostsEndInTheSecondaryAnswerOrNothing) {
  Answer("/v3/echo", Text("unused"), Text(R"({"code":0,"data":"secondary"})"));
  {
    // With nothing listening on the primary address, its empty answer counts as a failure and the
    // secondary's answer comes back.
    ScopedEndpoints closed_primary(ClosedOrigin(*server_), Secondary());
    EXPECT_EQ(PostWithHostSwitch("/v3/echo", {}, "{}"), R"({"code":0,"data":"secondary"})");
  }
  ScopedEndpoints both_closed(ClosedOrigin(*server_), ClosedOrigin(*server_));
  log_.Clear();
  // With both hosts closed, both transfers fail; GetAccessToken logs the empty result as
  // "result=[]".
  EXPECT_EQ(PostWithHostSwitch("/v3/echo", {}, "{}"), "");
  EXPECT_EQ(GetAccessToken("9", "{sn}", "1.1.1"), "");
  EXPECT_EQ(log_.Count("[ERROR] get token failed! result=[]."), 1) << log_.All();
  // No host switch is logged.
  EXPECT_THAT(log_.Matching("switch host"), IsEmpty());
}

TEST_F(ApiHostTest, TokenRequestCarriesTheFixedHeadersAndBody) {
  // The token headers in their fixed order, with the app key of the endpoints record.
  EXPECT_THAT(AccessTokenHeaders("4001", "{c0ffee}", "1.1.1"),
              ElementsAre("X-Client-Type: 1", "Content-Type: application/json",
                          "X-App-Key: 3fb249a9d5824f2fd8abe566.demo", "X-Client-Sn: {c0ffee}", "X-Prod-Id: 4001",
                          "X-Prod-Ver: 1.1.1"));
  Answer("/v3/user/client/token", Text(R"({"code":0,"data":{"access_token":"tk-1","expires_in":7200}})"),
         Text("unused"));
  // The token comes from the primary host's answer on the first try.
  EXPECT_EQ(GetAccessToken("4001", "{c0ffee}", "1.1.1"), "tk-1");
  auto requests = server_->RequestsFor("/v3/user/client/token");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.local_address, "127.0.0.5");
  EXPECT_EQ(r.body, kTokenBody);
  EXPECT_EQ(r.Header("X-Client-Type"), "1");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-App-Key"), "3fb249a9d5824f2fd8abe566.demo");
  EXPECT_EQ(r.Header("X-Client-Sn"), "{c0ffee}");
  EXPECT_EQ(r.Header("X-Prod-Id"), "4001");
  EXPECT_EQ(r.Header("X-Prod-Ver"), "1.1.1");
}

TEST_F(ApiHostTest, TokenAnswersBothOperationsRead) {
  struct Case {
    std::string answer;
    std::string token;
  };
  // Only a numeric code 0 with a string access_token yields a token. Null or string data, a number
  // as the token, or a code of "0" all give empty.
  const std::vector<Case> cases = {
      {R"({"code":0,"data":{"access_token":"tk-2"}})", "tk-2"},
      {R"({"code":0,"data":null})", ""},
      {R"({"code":0})", ""},
      {R"({"code":0,"data":{"access_token":42}})", ""},
      {R"({"code":0,"data":"tk-3"})", ""},
      {R"({"code":"0","data":{"access_token":"tk-4"}})", ""},
      {R"({"code":401,"data":{"access_token":"tk-5"}})", ""},
  };
  for (const Case& c : cases) {
    // Both hosts answer alike, so switching hosts cannot change the outcome of either operation.
    Answer("/v3/user/client/token", Text(c.answer), Text(c.answer));
    log_.Clear();
    EXPECT_EQ(GetAccessToken("1", "sn", "1.1.1"), c.token) << c.answer;
    const bool refused = ReadApiCode(c.answer) != 0;
    // Only answers whose code does not read as 0 log the failure line, which includes the raw
    // answer.
    EXPECT_EQ(log_.Count("[ERROR] get token failed! result=[" + c.answer + "]."), refused ? 1 : 0) << log_.All();
    ApiIdentity identity;
    // A default identity, sending its own app key, must read each answer the same way.
    EXPECT_EQ(identity.GetAccessToken(), c.token) << c.answer;
  }
}

TEST_F(ApiHostTest, IdentityTokenAsksThePrimaryHostOnlyWithTheCommonHeaders) {
  // The secondary would hand out a token, so getting empty proves the member function never
  // switches hosts.
  Answer("/v3/user/client/token", Text(R"({"code":401})"), Text(R"({"code":0,"data":{"access_token":"x"}})"));
  ApiIdentity identity;
  identity.client_serial = "{abc-G}";
  identity.product_id = 321;
  identity.language = "fr-fr";
  EXPECT_EQ(identity.GetAccessToken(), "");
  EXPECT_THAT(On("/v3/user/client/token", "127.0.0.1"), IsEmpty());
  auto requests = On("/v3/user/client/token", "127.0.0.5");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.body, kTokenBody);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Client-Sn"), "{abc-G}");
  EXPECT_EQ(r.Header("X-Client-Type"), "1");
  EXPECT_EQ(r.Header("X-App-Key"), "3fb249a9d5824f2fd8abe566.demo");
  EXPECT_EQ(r.Header("X-Prod-Id"), "321");
  EXPECT_EQ(r.Header("X-Lang"), "fr-fr");
  // The empty version was filled in before the headers were sent.
  EXPECT_EQ(r.Header("X-Prod-Ver"), "4.0.5.0");
  // The member function logs no token failure.
  EXPECT_THAT(log_.Matching("get token failed"), IsEmpty());
}

// ---------------------------------------------------------- common headers

TEST(AppendCommonHeadersTest, AppendsInOrderAndFillsAnEmptyVersion) {
  LogCapture log;
  ApiIdentity identity;
  identity.client_serial = "{sn-G}";
  identity.product_id = 9001;
  identity.language = "de-de";
  HeaderList headers = {"Content-Type: application/json"};
  // The existing Content-Type line stays first; the identity lines follow in their fixed order.
  EXPECT_TRUE(AppendCommonHeaders(identity, headers));
  EXPECT_THAT(headers, ElementsAre("Content-Type: application/json", "X-Client-Sn: {sn-G}", "X-Client-Type: 1",
                                   "X-App-Key: 3fb249a9d5824f2fd8abe566.demo", "X-Prod-Id: 9001", "X-Lang: de-de",
                                   "X-Prod-Ver: 4.0.5.0"));
  // The filled-in version stays in the identity.
  EXPECT_EQ(identity.product_version, "4.0.5.0");
  EXPECT_EQ(log.Count("[INFO] x-lang=[de-de]"), 1) << log.All();

  // A version that is already set is kept, and a negative id is printed with its sign.
  identity.product_version = "6.2.1.7";
  identity.product_id = -3;
  HeaderList again;
  AppendCommonHeaders(identity, again);
  EXPECT_EQ(again.back(), "X-Prod-Ver: 6.2.1.7");
  // Index 3 is X-Prod-Id, after X-Client-Sn, X-Client-Type and X-App-Key.
  EXPECT_EQ(again[3], "X-Prod-Id: -3");
  EXPECT_EQ(identity.product_version, "6.2.1.7");
}

}  // namespace
}  // namespace oru
