/*
 * Implements TextMeasurer with Pango, giving each measurer its own cairo font map and context. The
 * context is fixed at 96 dpi, with outline hinting off, hinted metrics and rounded glyph
 * positions, so measures come out in whole pixels. Each measure builds a fresh PangoLayout from a
 * FontSpec through NewPangoFontDescription and SetPangoLayoutText, then reads the layout's logical
 * pixel extents. A mutex-guarded set of live font maps ties the measurers to AddFontFile: a font
 * added to fontconfig's current configuration is announced to every map. The helpers of
 * text_measurer_pango.h let drawing code lay text out on the same context.
 */
#include "ui/toolkit/text_measurer_pango.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace oru::ui {
namespace {

// Every measurer's font map, so a font added later reaches all of them.
std::mutex g_maps_mutex;
// Allocated and never freed, so the set still exists for measurers destroyed during static
// teardown; callers hold g_maps_mutex.
std::set<PangoFontMap*>& LiveFontMaps() {
  static auto* maps = new std::set<PangoFontMap*>();
  return *maps;
}

struct LayoutDeleter {
  void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* desc) const { pango_font_description_free(desc); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>;

LayoutPtr NewLayout(PangoContext* context, const FontSpec& font, std::string_view text) {
  LayoutPtr layout(pango_layout_new(context));
  FontDescriptionPtr desc(NewPangoFontDescription(font));
  pango_layout_set_font_description(layout.get(), desc.get());
  SetPangoLayoutText(layout.get(), text);
  return layout;
}

// Logical extents follow the font's line box rather than the ink, so an empty text is 0 wide but
// one line high.
Size LogicalPixelSize(PangoLayout* layout) {
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  return {logical.width, logical.height};
}

}  // namespace

// The measurer's Pango state: a context on a private font map.
class TextMeasurer::Impl {
 public:
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  PangoContext* context() const { return context_; }

 private:
  PangoContext* context_ = nullptr;
};

PangoContext* PangoContextOf(const TextMeasurer& measurer) { return measurer.impl().context(); }

void SetPangoLayoutText(PangoLayout* layout, std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return;
  }
  // Pango refuses invalid UTF-8 with a warning; show what can be shown.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  pango_layout_set_text(layout, valid, -1);
  g_free(valid);
}

TextMeasurer::Impl::Impl() {
  PangoFontMap* map = pango_cairo_font_map_new();
  // At 96 dpi the absolute sizes set in NewPangoFontDescription map one to one onto device pixels.
  pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 96.0);
  context_ = pango_font_map_create_context(map);
  cairo_font_options_t* options = cairo_font_options_create();
  // Unhinted outlines with hinted metrics give whole-pixel advances; every measurer uses the same
  // options, so equal inputs measure equally.
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context_, options);
  cairo_font_options_destroy(options);
  // Rounded glyph positions make widths add up in whole pixels; the tests' "m m" measures 25.
  pango_context_set_round_glyph_positions(context_, TRUE);
  // The map is registered under the lock before the constructor's own reference is dropped; from
  // then on only the context keeps it alive.
  std::lock_guard lock(g_maps_mutex);
  LiveFontMaps().insert(map);
  g_object_unref(map);  // the context keeps it
}

TextMeasurer::Impl::~Impl() {
  {
    std::lock_guard lock(g_maps_mutex);
    // The map is found through the context because Impl stores no pointer to it, and it leaves the
    // set before the context unref can destroy it.
    LiveFontMaps().erase(pango_context_get_font_map(context_));
  }
  g_object_unref(context_);
}

TextMeasurer::TextMeasurer() : impl_(std::make_unique<Impl>()) {}
TextMeasurer::~TextMeasurer() = default;

PangoFontDescription* NewPangoFontDescription(const FontSpec& font) {
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.c_str());
  // The size is absolute, so pixel_size is in pixels, not points; values below 1 become 1, and 12
  // becomes 12 * PANGO_SCALE.
  pango_font_description_set_absolute_size(desc, static_cast<double>(std::max(font.pixel_size, 1)) * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return desc;
}

Size TextMeasurer::Measure(const FontSpec& font, std::string_view text) const {
  LayoutPtr layout = NewLayout(impl_->context(), font, text);
  return LogicalPixelSize(layout.get());
}

Size TextMeasurer::MeasureWrapped(const FontSpec& font, std::string_view text, int width) const {
  LayoutPtr layout = NewLayout(impl_->context(), font, text);
  // Without a positive width the layout is unbounded and breaks only at the text's own line
  // breaks; WORD_CHAR breaks inside a word wider than the width.
  if (width > 0) {
    pango_layout_set_width(layout.get(), width * PANGO_SCALE);
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  return LogicalPixelSize(layout.get());
}

FontMetrics TextMeasurer::Metrics(const FontSpec& font) const {
  FontDescriptionPtr desc(NewPangoFontDescription(font));
  // The font itself, not the fontset: fallback fonts for a sample text
  // would otherwise widen the figures.
  PangoFont* loaded = pango_context_load_font(impl_->context(), desc.get());
  // When no font loads, every metric is 0.
  if (!loaded) return {};
  PangoFontMetrics* metrics = pango_font_get_metrics(loaded, nullptr);
  g_object_unref(loaded);
  FontMetrics result;
  // Ascent and descent are each rounded up, and height is their sum; the leading is the font's
  // line height beyond that, never negative, so 8 + 2 with a line of 10 gives a leading of 0.
  result.ascent = PANGO_PIXELS_CEIL(pango_font_metrics_get_ascent(metrics));
  result.descent = PANGO_PIXELS_CEIL(pango_font_metrics_get_descent(metrics));
  result.height = result.ascent + result.descent;
  const int line = PANGO_PIXELS_CEIL(pango_font_metrics_get_height(metrics));
  result.external_leading = std::max(line - result.height, 0);
  pango_font_metrics_unref(metrics);
  return result;
}

bool TextMeasurer::AddFontFile(const std::string& path) {
  // The font goes into fontconfig's current, process-wide configuration; each live map is then
  // told that the configuration changed, and the lock keeps maps from being destroyed during the
  // loop.
  if (!FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()))) return false;
  std::lock_guard lock(g_maps_mutex);
  for (PangoFontMap* map : LiveFontMaps()) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
  return true;
}

}  // namespace oru::ui
