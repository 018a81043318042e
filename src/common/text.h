#pragma once
// Small text helpers shared by the transfer layers.

#include <cstddef>
#include <string>
#include <string_view>

namespace oru {

// Removes every "\r\n" pair in one pass; a lone "\r" or "\n" stays.
std::string RemoveCrLfPairs(std::string_view text);

// The first `limit` characters of UTF-8 `text` (a character starts at every
// byte that is not 10xxxxxx); never splits a character.
std::string FirstUtf8Chars(std::string_view text, size_t limit);

}  // namespace oru
