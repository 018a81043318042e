#include "product_server/product_server.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <map>
#include <thread>

#include "common/json.h"
#include "download_engine/host_store.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"
#include "support/test_ca.h"
#include "support/test_clock.h"
#include "support/test_data.h"

namespace oru::product_server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using oru::testing::ScopedTempDir;
using oru::testing::TestCa;
using oru::testing::TestClock;

constexpr const char* kAppKey = "3f0a9c1e7b2d4e6f8a0b1c2d.demo";
constexpr const char* kTokenBody =
    R"({"grant_type":"client_credentials","app_secret":"Wj7sLd2QhRv9NcTe5BxKp3ZyAm8GuFo6Iq"})";
constexpr int64_t kPackageSize = 300000;

// ------------------------------------------------------------ client

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::string ca_bundle;
  bool follow = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    static_cast<Reply*>(user)->headers[name] = value;
  }
  return size * count;
}

Reply Fetch(const Request& r) {
  Reply reply;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& line : r.headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow ? 1L : 0L);
  if (!r.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_bundle.c_str());
  if (r.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  } else if (r.method != "GET" && r.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (!r.body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
  }
  reply.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return reply;
}

Reply Get(const std::string& url, std::vector<std::string> headers = {}) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return Fetch(r);
}

Reply Post(const std::string& url, const std::string& body, std::vector<std::string> headers = {}) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  return Fetch(r);
}

std::string Hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string Digest(const std::string& text, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr);
  return Hex(digest, length);
}

std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string JsonString(const std::string& text, std::string_view member) {
  auto doc = JsonDocument::Parse(text);
  return doc ? doc->root().Get(member).String().value_or("") : std::string();
}

// ------------------------------------------------------------ fixture

// The demo product on 127.0.0.1 and 127.0.0.2 (free port), its packages
// and store in a temporary folder.
class ProductServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(packages_dir());
    package_ = oru::testing::RandomData(kPackageSize, 7);
    oru::testing::WriteFileForTesting(packages_dir() + "/pkg.bin", package_);
    oru::testing::WriteFileForTesting(dir_.Child("secret.txt"), "outside the package folder");
    config_ = DemoConfig(packages_dir());
    config_.port = 0;
    config_.store_path = dir_.Child("store.sqlite");
    config_.tokens = {"fixed-token"};
  }

  void StartServer() {
    std::string error;
    ASSERT_TRUE(server_.Start(config_, &error)) << error;
  }

  std::string packages_dir() const { return dir_.Child("packages"); }
  std::string Url(const std::string& path, size_t address = 0) const { return server_.base_url(address) + path; }

  // A fresh token from the token service.
  std::string IssueToken() {
    Reply r = Post(Url("/v3/user/client/token"), kTokenBody, {std::string("X-App-Key: ") + kAppKey});
    auto doc = JsonDocument::Parse(r.body);
    return doc ? doc->root().Get("data").Get("access_token").String().value_or("") : std::string();
  }

  ScopedTempDir dir_;
  std::string package_;
  ServerConfig config_;
  TestClock clock_;
  ProductServer server_{clock_};
};

// ------------------------------------------------------------ token and series

TEST_F(ProductServerTest, TokenServiceChecksKeySecretAndGrant) {
  StartServer();
  const std::string key = std::string("X-App-Key: ") + kAppKey;
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    std::string body;
    int code;
  } cases[] = {
      {"good", "POST", {key}, kTokenBody, 0},
      {"no app key", "POST", {}, kTokenBody, 401},
      {"other app key", "POST", {"X-App-Key: 0000.demo"}, kTokenBody, 401},
      {"wrong secret", "POST", {key}, R"({"grant_type":"client_credentials","app_secret":"nope"})", 401},
      {"other grant", "POST", {key}, R"({"grant_type":"password","app_secret":"x"})", 400},
      {"body not JSON", "POST", {key}, "grant_type=client_credentials", 400},
      {"body an array", "POST", {key}, "[1,2]", 400},
      {"GET", "GET", {key}, "", 405},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.url = Url("/v3/user/client/token");
    r.headers = c.headers;
    r.body = c.body;
    Reply reply = Fetch(r);
    EXPECT_EQ(ReadApiCode(reply.body), c.code) << c.name << ": " << reply.body;
    if (c.code != 0) continue;
    EXPECT_THAT(reply.body, HasSubstr("\"code\":0")) << "compact, as the installer's text check expects";
    auto doc = JsonDocument::Parse(reply.body);
    ASSERT_TRUE(doc);
    EXPECT_THAT(doc->root().Get("data").Get("access_token").String().value_or(""), SizeIs(32));
    EXPECT_EQ(doc->root().Get("data").Get("expires_in").Integer(), 7200);
  }
}

TEST_F(ProductServerTest, StrategyServicesAcceptOnlyLiveTokensItIssued) {
  StartServer();
  const std::string token = IssueToken();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> paths = {"/v5/product/get-relation-pid/1001", "/v3/downloader/strategy/preheat?pid=1001",
                                          "/v3/downloader/strategy?pid=1001",
                                          "/v5/product/download-alias-host?pid=1001&version=&platform=2"};
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int code;
  } cases[] = {
      {"issued token", {"Authorization: Bearer " + token}, 0},
      {"configured token", {"Authorization: Bearer fixed-token"}, 0},
      {"no header", {}, 401},
      {"empty token", {"Authorization: Bearer "}, 401},
      {"unknown token", {"Authorization: Bearer 0123456789abcdef0123456789abcdef"}, 401},
      {"not a bearer", {"Authorization: Basic " + token}, 401},
  };
  for (const std::string& path : paths) {
    for (const Case& c : cases) {
      EXPECT_EQ(ReadApiCode(Get(Url(path), c.headers).body), c.code) << path << ": " << c.name;
    }
  }
  // Past its lifetime the issued token is refused; the configured one stays.
  clock_.Advance(std::chrono::seconds(7201));
  EXPECT_EQ(ReadApiCode(Get(Url(paths[0]), {"Authorization: Bearer " + token}).body), 401);
  EXPECT_EQ(ReadApiCode(Get(Url(paths[0]), {"Authorization: Bearer fixed-token"}).body), 0);

  // Issuing purges the expired tokens only: one issued since lives on.
  const std::string later = IssueToken();
  clock_.Advance(std::chrono::seconds(3600));
  ASSERT_FALSE(IssueToken().empty());
  EXPECT_EQ(ReadApiCode(Get(Url(paths[0]), {"Authorization: Bearer " + later}).body), 0);
  EXPECT_EQ(ReadApiCode(Get(Url(paths[0]), {"Authorization: Bearer " + token}).body), 401);
  clock_.Advance(std::chrono::seconds(3601));
  ASSERT_FALSE(IssueToken().empty());
  EXPECT_EQ(ReadApiCode(Get(Url(paths[0]), {"Authorization: Bearer " + later}).body), 401);
}

