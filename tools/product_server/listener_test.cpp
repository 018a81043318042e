#include "product_server/listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_clock.h"

namespace oru::product_server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// How long a test waits for the server to do something it should do at once.
constexpr int kPatienceMs = 5000;

// A raw client connection.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Reads until `count` whole answers (heads with a Content-Length body)
  // arrived, the server closed, or the patience ran out. The answers,
  // concatenated.
  std::string ReadAnswers(size_t count) {
    std::string got;
    while (Answers(got) < count && Read(got)) {
    }
    return got;
  }
  // Reads until `marker` arrived (or the server closed, or the patience ran out).
  std::string ReadUntil(const std::string& marker) {
    std::string got;
    while (got.find(marker) == std::string::npos && Read(got)) {
    }
    return got;
  }
  // True when the server closed the connection (within the patience).
  bool ClosedByServer() {
    std::string rest;
    while (Read(rest)) {
    }
    return closed_;
  }
  // Nothing arrives within `ms` of real time.
  bool Silent(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  static size_t Answers(const std::string& text) {
    size_t count = 0;
    size_t at = 0;
    for (;;) {
      size_t head_end = text.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return count;
      const std::string head = text.substr(at, head_end - at);
      if (head.rfind("HTTP/1.1 100 ", 0) == 0) {
        at = head_end + 4;
        continue;
      }
      size_t length_at = head.find("Content-Length: ");
      size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      if (text.size() < head_end + 4 + length) return count;
      at = head_end + 4 + length;
      ++count;
    }
  }

 private:
  bool Read(std::string& into) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) return false;
    char piece[4096];
    ssize_t n = ::recv(fd_, piece, sizeof(piece), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    into.append(piece, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

class ListenerTest : public ::testing::Test {
 protected:
  void Start(ListenerSettings settings) {
    listener_ = std::make_unique<Listener>(nullptr, settings, clock_);
    std::string error;
    ASSERT_TRUE(listener_->Bind("127.0.0.1", 0, &error)) << error;
    listener_->SetHandler([this](const HttpRequest& request, HttpAnswer& answer) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(request.head.method + " " + request.path + " " + request.body);
      }
      answer.content_type = "text/plain";
      answer.body = "echo " + request.head.target + " " + request.body;
      answer.length = static_cast<int64_t>(answer.body.size());
    });
    RequestPolicy policy;
    policy.body_limit = [](const std::string&) { return int64_t{16}; };
    policy.refused = [this](const RefusedRequest& refused) {
      std::lock_guard lock(mu_);
      refused_.push_back(refused.status);
    };
    listener_->SetRequestPolicy(std::move(policy));
    listener_->Start();
  }
  void TearDown() override {
    if (listener_) listener_->Stop();
  }
  uint16_t port() const { return listener_->port(); }
  // Waits (real time, bounded) until the listener holds `count` connections.
  bool WaitForConnections(size_t count) {
    for (int waited = 0; waited < kPatienceMs; waited += 5) {
      if (listener_->connections() == count) return true;
      ::poll(nullptr, 0, 5);
    }
    return false;
  }

  oru::testing::TestClock clock_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<int> refused_;
};

// The old server gave each connection a thread of a fixed pool: a client
// past the pool waited for others to go idle. Here two workers serve
// hundreds of open keep-alive connections, and a newcomer is answered.
TEST_F(ListenerTest, ManyIdleKeepAliveConnectionsDoNotStarveANewClient) {
  ListenerSettings settings;
  settings.workers = 2;
  Start(settings);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->Send(Get("/first"));
  }
  for (auto& client : idle) ASSERT_EQ(Client::Answers(client->ReadAnswers(1)), 1u);
  ASSERT_TRUE(WaitForConnections(300)) << "every connection stays open after its answer";

  Client newcomer(port());
  newcomer.Send(Get("/new"));
  EXPECT_THAT(newcomer.ReadAnswers(1), HasSubstr("echo /new"));
  // An idle connection's next request is answered on the same connection.
  idle[150]->Send(Get("/again"));
  EXPECT_THAT(idle[150]->ReadAnswers(1), HasSubstr("echo /again"));
}

