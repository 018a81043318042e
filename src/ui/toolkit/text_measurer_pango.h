#pragma once
// The Pango side of the text measurer, for code that draws text with Pango
// (the gtk backend, the PNG window renderer): laid out with the measurer's
// own context, drawn text has the measured pixels.

#include <string_view>

#include "ui/toolkit/text_measurer.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoLayout PangoLayout;

namespace oru::ui {

// The Pango context every measure of `measurer` uses (owned by it).
PangoContext* PangoContextOf(const TextMeasurer& measurer);
// A new font description for `font` (caller frees it with
// pango_font_description_free).
PangoFontDescription* NewPangoFontDescription(const FontSpec& font);
// Sets UTF-8 text on a layout; invalid sequences become U+FFFD instead of
// Pango refusing the whole text.
void SetPangoLayoutText(PangoLayout* layout, std::string_view text);

}  // namespace oru::ui
