#pragma once
// MD5 and SHA-256 digests as hexadecimal text (libcrypto on Linux, BCrypt on
// Windows: digest_openssl.cpp, platform/win32/digest_win32.cpp).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace oru {

enum class HexCase { kLower, kUpper };

// `size` bytes as hex digits, two per byte.
std::string HexText(const unsigned char* bytes, size_t size, HexCase hex_case);

// An MD5 computed piece by piece (a file read in blocks).
class Md5Digest {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // False once anything failed; later calls then do nothing.
  bool Update(const void* data, size_t size);
  // The 32 hex digits of everything given; empty after a failure. Ends the
  // digest: later calls return empty.
  std::string FinishHex(HexCase hex_case);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The MD5 of `data` as 32 hex digits; empty when the crypto library fails.
std::string Md5Hex(std::string_view data, HexCase hex_case);

// The SHA-256 of `data` as 64 lower-case hex digits; empty when the crypto
// library fails.
std::string Sha256Hex(std::string_view data);

}  // namespace oru
