/*
 * Paints skinned control backgrounds with Cairo for the gtk backend. PaintControlBackground picks
 * a background colour and a state image from the interaction state and the selection. It then
 * fills a rounded rectangle, paints the skin's background image and the state image, and strokes
 * the border, each layer over the last. PaintImage looks the image up in the skin's cache, wraps
 * its pixels in a Cairo surface and draws it whole or as nine slices through DrawPiece.
 * PaintProgress paints the ordinary background, then clips the fore image or colour to the filled
 * share of the range.
 */
#include "ui/toolkit/gtk/skin_painter.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace oru::ui::gtk {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Colour channels are 0–255 and Cairo takes 0.0–1.0, so 255 becomes 1.0 and 128 about 0.502.
void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.alpha() / 255.0);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, Size round) {
  // Radii are half the rounding size, capped at half the box: a round of (10, 6) on a 100×40 box
  // gives rx 5 and ry 3, while (200, 6) gives rx 50, a pill shape.
  const double rx = std::min(round.width / 2.0, w / 2), ry = std::min(round.height / 2.0, h / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_save(cr);
  cairo_new_sub_path(cr);
  cairo_translate(cr, x, y);
  // The arcs are unit circles in a space scaled by (rx, ry), so they come out as ellipses. With rx
  // 5, ry 3 and a 100×40 box, W is 20 and H about 13.3, and the top-right centre (19, 1) lands at
  // (95, 3). Cairo keeps the path in device space, so restoring the matrix afterwards leaves the
  // shape intact.
  cairo_scale(cr, rx, ry);
  const double W = w / rx, H = h / ry;
  cairo_arc(cr, W - 1, 1, 1, -kPi / 2, 0);
  cairo_arc(cr, W - 1, H - 1, 1, 0, kPi / 2);
  cairo_arc(cr, 1, H - 1, 1, kPi / 2, kPi);
  cairo_arc(cr, 1, 1, 1, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  cairo_restore(cr);
}

// Draws source rectangle (sx, sy, sw, sh) of `surface` scaled into the
// destination rectangle.
void DrawPiece(cairo_t* cr, cairo_surface_t* surface, double sx, double sy, double sw, double sh, double dx,
               double dy, double dw, double dh) {
  // A zero or negative piece is skipped, which also keeps the scale below from dividing by zero.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, dx, dy, dw, dh);
  cairo_clip(cr);
  cairo_translate(cr, dx, dy);
  // The scale maps source pixels onto destination pixels: a 10-pixel-wide source into 30 pixels
  // scales x by 3. Offsetting the surface by (-sx, -sy) puts source point (sx, sy) at the
  // destination's corner.
  cairo_scale(cr, dw / sw, dh / sh);
  cairo_set_source_surface(cr, surface, -sx, -sy);
  // Padding repeats the edge pixels beyond the surface, so filtering at the clip's border does not
  // blend in transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

const ImageRef& PickStateImage(const ControlStyle& s, PaintState state, bool selected) {
  // Returns the first non-empty reference in order; when all are empty it returns the first one,
  // which PaintImage then skips as empty.
  auto first = [](std::initializer_list<const ImageRef*> refs) -> const ImageRef& {
    for (const ImageRef* r : refs) {
      if (!r->empty()) return *r;
    }
    return **refs.begin();
  };
  // A selected control prefers the selected variants, then the plain state image, then the normal
  // one; selected and hot with only hot_image set paints hot_image.
  if (selected) {
    switch (state) {
      case PaintState::kHot:
        return first({&s.selected_hot_image, &s.selected_image, &s.hot_image, &s.normal_image});
      case PaintState::kPushed:
        return first({&s.selected_pushed_image, &s.selected_hot_image, &s.selected_image, &s.pushed_image,
                      &s.normal_image});
      case PaintState::kDisabled:
        return first({&s.selected_disabled_image, &s.selected_image, &s.disabled_image, &s.normal_image});
      case PaintState::kNormal:
        return first({&s.selected_image, &s.normal_image});
    }
  }
  switch (state) {
    case PaintState::kHot:
      return first({&s.hot_image, &s.normal_image});
    case PaintState::kPushed:
      return first({&s.pushed_image, &s.hot_image, &s.normal_image});
    case PaintState::kDisabled:
      return first({&s.disabled_image, &s.normal_image});
    case PaintState::kNormal:
      break;
  }
  return s.normal_image;
}

Color PickBackground(const ControlStyle& s, PaintState state, bool selected) {
  // State colours outrank selection, and a transparent state colour falls back to the plain
  // background, not the selected one: a selected, hot control without a hot colour gets bk_color.
  auto or_normal = [&](Color c) { return c.IsTransparent() ? s.bk_color : c; };
  if (state == PaintState::kDisabled) return or_normal(s.disabled_bk_color);
  if (state == PaintState::kPushed) return or_normal(s.pushed_bk_color);
  if (state == PaintState::kHot) return or_normal(s.hot_bk_color);
  if (selected) return or_normal(s.selected_bk_color);
  return s.bk_color;
}

bool IsCheckType(ControlType type) { return type == ControlType::kCheckBox || type == ControlType::kOption; }

}  // namespace

void PaintImage(cairo_t* cr, const Skin& skin, const ImageRef& ref, int width, int height) {
  if (ref.empty()) return;
  std::shared_ptr<const ImageData> image = skin.Image(ref.file);
  if (!image || image->width <= 0 || image->height <= 0) return;
  // Cairo only reads the pixels of a source surface; the cache keeps them
  // alive for the call.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image->pixels.data())), CAIRO_FORMAT_ARGB32,
      image->width, image->height, image->width * 4);
  // An empty source rectangle means the whole image; right and bottom are capped at the image
  // size.
  Rect src = ref.source.IsEmpty() ? Rect{0, 0, image->width, image->height} : ref.source;
  src.right = std::min(src.right, image->width);
  src.bottom = std::min(src.bottom, image->height);
  const Rect dst = ref.dest.IsEmpty() ? Rect{0, 0, width, height} : ref.dest;
  const Insets c = ref.corner;
  if (c == Insets{}) {
    DrawPiece(cr, surface, src.left, src.top, src.width(), src.height(), dst.left, dst.top, dst.width(),
              dst.height());
  } else {
    // Nine pieces: corners unscaled, edges stretched one way, middle both.
    const double sx[4] = {double(src.left), double(src.left + c.left), double(src.right - c.right),
                          double(src.right)};
    const double sy[4] = {double(src.top), double(src.top + c.top), double(src.bottom - c.bottom),
                          double(src.bottom)};
    const double dx[4] = {double(dst.left), double(dst.left + c.left), double(dst.right - c.right),
                          double(dst.right)};
    const double dy[4] = {double(dst.top), double(dst.top + c.top), double(dst.bottom - c.bottom),
                          double(dst.bottom)};
    // With 4-pixel left and right corners, a 20-pixel-wide source and a 100-pixel-wide
    // destination, the source columns are 0, 4, 16, 20 and the destination columns 0, 4, 96, 100.
    // The 12 middle source pixels therefore stretch to 92.
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        DrawPiece(cr, surface, sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row], dx[col], dy[row],
                  dx[col + 1] - dx[col], dy[row + 1] - dy[row]);
      }
    }
  }
  // The surface only borrows the pixels, so it is destroyed here while `image` still holds the
  // cache's buffer.
  cairo_surface_destroy(surface);
}