TEST_F(ProductServerTest, SeriesAnnouncementIsCheckedAndRecorded) {
  StartServer();
  const std::string auth = "Authorization: Bearer " + IssueToken();
  const std::string sign = "{0f8fad5b-d9cb-469f-a165-70867728950eG}";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int code;
  } cases[] = {
      // The installer's own body, with its blank after the comma.
      {"good", {auth, "Content-Type: application/json"}, "{\"product_id\":1001, \"client_sign\":\"" + sign + "\"}", 0},
      {"no token", {}, "{\"product_id\":1001, \"client_sign\":\"" + sign + "\"}", 401},
      {"unknown product", {auth}, "{\"product_id\":4242, \"client_sign\":\"" + sign + "\"}", 404},
      {"id as text", {auth}, "{\"product_id\":\"1001\", \"client_sign\":\"" + sign + "\"}", 400},
      {"id out of range", {auth}, "{\"product_id\":1e300, \"client_sign\":\"" + sign + "\"}", 400},
      {"no sign", {auth}, "{\"product_id\":1001}", 400},
      {"not JSON", {auth}, "product_id=1001", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadApiCode(Post(Url("/v1/product/series"), c.body, c.headers).body), c.code) << c.name;
  }
  std::vector<RequestRecord> seen = server_.Requests("series");
  ASSERT_THAT(seen, SizeIs(std::size(cases)));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, cases[0].body);
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[1].status, 401);
}

// ------------------------------------------------------------ runtime document

