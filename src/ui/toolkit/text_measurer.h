#pragma once
// Text measuring, shared by every backend so that the layout rules of the
// windows (the consent line, the dialogs' heights) give the same pixels in
// the window, the headless model and the PNG previews. Each platform has
// one implementation: Pango on Linux (text_measurer_pango.h for code that
// draws with it), GDI on Windows.
//
// The measure is deterministic at 96 dpi: whole-pixel metrics, the same font
// options for every caller.
//
// Threads: one measurer per UI thread; not thread-safe. Fonts added with
// AddFontFile are visible to every measurer of the process.

#include <memory>
#include <string>
#include <string_view>

#include "ui/toolkit/geometry.h"

namespace oru::ui {

// One skin font ("Font" element of docs/skin.md).
struct FontSpec {
  std::string family = "Noto Sans";  // one family or a comma-separated list
  int pixel_size = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// Whole pixels. `height` is ascent + descent (a character cell);
// `external_leading` is what the font asks between lines on top of that.
struct FontMetrics {
  int ascent = 0;
  int descent = 0;
  int height = 0;
  int external_leading = 0;
};

class TextMeasurer {
 public:
  TextMeasurer();
  ~TextMeasurer();
  TextMeasurer(const TextMeasurer&) = delete;
  TextMeasurer& operator=(const TextMeasurer&) = delete;

  // Size of `text` (UTF-8) on one line: the logical extents rounded up to
  // whole pixels. Line breaks in the text still break lines. An empty text
  // is 0 wide and one line high. Invalid UTF-8 is measured as U+FFFD.
  Size Measure(const FontSpec& font, std::string_view text) const;
  // Size of `text` word-wrapped at `width` pixels (a word longer than the
  // width is broken between characters). The width of the result is the
  // widest line, never more than `width` unless one character is wider;
  // width <= 0 measures on one line.
  Size MeasureWrapped(const FontSpec& font, std::string_view text, int width) const;
  FontMetrics Metrics(const FontSpec& font) const;

  // Makes a font file (TrueType/OpenType) available by its family name.
  // Returns false when the system's font layer does not accept it.
  static bool AddFontFile(const std::string& path);

  // The platform's state, for that platform's drawing helpers.
  class Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace oru::ui
