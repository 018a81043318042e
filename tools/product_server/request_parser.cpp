/*
 * Parses one HTTP/1.0 or 1.1 request from bytes as they arrive. The caller calls Feed repeatedly,
 * and *used tells it how many bytes each call consumed. While the head grows, CheckRequestLine
 * checks it in pieces. Once the blank line is in, ReadHeadLines and TakeHeader split and check the
 * head, and Feed returns kHead. The body, framed by Content-Length or chunked, is read only on
 * later Feed calls through the ParseBody state machine. Errors end in Step::kFailed, each naming
 * an HTTP status and a reason, and Reset readies the parser for the next request.
 */
#include "product_server/request_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace oru::product_server {
namespace {

// Longest chunk-size line (size, extensions) and trailer section taken.
constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kMaxTrailerBytes = 8192;

// The size check comes first, so strncasecmp reads only within both views, which need not be
// null-terminated.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminating null, so without the explicit check a '\0' byte
  // would count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at most 18 of them; -1 otherwise.
int64_t ParseLength(std::string_view value) {
  // At most 18 digits keeps length * 10 + digit below the int64_t maximum. Leading zeros are taken
  // ("007" gives 7), and signs or spaces give -1.
  if (value.empty() || value.size() > 18) return -1;
  int64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    length = length * 10 + (c - '0');
  }
  return length;
}

