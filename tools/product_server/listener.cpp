/*
 * An epoll-driven HTTP/1.1 server: one loop thread accepts sockets, does TLS handshakes, reads and
 * parses requests and writes answers, while a pool of worker threads runs the owner's handler.
 * Parsed requests go to the workers as Jobs on a deque guarded by jobs_mu and jobs_ready. Workers
 * put Done answers on `done` under done_mu and write to an eventfd, which wakes the loop so
 * TakeAnswers can start sending. Connections are created, changed and closed only on the loop
 * thread and are found by id. Bind must come before Start, and Stop joins the loop before it tells
 * the workers to quit.
 */
#include "product_server/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace oru::product_server {
namespace {

// epoll ids of the two fds that are not connections.
constexpr uint64_t kListenId = 0;
// Connection ids start at 2 (next_id), so an epoll event's u64 alone tells the listening socket,
// the eventfd and each connection apart.
constexpr uint64_t kWakeId = 1;
// How often timeouts are looked at (real time).
constexpr int kTickMs = 100;
// Bytes taken from a socket or a body producer at a time.
constexpr size_t kIoPiece = 64 * 1024;
// Bytes one connection may move in a row before the others get their turn:
// a fast download or upload must not hold the event thread.
constexpr size_t kTurnBytes = 1 << 20;

// The reason phrase for the status line; a code not listed here still sends its number, followed
// by "Status".
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Fills `ip` and `port` from an IPv4 or IPv6 address, with the port converted from network order.
// For any other family, `ip` becomes empty because `text` is zero-filled, and `port` keeps its old
// value.
void Describe(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// Writes on the loop thread get EPIPE instead of SIGPIPE (OpenSSL writes
// without MSG_NOSIGNAL); a pending one is consumed now and then.
void BlockSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void DrainPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  // A zero timeout polls without blocking; the loop ends as soon as no SIGPIPE is pending.
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// Per-socket state, owned by the loop thread and reached through `connections` by id.
struct Connection {
  uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  // Plain TCP needs no handshake; Accept sets this to false for TLS connections.
  bool handshaken = true;
  bool tls_wants_write = false;  // the last TLS call waits for the socket to take bytes
  std::string remote_ip;
  int remote_port = 0;

  std::string in;  // read, not yet parsed
  // Bytes of `in` the parser has already taken; ParseBuffered compacts the buffer.
  size_t in_pos = 0;
  RequestParser parser;
  bool continue_sent = false;

  bool busy = false;         // a worker has its request
  bool close_after = false;  // close once `out` and the body are sent
  bool peer_closed = false;  // the client sent its last byte
  bool head_only = false;    // the request being answered is a HEAD
  bool answered_one = false;  // idle now means keep-alive, not a silent newcomer

  std::string out;  // to send
  size_t out_pos = 0;
  // Called as (offset, wanted, out) to append up to `wanted` more body bytes; it returns false
  // when no more will come.
  std::function<bool(int64_t, int64_t, std::string&)> producer;
  int64_t body_sent = 0;  // body bytes handed to `out` by the producer
  int64_t body_length = 0;

  // Set whenever bytes move; Sweep compares it against the timeouts.
  Clock::Ticks last_activity{};
  // The epoll events currently registered, so UpdateInterest can skip an epoll_ctl call when
  // nothing changes.
  uint32_t interest = 0;

  // True while buffered bytes remain or a producer body is still being sent.
  bool Sending() const { return out_pos < out.size() || producer != nullptr; }
};

// Carries the connection id rather than a pointer, so an answer for a connection that has since
// closed is simply dropped in TakeAnswers.
struct Job {
  uint64_t connection = 0;
  HttpRequest request;
};

struct Done {
  uint64_t connection = 0;
  HttpAnswer answer;
};

}  // namespace

struct Listener::Loop {
  explicit Loop(Listener& listener) : owner(listener) {}

  void Run();
  void Accept();
  void PauseAccept(bool pause);
  void Pump(Connection& c);
  bool Handshake(Connection& c);
  // >0 bytes read, 0 nothing now, -1 end or error.
  ssize_t ReadSome(Connection& c);
  // False when the connection failed (the caller closes it).
  bool Flush(Connection& c);
  ssize_t SendSome(Connection& c, const char* data, size_t size);
  enum class Parsed { kNeedMore, kProgress };
  Parsed ParseBuffered(Connection& c);
  void Refuse(Connection& c, int status, int64_t body_size, int64_t limit, const std::string& why);
  void Hand(Connection& c);
  void TakeAnswers();
  void StartAnswer(Connection& c, HttpAnswer& answer);
  void UpdateInterest(Connection& c);
  void Close(uint64_t id);
  void Sweep();
  void Work();

