// Feeds arbitrary bytes to the analytics staging-file reader (a file in the
// temporary folder, read back at the next start). Besides crashes it checks
// that it keeps at most the asked number of lines and only record-shaped
// ones (they are sent inside a JSON array as they are).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "telemetry/analytics_client.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_records = data[0] % 120;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> records = qv_analytics::ParseStagingText(text, max_records);
  Check(records.size() <= max_records);
  for (const std::string& record : records) {
    Check(record.size() >= 2 && record.front() == '{' && record.back() == '}');
    Check(record.find('\n') == std::string::npos);
  }
  return 0;
}
