/*
 * Turns a four-part version string into the short text sent to the services. A private parser
 * accepts exactly four dot-separated decimal numbers. The public function falls back to
 * kUnknownInstallerVersion for anything else or for all zeros, and otherwise drops the fourth part
 * when it is 0.
 */
#include "common/version_text.h"

#include <array>
#include <charconv>

namespace oru {
namespace {

// Four whole numbers separated by dots, nothing else.
bool ParseFourPartVersion(std::string_view text, std::array<unsigned, 4>& parts) {
  // p walks the text, and each part must start exactly where the previous one ended.
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    // from_chars with an unsigned target takes no sign and no leading whitespace, and it reports
    // an error for a value that does not fit. "04" reads as 4, which is why leading zeros
    // disappear from the output.
    const auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p) return false;
    p = next;
  }
  return p == end;
}

}  // namespace

std::string InstallerVersionText(std::string_view four_part_version) {
  std::array<unsigned, 4> v{};
  if (!ParseFourPartVersion(four_part_version, v)) return kUnknownInstallerVersion;
  if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) return kUnknownInstallerVersion;
  std::string out = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
  if (v[3] != 0) out += "." + std::to_string(v[3]);
  return out;
}

}  // namespace oru
