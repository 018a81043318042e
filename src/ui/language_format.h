#pragma once
// printf-like formatting of interface texts that come from the language
// tables. The texts are data, not code: their directives are checked against
// the arguments instead of being handed to the C runtime's printf.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace oru {

using TextArg = std::variant<int64_t, double, std::string>;

// Replaces each "%[flags][width][.precision]conv" of `pattern` with the next
// argument: d/i/u take an integer, f a double, s a text; "%%" gives "%".
// A directive whose argument is missing or of another kind, or that is not
// one of these forms, is copied unchanged. Width and precision are limited to
// two digits. Never fails.
std::string FormatLanguageText(std::string_view pattern, std::initializer_list<TextArg> args);

}  // namespace oru
