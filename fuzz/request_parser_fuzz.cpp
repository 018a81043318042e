// The product server parses requests from any client, cut wherever the
// network cuts them: no input may crash it, no body may pass its limit,
// and the requests read must not depend on where the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "product_server/request_parser.h"

namespace {

using oru::product_server::RequestParser;

constexpr int64_t kBodyLimit = 4096;

// Every request read ("method target body") and the failure status at the
// end, from `input` handed over in pieces of `piece` bytes.
std::string ReadAll(std::string_view input, size_t piece) {
  RequestParser parser;
  std::string outcome;
  std::string buffer;
  for (size_t at = 0; at < input.size(); at += piece) {
    buffer.append(input.substr(at, piece));
    for (;;) {
      size_t used = 0;
      const RequestParser::Step step = parser.Feed(buffer, &used);
      if (used > buffer.size()) std::abort();
      buffer.erase(0, used);
      if (step == RequestParser::Step::kHead) {
        parser.SetBodyLimit(kBodyLimit);
        continue;
      }
      if (step == RequestParser::Step::kComplete) {
        if (static_cast<int64_t>(parser.body().size()) > kBodyLimit) std::abort();
        outcome += parser.head().method + " " + parser.head().target + " " + parser.body() + "\n";
        parser.Reset();
        continue;
      }
      if (step == RequestParser::Step::kFailed) return outcome + "failed " + std::to_string(parser.error_status());
      break;
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the piece size of the second reading.
  const size_t piece = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (ReadAll(input, input.size() + 1) != ReadAll(input, piece)) std::abort();
  return 0;
}
