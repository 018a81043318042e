/*
 * Turns a byte count into a short text in binary units, choosing the unit by integer comparison
 * before formatting with two decimals.
 */
#include "ui/format_size.h"

#include <cstdio>

namespace oru::ui {

std::string FormatSize(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  char buffer[64];
  // The unit is picked before rounding, so 1048575 bytes, which is 1023.999 KB, prints as "1024.00
  // KB" rather than moving up to MB.
  if (bytes >= kGb) {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", static_cast<double>(bytes) / static_cast<double>(kGb));
  } else if (bytes >= kMb) {
    std::snprintf(buffer, sizeof buffer, "%.2f MB", static_cast<double>(bytes) / static_cast<double>(kMb));
  } else if (bytes >= kKb) {
    std::snprintf(buffer, sizeof buffer, "%.2f KB", static_cast<double>(bytes) / static_cast<double>(kKb));
  } else {
    // Below 1 KiB the count is printed exactly; the cast matches %llu on every platform. The
    // 64-byte buffer also holds the largest value, "17179869184.00 GB".
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return buffer;
}

}  // namespace oru::ui
