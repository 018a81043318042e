#pragma once
// A name hash that stays the same across builds and versions, so that every
// copy of the installer maps a name to the same file or socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oru {

constexpr std::uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;

// FNV-1a, 64 bits; `basis` chains a second hash onto a first.
inline std::uint64_t Fnv1a64(std::string_view data, std::uint64_t basis = kFnv1a64Basis) {
  std::uint64_t hash = basis;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The low `digits` hex digits of `value`, lower case, zero-padded.
inline std::string LowerHex(std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
  return text;
}

}  // namespace oru