  Listener& owner;
  int epoll_fd = -1;
  int wake_fd = -1;
  // Atomic because Stop sets it from another thread while Run and StartAnswer read it.
  std::atomic<bool> quit{false};
  std::thread thread;
  std::vector<std::thread> workers;
  bool accept_paused = false;
  uint64_t next_id = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;

  std::mutex jobs_mu;
  std::condition_variable jobs_ready;
  std::deque<Job> jobs;
  // Guarded by jobs_mu, which Work also holds when it checks this flag.
  bool workers_quit = false;

  std::mutex done_mu;
  std::vector<Done> done;
};

// Runs on the loop thread: it dispatches epoll events and, about once per tick, expires idle
// connections. On quit it closes every connection.
void Listener::Loop::Run() {
  BlockSigpipeOnThisThread();
  epoll_event events[256];
  auto last_sweep = std::chrono::steady_clock::now();
  while (!quit.load()) {
    // The tick timeout lets Sweep run even when no events arrive. An interrupted wait returns -1
    // and simply goes around the loop again.
    const int n = epoll_wait(epoll_fd, events, 256, kTickMs);
    for (int i = 0; i < n && !quit.load(); ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kListenId) {
        Accept();
      } else if (id == kWakeId) {
        uint64_t count = 0;
        // Reading resets the eventfd counter, so several worker writes collapse into one wake-up,
        // and TakeAnswers takes every answer that is ready.
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof(count));
        TakeAnswers();
      } else if (auto it = connections.find(id); it != connections.end()) {
        if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
          Close(id);
        } else {
          Pump(*it->second);
        }
      }
    }
    if (std::chrono::steady_clock::now() - last_sweep >= std::chrono::milliseconds(kTickMs)) {
      last_sweep = std::chrono::steady_clock::now();
      Sweep();
      DrainPendingSigpipe();
    }
  }
  // Ids are copied first because Close erases from the map being walked.
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : connections) ids.push_back(id);
  for (uint64_t id : ids) Close(id);
  DrainPendingSigpipe();
}

// The listening socket stays registered with no events rather than being removed, so resuming
// takes a single EPOLL_CTL_MOD call. Repeating the current state does nothing.
void Listener::Loop::PauseAccept(bool pause) {
  if (pause == accept_paused) return;
  epoll_event ev{};
  ev.events = pause ? 0u : static_cast<uint32_t>(EPOLLIN);
  ev.data.u64 = kListenId;
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, owner.listen_fd_, &ev);
  accept_paused = pause;
}

// Accepts until accept4 would block or fails, or until max_connections is reached.
void Listener::Loop::Accept() {
  while (connections.size() < owner.settings_.max_connections) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    int fd = accept4(owner.listen_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: wait until a connection ends (or the next tick).
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccept(true);
      return;
    }
    int yes = 1;
    // Disables Nagle's algorithm so small header and body writes go out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto c = std::make_unique<Connection>();
    c->id = next_id++;
    c->fd = fd;
    Describe(address, c->remote_ip, c->remote_port);
    c->last_activity = owner.clock_.NowTicks();
    if (owner.tls_ != nullptr) {
      c->ssl = SSL_new(owner.tls_);
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        if (c->ssl != nullptr) SSL_free(c->ssl);
        ::close(fd);
        continue;
      }
      // Partial writes match SendSome's byte counts. The moving buffer allows a retry from another
      // address, since `out` may be reallocated between retries.
      SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      c->handshaken = false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    c->interest = EPOLLIN;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (c->ssl != nullptr) SSL_free(c->ssl);
      ::close(fd);
      continue;
    }
    // Moving the unique_ptr does not move the Connection, so this reference stays valid after
    // emplace.
    Connection& added = *c;
    connections.emplace(added.id, std::move(c));
    owner.open_.store(connections.size());
    // Bytes may already be there (the client's request came with the SYN's ACK).
    Pump(added);
  }
  // Reached only when the cap stops the loop.
  PauseAccept(true);  // at the cap: the backlog holds the rest
}