TEST_F(ListenerTest, PipelinedAndPartialRequestsAreAnsweredInOrder) {
  Start(ListenerSettings{});
  Client client(port());
  const std::string three = Get("/1") + "POST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + Get("/3");
  // The first request whole and the second cut inside its head: the first
  // is answered while the rest is still on its way.
  client.Send(three.substr(0, 50));
  std::string answers = client.ReadAnswers(1);
  ASSERT_EQ(Client::Answers(answers), 1u) << answers;
  client.Send(three.substr(50));
  answers += client.ReadAnswers(2);
  ASSERT_EQ(Client::Answers(answers), 3u) << answers;
  const size_t one = answers.find("echo /1 ");
  const size_t two = answers.find("echo /2 abc");
  const size_t three_at = answers.find("echo /3 ");
  EXPECT_TRUE(one < two && two < three_at) << answers;
  EXPECT_THAT(answers, HasSubstr("Connection: keep-alive"));

  // HTTP/1.0 and Connection: close end the connection after their answer.
  for (const std::string& request : {std::string("GET /old HTTP/1.0\r\n\r\n"), Get("/close", "Connection: close\r\n")}) {
    Client once(port());
    once.Send(request);
    EXPECT_THAT(once.ReadAnswers(1), HasSubstr("Connection: close")) << request;
    EXPECT_TRUE(once.ClosedByServer()) << request;
  }
}

TEST_F(ListenerTest, AContinueIsSentOnlyForABodyWithinItsLimit) {
  Start(ListenerSettings{});
  Client client(port());
  client.Send("POST /up HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const std::string interim = client.ReadUntil("\r\n\r\n");
  EXPECT_THAT(interim, StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  client.Send("data");
  EXPECT_THAT(client.ReadAnswers(1), HasSubstr("echo /up data"));

  Client big(port());
  big.Send("POST /up HTTP/1.1\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n");
  const std::string refused = big.ReadAnswers(1);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(refused, HasSubstr("request body of 17 bytes is over the limit of 16 bytes for /up"));
  EXPECT_TRUE(big.ClosedByServer());
}

TEST_F(ListenerTest, OversizedAndMalformedRequestsAreRefusedAndReported) {
  Start(ListenerSettings{});
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"POST /a HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n", "HTTP/1.1 413 "},
      {Get("/" + std::string(9000, 'x')), "HTTP/1.1 414 "},
      {"BAD REQUEST\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    Client client(port());
    client.Send(c.request);
    EXPECT_THAT(client.ReadAnswers(1), StartsWith(c.status_line)) << c.request.substr(0, 60);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A client already sending the body it announced still reads the 413:
  // the server does not reset the connection under it.
  Client sending(port());
  sending.Send("POST /a HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(200000, 'b'));
  EXPECT_THAT(sending.ReadAnswers(1), StartsWith("HTTP/1.1 413 "));
  std::lock_guard lock(mu_);
  EXPECT_THAT(refused_, ::testing::ElementsAre(413, 413, 414, 400, 413));
  EXPECT_TRUE(seen_.empty()) << "no refused request reaches the handler";
}

// Idle keep-alive connections are closed on the listener's clock; one in
// the middle of a request, or one that never asked, gets the (shorter) I/O
// timeout.
TEST_F(ListenerTest, IdleAndStalledConnectionsAreClosedAfterTheirTimeouts) {
  ListenerSettings settings;
  settings.keep_alive_timeout = std::chrono::seconds(30);
  settings.io_timeout = std::chrono::seconds(5);
  Start(settings);
  Client idle(port());
  idle.Send(Get("/one"));
  ASSERT_EQ(Client::Answers(idle.ReadAnswers(1)), 1u);
  Client stalled(port());
  stalled.Send("GET /two HTTP/1.1\r\nHo");
  Client silent(port());
  ASSERT_TRUE(WaitForConnections(3));

  clock_.Advance(std::chrono::seconds(6));
  EXPECT_TRUE(stalled.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  ASSERT_TRUE(WaitForConnections(1));
  idle.Send(Get("/still-open"));
  EXPECT_THAT(idle.ReadAnswers(1), HasSubstr("echo /still-open"));

  clock_.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(WaitForConnections(0));
}

// At the cap, a further client waits in the backlog until a connection ends.
TEST_F(ListenerTest, TheConnectionCapHoldsNewcomersUntilOneEnds) {
  ListenerSettings settings;
  settings.max_connections = 2;
  Start(settings);
  auto first = std::make_unique<Client>(port());
  Client second(port());
  first->Send(Get("/a"));
  second.Send(Get("/b"));
  ASSERT_EQ(Client::Answers(first->ReadAnswers(1)), 1u);
  ASSERT_EQ(Client::Answers(second.ReadAnswers(1)), 1u);
  Client third(port());  // the kernel completes the handshake; the server does not take it
  third.Send(Get("/c"));
  EXPECT_TRUE(third.Silent(200));
  EXPECT_EQ(listener_->connections(), 2u);
  first.reset();
  EXPECT_THAT(third.ReadAnswers(1), HasSubstr("echo /c"));
}

}  // namespace
}  // namespace oru::product_server
