/*
 * Writes each byte as two hex digits, high nibble first, from the lower- or upper-case digit
 * table; 0x3c gives "3c" or "3C".
 */
#include "common/md5.h"

namespace oru {

std::string HexText(const unsigned char* bytes, size_t size, HexCase hex_case) {
  const char* digits = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0f]);
  }
  return hex;
}

}  // namespace oru