// Returns true once the handshake is done. On false, the connection is either waiting (its
// interest updated) or already closed and destroyed, so the caller must not touch `c` again.
bool Listener::Loop::Handshake(Connection& c) {
  const int result = SSL_accept(c.ssl);
  if (result == 1) {
    c.handshaken = true;
    c.tls_wants_write = false;
    return true;
  }
  const int error = SSL_get_error(c.ssl, result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    Close(c.id);
    return false;
  }
  c.tls_wants_write = error == SSL_ERROR_WANT_WRITE;
  UpdateInterest(c);
  return false;
}

// Reads until the socket would block, the peer ends, or 4 × 64 KiB = 256 KiB sit unparsed.
ssize_t Listener::Loop::ReadSome(Connection& c) {
  // Taken before the bytes move: once a client sees the effect of what it
  // sent, it may advance the clock, and the activity must not look newer.
  const Clock::Ticks now = owner.clock_.NowTicks();
  char piece[kIoPiece];
  ssize_t total = 0;
  for (;;) {
    ssize_t n = 0;
    if (c.ssl != nullptr) {
      const int r = SSL_read(c.ssl, piece, sizeof(piece));
      if (r > 0) {
        n = r;
      } else {
        const int error = SSL_get_error(c.ssl, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          c.tls_wants_write = error == SSL_ERROR_WANT_WRITE;
          break;
        }
        if (error == SSL_ERROR_ZERO_RETURN) c.peer_closed = true;
        // On a clean TLS close, bytes read in this call are still returned so they get parsed;
        // Pump then closes because peer_closed is set. Any other failure returns -1.
        return total > 0 && c.peer_closed ? total : -1;
      }
    } else {
      n = ::recv(c.fd, piece, sizeof(piece), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
      }
      if (n == 0) {
        c.peer_closed = true;
        // Same rule as TLS: bytes read before EOF are returned first.
        return total > 0 ? total : -1;
      }
    }
    c.in.append(piece, static_cast<size_t>(n));
    total += n;
    // Enough for now: parse it before taking more.
    if (c.in.size() - c.in_pos >= 4 * kIoPiece) break;
  }
  if (total > 0) c.last_activity = now;
  return total;
}

