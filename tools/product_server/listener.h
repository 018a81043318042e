#pragma once
// One listening address of the product server: cpp-httplib does the HTTP,
// while the connection itself is ours, so that
//  - every request header line is kept in arrival order (the library only
//    keeps them sorted by name), and
//  - ranges are judged by the server's own rules (the library would answer
//    a malformed Range with 416 before any handler sees the request),
//  - multipart bodies reach the handler whole (the library would split
//    them into parts; the upload services parse them themselves),
//  - HTTPS runs through our own OpenSSL context.
// Each connection carries one request. Reads and writes wait in short
// slices and give up when the server stops, so Stop never hangs on a client.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "product_server/server_store.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace oru::product_server {

// The head of the request being served, as it arrived.
struct RequestHead {
  HeaderLines headers;  // every header line in arrival order, names as sent
  std::string range;    // value of the Range header (hidden from the library); empty when none
  std::string method;   // of the request line; empty when the head was incomplete
  std::string target;   // path and query as sent
  int64_t content_length = -1;  // -1 when absent or unreadable
  // The body is form-encoded; its type was hidden from the library (which
  // refuses such bodies past 8 KiB), so the handler parses it.
  bool form_body = false;
};

// A request answered before any handler saw it: refused by its size, or
// one the library could not read (status 400, 414, ...).
struct RefusedRequest {
  RequestHead head;
  int status = 0;
  int64_t body_size = 0;  // announced, or read before the refusal
  std::string remote_address;
  int remote_port = 0;
};

// What a listener enforces before the library reads a body.
struct RequestPolicy {
  // Largest body the request's path takes (path without the query).
  std::function<int64_t(const std::string& path)> body_limit;
  // Told about every request answered without reaching a handler.
  std::function<void(const RefusedRequest&)> refused;
};

class Listener : public httplib::Server {
 public:
  // `tls` (not owned, must outlive the listener) makes it HTTPS; nullptr
  // serves plain HTTP. Connections end soon after `stopping` turns true.
  Listener(SSL_CTX* tls, const std::atomic<bool>& stopping, std::chrono::milliseconds io_timeout);

  // The head of the request the calling thread is serving; nullptr outside
  // a handler.
  static const RequestHead* Current();

  // Sets the size policy; before listening. A body over its path's limit is
  // refused with 413 from its Content-Length, before a byte of it is read;
  // a body without one (chunked) is cut off at the limit.
  void SetRequestPolicy(RequestPolicy policy);
  // Called by the handler: the request reached it (so the listener does not
  // report the answer as a refusal).
  static void NoteHandled();

 private:
  bool process_and_close_socket(socket_t sock) override;

  void Refuse(httplib::Stream& stream, const RequestHead& head, int status, int64_t body_size, int64_t limit);

  RequestPolicy policy_;
  SSL_CTX* tls_;
  const std::atomic<bool>& stopping_;
  std::chrono::milliseconds io_timeout_;
};

}  // namespace oru::product_server