// Index just past the blank line that ends a head, or npos. Bare "\n" line
// ends are taken too.
size_t HeadEnd(std::string_view data) {
  // For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15 and is followed by "\r\n" at 16 and
  // 17, so 18 is returned.
  for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

// Calls `each` with every comma-separated, trimmed element of a header value.
template <typename Each>
void ForEachElement(std::string_view value, Each each) {
  // "close, keep-alive" gives "close" and "keep-alive". A trailing comma adds no element, but ",,"
  // in the middle yields an empty one.
  while (!value.empty()) {
    size_t comma = value.find(',');
    each(Trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// A negative body_limit_ turns off the body size check.
void RequestParser::Reset() {
  state_ = State::kHead;
  head_ = RequestHead{};
  body_.clear();
  body_limit_ = -1;
  remaining_ = 0;
  started_ = false;
  error_status_ = 0;
  error_.clear();
}

// Once the state is kFailed, every later Feed returns kFailed and consumes nothing.
RequestParser::Step RequestParser::Fail(int status, std::string why) {
  state_ = State::kFailed;
  error_status_ = status;
  error_ = std::move(why);
  return Step::kFailed;
}

RequestParser::Step RequestParser::Feed(std::string_view data, size_t* used) {
  *used = 0;
  if (state_ == State::kFailed) return Step::kFailed;
  if (state_ == State::kDone) return Step::kComplete;
  if (state_ == State::kHead) return ParseHead(data, used);
  return ParseBody(data, used);
}

RequestParser::Step RequestParser::ParseHead(std::string_view data, size_t* used) {
  // Empty lines before a request line are tolerated (a client's stray CRLF
  // after a body).
  size_t skipped = 0;
  while (skipped < data.size() && (data[skipped] == '\r' || data[skipped] == '\n')) ++skipped;
  data.remove_prefix(skipped);
  *used = skipped;
  if (data.empty()) return Step::kNeedMore;
  started_ = true;
  // This runs on every call, before the head is complete, so a bad method or an overlong target is
  // refused as soon as it shows.
  if (!CheckRequestLine(data.substr(0, limits_.max_head_bytes))) return Step::kFailed;
  const size_t end = HeadEnd(data);
  // Until the blank line arrives, no head bytes are counted in *used. The caller must keep the
  // partial head and feed it again with new bytes appended.
  if (end == std::string_view::npos) {
    if (data.size() > limits_.max_head_bytes) return Fail(431, "request head too large");
    return Step::kNeedMore;
  }
  if (end > limits_.max_head_bytes) return Fail(431, "request head too large");
  if (!ReadHeadLines(data.substr(0, end))) return Step::kFailed;
  *used += end;
  // A Content-Length of zero, or none at all, means there is no body.
  if (head_.chunked) {
    state_ = State::kChunkSize;
  } else if (head_.content_length > 0) {
    state_ = State::kBody;
    remaining_ = head_.content_length;
  } else {
    state_ = State::kDone;
  }
  return Step::kHead;
}

// What the start of a request line already tells, the same on any prefix of
// it: a bad method, or a target that is already too long (so a client
// cannot make the server buffer a huge target before it answers).
bool RequestParser::CheckRequestLine(std::string_view data) {
  const size_t line_end = data.find('\n');
  std::string_view line = data.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a line end, or the half of one
  const size_t method_end = line.find(' ');
  // A line with no space yet cannot be judged; ReadHeadLines checks the whole line later.
  if (method_end == std::string_view::npos) return true;  // checked once the line is whole
  if (!IsToken(line.substr(0, method_end))) return Refuse(400, "malformed method");
  std::string_view target = line.substr(method_end + 1);
  // The target runs to the next space or to the end of what has arrived. A target still streaming
  // in is therefore measured at its current length and refused with 414 once it passes
  // max_target_bytes.
  target = target.substr(0, target.find(' '));
  if (target.size() > limits_.max_target_bytes) return Refuse(414, "request target too long");
  return true;
}

bool RequestParser::ReadHeadLines(std::string_view head) {
  size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t method_end = line.find(' ');
  const size_t target_end = method_end == std::string_view::npos ? method_end : line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return Refuse(400, "malformed request line");
  std::string_view method = line.substr(0, method_end);
  std::string_view target = line.substr(method_end + 1, target_end - method_end - 1);
  // Everything after the second space is the version, so an extra space lands here and fails the
  // version check.
  std::string_view version = line.substr(target_end + 1);
  head_.method = method;
  head_.target = target;
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(), [](char c) { return c <= ' ' || c == 0x7f; })) {
    return Refuse(400, "malformed request target");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(400, "unsupported HTTP version");
  head_.version = version;
  head_.keep_alive = version == "HTTP/1.1";
  bool keep_alive_asked = false;
  bool close_asked = false;

  // The head ends with its blank line, so the loop stops at the break before find can return npos.
  for (size_t at = line_end + 1; at < head.size();) {
    size_t end = head.find('\n', at);
    line = head.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Refuse(400, "folded header line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refuse(400, "malformed header line");
    }
    // The count is checked before the line is added, so exactly max_header_lines headers are
    // allowed.
    if (head_.headers.size() >= limits_.max_header_lines) return Refuse(431, "too many header lines");
    std::string name(line.substr(0, colon));
    std::string value(Trim(line.substr(colon + 1)));
    if (EqualsNoCase(name, "Connection")) {
      ForEachElement(value, [&](std::string_view token) {
        close_asked |= EqualsNoCase(token, "close");
        keep_alive_asked |= EqualsNoCase(token, "keep-alive");
      });
    }
    if (!TakeHeader(name, value)) return false;
    head_.headers.emplace_back(std::move(name), std::move(value));
  }
  if (head_.chunked && head_.content_length >= 0) {
    return Refuse(400, "both Content-Length and Transfer-Encoding");
  }
  // HTTP/1.0 stays open only on an explicit keep-alive. A close token ends the connection for
  // either version, even if keep-alive is also listed.
  if (head_.version == "HTTP/1.0") head_.keep_alive = keep_alive_asked;
  if (close_asked) head_.keep_alive = false;
  return true;
}

bool RequestParser::TakeHeader(const std::string& name, const std::string& value) {
  if (EqualsNoCase(name, "Content-Length")) {
    const int64_t length = ParseLength(value);
    if (length < 0) return Refuse(400, "malformed Content-Length");
    // A repeated Content-Length passes only with the same value: 5 then 5 passes, 5 then 6 is
    // refused.
    if (head_.content_length >= 0 && head_.content_length != length) {
      return Refuse(400, "conflicting Content-Length");
    }
    head_.content_length = length;
  } else if (EqualsNoCase(name, "Transfer-Encoding")) {
    // Only plain chunked framing: other codings are not taken.
    if (head_.chunked || !EqualsNoCase(value, "chunked")) return Refuse(501, "unsupported transfer coding");
    head_.chunked = true;
  } else if (EqualsNoCase(name, "Range")) {
    if (head_.range.empty()) head_.range = value;
  } else if (EqualsNoCase(name, "Expect")) {
    if (!EqualsNoCase(value, "100-continue")) return Refuse(417, "unsupported expectation");
    // An HTTP/1.0 client may send 100-continue, but it is never flagged for an interim response.
    head_.expect_continue = head_.version == "HTTP/1.1";
  } else if (EqualsNoCase(name, "Content-Type")) {
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    // This is a prefix match, so "; charset=utf-8" after the media type still marks the body as
    // form-encoded.
    head_.form_body = value.size() >= kForm.size() && EqualsNoCase(std::string_view(value).substr(0, kForm.size()), kForm);
  }
  return true;
}

bool RequestParser::Append(std::string_view bytes) {
  // The check comes before appending, so body_ never grows past the limit. With a 1048576 limit,
  // 1048000 bytes held plus 1000 arriving gives 1049000, which fails with 413.
  if (body_limit_ >= 0 && static_cast<int64_t>(body_.size() + bytes.size()) > body_limit_) {
    Fail(413, "request body over the limit");
    return false;
  }
  body_.append(bytes);
  return true;
}

RequestParser::Step RequestParser::ParseBody(std::string_view data, size_t* used) {
  size_t at = 0;
  for (;;) {
    std::string_view rest = data.substr(at);
    switch (state_) {
      case State::kBody:
      case State::kChunkData: {
        // Any bytes past the body or chunk stay in data for the next step or the next request.
        const size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(rest.size())));
        if (!Append(rest.substr(0, n))) return Step::kFailed;
        at += n;
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ > 0) {
          *used = at;
          return Step::kNeedMore;
        }
        state_ = state_ == State::kBody ? State::kDone : State::kChunkEnd;
        break;
      }
      case State::kChunkSize: {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
          *used = at;
          return rest.size() > kMaxChunkLine ? Fail(400, "chunk size line too long") : Step::kNeedMore;
        }
        if (end > kMaxChunkLine) return Fail(400, "chunk size line too long");
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Extensions after ';' are dropped: "1a;name=v\r\n" leaves "1a", which is a 26-byte chunk.
        line = Trim(line.substr(0, line.find(';')));
        // At most 15 hex digits keeps the size under 2^60, so stoll neither overflows nor throws
        // on this checked text.
        if (line.empty() || line.size() > 15 ||
            line.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
          return Fail(400, "malformed chunk size");
        }
        remaining_ = std::stoll(std::string(line), nullptr, 16);
        at += end + 1;
        state_ = remaining_ == 0 ? State::kTrailers : State::kChunkData;
        // The announced size is checked before any chunk data is read, so an oversized chunk fails
        // at its size line.
        if (body_limit_ >= 0 && static_cast<int64_t>(body_.size()) + remaining_ > body_limit_) {
          return Fail(413, "request body over the limit");
        }
        break;
      }
      case State::kChunkEnd: {
        // A lone "\r" waits for its "\n", while any other single byte fails at once.
        if (rest.size() < 2 && !(rest.size() == 1 && rest[0] == '\n')) {
          *used = at;
          if (!rest.empty() && rest[0] != '\r') return Fail(400, "chunk not followed by a line end");
          return Step::kNeedMore;
        }
        if (rest.substr(0, 2) == "\r\n") {
          at += 2;
        } else if (rest[0] == '\n') {
          at += 1;
        } else {
          return Fail(400, "chunk not followed by a line end");
        }
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailers: {
        // Trailer lines are read and dropped up to the blank line.
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
          *used = at;
          return rest.size() > kMaxTrailerBytes ? Fail(400, "trailer too long") : Step::kNeedMore;
        }
        if (end > kMaxTrailerBytes) return Fail(400, "trailer too long");
        std::string_view line = rest.substr(0, end);
        at += end + 1;
        // A blank line, bare or CRLF, ends the request, and the next pass returns kComplete.
        if (line.empty() || line == "\r") state_ = State::kDone;
        break;
      }
      // Bytes after the request, such as a pipelined next request, are not counted in *used.
      case State::kDone:
        *used = at;
        return Step::kComplete;
      default:
        *used = at;
        return Step::kFailed;
    }
  }
}

}  // namespace oru::product_server