// Returns the number of bytes taken, 0 when the socket would block, and -1 on failure.
ssize_t Listener::Loop::SendSome(Connection& c, const char* data, size_t size) {
  if (c.ssl != nullptr) {
    // Each TLS write is capped at 256 KiB, which also keeps the int cast in range.
    const int r = SSL_write(c.ssl, data, static_cast<int>(std::min(size, kIoPiece * 4)));
    if (r > 0) {
      c.tls_wants_write = false;
      return r;
    }
    const int error = SSL_get_error(c.ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      c.tls_wants_write = error == SSL_ERROR_WANT_WRITE;
      return 0;
    }
    return -1;
  }
  for (;;) {
    const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Alternates between draining `out` and refilling it from the producer, moving at most kTurnBytes
// (1 MiB) per call.
bool Listener::Loop::Flush(Connection& c) {
  const Clock::Ticks now = owner.clock_.NowTicks();  // before the bytes move (see ReadSome)
  for (size_t sent = 0; sent < kTurnBytes;) {
    if (c.out_pos == c.out.size()) {
      c.out.clear();
      c.out_pos = 0;
      if (!c.producer) return true;
      if (c.body_sent >= c.body_length) {
        c.producer = nullptr;
        return true;
      }
      // For example, with body_length 100000 and body_sent 65536, wanted is min(65536, 34464) =
      // 34464.
      const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(kIoPiece), c.body_length - c.body_sent);
      const bool more = c.producer(c.body_sent, wanted, c.out);
      // `out` was just cleared, so its size is exactly what the producer appended.
      c.body_sent += static_cast<int64_t>(c.out.size());
      if (!more || c.out.empty()) {
        // The body ends short: the client must not take the connection
        // for a whole answer.
        c.producer = nullptr;
        c.close_after = true;
        // Nothing more to send; Pump sees close_after with no Sending and closes.
        if (c.out.empty()) return true;
      }
    }
    const ssize_t n = SendSome(c, c.out.data() + c.out_pos, c.out.size() - c.out_pos);
    if (n < 0) return false;
    // The socket would block: Sending stays true, so UpdateInterest watches EPOLLOUT.
    if (n == 0) return true;
    c.out_pos += static_cast<size_t>(n);
    sent += static_cast<size_t>(n);
    c.last_activity = now;
  }
  return true;  // the rest on a later turn (the socket stays watched for writing)
}

// Answers on the loop thread without a worker: it queues a complete plain-text answer with
// Connection: close, then reports to the refused callback if one is set.
void Listener::Loop::Refuse(Connection& c, int status, int64_t body_size, int64_t limit, const std::string& why) {
  const RequestHead& head = c.parser.head();
  const std::string path = head.target.substr(0, head.target.find('?'));
  // For example: "request body of 5000000 bytes is over the limit of 1048576 bytes for /upload".
  const std::string text = status == 413 ? "request body of " + std::to_string(body_size) +
                                               " bytes is over the limit of " + std::to_string(limit) +
                                               " bytes for " + path + "\n"
                                         : why + "\n";
  c.out += "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
  c.close_after = true;
  if (!owner.policy_.refused) return;
  RefusedRequest refused;
  refused.head = head;
  refused.status = status;
  refused.body_size = body_size;
  refused.remote_address = c.remote_ip;
  refused.remote_port = c.remote_port;
  owner.policy_.refused(refused);
}

// Feeds the unparsed bytes to the parser and acts on the step it reaches. kProgress tells Pump to
// go around again.
Listener::Loop::Parsed Listener::Loop::ParseBuffered(Connection& c) {
  size_t used = 0;
  const RequestParser::Step step =
      c.parser.Feed(std::string_view(c.in).substr(c.in_pos), &used);
  c.in_pos += used;
  // The buffer is cleared once fully consumed. Otherwise the consumed prefix is erased only after
  // it passes 64 KiB, so erasing does not run on every small step.
  if (c.in_pos == c.in.size()) {
    c.in.clear();
    c.in_pos = 0;
  } else if (c.in_pos > kIoPiece) {
    c.in.erase(0, c.in_pos);
    c.in_pos = 0;
  }
  switch (step) {
    case RequestParser::Step::kNeedMore:
      // Sent once per request, only after the head and only when the client asked for it;
      // kProgress lets Pump flush it before reading the body.
      if (c.parser.in_body() && c.parser.head().expect_continue && !c.continue_sent) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        c.continue_sent = true;
        return Parsed::kProgress;
      }
      return Parsed::kNeedMore;
    case RequestParser::Step::kHead: {
      const RequestHead& head = c.parser.head();
      const std::string path = head.target.substr(0, head.target.find('?'));
      // -1 means no limit, either because no policy is set or because the policy returns a
      // negative value.
      const int64_t limit = owner.policy_.body_limit ? owner.policy_.body_limit(path) : -1;
      // For example, a limit of 1000 with Content-Length 1001 is refused; 1000 passes.
      if (limit >= 0 && head.content_length > limit) {
        // Refused from the head alone: the body is never read.
        Refuse(c, 413, head.content_length, limit, "");
        return Parsed::kProgress;
      }
      c.parser.SetBodyLimit(limit);
      return Parsed::kProgress;
    }
    case RequestParser::Step::kComplete:
      Hand(c);
      return Parsed::kProgress;
    case RequestParser::Step::kFailed: {
      const RequestHead& head = c.parser.head();
      const std::string path = head.target.substr(0, head.target.find('?'));
      const int64_t limit = owner.policy_.body_limit ? owner.policy_.body_limit(path) : -1;
      // Reports the larger of the announced length and the bytes received so far.
      const int64_t body_size = std::max<int64_t>(head.content_length, static_cast<int64_t>(c.parser.body().size()));
      Refuse(c, c.parser.error_status(), body_size, limit, c.parser.error());
      return Parsed::kProgress;
    }
  }
  return Parsed::kNeedMore;
}

// Builds the request and queues it for a worker. `busy` stops Pump from reading further, and
// UpdateInterest drops EPOLLIN until the answer comes.
void Listener::Loop::Hand(Connection& c) {
  Job job;
  job.connection = c.id;
  HttpRequest& request = job.request;
  request.head = c.parser.head();
  // The body is moved out before Reset, which readies the parser for the next request.
  request.body = std::move(c.parser.body());
  const std::string& target = request.head.target;
  const size_t question = target.find('?');
  // Only the path is URL-decoded; the query is passed on exactly as sent.
  request.path = httplib::detail::decode_url(target.substr(0, question), false);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.remote_address = c.remote_ip;
  request.remote_port = c.remote_port;
  c.head_only = request.head.method == "HEAD";
  c.close_after = !request.head.keep_alive;
  c.busy = true;
  // Clears the flag so the next request on this connection can get its own 100 Continue.
  c.continue_sent = false;
  c.parser.Reset();
  {
    std::lock_guard lock(jobs_mu);
    jobs.push_back(std::move(job));
  }
  jobs_ready.notify_one();
}