TEST_F(ProductServerTest, RuntimeDocumentCarriesExpandedValuesAndBindItems) {
  ProductEntry& studio = config_.products[1001];
  studio.runtime.emplace_back("download_url_net", "{base:1}/packages/pkg.bin");
  studio.runtime.emplace_back("md5_arm64", "{md5:pkg.bin}");
  studio.runtime.emplace_back("languages", "English,Fran\xC3\xA7" "ais & <more>");
  studio.runtime.emplace_back("netfxlite_url", "{md5:missing.bin}|{size:../secret.txt}|{nothing}|{port");
  StartServer();
  Reply r = Get(Url("/rest/v2/downloader/runtime/?client_sign=%7Babc%7D&product_id=1001&oru=4.6.4&scene_code=&"
                    "platform=win_x64"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.Header("content-type"), HasSubstr("xml"));
  const std::string base = server_.base_url(0);
  for (const std::string& expected : std::vector<std::string>{
           "<qvrp>\n  <downloader>\n    <runtime>\n      <name>Quorvane Studio</name>",
           "<download_url_x64>" + base + "/packages/QuorvaneStudioSetup_x64.exe</download_url_x64>",
           "<download_url_net>" + server_.base_url(1) + "/packages/pkg.bin</download_url_net>",
           "<md5_arm64>" + Digest(package_, EVP_md5()) + "</md5_arm64>",
           std::string("<languages>English,Fran\xC3\xA7" "ais &amp; &lt;more&gt;</languages>"),
           std::string("<netfxlite_url>||{nothing}|{port</netfxlite_url>"),
           "<bind>\n      <item>\n        <ProductID>1002</ProductID>",
           std::string("<ForkInstall>1</ForkInstall>"),
           std::string("<ProductID>1003</ProductID>")}) {
    EXPECT_THAT(r.body, HasSubstr(expected));
  }
  std::vector<RequestRecord> seen = server_.Requests("runtime");
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_EQ(seen[0].Param("client_sign"), "{abc}");
  EXPECT_EQ(seen[0].Param("platform"), "win_x64");
}

TEST_F(ProductServerTest, RuntimeDocumentForUnknownOrBadProduct) {
  StartServer();
  Reply unknown = Get(Url("/rest/v2/downloader/runtime/?product_id=4242"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr("<qvrp>"));
  EXPECT_THAT(unknown.body, Not(HasSubstr("<runtime>")));
  for (const std::string query : {"", "?product_id=", "?product_id=10x1", "?product_id=-1"}) {
    EXPECT_EQ(Get(Url("/rest/v2/downloader/runtime/" + query)).status, 400) << query;
  }
}

TEST_F(ProductServerTest, StaticDocumentIsServedUnderAnyFolderByItsName) {
  StartServer();
  Reply service = Get(Url("/rest/v2/downloader/runtime/?product_id=1001"));
  for (const std::string path : {"/xml/QuorvaneStudio_demo.xml", "/cdn/studio/xml/QuorvaneStudio_demo.xml"}) {
    Reply r = Get(Url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, service.body) << path;
  }
  EXPECT_EQ(Get(Url("/xml/QuorvaneStudio_other.xml")).status, 404);
  EXPECT_THAT(server_.Requests("runtime_static"), SizeIs(3));
}

// ------------------------------------------------------------ strategies

TEST_F(ProductServerTest, StrategyAnswersPassTheInstallersTextChecks) {
  StartServer();
  const std::vector<std::string> auth = {"Authorization: Bearer " + IssueToken()};
  EXPECT_EQ(Get(Url("/v5/product/get-relation-pid/1001"), auth).body,
            R"({"code":0,"msg":"ok","data":[1001,1000]})");
  Reply preheat = Get(Url("/v3/downloader/strategy/preheat?pid=1001&package_size=5&strategy_name=a%20b"), auth);
  EXPECT_THAT(preheat.body, HasSubstr(R"("code":0)"));
  EXPECT_THAT(preheat.body, HasSubstr(R"("data":{"preheat_file_size_mb":1,"max_probe_time_s":3)"));
  Reply slice = Get(Url("/v3/downloader/strategy?pid=1001&throughput_mbps=12.50&package_size=5"), auth);
  EXPECT_THAT(slice.body, HasSubstr(R"("network_tier_label":"loopback","package_tier_min_mb":"0")"));
  Reply alias = Get(Url("/v5/product/download-alias-host?pid=1001&version=5.2.0&platform=2"), auth);
  EXPECT_EQ(alias.body, R"({"code":0,"msg":"ok","data":["127.0.0.2:)" + std::to_string(server_.port()) + "\"]}");
  EXPECT_EQ(server_.Requests("alias").at(0).Param("version"), "5.2.0");

  // A product without strategies answers success without "data".
  EXPECT_EQ(Get(Url("/v3/downloader/strategy/preheat?pid=1002"), auth).body, R"({"code":0,"msg":"ok"})");
  for (const std::string path : {"/v5/product/get-relation-pid/4242", "/v3/downloader/strategy?pid=4242",
                                 "/v5/product/download-alias-host?pid=4242"}) {
    EXPECT_EQ(ReadApiCode(Get(Url(path), auth).body), 404) << path;
  }
  for (const std::string path : {"/v5/product/get-relation-pid/abc", "/v3/downloader/strategy/preheat",
                                 "/v3/downloader/strategy?pid=99999999999999999999"}) {
    EXPECT_EQ(ReadApiCode(Get(Url(path), auth).body), 400) << path;
  }
}

TEST_F(ProductServerTest, ProductsCanBeReplacedWhileRunning) {
  StartServer();
  ProductEntry changed;
  changed.product_id = 1001;
  changed.relation_ids = {0, -7, 123};
  changed.runtime = {{"name", "Renamed"}};
  server_.SetProduct(changed);
  EXPECT_EQ(Get(Url("/v5/product/get-relation-pid/1001"), {"Authorization: Bearer fixed-token"}).body,
            R"({"code":0,"msg":"ok","data":[0,-7,123]})");
  EXPECT_THAT(Get(Url("/rest/v2/downloader/runtime/?product_id=1001")).body, HasSubstr("<name>Renamed</name>"));
}

// ------------------------------------------------------------ HTTP DNS

class HttpDnsTest : public ProductServerTest {
 protected:
  void SetUp() override {
    ProductServerTest::SetUp();
    config_.http_dns.account_id = "acct-7";
    config_.http_dns.access_key_id = "ak-Demo";
    config_.http_dns.signing_secret = "s3cr3t";
    config_.http_dns.answers = {{"pkg.quorvane.test", {"127.0.0.1", "127.0.0.2"}}};
  }

  std::string Query(const std::string& name, long long ts, const std::string& secret = "s3cr3t",
                    const std::string& uid = "acct-7") {
    std::string t = std::to_string(ts);
    std::string key = Digest(uid + secret + t + name + "ak-Demo", EVP_sha256());
    return Url("/resolve?type=1&short=1&uid=" + uid + "&ak=ak-Demo&name=" + name + "&ts=" + t + "&key=" + key);
  }

  long long now() const { return UnixSeconds(clock_.Now()); }
};

TEST_F(HttpDnsTest, SignedQueriesAreAnsweredWithAnAddressArray) {
  config_.http_dns.max_clock_skew = std::chrono::seconds(300);
  StartServer();
  struct Case {
    const char* name;
    std::string url;
    std::string body;
  } cases[] = {
      {"known host", Query("pkg.quorvane.test", now()), R"(["127.0.0.1","127.0.0.2"])"},
      {"name in capitals", Query("PKG.Quorvane.test", now()), R"(["127.0.0.1","127.0.0.2"])"},
      {"unknown host", Query("other.test", now()), "[]"},
      {"ts within the skew", Query("pkg.quorvane.test", now() - 299), R"(["127.0.0.1","127.0.0.2"])"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.url);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  struct Refused {
    const char* name;
    std::string url;
  } refused[] = {
      {"wrong secret", Query("pkg.quorvane.test", now(), "guess")},
      {"other account", Query("pkg.quorvane.test", now(), "s3cr3t", "acct-8")},
      {"stale ts", Query("pkg.quorvane.test", now() - 301)},
      {"key for another name", ReplaceFirst(Query("a.test", now()), "name=a.test", "name=pkg.quorvane.test")},
      {"no name", Url("/resolve?type=1&short=1")},
  };
  for (const Refused& c : refused) {
    Reply r = Get(c.url);
    EXPECT_NE(r.status, 200) << c.name;
    EXPECT_THAT(r.body, Not(HasSubstr("127.0.0"))) << c.name;
  }
}

TEST_F(HttpDnsTest, AnswersTheEnginesOwnResolver) {
  StartServer();
  ns_PEM::HttpDnsConfig dns;
  dns.servers = {"http://127.0.0.9:1", server_.base_url(1)};  // the first one is down
  dns.account_id = "acct-7";
  dns.access_key_id = "ak-Demo";
  dns.signing_secret = "s3cr3t";
  dns.timeout = std::chrono::seconds(5);
  EXPECT_THAT(ns_PEM::ResolveByHttpDns("pkg.quorvane.test", dns, "", clock_), ElementsAre("127.0.0.1", "127.0.0.2"));
  dns.signing_secret = "wrong";
  EXPECT_THAT(ns_PEM::ResolveByHttpDns("pkg.quorvane.test", dns, "", clock_), IsEmpty());
  server_.SetHttpDnsAnswer("late.test", {"127.0.0.5"});
  dns.signing_secret = "s3cr3t";
  EXPECT_THAT(ns_PEM::ResolveByHttpDns("late.test", dns, "", clock_), ElementsAre("127.0.0.5"));
}

TEST_F(HttpDnsTest, WithoutAnAccountEveryQueryIsAnswered) {
  config_.http_dns.account_id.clear();
  StartServer();
  EXPECT_EQ(Get(Url("/resolve?type=1&short=1&name=pkg.quorvane.test")).body, R"(["127.0.0.1","127.0.0.2"])");
}

// ------------------------------------------------------------ small services

TEST_F(ProductServerTest, PublicAddressTrackIdAndPages) {
  StartServer();
  EXPECT_EQ(Get(Url("/ip")).body, "203.0.113.10\r\n");
  EXPECT_EQ(Get(Url("/myip", 1)).body, "203.0.113.10\r\n");
  EXPECT_THAT(server_.Requests("ip"), SizeIs(1));
  EXPECT_THAT(server_.Requests("myip"), SizeIs(1));

  Reply first = Get(Url("/api/v1/prodweb/trk?pid=1001&os=Windows"));
  Reply second = Get(Url("/api/v1/prodweb/trk?pid=1001&os=Windows"));
  EXPECT_THAT(first.body, HasSubstr(R"("code":0)"));
  EXPECT_THAT(JsonString(first.body, "data"), SizeIs(32));
  EXPECT_NE(JsonString(first.body, "data"), JsonString(second.body, "data"));
  EXPECT_EQ(ReadApiCode(Get(Url("/api/v1/prodweb/trk?pid=4242&os=Windows")).body), 404);

  Reply page = Get(Url("/pages/thankyou?client_sign=%7Bs%7D&m_nProductID=1001&x=%3Cb%3E"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<h1>Thank you for installing Quorvane Studio</h1>"));
  EXPECT_THAT(page.body, HasSubstr("client_sign = {s}"));
  EXPECT_THAT(page.body, HasSubstr("x = &lt;b&gt;"));
  EXPECT_THAT(Get(Url("/pages/anything-else")).body, HasSubstr("<h1>anything-else</h1>"));
  EXPECT_EQ(Get(Url("/pages/..%2Fsecret.txt")).status, 404);
  std::vector<RequestRecord> visits = server_.Requests("page");
  ASSERT_THAT(visits, SizeIs(3));
  EXPECT_EQ(visits[0].Param("m_nProductID"), "1001");
}

TEST_F(ProductServerTest, PublicAddressMissingFromTheConfiguration) {
  config_.public_ip.clear();
  StartServer();
  Reply r = Get(Url("/ip"));
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, Not(HasSubstr(".")));
}

TEST_F(ProductServerTest, TrackingReportsAreStoredOnlyWhenWhole) {
  StartServer();
  const std::string report = R"({"product_id":"1001","oruver":"204","is_first_install":1})";
  const std::string path = "/rest/v2/downloader/track?client_sign=%7Babc-G%7D";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int code;
  } cases[] = {
      {"good", path, report, 0},
      {"not JSON", path, "{\"product_id\":", 400},
      {"not an object", path, "[1]", 400},
      {"no client sign", "/rest/v2/downloader/track", report, 400},
      {"empty client sign", "/rest/v2/downloader/track?client_sign=", report, 400},
  };
  for (const Case& c : cases) {
    Reply r = Post(Url(c.path), c.body, {"Content-Type: application/json"});
    EXPECT_EQ(ReadApiCode(r.body), c.code) << c.name << ": " << r.body;
  }
  std::vector<TrackReport> stored = server_.TrackReports();
  ASSERT_THAT(stored, SizeIs(1));
  EXPECT_EQ(stored[0].client_sign, "{abc-G}");
  EXPECT_EQ(stored[0].body, report);
  EXPECT_EQ(stored[0].time, UnixSeconds(clock_.Now()));
}

// ------------------------------------------------------------ packages

TEST_F(ProductServerTest, PackagesAnswerSingleRangesHeadAnd416) {
  StartServer();
  const std::string size = std::to_string(kPackageSize);
  struct Case {
    const char* range;
    long status;
    int64_t first;
    int64_t length;  // -1: no body expected
  } cases[] = {
      {"", 200, 0, kPackageSize},
      {"bytes=0-9", 206, 0, 10},
      {"bytes=299990-", 206, 299990, 10},
      {"bytes=-5", 206, kPackageSize - 5, 5},
      {"bytes=100-999999999", 206, 100, kPackageSize - 100},
      {"bytes = 7-7", 206, 7, 1},
      {"bytes=300000-", 416, 0, -1},
      {"bytes=9-2", 416, 0, -1},
      {"bytes=-0", 416, 0, -1},
      {"bytes=abc", 200, 0, kPackageSize},
      {"bytes=0-1,5-6", 200, 0, kPackageSize},
      {"items=0-9", 200, 0, kPackageSize},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (*c.range != '\0') headers.push_back(std::string("Range: ") + c.range);
    Reply r = Get(Url("/packages/pkg.bin"), headers);
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.length < 0) {
      EXPECT_EQ(r.Header("content-range"), "bytes */" + size) << c.range;
      continue;
    }
    EXPECT_EQ(r.body, package_.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length))) << c.range;
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.length)) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                               std::to_string(c.first + c.length - 1) + "/" + size)
          << c.range;
    }
  }
  Request head;
  head.method = "HEAD";
  head.url = Url("/packages/pkg.bin", 1);
  Reply h = Fetch(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("content-length"), size);
  EXPECT_EQ(h.Header("accept-ranges"), "bytes");
  EXPECT_THAT(h.body, IsEmpty());
  EXPECT_EQ(server_.Requests("package").back().Header("Range"), "");
  EXPECT_EQ(server_.Requests("package").at(1).Header("Range"), "bytes=0-9");
}

