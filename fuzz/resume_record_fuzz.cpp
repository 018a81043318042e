// Feeds arbitrary bytes to the resume record reader as the tail of a
// temporary file. The first eight bytes choose the data size the record
// sits behind. Besides crashes it checks the reader's promises: ranges only
// for a whole record, every range inside the data.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/clock.h"
#include "download_engine/file_store.h"
#include "platform/file_util.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t chosen = 0;
  std::memcpy(&chosen, data, sizeof chosen);
  const std::string file(reinterpret_cast<const char*>(data) + 8, size - 8);
  // Mostly sizes inside the file, sometimes any size.
  const int64_t total = (chosen >> 63) != 0 ? static_cast<int64_t>(chosen & 0x7FFFFFFFFFFFFFFF)
                                            : static_cast<int64_t>(chosen % (file.size() + 1));
  static const std::string path = "/tmp/oru_resume_fuzz_" + std::to_string(getpid());
  if (!oru::WriteFileAtomically(path, file)) return 0;

  ns_PEM::CDownloadFileStore store(oru::SystemClock(), {}, {});
  std::map<int64_t, int64_t> ranges = {{1, 2}};
  const bool whole = store.ReadResumeRecord(path, total, ranges);
  if (!whole) {
    Check(ranges.empty());
    return 0;
  }
  Check(!ranges.empty());
  for (const auto& [begin, end] : ranges) Check(begin >= 0 && begin <= end && end < total);
  return 0;
}