// Writes the status line and headers into `out`, then either copies the body or installs the
// producer that Flush calls for it.
void Listener::Loop::StartAnswer(Connection& c, HttpAnswer& answer) {
  c.busy = false;
  c.answered_one = true;
  c.last_activity = owner.clock_.NowTicks();
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(answer.length) + "\r\n";
  // Closes after this answer when keep-alive is disabled or the loop is stopping.
  if (owner.settings_.keep_alive_timeout.count() <= 0 || quit.load()) c.close_after = true;
  head += c.close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  head += "\r\n";
  c.out += head;
  // HEAD gets the headers only, including the Content-Length of the full body.
  if (c.head_only) return;
  if (answer.producer) {
    c.producer = std::move(answer.producer);
    c.body_sent = 0;
    c.body_length = answer.length;
  } else {
    // Sends at most `length` bytes. For example, length 10 with a 4-byte body sends 4 bytes and
    // closes, so the client cannot mistake the short body for a whole answer.
    c.out.append(answer.body, 0, static_cast<size_t>(std::clamp<int64_t>(answer.length, 0, static_cast<int64_t>(answer.body.size()))));
    if (static_cast<int64_t>(answer.body.size()) < answer.length) c.close_after = true;
  }
}

// Each round flushes output, stops while a worker holds the request or output remains, closes when
// done with close_after, parses buffered bytes, and reads more. Pipelined requests are parsed only
// after the previous answer has been flushed.
void Listener::Loop::Pump(Connection& c) {
  const uint64_t id = c.id;
  if (c.ssl != nullptr && !c.handshaken && !Handshake(c)) return;
  size_t read = 0;
  for (;;) {
    if (!Flush(c)) {
      Close(id);
      return;
    }
    if (c.busy || c.Sending()) break;
    if (c.close_after) {
      Close(id);
      return;
    }
    if (ParseBuffered(c) == Parsed::kProgress) continue;
    if (c.peer_closed) {
      Close(id);
      return;
    }
    // Its turn is over once everything read is parsed; more on the socket
    // wakes epoll again, but what TLS already decrypted would not.
    if (read >= kTurnBytes && (c.ssl == nullptr || SSL_pending(c.ssl) == 0)) break;
    const ssize_t got = ReadSome(c);
    if (got < 0) {
      Close(id);
      return;
    }
    if (got == 0) break;
    read += static_cast<size_t>(got);
  }
  UpdateInterest(c);
}

// During the handshake it follows TLS. While sending it watches EPOLLOUT only; while busy it
// watches no events, though epoll still reports EPOLLERR and EPOLLHUP, which Run treats as close.
// When idle it watches EPOLLIN.
void Listener::Loop::UpdateInterest(Connection& c) {
  uint32_t want = 0;
  if (!c.handshaken) {
    want = c.tls_wants_write ? EPOLLOUT : EPOLLIN;
  } else if (c.Sending() || c.tls_wants_write) {
    want = EPOLLOUT;
  } else if (!c.busy) {
    want = EPOLLIN;
  }
  if (want == c.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = want;
}

// Closing an id that is not present does nothing. A freed descriptor lets accepting resume.
void Listener::Loop::Close(uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  Connection& c = *it->second;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  if (c.ssl != nullptr) {
    // Sends close_notify once without waiting for the peer's reply; this is skipped before the
    // handshake completes.
    if (c.handshaken) SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::close(c.fd);
  connections.erase(it);
  owner.open_.store(connections.size());
  if (accept_paused && !quit.load()) PauseAccept(false);
}

// The whole list is swapped out under the lock, so workers are not blocked while the answers are
// started and sent.
void Listener::Loop::TakeAnswers() {
  std::vector<Done> ready;
  {
    std::lock_guard lock(done_mu);
    ready.swap(done);
  }
  for (Done& d : ready) {
    auto it = connections.find(d.connection);
    if (it == connections.end()) continue;  // the client left meanwhile
    StartAnswer(*it->second, d.answer);
    Pump(*it->second);
  }
}

// Expires connections that have been idle too long; a connection waiting on a worker never expires
// here.
void Listener::Loop::Sweep() {
  const Clock::Ticks now = owner.clock_.NowTicks();
  std::vector<uint64_t> expired;
  for (const auto& [id, c] : connections) {
    if (c->busy) continue;  // the handler decides how long it takes
    // A client that connected but has not asked yet, or stopped inside a
    // request or an answer, gets the I/O timeout; one idle between requests
    // the keep-alive timeout.
    const bool inside = !c->answered_one || !c->handshaken || c->Sending() || c->parser.started() ||
                        c->in_pos < c->in.size();
    // For example, a client that opened a socket but has sent nothing gets io_timeout, while one
    // between two requests gets keep_alive_timeout.
    const auto limit = inside ? owner.settings_.io_timeout : owner.settings_.keep_alive_timeout;
      if (now - c->last_activity >= limit) expired.push_back(id);
  }
  for (uint64_t id : expired) Close(id);
  // Also resumes accepting after an out-of-descriptors pause once room is left.
  if (accept_paused && connections.size() < owner.settings_.max_connections) PauseAccept(false);
}

// Each worker takes one job at a time, runs the handler, posts the answer, and wakes the loop.
void Listener::Loop::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobs_mu);
      jobs_ready.wait(lock, [&] { return workers_quit || !jobs.empty(); });
      // Quits even if jobs are still queued; those requests are never answered.
      if (workers_quit) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    Done answer;
    answer.connection = job.connection;
    try {
      // The handler fills the answer in place.
      owner.handler_(job.request, answer.answer);
    } catch (const std::exception& e) {
      // One bad request must not take the worker (and the process) down.
      answer.answer = HttpAnswer{};
      answer.answer.status = 500;
      answer.answer.content_type = "text/plain";
      answer.answer.body = std::string("internal error: ") + e.what() + "\n";
      answer.answer.length = static_cast<int64_t>(answer.answer.body.size());
    }
    {
      std::lock_guard lock(done_mu);
      done.push_back(std::move(answer));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof(one));
  }
}

