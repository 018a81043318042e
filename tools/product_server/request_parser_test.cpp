/*
 * Drives RequestParser the way a connection would and checks what comes out. FeedAll appends each
 * piece to a buffer, feeds it until the parser asks for more, drops the consumed bytes and records
 * each whole request. The tests use it to check that any cut of the same bytes gives the same
 * requests, that head fields and connection rules are read, that ambiguous or oversized requests
 * fail with the right status, and that a body exactly at its limit passes.
 */
#include "product_server/request_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oru::product_server {
namespace {

using Step = RequestParser::Step;

// What a connection makes of a byte stream cut into `pieces`: every whole
// request as "METHOD target body", then "fail <status>" if it failed.
struct Outcome {
  std::vector<std::string> requests;
  std::vector<bool> keep_alive;
  int failed = 0;
  // Whatever the parser left unconsumed when feeding stopped; an empty string means every byte was
  // used.
  std::string left;  // bytes not consumed
};

// A body_limit of -1 leaves bodies unlimited; any other value is applied on each kHead, as a real
// caller must do before the body is read.
Outcome FeedAll(const std::vector<std::string>& pieces, int64_t body_limit = -1) {
  RequestParser parser;
  Outcome outcome;
  std::string buffer;
  for (const std::string& piece : pieces) {
    buffer += piece;
    // One piece can hold several pipelined requests, so Feed runs again after each kHead or
    // kComplete and stops only on kNeedMore.
    for (;;) {
      size_t used = 0;
      const Step step = parser.Feed(buffer, &used);
      // The consumed bytes must be dropped before the next Feed; otherwise the same bytes would be
      // read twice.
      buffer.erase(0, used);
      if (step == Step::kHead) {
        parser.SetBodyLimit(body_limit);
        continue;
      }
      if (step == Step::kComplete) {
        outcome.requests.push_back(parser.head().method + " " + parser.head().target + " " + parser.body());
        outcome.keep_alive.push_back(parser.head().keep_alive);
        parser.Reset();
        continue;
      }
      if (step == Step::kFailed) {
        // A failure is final, so the outcome is returned at once and the leftover bytes are kept
        // for inspection.
        outcome.failed = parser.error_status();
        outcome.left = buffer;
        return outcome;
      }
      break;
    }
  }
  outcome.left = buffer;
  return outcome;
}

// Every cut of a byte stream gives the same requests: a byte at a time, in
// two halves, whole.
TEST(RequestParserTest, PartialAndPipelinedRequestsComeOutWhole) {
  // Four requests: a Content-Length body, a bodiless GET, a chunked body with a chunk extension
  // and a trailer, then a stray empty line and an HTTP/1.0 request ending in bare LFs.
  const std::string stream =
      "POST /sa?project=oru HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /ip HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /track HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"
      "\r\nGET /last HTTP/1.0\n\n";
  // Each request is written as method, target and body joined by spaces, so a bodiless request
  // ends in a space.
  const std::vector<std::string> expected = {"POST /sa?project=oru hello", "GET /ip ", "POST /track abcde",
                                             "GET /last "};
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  // Three cuts of the same bytes: whole, one byte per piece, and a split at 40, which falls just
  // after "Host: x\r\n" (31 bytes of request line plus 9) and so in the middle of the first head.
  for (const auto& pieces : {std::vector<std::string>{stream}, bytes,
                             std::vector<std::string>{stream.substr(0, 40), stream.substr(40)}}) {
    Outcome outcome = FeedAll(pieces);
    EXPECT_THAT(outcome.requests, ::testing::ElementsAreArray(expected)) << pieces.size() << " pieces";
    // The HTTP/1.0 request sends no Connection header, so only it leaves keep_alive false.
    EXPECT_THAT(outcome.keep_alive, ::testing::ElementsAre(true, true, true, false));
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(outcome.left, "");
  }
}

TEST(RequestParserTest, HeadKeepsLinesInOrderAndReadsConnectionRules) {
  RequestParser parser;
  // Six header lines; the two Range lines check that the first one wins and that every line is
  // still kept.
  const std::string head =
      "GET /packages/p.bin HTTP/1.0\r\nRange: bytes=0-9\r\nx-b: 2\r\nX-A:  1 \r\nConnection: Keep-Alive\r\n"
      "Range: bytes=5-\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n\r\n";
  size_t used = 0;
  ASSERT_EQ(parser.Feed(head, &used), Step::kHead);
  EXPECT_EQ(used, head.size());
  const RequestHead& h = parser.head();
  ASSERT_EQ(h.headers.size(), 6u);
  EXPECT_EQ(h.headers[1], (std::pair<std::string, std::string>{"x-b", "2"}));
  // Header names keep their case as sent, and the spaces around the value "  1 " are trimmed.
  EXPECT_EQ(h.headers[2], (std::pair<std::string, std::string>{"X-A", "1"}));
  EXPECT_EQ(h.range, "bytes=0-9") << "the first Range line counts";
  EXPECT_TRUE(h.keep_alive) << "HTTP/1.0 keeps the connection only when asked";
  EXPECT_TRUE(h.form_body);
  // The head carries no body framing, so feeding nothing completes the request.
  EXPECT_EQ(parser.Feed("", &used), Step::kComplete);

  struct Case {
    const char* head;
    bool keep_alive;
    bool expect_continue;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true, true},
  };
  // A fresh parser for each case: Connection tokens form a list ("foo, close" closes), HTTP/1.0
  // closes by default, and the Expect value matches 100-continue in any case.
  for (const Case& c : cases) {
    RequestParser p;
    ASSERT_EQ(p.Feed(c.head, &used), Step::kHead) << c.head;
    EXPECT_EQ(p.head().keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(p.head().expect_continue, c.expect_continue) << c.head;
  }
}

// Whatever could let one request hide another, or is too large, fails
// for good with the status the client gets.
TEST(RequestParserTest, MalformedOrOversizedRequestsFail) {
  // Every case runs with a body limit of 10. The chunked case fails on the second size line
  // because 8 decoded bytes plus 8 more would pass 10, before that chunk's data arrives; the
  // unfinished long target fails with 414 once it passes 8192 bytes; the 70000-byte head passes
  // the 65536-byte head limit.
  struct Case {
    const char* name;
    std::string stream;
    int status;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/2 line", "GET / HTTP/2.0\r\n\r\n", 400},
      {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"space in name", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\na", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"long chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e') + "\r\na\r\n0\r\n\r\n", 400},
      {"chunk without line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400},
      {"other expectation", "POST / HTTP/1.1\r\nExpect: lunch\r\n\r\n", 417},
      {"long target, whole", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"long target, no line end yet", "GET /" + std::string(9000, 'a'), 414},
      {"huge head", "GET / HTTP/1.1\r\n" + std::string(70000, 'x'), 431},
      {"chunked past the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n", 413},
      {"length past the limit", "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x'), 413},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FeedAll({c.stream}, 10).failed, c.status) << c.name;
  }
}

TEST(RequestParserTest, ABodyWithinItsLimitAndTheNextRequestAfterIt) {
  // A body of exactly 10 bytes under a limit of 10 passes, so the limit is inclusive, and the GET
  // after it is read from the same buffer.
  Outcome outcome = FeedAll({"POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /b HTTP/1.1\r\n\r\n"}, 10);
  EXPECT_THAT(outcome.requests, ::testing::ElementsAre("POST /a 0123456789", "GET /b "));
  EXPECT_EQ(outcome.failed, 0);
}

}  // namespace
}  // namespace oru::product_server
