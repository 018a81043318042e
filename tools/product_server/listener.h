#pragma once
// One listening address of the product server, event-driven: a single
// thread waits on every connection at once (epoll) and reads, parses and
// writes; a small pool of workers runs the handler for each whole request.
// So a thousand idle keep-alive connections cost a thousand sockets, not a
// thousand threads, and a new client never waits for another's connection
// to go idle.
//
//  - Requests are read by RequestParser: pipelined and partial requests,
//    Content-Length and chunked bodies, keep-alive and Connection: close,
//    HTTP/1.0. Every header line is kept in arrival order.
//  - A body over its path's limit is refused with 413 from its announced
//    length, before a byte of it is read; a chunked one is cut off at the
//    limit. Expect: 100-continue is answered only for a body within it.
//  - Answers are written without blocking: a package body is pulled from
//    its producer a piece at a time as the client takes it.
//  - A connection idle between requests longer than the keep-alive timeout,
//    or stalled inside a request or an answer longer than the I/O timeout,
//    is closed; at the connection cap no more are accepted until one ends.
//  - HTTPS runs through our own OpenSSL context, non-blocking.
// Timeouts are measured on the injected clock; the loop looks at them a few
// times a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "product_server/request_parser.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace oru::product_server {

// A whole request, as the handler gets it.
struct HttpRequest {
  RequestHead head;
  std::string path;   // the target's path, percent-decoded
  std::string query;  // after '?', as sent
  std::string body;
  std::string remote_address;
  int remote_port = 0;
};

// The handler's answer.
struct HttpAnswer {
  int status = 200;
  HeaderLines headers;       // sent as given
  std::string content_type;  // sent when not empty
  int64_t length = 0;        // Content-Length
  std::string body;          // the body when there is no producer
  // Appends the next piece of the body (the `sent` bytes before it are out,
  // at most `wanted` bytes) to `out`. False ends the connection once what
  // was appended is sent: the body stays short of `length`.
  std::function<bool(int64_t sent, int64_t wanted, std::string& out)> producer;
};

// A request answered before any handler saw it: refused by its size, or
// one that could not be read (status 400, 414, 431, ...).
struct RefusedRequest {
  RequestHead head;
  int status = 0;
  int64_t body_size = 0;  // announced, or read before the refusal
  std::string remote_address;
  int remote_port = 0;
};

// What a listener enforces before it reads a body.
struct RequestPolicy {
  // Largest body the request's path takes (path without the query).
  std::function<int64_t(const std::string& path)> body_limit;
  // Told about every request answered without reaching the handler.
  std::function<void(const RefusedRequest&)> refused;
};

struct ListenerSettings {
  size_t workers = 8;             // requests handled at the same time
  size_t max_connections = 10000;  // open at once; more wait in the backlog
  std::chrono::milliseconds keep_alive_timeout{60000};  // idle between requests
  std::chrono::milliseconds io_timeout{5000};  // stalled inside a request or an answer
  int backlog = 4096;
};

class Listener {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpAnswer&)>;

  // `tls` (not owned, must outlive the listener) makes it HTTPS; nullptr
  // serves plain HTTP. `clock` must outlive the listener.
  Listener(SSL_CTX* tls, ListenerSettings settings, Clock& clock = SystemClock());
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `address` (numeric IPv4 or IPv6) at `port` (0: a free one). False
  // with *error ("cannot listen on ...") when it cannot.
  bool Bind(const std::string& address, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }

  // Before Start.
  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  void SetRequestPolicy(RequestPolicy policy) { policy_ = std::move(policy); }

  // Starts the loop and the workers on a bound listener.
  void Start();
  // Closes every connection (a handler still running finishes unheard)
  // and joins every thread. Idempotent.
  void Stop();

  // Connections open now.
  size_t connections() const { return open_.load(); }

  struct Loop;

 private:
  SSL_CTX* tls_;
  ListenerSettings settings_;
  Clock& clock_;
  Handler handler_;
  RequestPolicy policy_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> open_{0};
  std::unique_ptr<Loop> loop_;
};

}  // namespace oru::product_server
