#include "product_server/request_limits.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/json.h"
#include "product_server/product_server.h"
#include "telemetry/analytics_client.h"

namespace oru::product_server {
namespace {

// Sends `head` (and nothing more) on a raw connection and returns what the
// server answers before it closes; the body announced in `head` is never
// sent, so an answer at all shows the server did not wait to read it.
std::string SendHeadOnly(uint16_t port, const std::string& head) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return "<no connection>";
  }
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;  // a server waiting for the body
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

long PostForm(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

class RequestLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.port = 0;
    std::string error;
    ASSERT_TRUE(server_.Start(config, &error)) << error;
  }
  void TearDown() override { server_.Stop(); }

  ProductServer server_;
};

// The collector's largest real batch: the client's whole queue of 100
// records, with the texts an event carries, form-encoded past 8 KiB.
TEST_F(RequestLimitsTest, TheCollectorTakesAHundredRecordBatch) {
  std::string array = "[";
  uint32_t state = 2463534242u;
  for (int i = 0; i < 100; ++i) {
    std::string url;  // unlike texts, so the batch does not shrink to nothing
    for (int c = 0; c < 300; ++c) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      url += "0123456789abcdef"[state % 16];
    }
    std::string record = R"({"distinct_id":"d","event":"downloader_download","properties":{"downloader_url":")" +
                         url + R"(","error_msg":")" + std::to_string(i) + R"("},"time":1,"type":"track"})";
    array += (i > 0 ? "," : "") + record;
  }
  array += "]";
  std::string body;
  ASSERT_TRUE(qv_analytics::EncodeBatch(array, body));
  ASSERT_GT(body.size(), 8192u);

  EXPECT_EQ(PostForm(server_.base_url() + "/sa?project=oru", body), 200);
  EXPECT_EQ(server_.Events("downloader_download").size(), 100u);
}

// A 10 MB JSON body is refused from its head, before a byte of it is read,
// and the refusal is kept with its status and announced size.
TEST_F(RequestLimitsTest, AnOversizedBodyIsRefusedUnreadAndStored) {
  const std::string answer = SendHeadOnly(server_.port(),
                                          "POST /v1/support/tickets HTTP/1.1\r\nHost: x\r\n"
                                          "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("over the limit of 1048576 bytes"), std::string::npos) << answer;

  for (const auto& requests : {server_.Requests("ticket"), server_.StoredRequests("ticket")}) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 413);
    EXPECT_EQ(requests[0].body_size, 10485760);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].method, "POST");
  }
}

// What the HTTP library itself refuses is kept too.
TEST_F(RequestLimitsTest, ARequestTheLibraryRefusesIsStored) {
  const std::string answer =
      SendHeadOnly(server_.port(), "GET /ip?pad=" + std::string(9000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 414", 0), 0u) << answer.substr(0, 100);
  const auto stored = server_.StoredRequests();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, 414);
}

TEST_F(RequestLimitsTest, EveryEndpointHasALimitAboveItsLargestRealRequest) {
  EXPECT_EQ(RequestBodyLimit("logupload"), kUploadBodyLimit);
  EXPECT_EQ(RequestBodyLimit("ticketupload"), kUploadBodyLimit);
  EXPECT_EQ(RequestBodyLimit("collect"), kCollectorBodyLimit);
  EXPECT_EQ(RequestBodyLimit("track"), kJsonBodyLimit);
  EXPECT_EQ(RequestBodyLimit("package"), kDefaultBodyLimit);
}

TEST_F(RequestLimitsTest, TheRequestListingIsPaged) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, (server_.base_url() + "/ip").c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  for (int i = 0; i < 130; ++i) ASSERT_EQ(curl_easy_perform(h), CURLE_OK) << i;
  struct Page {
    std::string query;
    size_t count;
  };
  for (const Page& page : {Page{"", 100}, Page{"&offset=100", 30}, Page{"&offset=120&limit=5", 5},
                           Page{"&limit=5000", 100}}) {
    std::string body;
    const std::string url = server_.base_url() + "/__admin/requests?endpoint=ip" + page.query;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    std::optional<JsonDocument> doc = JsonDocument::Parse(body);
    ASSERT_TRUE(doc) << body.substr(0, 200);
    EXPECT_EQ(static_cast<size_t>(doc->root().Get("data").Size()), page.count) << page.query;
  }
  curl_easy_cleanup(h);
}

}  // namespace
}  // namespace oru::product_server