TEST_F(ProductServerTest, PackageNamesAreSinglePlainComponents) {
  StartServer();
  for (const std::string path : {"/packages/..%2Fsecret.txt", "/packages/%2E%2E", "/packages/.", "/packages/",
                                 "/packages/sub/pkg.bin", "/packages/pkg%00.bin", "/packages/pkg.bin%0A",
                                 "/packages/..%5Csecret.txt", "/packages/missing.bin"}) {
    Reply r = Get(Url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_THAT(r.body, Not(HasSubstr("outside"))) << path;
  }
}

TEST_F(ProductServerTest, EnginesSizeProbeSeesThePackageLengthOnEitherAddress) {
  StartServer();
  const std::string url = Url("/packages/pkg.bin");
  for (const std::string address : {"127.0.0.1", "127.0.0.2"}) {
    EXPECT_EQ(ns_PEM::ProbeContentLength(url, address, "", std::chrono::seconds(5)), kPackageSize) << address;
  }
  std::vector<RequestRecord> probes = server_.Requests("package");
  ASSERT_THAT(probes, SizeIs(2));
  EXPECT_EQ(probes[1].local_address, "127.0.0.2");
  EXPECT_EQ(probes[1].method, "HEAD");
}

TEST_F(ProductServerTest, RedirectsCountDownToThePath) {
  StartServer();
  Request r;
  r.url = Url("/redirect/3/packages/pkg.bin?x=1");
  r.follow = true;
  Reply followed = Fetch(r);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, package_);
  EXPECT_THAT(server_.Requests("redirect"), SizeIs(3));
  ASSERT_THAT(server_.Requests("package"), SizeIs(1));
  EXPECT_EQ(server_.Requests("package")[0].query, "x=1");

  Reply one = Get(Url("/redirect/1/pages/a%20b"));
  EXPECT_EQ(one.status, 302);
  EXPECT_EQ(one.Header("location"), "/pages/a%20b");
  for (const std::string path : {"/redirect/0/pages/a", "/redirect/21/pages/a", "/redirect/x/pages/a",
                                 "/redirect/2", "/redirect/2/", "/redirect/2/pages/..%2F..%2Fsecret.txt",
                                 "/redirect/2/pages//a"}) {
    EXPECT_EQ(Get(Url(path)).status, 400) << path;
  }
}

