#pragma once
// Reads HTTP/1.1 (and 1.0) requests off a connection's bytes, one at a time,
// however the bytes are cut: a head may come in pieces, several pipelined
// requests may come in one read. Bodies are framed by Content-Length or by
// chunked transfer coding. Anything ambiguous (two lengths, a length and a
// transfer coding, folded header lines) is refused rather than guessed, so
// that no request can hide another.
//
//   RequestParser parser;
//   size_t used = 0;
//   switch (parser.Feed(bytes, &used)) {   // drop `used` bytes from the front
//     case Step::kHead:     check parser.head(), then SetBodyLimit(...)
//     case Step::kComplete: serve parser.head() and parser.body(), then Reset()
//     case Step::kFailed:   answer parser.error_status() and close
//     case Step::kNeedMore: read more
//   }

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "product_server/server_store.h"

namespace oru::product_server {

// The head of the request being served, as it arrived.
struct RequestHead {
  HeaderLines headers;  // every header line in arrival order, names as sent
  std::string range;    // value of the first Range header; empty when none
  std::string method;   // of the request line; empty when the head was unreadable
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  int64_t content_length = -1;  // -1 when absent
  bool chunked = false;         // Transfer-Encoding: chunked
  bool expect_continue = false;  // Expect: 100-continue
  bool keep_alive = true;        // the connection may carry another request
  bool form_body = false;        // Content-Type: application/x-www-form-urlencoded
};

class RequestParser {
 public:
  enum class Step { kNeedMore, kHead, kComplete, kFailed };

  struct Limits {
    size_t max_head_bytes = 64 * 1024;  // request line and header lines
    size_t max_target_bytes = 8192;     // 414 past it
    size_t max_header_lines = 100;
  };

  RequestParser() = default;
  explicit RequestParser(Limits limits) : limits_(limits) {}

  // Takes what it can of `data`: *used is how many bytes it consumed (the
  // caller drops them). Returns kHead once when the head is whole (bytes
  // after it are left for the next call), kComplete when the body is whole
  // too, kFailed (for good) on a malformed or oversized request.
  Step Feed(std::string_view data, size_t* used);

  // Largest body taken (chunked: decoded bytes) before failing with 413.
  // Set it on kHead; -1: no limit.
  void SetBodyLimit(int64_t limit) { body_limit_ = limit; }

  // Ready for the next request on the same connection.
  void Reset();

  const RequestHead& head() const { return head_; }
  std::string& body() { return body_; }
  // True from kHead until kComplete.
  bool in_body() const { return state_ != State::kHead && state_ != State::kDone && state_ != State::kFailed; }
  // True when bytes of a request arrived but the request is not whole yet.
  bool started() const { return started_; }
  int error_status() const { return error_status_; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone, kFailed };

  Step ParseHead(std::string_view data, size_t* used);
  bool CheckRequestLine(std::string_view data);
  bool ReadHeadLines(std::string_view head);
  bool TakeHeader(const std::string& name, const std::string& value);
  Step Fail(int status, std::string why);
  // Fail for the head's readers: always false.
  bool Refuse(int status, std::string why) {
    Fail(status, std::move(why));
    return false;
  }
  Step ParseBody(std::string_view data, size_t* used);
  bool Append(std::string_view bytes);

  Limits limits_;
  State state_ = State::kHead;
  RequestHead head_;
  std::string body_;
  int64_t body_limit_ = -1;
  int64_t remaining_ = 0;  // of the Content-Length body or the current chunk
  bool started_ = false;
  int error_status_ = 0;
  std::string error_;
};

}  // namespace oru::product_server
