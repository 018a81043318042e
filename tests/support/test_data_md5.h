#pragma once
// The MD5 digest that Md5Hex formats, from the platform's own library
// (libcrypto, BCrypt): independent of the project's digest code.

#include <string>

namespace oru::testing::detail {

// The 16 digest bytes of `data`; empty on a library failure.
std::string Md5Bytes(const std::string& data);

}  // namespace oru::testing::detail