// ------------------------------------------------------------ faults

TEST_F(ProductServerTest, FaultsChangeAnswersAsAsked) {
  StartServer();
  const std::vector<std::string> auth = {"Authorization: Bearer fixed-token"};

  ASSERT_TRUE(server_.SetFault("token", Fault::Status(502)));
  Reply status = Post(Url("/v3/user/client/token"), kTokenBody, {std::string("X-App-Key: ") + kAppKey});
  EXPECT_EQ(status.status, 502);
  EXPECT_EQ(ReadApiCode(status.body), -1) << "an error page, not API JSON";

  ASSERT_TRUE(server_.SetFault("slice", Fault::ApiCode(401)));
  Reply api = Get(Url("/v3/downloader/strategy?pid=1001"), auth);
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(ReadApiCode(api.body), 401);

  ASSERT_TRUE(server_.SetFault("package", Fault::Garbage()));
  Reply garbage = Get(Url("/packages/pkg.bin"), {"Range: bytes=0-999"});
  ASSERT_EQ(garbage.body.size(), 1000u);
  for (size_t i = 0; i < garbage.body.size(); ++i) ASSERT_NE(garbage.body[i], package_[i]) << "byte " << i;

  ASSERT_TRUE(server_.SetFault("package", Fault::DropAfter(1000)));
  Reply dropped = Get(Url("/packages/pkg.bin"));
  EXPECT_EQ(dropped.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(dropped.body, package_.substr(0, 1000));

  ASSERT_TRUE(server_.SetFault("package", Fault::WrongLength(1000)));
  Reply wrong = Get(Url("/packages/pkg.bin"), {"Range: bytes=900-"});
  EXPECT_EQ(wrong.Header("content-range"), "bytes 900-999/1000");
  EXPECT_EQ(wrong.body, package_.substr(900, 100));

  ASSERT_TRUE(server_.SetFault("package", Fault::IgnoreRange()));
  Reply whole = Get(Url("/packages/pkg.bin"), {"Range: bytes=0-9"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), package_.size());

  // A longer announced length than the file: the connection ends at the file's end.
  ASSERT_TRUE(server_.SetFault("package", Fault::WrongLength(kPackageSize + 500)));
  Reply short_body = Get(Url("/packages/pkg.bin"));
  EXPECT_EQ(short_body.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(short_body.body, package_);

  EXPECT_EQ(server_.Requests("package").back().fault, "wrong_length=300500");
  server_.ClearFaults();
  EXPECT_EQ(Get(Url("/packages/pkg.bin")).body, package_);
}

TEST_F(ProductServerTest, FaultsCountTheirTimesAndKeepToTheirAddress) {
  StartServer();
  ASSERT_TRUE(server_.SetFault("ip", Fault::Status(500).Times(2)));
  ASSERT_TRUE(server_.SetFault("myip", Fault::Status(503).On("127.0.0.2")));
  std::vector<long> ip;
  for (int i = 0; i < 3; ++i) ip.push_back(Get(Url("/ip", static_cast<size_t>(i % 2))).status);
  EXPECT_THAT(ip, ElementsAre(500, 500, 200));
  EXPECT_EQ(Get(Url("/myip", 0)).status, 200);
  EXPECT_EQ(Get(Url("/myip", 1)).status, 503);
  EXPECT_EQ(Get(Url("/myip", 1)).status, 503);

  // An address fault wins over the every-address fault of the endpoint.
  ASSERT_TRUE(server_.SetFault("myip", Fault::Status(502)));
  EXPECT_EQ(Get(Url("/myip", 0)).status, 502);
  EXPECT_EQ(Get(Url("/myip", 1)).status, 503);
}

TEST_F(ProductServerTest, DelayHoldsTheAnswerAndStopCutsItShort) {
  StartServer();
  ASSERT_TRUE(server_.SetFault("ip", Fault::Delay(150).Times(1)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(Url("/ip")).body, "203.0.113.10\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(server_.Requests("ip").at(0).fault, "delay_ms=150");

  ASSERT_TRUE(server_.SetFault("ip", Fault::Delay(60000)));
  Reply held;
  std::thread client([&] { held = Get(Url("/ip")); });
  // Recorded on arrival, before the delay; the status follows once answered.
  ASSERT_TRUE(server_.WaitForRequests("ip", 2));
  EXPECT_EQ(server_.Requests("ip").at(1).status, 0);
  auto stop_start = std::chrono::steady_clock::now();
  server_.Stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds(3));
  EXPECT_NE(held.body, "203.0.113.10\r\n");
}

TEST_F(ProductServerTest, SilentConnectionsDoNotHoldUpStop) {
  StartServer();
  // Connected, but the request never comes: one plain and, after a partial
  // head, one more.
  std::vector<int> sockets;
  for (const char* sent : {"", "GET /ip HTTP/1.1\r\nHost: x\r\n"}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_.port());
    to.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_EQ(::send(fd, sent, std::strlen(sent), 0), static_cast<ssize_t>(std::strlen(sent)));
    sockets.push_back(fd);
  }
  EXPECT_EQ(Get(Url("/ip")).status, 200) << "other clients are still served";
  auto start = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (int fd : sockets) ::close(fd);
}

TEST_F(ProductServerTest, FaultSettingsAreChecked) {
  StartServer();
  struct Case {
    const char* endpoint;
    Fault fault;
    const char* error;
  } cases[] = {
      {"nope", Fault::Status(500), "unknown endpoint"},
      {"admin", Fault::Status(500), "unknown endpoint"},
      {"ip", Fault::Status(42), "status"},
      {"ip", Fault::Delay(-5), "delay_ms"},
      {"ip", Fault::Status(500).Times(0), "times"},
      {"package", Fault::DropAfter(-3), "drop_after_bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(server_.SetFault(c.endpoint, c.fault, &error)) << c.endpoint;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.endpoint;
  }
  EXPECT_EQ(Get(Url("/ip")).status, 200) << "no refused fault applies";
}

TEST_F(ProductServerTest, AdminSwitchesSetListAndClearFaults) {
  StartServer();
  Reply set = Post(Url("/__admin/faults"),
                   R"([{"endpoint":"ip","status":503,"times":1},{"endpoint":"page","api_code":7,"address":"127.0.0.2"}])");
  EXPECT_EQ(ReadApiCode(set.body), 0) << set.body;
  EXPECT_EQ(Get(Url("/ip")).status, 503);
  EXPECT_EQ(Get(Url("/ip")).status, 200);
  EXPECT_THAT(Get(Url("/__admin/faults")).body, HasSubstr(R"("endpoint":"page","address":"127.0.0.2")"));

  struct Case {
    const char* body;
    const char* error;
  } refused[] = {
      {"{\"endpoint\":\"ip\",\n \"status\":}", "line 2, column"},
      {R"({"endpoint":"ip","stauts":500})", "stauts"},
      {R"({"status":500})", "needs \"endpoint\""},
      {R"({"endpoint":"ip","delay_ms":"50"})", "delay_ms"},
      {R"({"endpoint":"ip","delay_ms":1e300})", "delay_ms must be between"},
      {R"({"endpoint":"package","drop_after_bytes":-1e300})", "drop_after_bytes"},
      {R"({"endpoint":"admin","status":500})", "unknown endpoint"},
  };
  for (const Case& c : refused) {
    Reply r = Post(Url("/__admin/faults"), c.body);
    EXPECT_EQ(ReadApiCode(r.body), 400) << c.body;
    EXPECT_THAT(JsonString(r.body, "msg"), HasSubstr(c.error)) << c.body;
  }
  Request clear;
  clear.method = "DELETE";
  clear.url = Url("/__admin/faults");
  EXPECT_EQ(ReadApiCode(Fetch(clear).body), 0);
  EXPECT_EQ(Get(Url("/__admin/faults")).body, R"({"code":0,"msg":"ok","data":[]})");
}

TEST_F(ProductServerTest, AdminSwitchesCanBeTurnedOff) {
  config_.admin_enabled = false;
  StartServer();
  EXPECT_EQ(Post(Url("/__admin/faults"), R"({"endpoint":"ip","status":503})").status, 404);
  EXPECT_EQ(Get(Url("/ip")).status, 200);
}

// ------------------------------------------------------------ recording

TEST_F(ProductServerTest, RequestsAreRecordedAsTheyArrived) {
  StartServer();
  Post(Url("/rest/v2/downloader/track?client_sign=s&x=%20y", 1), R"({"a":1})",
       {"X-Zeta: 1", "Content-Type: application/json", "X-Alpha: 2", "X-Zeta: 3"});
  std::vector<RequestRecord> seen = server_.Requests("track");
  ASSERT_THAT(seen, SizeIs(1));
  const RequestRecord& r = seen[0];
  EXPECT_EQ(r.query, "client_sign=s&x=%20y");
  EXPECT_EQ(r.Param("x"), " y");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.local_address, "127.0.0.2");
  EXPECT_EQ(r.remote_address, "127.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.time, clock_.Now());
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    if (name.rfind("X-", 0) == 0) names.push_back(name + "=" + value);
  }
  EXPECT_THAT(names, ElementsAre("X-Zeta=1", "X-Alpha=2", "X-Zeta=3")) << "arrival order, not sorted";

  Reply listed = Get(Url("/__admin/requests?endpoint=track"));
  EXPECT_THAT(listed.body, HasSubstr(R"("body_json":{"a":1})"));
  EXPECT_THAT(listed.body, HasSubstr(R"(["X-Zeta","1"],["Content-Type","application/json"],["X-Alpha","2"])"));
  EXPECT_THAT(Get(Url("/__admin/reports")).body, HasSubstr(R"("client_sign":"s","report":{"a":1})"));
  EXPECT_EQ(Get(Url("/nowhere")).status, 404);
  EXPECT_THAT(server_.Requests("unknown"), SizeIs(1));
}

// A server that runs for days keeps only the newest requests in memory;
// the store keeps every one.
TEST_F(ProductServerTest, MemoryKeepsTheNewestRequestsAndTheStoreAll) {
  config_.memory_log_limit = 3;
  StartServer();
  for (const char* path : {"/ip", "/myip", "/ip", "/myip", "/ip"}) ASSERT_EQ(Get(Url(path)).status, 200) << path;
  std::vector<std::string> kept;
  for (const RequestRecord& r : server_.Requests()) kept.push_back(r.endpoint + " " + std::to_string(r.status));
  EXPECT_THAT(kept, ElementsAre("ip 200", "myip 200", "ip 200"));
  EXPECT_EQ(server_.StoredRequests().size(), 5u);
}

TEST_F(ProductServerTest, StoreKeepsRequestsAndReportsAcrossRestarts) {
  StartServer();
  Post(Url("/rest/v2/downloader/track?client_sign=first"), R"({"run":1})");
  Get(Url("/ip"));
  server_.Stop();
  EXPECT_FALSE(server_.running());

  StartServer();
  EXPECT_THAT(server_.Requests(), IsEmpty()) << "the in-memory log is this run's";
  Post(Url("/rest/v2/downloader/track?client_sign=second"), R"({"run":2})");
  std::vector<TrackReport> reports = server_.TrackReports();
  ASSERT_THAT(reports, SizeIs(2));
  EXPECT_EQ(reports[0].client_sign, "first");
  EXPECT_EQ(reports[1].body, R"({"run":2})");
  std::vector<RequestRecord> stored = server_.StoredRequests("ip");
  ASSERT_THAT(stored, SizeIs(1));
  EXPECT_EQ(stored[0].path, "/ip");
  EXPECT_EQ(stored[0].status, 200);
  EXPECT_THAT(server_.StoredRequests(), SizeIs(3));
  server_.Stop();

  // A vendor reads the same file with SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(config_.store_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT endpoint, method, path, status FROM requests ORDER BY id", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)) + " " +
                   std::to_string(sqlite3_column_int(stmt, 3)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_THAT(rows, ElementsAre("track POST /rest/v2/downloader/track 200", "ip GET /ip 200",
                                "track POST /rest/v2/downloader/track 200"));
}

// ------------------------------------------------------------ start-up

TEST_F(ProductServerTest, TwoAddressesShareOnePort) {
  StartServer();
  EXPECT_NE(server_.port(), 0);
  EXPECT_EQ(server_.base_url(0), "http://127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(server_.base_url(1), "http://127.0.0.2:" + std::to_string(server_.port()));
  EXPECT_EQ(server_.base_url(2), "");
  EXPECT_EQ(Get(Url("/ip", 1)).status, 200);
  EXPECT_EQ(server_.Requests("ip").at(0).local_address, "127.0.0.2");

  // A second server cannot take the same port; the first one keeps serving.
  ProductServer other;
  ServerConfig same = config_;
  same.port = server_.port();
  same.store_path = ":memory:";
  std::string error;
  EXPECT_FALSE(other.Start(same, &error));
  EXPECT_THAT(error, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(server_.port())));
  EXPECT_FALSE(other.running());
  EXPECT_EQ(Get(Url("/ip")).status, 200);
  EXPECT_FALSE(server_.Start(config_, &error));
  EXPECT_THAT(error, HasSubstr("already running"));
}

TEST_F(ProductServerTest, StartFailuresAreExplained) {
  oru::testing::WriteFileForTesting(dir_.Child("not-a-store"), std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> change;
    std::string error;
  } cases[] = {
      {"store not SQLite", [&](ServerConfig& c) { c.store_path = dir_.Child("not-a-store"); }, "cannot open store"},
      {"store folder missing", [&](ServerConfig& c) { c.store_path = dir_.Child("no/such/store"); },
       "cannot open store"},
      {"certificate missing",
       [&](ServerConfig& c) { c.tls = TlsFiles{dir_.Child("none.pem"), dir_.Child("none-key.pem")}; },
       "cannot load the TLS certificate " + dir_.Child("none.pem")},
      {"no address", [](ServerConfig& c) { c.listen.clear(); }, "no address"},
      {"address not local", [](ServerConfig& c) { c.listen = {"192.0.2.1"}; }, "cannot listen on 192.0.2.1"},
  };
  for (const Case& c : cases) {
    ServerConfig config = config_;
    c.change(config);
    ProductServer server;
    std::string error;
    EXPECT_FALSE(server.Start(config, &error)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(server.running()) << c.name;
  }
}

TEST_F(ProductServerTest, HttpsWithTheTestCaOnBothAddresses) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  oru::testing::TlsFiles leaf = ca.IssueLeaf("server", {"127.0.0.1", "127.0.0.2"});
  config_.tls = TlsFiles{leaf.cert_path, leaf.key_path};
  StartServer();
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(server_.base_url(i).rfind("https://", 0), 0u);
    Request r;
    r.url = Url("/packages/pkg.bin", i);
    r.ca_bundle = ca.bundle_path();
    r.headers = {"Range: bytes=5-14"};
    Reply reply = Fetch(r);
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, package_.substr(5, 10));
  }
  Request big;
  big.url = Url("/packages/pkg.bin");
  big.ca_bundle = ca.bundle_path();
  EXPECT_EQ(Fetch(big).body, package_);
  Reply untrusted = Get(Url("/ip"));
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
  // Plain HTTP on the HTTPS port fails at the handshake and is not served.
  Reply plain = Get("http://127.0.0.1:" + std::to_string(server_.port()) + "/ip");
  EXPECT_NE(plain.code, CURLE_OK);
  EXPECT_EQ(server_.Requests("ip").size(), 0u);
}

// The installer's HTTP client keeps one connection for a run of requests,
// plain and over TLS; an answer cut short by a fault is not taken for a
// whole one, and the next request gets a new connection.
TEST_F(ProductServerTest, OneClientHandleKeepsItsConnectionAcrossRequests) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  oru::testing::TlsFiles leaf = ca.IssueLeaf("server", {"127.0.0.1", "127.0.0.2"});
  for (bool tls : {false, true}) {
    if (tls) config_.tls = TlsFiles{leaf.cert_path, leaf.key_path};
    StartServer();
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.bundle_path().c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    struct Step {
      const char* path;
      const char* range;
      bool head;
      std::string body;  // expected
      long new_connections;
    } steps[] = {
        {"/packages/pkg.bin", nullptr, false, package_, 1},
        {"/packages/pkg.bin", "10-19", false, package_.substr(10, 10), 0},
        {"/packages/pkg.bin", nullptr, true, "", 0},
        {"/ip", nullptr, false, "203.0.113.10\r\n", 0},
        {"/packages/pkg.bin", nullptr, false, package_.substr(0, 1000), 0},  // dropped after 1000 bytes
        {"/ip", nullptr, false, "203.0.113.10\r\n", 1},
    };
    for (const Step& step : steps) {
      if (std::string(step.path) == "/packages/pkg.bin" && step.body.size() == 1000) {
        ASSERT_TRUE(server_.SetFault("package", Fault::DropAfter(1000).Times(1)));
      }
      Reply reply;
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
      curl_easy_setopt(h, CURLOPT_URL, Url(step.path).c_str());
      curl_easy_setopt(h, CURLOPT_RANGE, step.range);
      curl_easy_setopt(h, CURLOPT_NOBODY, step.head ? 1L : 0L);
      if (!step.head) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      reply.code = curl_easy_perform(h);
      long connects = -1;
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
      const std::string what = std::string(tls ? "https " : "http ") + step.path + (step.range ? step.range : "");
      EXPECT_EQ(reply.body, step.body) << what;
      EXPECT_EQ(connects, step.new_connections) << what;
    }
    curl_easy_cleanup(h);
    server_.Stop();
  }
}

