/*
 * Deterministic test bytes from a seed, and the uppercase hex of the MD5 digest from
 * detail::Md5Bytes, which is empty when that fails.
 */
#include "support/test_data.h"

#include "support/test_data_md5.h"

namespace oru::testing {

std::string RandomData(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  // The same seed always gives the same bytes; each byte is the low 8 bits of one xorshift step.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x & 0xff);
  }
  return data;
}

std::string Md5Hex(const std::string& data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : detail::Md5Bytes(data)) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text;
}

}  // namespace oru::testing
