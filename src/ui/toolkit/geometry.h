#pragma once
// Small value types of the toolkit: points, sizes, rectangles, margins and
// ARGB colours, with the parsers for their skin-file forms (docs/skin.md).
// Rectangles are left, top, right, bottom with right and bottom exclusive,
// as in the skin's "pos" attribute.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oru::ui {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  static Rect FromXywh(int x, int y, int width, int height) { return {x, y, x + width, y + height}; }
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  Point origin() const { return {left, top}; }
  Size size() const { return {width(), height()}; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  Rect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Margins on the four sides ("padding", "inset", "textpadding", 9-slice
// "corner").
struct Insets {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  friend bool operator==(const Insets&, const Insets&) = default;
};

// 0xAARRGGBB, not premultiplied. 0 is fully transparent.
struct Color {
  std::uint32_t argb = 0;

  std::uint8_t alpha() const { return static_cast<std::uint8_t>(argb >> 24); }
  std::uint8_t red() const { return static_cast<std::uint8_t>(argb >> 16); }
  std::uint8_t green() const { return static_cast<std::uint8_t>(argb >> 8); }
  std::uint8_t blue() const { return static_cast<std::uint8_t>(argb); }
  bool IsTransparent() const { return alpha() == 0; }
  friend bool operator==(const Color&, const Color&) = default;
};

// Parsers of the skin's value forms; nullopt when the text is not exactly
// that form (surrounding blanks are allowed, nothing else).
// "#AARRGGBB" or "#RRGGBB" (opaque); hexadecimal digits in either case.
std::optional<Color> ParseColor(std::string_view text);
// "#AARRGGBB" in lower case: a colour read from a style, written back with
// SetAttribute (a disabled colour copied from the text colour).
std::string FormatColor(Color color);
// "L,T,R,B" (integers, may be negative).
std::optional<Rect> ParseRect(std::string_view text);
// "L,T,R,B" as margins.
std::optional<Insets> ParseInsets(std::string_view text);
// "W,H".
std::optional<Size> ParseSize(std::string_view text);
// A decimal integer.
std::optional<int> ParseInt(std::string_view text);
// "true" or "false".
std::optional<bool> ParseBool(std::string_view text);

}  // namespace oru::ui