// ================================================================ Listener

Listener::Listener(SSL_CTX* tls, ListenerSettings settings, Clock& clock)
    : tls_(tls), settings_(settings), clock_(clock) {}

// Stop runs first so no thread still uses listen_fd_.
Listener::~Listener() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Uses the first resolved address that binds and listens. With port 0 the system picks a port, and
// port_ records the one actually bound.
bool Listener::Bind(const std::string& address, uint16_t port, std::string* error) {
  const std::string where = "cannot listen on " + address + (port == 0 ? " (any port)" : ":" + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int r = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found); r != 0) {
    *error = where + ": " + gai_strerror(r);
    return false;
  }
  int fd = -1;
  int why = 0;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = errno;
      continue;
    }
    // Not SO_REUSEPORT: another process must not share the port and take
    // requests meant for this server.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Keeps an IPv6 socket from also taking IPv4 connections.
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, settings_.backlog) != 0) {
      why = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = where + ": " + std::strerror(why);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::string ip;
  int bound_port = 0;
  Describe(bound, ip, bound_port);
  // A new bind replaces any earlier listening socket.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  port_ = static_cast<uint16_t>(bound_port);
  return true;
}

// Requires a successful Bind; a second call while running does nothing.
void Listener::Start() {
  if (loop_ || listen_fd_ < 0) return;
  loop_ = std::make_unique<Loop>(*this);
  loop_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  loop_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  epoll_ctl(loop_->epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeId;
  epoll_ctl(loop_->epoll_fd, EPOLL_CTL_ADD, loop_->wake_fd, &ev);
  // At least one worker runs, even when settings ask for zero.
  for (size_t i = 0; i < std::max<size_t>(1, settings_.workers); ++i) {
    loop_->workers.emplace_back([loop = loop_.get()] { loop->Work(); });
  }
  loop_->thread = std::thread([loop = loop_.get()] { loop->Run(); });
}

// Stops the loop first, which closes every connection. Only then are workers released and joined,
// so answers they post afterwards are dropped with the Loop.
void Listener::Stop() {
  if (!loop_) return;
  loop_->quit = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(loop_->wake_fd, &one, sizeof(one));
  loop_->thread.join();
  {
    std::lock_guard lock(loop_->jobs_mu);
    loop_->workers_quit = true;
  }
  loop_->jobs_ready.notify_all();
  for (auto& worker : loop_->workers) worker.join();
  ::close(loop_->epoll_fd);
  ::close(loop_->wake_fd);
  // Destroying the Loop also discards any queued jobs and undelivered answers.
  loop_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  open_.store(0);
}

}  // namespace oru::product_server
