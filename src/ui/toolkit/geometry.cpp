/*
 * Parses the skin's textual value forms into the toolkit's geometry and colour types, and formats
 * a colour back into text. Every parser trims blanks first and returns nullopt unless the whole
 * remaining text matches its form. The comma-separated forms share ParseInts, which splits the
 * text and hands each piece to ParseInt.
 */
#include "ui/toolkit/geometry.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace oru::ui {
namespace {

// Only space, tab, CR and LF count as blanks. Any other whitespace, such as a form feed, stays in
// the text and makes the parse fail.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Exactly N comma-separated integers.
template <size_t N>
std::optional<std::array<int, N>> ParseInts(std::string_view text) {
  std::array<int, N> values{};
  text = Trim(text);
  for (size_t i = 0; i < N; ++i) {
    const size_t comma = text.find(',');
    const bool last = i + 1 == N;
    // Every element except the last must be followed by a comma, and the last by none. For N=2,
    // "3,4" parses, "3" fails at i=0, and "3,4,5" fails at i=1. Each piece is trimmed again by
    // ParseInt, so "3 , 4" also parses.
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    std::optional<int> value = ParseInt(last ? text : text.substr(0, comma));
    if (!value) return std::nullopt;
    values[i] = *value;
    if (!last) text.remove_prefix(comma + 1);
  }
  return values;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A leading '+' is removed before std::from_chars, which does not accept it.
std::optional<int> ParseInt(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Rejects empty text, values outside int's range and trailing characters; "12px" stops at 'p',
  // so ptr != end.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  text = Trim(text);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<Color> ParseColor(std::string_view text) {
  text = Trim(text);
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text.front() != '#') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text.substr(1)) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    // Each digit shifts in four bits. The length check allows at most eight digits, which exactly
    // fill the uint32.
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  // The six-digit form gets alpha 0xff, so "#336699" becomes 0xff336699, while "#80336699" keeps
  // 0x80.
  if (text.size() == 7) value |= 0xff000000u;
  return Color{value};
}

std::string FormatColor(Color color) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "#";
  // All eight nibbles are written from the top down, alpha included, so 0xff336699 gives
  // "#ff336699", which ParseColor reads back as the same value.
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(color.argb >> shift) & 0xf];
  return text;
}

std::optional<Rect> ParseRect(std::string_view text) {
  auto v = ParseInts<4>(text);
  if (!v) return std::nullopt;
  return Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<Insets> ParseInsets(std::string_view text) {
  auto v = ParseInts<4>(text);
  if (!v) return std::nullopt;
  return Insets{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<Size> ParseSize(std::string_view text) {
  auto v = ParseInts<2>(text);
  if (!v) return std::nullopt;
  return Size{(*v)[0], (*v)[1]};
}

}  // namespace oru::ui