void PaintControlBackground(cairo_t* cr, const Control& control, const Skin& skin, PaintState state, bool selected,
                            int width, int height) {
  const ControlStyle& s = control.style();
  const Color bk = PickBackground(s, state, selected);
  if (!bk.IsTransparent()) {
    // The colour fill comes first so the background image, state image and border all paint over
    // it.
    RoundedRect(cr, 0, 0, width, height, s.border_round);
    SetColor(cr, bk);
    cairo_fill(cr);
  }
  PaintImage(cr, skin, s.bk_image, width, height);
  const ImageRef& state_image = PickStateImage(s, state, selected);
  // The box-beside-text layout applies only when the control is wider than tall; otherwise the
  // state image stretches over the whole area.
  if (IsCheckType(control.type()) && !control.text().empty() && width > height) {
    // A check box with a text: the box on the left, the text after it.
    const int box = std::min(16, height);
    cairo_save(cr);
    cairo_translate(cr, 0, (height - box) / 2);
    PaintImage(cr, skin, state_image, box, box);
    cairo_restore(cr);
  } else {
    PaintImage(cr, skin, state_image, width, height);
  }
  if (s.border_size > 0 && !s.border_color.IsTransparent()) {
    // A stroke is centred on its path, so the rectangle is inset by half the line width to keep
    // the whole line inside: a 2-pixel border on a 100-pixel width runs from 1 to 99.
    const double half = s.border_size / 2.0;
    RoundedRect(cr, half, half, width - s.border_size, height - s.border_size, s.border_round);
    cairo_set_line_width(cr, s.border_size);
    SetColor(cr, s.border_color);
    cairo_stroke(cr);
  }
}

void PaintProgress(cairo_t* cr, const Control& progress, const Skin& skin, int width, int height) {
  const ControlStyle& s = progress.style();
  PaintControlBackground(cr, progress, skin, PaintState::kNormal, false, width, height);
  const int span = progress.max_value() - progress.min_value();
  // An empty or inverted range paints only the track and avoids dividing by zero.
  if (span <= 0) return;
  // The share is clamped to 0–1 and rounded to whole pixels: range 0–200, value 50 and width 120
  // give 0.25 and 30 filled pixels.
  const double fraction = std::clamp(double(progress.value() - progress.min_value()) / span, 0.0, 1.0);
  const int filled = static_cast<int>(std::lround((s.horizontal ? width : height) * fraction));
  if (filled <= 0) return;
  cairo_save(cr);
  if (s.horizontal) {
    cairo_rectangle(cr, 0, 0, filled, height);
  } else {
    // A vertical bar fills from the bottom. The origin then moves to the filled part's top so the
    // fore image and colour start there; the clip path was already set and keeps its place.
    cairo_rectangle(cr, 0, height - filled, width, filled);
    cairo_translate(cr, 0, height - filled);
  }
  // The clip keeps a fore image that was widened for its ends out of the unfilled part.
  cairo_clip(cr);
  const int w = s.horizontal ? filled : width, h = s.horizontal ? height : filled;
  if (!s.fore_image.empty()) {
    // Never narrower than the image's two ends, so round ends stay round.
    PaintImage(cr, skin, s.fore_image, std::max(w, s.fore_image.corner.left + s.fore_image.corner.right), h);
  } else if (!s.fore_color.IsTransparent()) {
    RoundedRect(cr, 0, 0, w, h, s.border_round);
    SetColor(cr, s.fore_color);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace oru::ui::gtk
