/*
 * Renders a window's control tree into an ARGB32 pixel buffer with Cairo and Pango, and encodes
 * that as PNG. RenderWindow clips to the window's rounded outline, paints its background, then
 * walks the tree with DrawControl. For each visible control, DrawControl paints the background
 * colour, background image, state image, progress fill, border and text in that order, then its
 * children, so later siblings and children cover earlier ones. Images go through DrawImage, which
 * cuts them into nine patches when they have corners, and DrawPatch, which copies each patch onto
 * its own surface. Window opacity is applied last, over the whole picture.
 */
#include "ui/toolkit/headless/window_renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ui/toolkit/control.h"
#include "ui/toolkit/text_measurer_pango.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {
namespace {

void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.alpha() / 255.0);
}

// A rectangle path, with elliptic corners of `round` (width, height).
void RectPath(cairo_t* cr, const Rect& r, Size round) {
  // Radii are half the rounding size, capped at half the rectangle: round (8, 8) on a 6-pixel-high
  // rectangle gives ry 3.
  const double rx = std::min(round.width / 2.0, r.width() / 2.0);
  const double ry = std::min(round.height / 2.0, r.height() / 2.0);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    return;
  }
  cairo_new_sub_path(cr);
  // Each corner is a quarter of a unit circle scaled to (rx, ry) around a centre inset by the
  // radii. cairo_arc joins it to the previous corner with a straight line, which forms the edges.
  // The path is held in device space, so restoring the matrix keeps it.
  const auto corner = [&](double cx, double cy, double from) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, from + M_PI / 2);
    cairo_restore(cr);
  };
  corner(r.right - rx, r.top + ry, -M_PI / 2);
  corner(r.right - rx, r.bottom - ry, 0);
  corner(r.left + rx, r.bottom - ry, M_PI / 2);
  corner(r.left + rx, r.top + ry, M_PI);
  cairo_close_path(cr);
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

SurfacePtr SurfaceOf(const ImageData& image) {
  // Cairo only reads the pixels while the surface lives inside this draw.
  auto* data = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels.data()));
  // The surface uses the image's own buffer with a stride of four bytes per pixel, so it must not
  // outlive `image`.
  return SurfacePtr(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, image.width, image.height,
                                                        image.width * 4));
}

// Draws the source rectangle of the image stretched into the destination.
// The patch is copied out first, so smoothing at its edges never samples
// the neighbouring slice.
void DrawPatch(cairo_t* cr, const ImageData& image, int sx, int sy, int sw, int sh, double dx, double dy, double dw,
               double dh) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  // Rows are copied from (sx, sy) onward, reading sw pixels of each of sh rows out of the full
  // image's row-major buffer.
  ImageData patch{sw, sh, std::vector<std::uint32_t>(static_cast<size_t>(sw) * static_cast<size_t>(sh))};
  for (int y = 0; y < sh; ++y) {
    const auto* row = image.pixels.data() + static_cast<size_t>(sy + y) * static_cast<size_t>(image.width);
    std::copy(row + sx, row + sx + sw, patch.pixels.begin() + static_cast<ptrdiff_t>(y) * sw);
  }
  SurfacePtr surface = SurfaceOf(patch);
  cairo_save(cr);
  cairo_rectangle(cr, dx, dy, dw, dh);
  cairo_clip(cr);
  cairo_translate(cr, dx, dy);
  // A 10×10 patch drawn into a 40×20 destination scales by 4 across and 2 down.
  cairo_scale(cr, dw / sw, dh / sh);
  cairo_set_source_surface(cr, surface.get(), 0, 0);
  // Padding repeats the patch's edge pixels, so filtering at the clip border does not fade into
  // transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// An image attribute into the control's rectangle, 9-sliced when it has
