#pragma once
// Text measuring with Pango, shared by every backend so that the layout rules
// of the windows (the consent line, the dialogs' heights) give the same pixels
// in the gtk window, the headless model and the PNG previews.
//
// The measure is deterministic: a private PangoCairo font map at 96 dpi,
// unhinted outlines with hinted (whole-pixel) metrics, the same font options
// for every caller. A backend that draws text itself should lay it out with
// context() so its pixels agree with the measure.
//
// Threads: one measurer per UI thread; not thread-safe. Fonts added with
// AddFontFile are visible to every measurer of the process (fontconfig's
// current configuration).

#include <memory>
#include <string>
#include <string_view>

#include "ui/toolkit/geometry.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoLayout PangoLayout;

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
  // is 0 wide and one line high.
  Size Measure(const FontSpec& font, std::string_view text) const;
  // Size of `text` word-wrapped at `width` pixels (a word longer than the
  // width is broken between characters). The width of the result is the
  // widest line, never more than `width` unless one character is wider;
  // width <= 0 measures on one line.
  Size MeasureWrapped(const FontSpec& font, std::string_view text, int width) const;
  FontMetrics Metrics(const FontSpec& font) const;

  // Makes a font file (TrueType/OpenType) available by its family name.
  // Returns false when fontconfig does not accept it.
  static bool AddFontFile(const std::string& path);

  // The Pango context every measure uses (owned by the measurer), for a
  // backend that lays out text itself.
  PangoContext* context() const { return context_; }
  // A new font description for `font` (caller frees it with
  // pango_font_description_free).
  static PangoFontDescription* NewFontDescription(const FontSpec& font);
  // Sets UTF-8 text on a layout; invalid sequences become U+FFFD instead of
  // Pango refusing the whole text.
  static void SetLayoutText(PangoLayout* layout, std::string_view text);

 private:
  PangoContext* context_ = nullptr;
};

}  // namespace oru::ui