TEST_F(ProductServerTest, HttpsKeyThatDoesNotMatchIsRefused) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  oru::testing::TlsFiles a = ca.IssueLeaf("a", {"127.0.0.1"});
  oru::testing::TlsFiles b = ca.IssueLeaf("b", {"127.0.0.1"});
  config_.tls = TlsFiles{a.cert_path, b.key_path};
  std::string error;
  EXPECT_FALSE(server_.Start(config_, &error));
  EXPECT_THAT(error, HasSubstr(b.key_path));
}

// ------------------------------------------------------------ the program

class ProductServerProgramTest : public ::testing::Test {
 protected:
  oru::testing::ChildOptions Options(std::vector<std::string> args) {
    oru::testing::ChildOptions o;
    o.argv = {ORU_PRODUCT_SERVER_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.output_dir = dir_.path();
    return o;
  }
  ScopedTempDir dir_;
};

TEST_F(ProductServerProgramTest, DemoServesUntilSigtermAndKeepsItsStore) {
  const std::string store = dir_.Child("demo.sqlite");
  oru::testing::ChildProcess server(
      Options({"--demo", "--listen", "127.0.0.1,127.0.0.2", "--port=0", "--store", store, "--package-dir",
               dir_.Child("packages")}));
  ASSERT_TRUE(server.started());
  const std::string second = "listening on http://127.0.0.2:";
  std::string out;
  ASSERT_TRUE(oru::testing::WaitUntil([&] {
    out = server.Stdout();
    size_t at = out.find(second);
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  })) << out << server.Stderr();
  size_t at = out.find(second) + second.size();
  const std::string port = out.substr(at, out.find('\n', at) - at);
  EXPECT_THAT(out, HasSubstr("listening on http://127.0.0.1:" + port + "\n"));
  EXPECT_EQ(Get("http://127.0.0.2:" + port + "/ip").body, "203.0.113.10\r\n");
  // One line per request while the server runs: method, path, status, bytes.
  EXPECT_TRUE(oru::testing::WaitUntil([&] { return server.Stdout().find("GET /ip 200 14\n") != std::string::npos; }))
      << server.Stdout();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_THAT(server.Stdout(), HasSubstr("stopped"));
  EXPECT_THAT(server.Stdout(), Not(HasSubstr("served"))) << "no list of every request at the end";

  ProductServer reader;
  ServerConfig config;
  config.store_path = store;
  ASSERT_TRUE(reader.Start(config));
  EXPECT_THAT(reader.StoredRequests("myip"), IsEmpty());
  EXPECT_THAT(reader.StoredRequests("ip"), SizeIs(1));
}

TEST_F(ProductServerProgramTest, QuietServesWithoutARequestLine) {
  oru::testing::ChildProcess server(Options({"--demo", "--quiet", "--listen", "127.0.0.1", "--port=0", "--store",
                                             ":memory:"}));
  const std::string prefix = "listening on http://127.0.0.1:";
  std::string out;
  ASSERT_TRUE(oru::testing::WaitUntil([&] {
    out = server.Stdout();
    size_t at = out.find(prefix);
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  })) << out << server.Stderr();
  size_t at = out.find(prefix) + prefix.size();
  const std::string port = out.substr(at, out.find('\n', at) - at);
  EXPECT_EQ(Get("http://127.0.0.1:" + port + "/ip").status, 200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_THAT(server.Stdout(), Not(HasSubstr("/ip")));
}

TEST_F(ProductServerProgramTest, BadStartsEndWithAMessage) {
  oru::testing::WriteFileForTesting(dir_.Child("bad.json"), "{\"port\": 99999}");
  ProductServer busy;
  ServerConfig busy_config;
  busy_config.listen = {"127.0.0.1"};
  busy_config.port = 0;
  busy_config.store_path = ":memory:";
  ASSERT_TRUE(busy.Start(busy_config));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{}, 2, "--config FILE or --demo is needed"},
      {{"--demo", "--bogus"}, 2, "unknown option \"--bogus\""},
      {{"--config", dir_.Child("bad.json")}, 2, dir_.Child("bad.json") + ": port: must be between 0 and 65535"},
      {{"--demo", "--listen", "127.0.0.1", "--port", "0", "--store", dir_.Child("none/x.sqlite")}, 1,
       "cannot open store"},
      // Another server holds the port: the message says so.
      {{"--demo", "--listen", "127.0.0.1", "--port", std::to_string(busy.port()), "--store", ":memory:"}, 1,
       "cannot listen on 127.0.0.1:" + std::to_string(busy.port()) + ": Address already in use"},
  };
  for (const Case& c : cases) {
    oru::testing::ChildProcess run(Options(c.args));
    EXPECT_EQ(run.Wait(), c.exit_code) << c.message;
    EXPECT_THAT(run.Stderr(), HasSubstr(c.message));
  }
  oru::testing::ChildProcess help(Options({"--help"}));
  EXPECT_EQ(help.Wait(), 0);
  for (const std::string& name : EndpointNames()) {
    if (name != "admin") {
      EXPECT_THAT(help.Stdout(), HasSubstr("[" + name + "]"));
    }
  }
}

}  // namespace
}  // namespace oru::product_server