// corners.
void DrawImage(cairo_t* cr, const Skin& skin, const ImageRef& ref, const Rect& control_rect) {
  if (ref.empty()) return;
  std::shared_ptr<const ImageData> image = skin.Image(ref.file);
  if (!image || image->width <= 0 || image->height <= 0) return;
  // The source defaults to the whole image and is clamped into it, with left and top kept at most
  // right and bottom so widths never go negative.
  Rect src = ref.source.IsEmpty() ? Rect{0, 0, image->width, image->height} : ref.source;
  src.right = std::min(src.right, image->width);
  src.bottom = std::min(src.bottom, image->height);
  src.left = std::clamp(src.left, 0, src.right);
  src.top = std::clamp(src.top, 0, src.bottom);
  // A set destination is relative to the control: dest (2, 2, 10, 10) on a control at (100, 50)
  // lands at (102, 52, 110, 60).
  const Rect dst = ref.dest.IsEmpty() ? control_rect : ref.dest.Offset(control_rect.left, control_rect.top);
  const Insets& c = ref.corner;
  if (c == Insets{}) {
    DrawPatch(cr, *image, src.left, src.top, src.width(), src.height(), dst.left, dst.top, dst.width(),
              dst.height());
    return;
  }
  // Corners wider than the image are cut to it, so no patch reads outside.
  const auto cx = [&](int x) { return std::clamp(x, src.left, src.right); };
  const auto cy = [&](int y) { return std::clamp(y, src.top, src.bottom); };
  // With source 0–20 and corners 4 and 4 the columns are 0, 4, 16, 20. With corners 15 and 15 the
  // inner columns clamp to 15 and 5, so the middle patch has a negative width and is skipped.
  const int sx[4] = {src.left, cx(src.left + c.left), cx(src.right - c.right), src.right};
  const int sy[4] = {src.top, cy(src.top + c.top), cy(src.bottom - c.bottom), src.bottom};
  const int dx[4] = {dst.left, dst.left + c.left, dst.right - c.right, dst.right};
  const int dy[4] = {dst.top, dst.top + c.top, dst.bottom - c.bottom, dst.bottom};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      DrawPatch(cr, *image, sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row], dx[col], dy[row],
                dx[col + 1] - dx[col], dy[row + 1] - dy[row]);
    }
  }
}

bool IsSelectable(const Control& c) {
  return c.type() == ControlType::kCheckBox || c.type() == ControlType::kOption;
}

// Only check boxes and options have a selected look, and there is no hot or pushed state here. A
// selected, disabled control without its own image falls back to selected_image before
// disabled_image.
const ImageRef& StateImage(const Control& c, bool enabled) {
  const ControlStyle& s = c.style();
  if (IsSelectable(c) && c.selected()) {
    if (!enabled && !s.selected_disabled_image.empty()) return s.selected_disabled_image;
    if (!s.selected_image.empty()) return s.selected_image;
  }
  if (!enabled && !s.disabled_image.empty()) return s.disabled_image;
  return s.normal_image;
}

Color Background(const Control& c, bool enabled) {
  const ControlStyle& s = c.style();
  // A disabled colour outranks the selected one; a transparent choice falls through to bk_color.
  if (!enabled && !s.disabled_bk_color.IsTransparent()) return s.disabled_bk_color;
  if (IsSelectable(c) && c.selected() && !s.selected_bk_color.IsTransparent()) return s.selected_bk_color;
  return s.bk_color;
}

Color TextColor(const Control& c, bool enabled) {
  const ControlStyle& s = c.style();
  // A disabled control always takes disabled_text_color, a selected one too.
  if (!enabled) return s.disabled_text_color;
  if (IsSelectable(c) && c.selected() && !s.selected_text_color.IsTransparent()) return s.selected_text_color;
  return s.text_color;
}

// What a control shows as text, and in which colour.
std::string ShownText(const Control& c, bool enabled, Color& color) {
  color = TextColor(c, enabled);
  const bool entry = c.type() == ControlType::kEdit || c.type() == ControlType::kRichEdit;
  // An empty entry shows its placeholder in the placeholder colour, whether enabled or not.
  if (entry && c.text().empty()) {
    color = c.style().placeholder_color;
    return c.style().placeholder;
  }
  if (entry && c.style().password) {
    std::string dots;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so one dot is added per character:
    // "é", two bytes, gives one dot.
    for (unsigned char ch : c.text()) {
      if ((ch & 0xC0) != 0x80) dots += "\u2022";
    }
    return dots;
  }
  return c.text();
}

void DrawText(cairo_t* cr, const Window& window, const Control& c, bool enabled) {
  Color color;
  const std::string text = ShownText(c, enabled, color);
  if (text.empty()) return;
  const ControlStyle& s = c.style();
  const Rect& r = c.rect();
  // Text sits inside the control's rectangle less its padding; nothing is drawn when the padding
  // leaves no room.
  const Rect box{r.left + s.text_padding.left, r.top + s.text_padding.top, r.right - s.text_padding.right,
                 r.bottom - s.text_padding.bottom};
  if (box.width() <= 0 || box.height() <= 0) return;

  PangoLayout* layout = pango_layout_new(PangoContextOf(window.measurer()));
  PangoFontDescription* desc = NewPangoFontDescription(c.font());
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  SetPangoLayoutText(layout, text);
  if (c.font().underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  // The layout is first bounded by the box width. word_break wraps inside it and end_ellipsis cuts
  // the end; otherwise the width is removed so the text runs as one unbounded line.
  pango_layout_set_width(layout, box.width() * PANGO_SCALE);
  if (s.word_break) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_ellipsize(layout, s.end_ellipsis ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    if (!s.end_ellipsis) pango_layout_set_width(layout, -1);
  }
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  double x = box.left;
  // Pango's alignment needs a set width. A 40-pixel text centred in a 100-pixel box starts 30
  // pixels in, and logical.x is subtracted so the layout's logical left edge lands where computed.
  if (pango_layout_get_width(layout) < 0) {
    // One unbounded line: place it by hand.
    if (s.align == HAlign::kCenter) x = box.left + (box.width() - logical.width) / 2.0;
    if (s.align == HAlign::kRight) x = box.right - logical.width;
    x -= logical.x;
  } else {
    pango_layout_set_alignment(layout, s.align == HAlign::kCenter  ? PANGO_ALIGN_CENTER
                                       : s.align == HAlign::kRight ? PANGO_ALIGN_RIGHT
                                                                   : PANGO_ALIGN_LEFT);
  }
  double y = box.top;
  // Vertical placement uses the whole layout height, so several wrapped lines are centred as one
  // block.
  if (s.valign == VAlign::kCenter) y = box.top + (box.height() - logical.height) / 2.0;
  if (s.valign == VAlign::kBottom) y = box.bottom - logical.height;
  cairo_save(cr);
  // The clip is the control's rectangle, not the padded box, so text may reach into the padding
  // but never past the control.
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  SetColor(cr, color);
  // Rounding down puts the layout's origin on a whole pixel.
  cairo_move_to(cr, std::floor(x), std::floor(y));
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

void DrawProgress(cairo_t* cr, const Skin& skin, const Control& c) {
  const int span = c.max_value() - c.min_value();
  // An empty or inverted range draws nothing and avoids a division by zero.
  if (span <= 0) return;
  const double fraction = static_cast<double>(c.value() - c.min_value()) / span;
  const Rect& r = c.rect();
  Rect filled = r;
  if (c.style().horizontal) {
    // Range 0–100, value 30 and width 200 put the filled right edge 60 pixels past left; a
    // vertical bar grows up from the bottom instead.
    filled.right = r.left + static_cast<int>(std::lround(r.width() * fraction));
  } else {
    filled.top = r.bottom - static_cast<int>(std::lround(r.height() * fraction));
  }
  if (filled.IsEmpty()) return;
  if (!c.style().fore_image.empty()) {
    // The fore image is stretched into the filled rectangle.
    DrawImage(cr, skin, c.style().fore_image, filled);
    return;
  }
  if (c.style().fore_color.IsTransparent()) return;
  SetColor(cr, c.style().fore_color);
  RectPath(cr, filled, c.style().border_round);
  cairo_fill(cr);
}

void DrawControl(cairo_t* cr, const Window& window, const Control& c) {
  // An invisible control hides its whole subtree; an empty rectangle skips only the control's own
  // drawing, and its children are still drawn.
  if (!c.visible()) return;
  const Rect& r = c.rect();
  const Skin& skin = window.toolkit().skin();
  const ControlStyle& s = c.style();
  const bool enabled = c.IsEnabledInTree();
  if (!r.IsEmpty()) {
    if (Color bk = Background(c, enabled); !bk.IsTransparent()) {
      SetColor(cr, bk);
      RectPath(cr, r, s.border_round);
      cairo_fill(cr);
    }
    DrawImage(cr, skin, s.bk_image, r);
    DrawImage(cr, skin, StateImage(c, enabled), r);
    if (c.type() == ControlType::kProgress) DrawProgress(cr, skin, c);
    if (s.border_size > 0 && !s.border_color.IsTransparent()) {
      const double half = s.border_size / 2.0;
      cairo_save(cr);
      // Translating by half the line width and shrinking the rectangle by the full width insets
      // the centred stroke so it stays inside: a 2-pixel border on a 100-pixel control is stroked
      // from 1 to 99.
      cairo_translate(cr, half, half);
      RectPath(cr, Rect{r.left, r.top, r.right - s.border_size, r.bottom - s.border_size}, s.border_round);
      cairo_restore(cr);
      SetColor(cr, s.border_color);
      cairo_set_line_width(cr, s.border_size);
      cairo_stroke(cr);
    }
    // Progress bars, web controls and layout containers show no text.
    if (c.type() != ControlType::kProgress && c.type() != ControlType::kWebBrowser && !IsLayoutType(c.type())) {
      DrawText(cr, window, c, enabled);
    }
  }
  // Children are drawn after their parent and in order, so each paints over the ones before it.
  for (const auto& child : c.children()) DrawControl(cr, window, *child);
}

}  // namespace

ImageData RenderWindow(const Window& window) {
  const Size size = window.client_size();
  ImageData image;
  // Larger than any screen: a run-away size, not a window to draw.
  constexpr int kMaxSide = 8192;
  if (size.width <= 0 || size.height <= 0 || size.width > kMaxSide || size.height > kMaxSide || !window.root()) {
    return image;
  }
  image.width = size.width;
  image.height = size.height;
  // The buffer starts as zero, fully transparent pixels, so rounded corners and anything unpainted
  // stay transparent.
  image.pixels.assign(static_cast<size_t>(size.width) * static_cast<size_t>(size.height), 0);
  SurfacePtr surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                         CAIRO_FORMAT_ARGB32, size.width, size.height,
                                                         size.width * 4));
  cairo_t* cr = cairo_create(surface.get());
  // Everything painted afterwards is clipped to the window's rounded outline.
  RectPath(cr, Rect{0, 0, size.width, size.height}, window.round_corner());
  cairo_clip(cr);
  if (!window.background().IsTransparent()) {
    SetColor(cr, window.background());
    cairo_paint(cr);
  }
  DrawControl(cr, window, *window.root());
  if (window.opacity() < 255) {
    // The whole window's opacity, as the desktop would compose it.
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);
    cairo_set_source_rgba(cr, 0, 0, 0, window.opacity() / 255.0);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  // The context is destroyed and the surface flushed before the pixels are returned, so all
  // drawing has reached the buffer.
  cairo_surface_flush(surface.get());
  return image;
}

std::string RenderWindowPng(const Window& window) { return EncodePng(RenderWindow(window)); }

}  // namespace oru::ui
