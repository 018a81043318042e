// Draws the images of the shipped skin (resources/skin/*.png) and the
// installer's icon (resources/icon.png) with Cairo, so every picture of the
// skin can be reproduced and restyled from source.
//
//   oru-skin-images OUT_SKIN_DIR [OUT_ICON_PNG]
//
// The committed PNGs are this program's output; run it again after changing a
// colour or a shape (cmake target "skin_images" does it for the source tree).

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/cli.h"

namespace {

// Used as the angle unit for cairo_arc; 2 * kPi draws a full circle.
constexpr double kPi = 3.14159265358979323846;

// Each channel and alpha range from 0 to 1, as cairo_set_source_rgba expects.
struct Rgba {
  double r, g, b, a;
};

// Splits a 0xRRGGBB value into channels of 0 to 1. Example: 0x1398f0 gives r = 19/255 ≈ 0.075, g =
// 152/255 ≈ 0.596, b = 240/255 ≈ 0.941. Hex(0, 0) is fully transparent.
constexpr Rgba Hex(unsigned rgb, double a = 1.0) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a};
}

// The palette of the shipped skin.
constexpr Rgba kBlue = Hex(0x1398f0);
constexpr Rgba kBlueHot = Hex(0x2ea7f7);
constexpr Rgba kBluePushed = Hex(0x0b84d6);
constexpr Rgba kBlueDeep = Hex(0x0a6fd1);
constexpr Rgba kViolet = Hex(0x6a5cf6);
constexpr Rgba kDisabled = Hex(0xc9d6e3);
constexpr Rgba kBorder = Hex(0xdcdfe6);
constexpr Rgba kGlyph = Hex(0x8a8d93);
constexpr Rgba kGlyphDark = Hex(0x4a4d55);
constexpr Rgba kWhite = Hex(0xffffff);
constexpr Rgba kGreen = Hex(0x19b36b);
constexpr Rgba kAmber = Hex(0xf5a623);
constexpr Rgba kRed = Hex(0xf04848);

void Set(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A stroke pen with round ends and corners, for glyphs drawn as lines.
void RoundPen(cairo_t* cr, double width, Rgba c) {
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  Set(cr, c);
}

// Traces the corners clockwise, starting at the top right; cairo_new_sub_path keeps the first arc
// from being joined by a line to any earlier current point. r must not exceed half of w or h, or
// the corner arcs overlap.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void VerticalGradient(cairo_t* cr, double y0, double y1, Rgba top, Rgba bottom) {
  // Cairo keeps its own reference to the pattern once it is the source, so destroying it right
  // away does not affect the next fill.
  cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
  cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, top.a);
  cairo_pattern_add_color_stop_rgba(p, 1, bottom.r, bottom.g, bottom.b, bottom.a);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
}

// The gradient runs from the top-left corner to (w, h), so colour changes along the diagonal.
void DiagonalGradient(cairo_t* cr, double w, double h, Rgba from, Rgba to) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgba(p, 0, from.r, from.g, from.b, from.a);
  cairo_pattern_add_color_stop_rgba(p, 1, to.r, to.g, to.b, to.a);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
}

// Each image gets a fresh surface and context, so no source, pen or path leaks from one picture
// into the next. An ARGB32 image surface starts fully transparent, so whatever draw leaves
// unpainted stays see-through in the PNG.
bool Write(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  // The context is destroyed and the surface flushed before writing, so all drawing has reached
  // the pixels that get saved.
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!ok) std::fprintf(stderr, "oru-skin-images: cannot write %s\n", path.c_str());
  return ok;
}

// The product mark: a rounded square in blue and violet with a white ring
// and a spark, drawn into a size × size square.
void ProductMark(cairo_t* cr, double size) {
  // Corner radius is 22% of the side; at size 96 it is 21.12.
  const double r = size * 0.22;
  RoundRect(cr, 0, 0, size, size, r);
  DiagonalGradient(cr, size, size, Hex(0x19a4ff), kViolet);
  // fill_preserve keeps the rounded square as the path so cairo_clip can limit the highlight to
  // it; save and restore drop that clip again before the ring is drawn.
  cairo_fill_preserve(cr);
  cairo_save(cr);
  cairo_clip(cr);
  // soft highlight in the upper half
  cairo_arc(cr, size * 0.2, -size * 0.1, size * 0.75, 0, 2 * kPi);
  Set(cr, Hex(0xffffff, 0.14));
  cairo_fill(cr);
  cairo_restore(cr);
  // ring
  const double cx = size * 0.47, cy = size * 0.48, rr = size * 0.235;
  cairo_set_line_width(cr, size * 0.095);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  Set(cr, kWhite);
  cairo_arc(cr, cx, cy, rr, 0, 2 * kPi);
  cairo_stroke(cr);
  // tail of the ring
  cairo_move_to(cr, cx + rr * 0.55, cy + rr * 0.55);
  cairo_line_to(cr, size * 0.76, size * 0.77);
  cairo_stroke(cr);
  // spark
  cairo_arc(cr, size * 0.76, size * 0.25, size * 0.06, 0, 2 * kPi);
  Set(cr, Hex(0xffffff, 0.9));
  cairo_fill(cr);
}

// A filled rounded button face with a faint top highlight.
void ButtonFace(cairo_t* cr, int w, int h, double radius, Rgba fill, Rgba border, bool highlight) {
  // The half-pixel inset puts the 1-pixel border on whole pixels: for w = 24 the path runs from
  // 0.5 to 23.5 and the stroke covers pixels 0 to 24 exactly, without blurred edges.
  RoundRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
  Set(cr, fill);
  cairo_fill_preserve(cr);
  if (highlight) {
    // A white-to-clear gradient laid over the fill; fill_preserve keeps the path so the border
    // stroke below still follows it.
    VerticalGradient(cr, 0, h, Hex(0xffffff, 0.10), Hex(0xffffff, 0.0));
    cairo_fill_preserve(cr);
  }
  cairo_set_line_width(cr, 1);
  Set(cr, border);
  cairo_stroke(cr);
}

// Primary faces use the fill colour as the border too. ok &= calls Write for every state, so a
// failed file does not stop the rest from being drawn.
bool PrimaryButtons(const std::string& dir) {
  struct State {
    const char* name;
    Rgba fill;
  } states[] = {{"normal", kBlue}, {"hot", kBlueHot}, {"pushed", kBluePushed}, {"disabled", kDisabled}};
  bool ok = true;
  for (const State& s : states) {
    ok &= Write(dir + "/btn_primary_" + s.name + ".png", 24, 24,
                [&](cairo_t* cr) { ButtonFace(cr, 24, 24, 6, s.fill, s.fill, true); });
  }
  return ok;
}

bool SecondaryButtons(const std::string& dir) {
  struct State {
    const char* name;
    Rgba fill, border;
  } states[] = {{"normal", kWhite, Hex(0x9fd3f8)},
                {"hot", Hex(0xeef7fe), kBlueHot},
                {"pushed", Hex(0xdcefff), kBluePushed},
                {"disabled", Hex(0xf5f6f8), kBorder}};
  bool ok = true;
  for (const State& s : states) {
    ok &= Write(dir + "/btn_secondary_" + s.name + ".png", 24, 24,
                [&](cairo_t* cr) { ButtonFace(cr, 24, 24, 6, s.fill, s.border, false); });
  }
  return ok;
}

// An 11-pixel horizontal bar centred on (cx, cy).
void MinimiseGlyph(cairo_t* cr, double cx, double cy, Rgba c) {
  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  Set(cr, c);
  cairo_move_to(cr, cx - 5.5, cy);
  cairo_line_to(cr, cx + 5.5, cy);
  cairo_stroke(cr);
}

// Both diagonals are built as one path with two sub-paths and stroked together; half is the
// distance from the centre to each end along x and y.
void CloseGlyph(cairo_t* cr, double cx, double cy, double half, Rgba c) {
  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  Set(cr, c);
  cairo_move_to(cr, cx - half, cy - half);
  cairo_line_to(cr, cx + half, cy + half);
  cairo_move_to(cr, cx + half, cy - half);
  cairo_line_to(cr, cx - half, cy + half);
  cairo_stroke(cr);
}

// Caption buttons: a grey glyph on a light disc that vanishes on the white
// welcome page and keeps the glyph readable over a banner picture.
bool CaptionButtons(const std::string& dir) {
  bool ok = true;
  struct State {
    const char* name;
    Rgba bk;
    Rgba close_bk;
  } states[] = {{"normal", Hex(0xffffff, 0.6), Hex(0xffffff, 0.6)},
                {"hot", Hex(0xe9ecf1, 0.95), kRed},
                {"pushed", Hex(0xdde1e7, 1.0), Hex(0xd63a3a)}};
  for (const State& s : states) {
    // Only the normal state uses the grey glyph; the hot and pushed states switch to a dark
    // minimise glyph and a white cross, matching their stronger backgrounds.
    const bool plain = std::string(s.name) == "normal";
    ok &= Write(dir + "/btn_min_" + s.name + ".png", 28, 28, [&](cairo_t* cr) {
      // A disc of radius 12 in the 28-pixel square leaves a 2-pixel transparent margin; the
      // minimise bar sits half a pixel lower than the centre.
      cairo_arc(cr, 14, 14, 12, 0, 2 * kPi);
      Set(cr, s.bk);
      cairo_fill(cr);
      MinimiseGlyph(cr, 14, 14.5, plain ? kGlyph : kGlyphDark);
    });
    ok &= Write(dir + "/btn_close_" + s.name + ".png", 28, 28, [&](cairo_t* cr) {
      cairo_arc(cr, 14, 14, 12, 0, 2 * kPi);
      Set(cr, s.close_bk);
      cairo_fill(cr);
      CloseGlyph(cr, 14, 14, 5, plain ? kGlyph : kWhite);
    });
  }
  return ok;
}

// Caption buttons above the banner (mask window): white glyphs on a dark
// translucent disc, readable on any banner picture.
bool MaskButtons(const std::string& dir) {
  bool ok = true;
  const struct {
    const char* name;
    double alpha;
  } states[] = {{"normal", 0.28}, {"hot", 0.45}, {"pushed", 0.6}};
  for (const auto& s : states) {
    ok &= Write(dir + "/mask_min_" + s.name + ".png", 28, 28, [&](cairo_t* cr) {
      cairo_arc(cr, 14, 14, 12, 0, 2 * kPi);
      Set(cr, Hex(0x101828, s.alpha));
      cairo_fill(cr);
      MinimiseGlyph(cr, 14, 14.5, kWhite);
    });
    ok &= Write(dir + "/mask_close_" + s.name + ".png", 28, 28, [&](cairo_t* cr) {
      cairo_arc(cr, 14, 14, 12, 0, 2 * kPi);
      // Hot and pushed close buttons turn red with alpha raised by 0.4: 0.85 when hot, 1.0 when
      // pushed.
      Set(cr, std::string(s.name) == "normal" ? Hex(0x101828, s.alpha) : Hex(0xf04848, s.alpha + 0.4));
      cairo_fill(cr);
      CloseGlyph(cr, 14, 14, 4.5, kWhite);
    });
  }
  // A bare white cross on a transparent 16-pixel square, with no disc behind it.
  ok &= Write(dir + "/tip_close.png", 16, 16, [](cairo_t* cr) { CloseGlyph(cr, 8, 8, 3.5, Hex(0xffffff, 0.85)); });
  return ok;
}

bool CheckBoxes(const std::string& dir) {
  bool ok = true;
  auto box = [](cairo_t* cr, Rgba fill, Rgba border) {
    // Inset by half a pixel like ButtonFace, so the 1-pixel border lands on whole pixels of the
    // 16-pixel box.
    RoundRect(cr, 0.5, 0.5, 15, 15, 3.5);
    Set(cr, fill);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    Set(cr, border);
    cairo_stroke(cr);
  };
  // A two-segment tick through (4.2, 8.2), (7, 11) and (12, 5.2), drawn with round joins by
  // RoundPen.
  auto tick = [](cairo_t* cr) {
    RoundPen(cr, 1.8, kWhite);
    cairo_move_to(cr, 4.2, 8.2);
    cairo_line_to(cr, 7.0, 11.0);
    cairo_line_to(cr, 12.0, 5.2);
    cairo_stroke(cr);
  };
  ok &= Write(dir + "/check_normal.png", 16, 16, [&](cairo_t* cr) { box(cr, kWhite, Hex(0xb8bcc6)); });
  ok &= Write(dir + "/check_hot.png", 16, 16, [&](cairo_t* cr) { box(cr, kWhite, kBlue); });
  ok &= Write(dir + "/check_disabled.png", 16, 16, [&](cairo_t* cr) { box(cr, Hex(0xf2f3f5), kBorder); });
  ok &= Write(dir + "/check_selected.png", 16, 16, [&](cairo_t* cr) {
    box(cr, kBlue, kBlue);
    tick(cr);
  });
  ok &= Write(dir + "/check_selected_hot.png", 16, 16, [&](cairo_t* cr) {
    box(cr, kBlueHot, kBlueHot);
    tick(cr);
  });
  ok &= Write(dir + "/check_selected_disabled.png", 16, 16, [&](cairo_t* cr) {
    box(cr, kDisabled, kDisabled);
    tick(cr);
  });
  return ok;
}

void Chevron(cairo_t* cr, double cx, double cy, bool up, Rgba c) {
  RoundPen(cr, 1.6, c);
  // d flips the vertical offsets. Example, down at (8, 8): points (4, 6), (8, 10), (12, 6) make a
  // V pointing down; up gives (4, 10), (8, 6), (12, 10).
  const double d = up ? -1 : 1;
  cairo_move_to(cr, cx - 4, cy - 2 * d);
  cairo_line_to(cr, cx, cy + 2 * d);
  cairo_line_to(cr, cx + 4, cy - 2 * d);
  cairo_stroke(cr);
}

bool Arrows(const std::string& dir) {
  bool ok = true;
  // Produces arrow_down_normal, arrow_down_hot, arrow_up_normal and arrow_up_hot.
  for (bool up : {false, true}) {
    const std::string base = dir + (up ? "/arrow_up" : "/arrow_down");
    ok &= Write(base + "_normal.png", 16, 16, [&](cairo_t* cr) { Chevron(cr, 8, 8, up, kGlyph); });
    ok &= Write(base + "_hot.png", 16, 16, [&](cairo_t* cr) { Chevron(cr, 8, 8, up, kBlue); });
  }
  return ok;
}

void FolderGlyph(cairo_t* cr, double x, double y, double w, double h, Rgba back, Rgba front) {
  // back sheet with its tab
  cairo_new_path(cr);
  // The back sheet's top edge steps from 18% to 32% of the height, forming a tab over the left 36%
  // to 46% of the width.
  cairo_move_to(cr, x, y + h * 0.18);
  cairo_line_to(cr, x + w * 0.36, y + h * 0.18);
  cairo_line_to(cr, x + w * 0.46, y + h * 0.32);
  cairo_line_to(cr, x + w, y + h * 0.32);
  cairo_line_to(cr, x + w, y + h);
  cairo_line_to(cr, x, y + h);
  cairo_close_path(cr);
  Set(cr, back);
  cairo_fill(cr);
  // The front sheet covers the lower 58% and hides the bottom of the back sheet; its corner radius
  // is at least 1, so for w = 14 it is max(1, 0.84) = 1.
  RoundRect(cr, x, y + h * 0.42, w, h * 0.58, std::max(1.0, w * 0.06));
  Set(cr, front);
  cairo_fill(cr);
}

bool FolderImages(const std::string& dir) {
  bool ok = true;
  // The frame of a folder row: 9-slice, corner 5.
  ok &= Write(dir + "/folder_bk.png", 20, 20, [](cairo_t* cr) {
    RoundRect(cr, 0.5, 0.5, 19, 19, 4.5);
    Set(cr, Hex(0xf7f9fc));
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    Set(cr, kBorder);
    cairo_stroke(cr);
  });
  // Same shape and border as folder_bk, with a white fill.
  ok &= Write(dir + "/edit_bk.png", 20, 20, [](cairo_t* cr) {
    RoundRect(cr, 0.5, 0.5, 19, 19, 4.5);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    Set(cr, kBorder);
    cairo_stroke(cr);
  });
  const struct {
    const char* name;
    Rgba back, front, bk;
  } states[] = {{"normal", Hex(0x8fc9f6), Hex(0x46adf4), Hex(0, 0)},
                {"hot", Hex(0x7cc0f5), kBlue, Hex(0x1398f0, 0.10)},
                {"pushed", Hex(0x6cb6ee), kBluePushed, Hex(0x1398f0, 0.18)},
                {"disabled", Hex(0xdfe3e8), Hex(0xc8ced6), Hex(0, 0)}};
  for (const auto& s : states) {
    ok &= Write(dir + "/btn_browse_" + s.name + ".png", 24, 24, [&](cairo_t* cr) {
      // Normal and disabled states fill this square with Hex(0, 0), which is fully transparent, so
      // only the folder shows; hot and pushed get a faint blue tint.
      RoundRect(cr, 0, 0, 24, 24, 5);
      Set(cr, s.bk);
      cairo_fill(cr);
      FolderGlyph(cr, 5, 6, 14, 12, s.back, s.front);
    });
  }
  return ok;
}

bool ProgressImages(const std::string& dir) {
  bool ok = true;
  // Both progress images are 12 × 6 with radius 3, so their ends are half circles.
  ok &= Write(dir + "/progress_bk.png", 12, 6, [](cairo_t* cr) {
    RoundRect(cr, 0, 0, 12, 6, 3);
    Set(cr, Hex(0xe6eaf0));
    cairo_fill(cr);
  });
  ok &= Write(dir + "/progress_fore.png", 12, 6, [](cairo_t* cr) {
    RoundRect(cr, 0, 0, 12, 6, 3);
    // A left-to-right gradient, so the bar fill shifts colour across its width.
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 12, 0);
    cairo_pattern_add_color_stop_rgba(p, 0, kBlue.r, kBlue.g, kBlue.b, 1);
    cairo_pattern_add_color_stop_rgba(p, 1, 0.16, 0.62, 0.96, 1);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
    cairo_fill(cr);
  });
  // The marquee: a light that fades in and out; stretched to any width.
  ok &= Write(dir + "/progress_marquee.png", 150, 6, [](cairo_t* cr) {
    RoundRect(cr, 0, 0, 150, 6, 3);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 150, 0);
    // Alpha runs 0, 1, 0 across the strip, so both ends fade into the track however far the strip
    // is stretched.
    cairo_pattern_add_color_stop_rgba(p, 0.0, kBlue.r, kBlue.g, kBlue.b, 0.0);
    cairo_pattern_add_color_stop_rgba(p, 0.5, kBlue.r, kBlue.g, kBlue.b, 1.0);
    cairo_pattern_add_color_stop_rgba(p, 1.0, kViolet.r, kViolet.g, kViolet.b, 0.0);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
    cairo_fill(cr);
  });
  return ok;
}

// The message pictures, 56 × 56: a tinted disc with a symbol.
void Disc(cairo_t* cr, Rgba c) {
  cairo_arc(cr, 28, 28, 26, 0, 2 * kPi);
  // A halo of radius 26 in the same colour at 14% opacity, with the solid disc of radius 19 on
  // top.
  Set(cr, Rgba{c.r, c.g, c.b, 0.14});
  cairo_fill(cr);
  cairo_arc(cr, 28, 28, 19, 0, 2 * kPi);
  Set(cr, c);
  cairo_fill(cr);
}

// Every size scales with scale: at 1.0 the bar runs from cy − 8 to cy + 2 at width 3.2 and the dot
// of radius 1.9 sits at cy + 8; at 0.38 in the 14-pixel tip the dot sits at about 10.04.
void Exclamation(cairo_t* cr, double cx, double cy, double scale, Rgba c) {
  Set(cr, c);
  cairo_set_line_width(cr, 3.2 * scale);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, cx, cy - 8 * scale);
  cairo_line_to(cr, cx, cy + 2 * scale);
  cairo_stroke(cr);
  cairo_arc(cr, cx, cy + 8 * scale, 1.9 * scale, 0, 2 * kPi);
  cairo_fill(cr);
}

bool MessagePictures(const std::string& dir) {
  bool ok = true;
  ok &= Write(dir + "/success.png", 56, 56, [](cairo_t* cr) {
    Disc(cr, kGreen);
    RoundPen(cr, 3.4, kWhite);
    cairo_move_to(cr, 19.5, 28.5);
    cairo_line_to(cr, 25.5, 34.5);
    cairo_line_to(cr, 37, 22.5);
    cairo_stroke(cr);
  });
  ok &= Write(dir + "/warn.png", 56, 56, [](cairo_t* cr) {
    Disc(cr, kAmber);
    Exclamation(cr, 28, 27, 1.0, kWhite);
  });
  ok &= Write(dir + "/diskFull.png", 56, 56, [](cairo_t* cr) {
    // a drive with a nearly full red gauge
    RoundRect(cr, 6, 14, 44, 28, 6);
    VerticalGradient(cr, 14, 42, Hex(0xf1f4f8), Hex(0xd9dfe7));
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1.2);
    Set(cr, Hex(0xb5bdc8));
    cairo_stroke(cr);
    // The white track is 32 wide and the red fill 30, leaving 2 pixels showing, which makes the
    // gauge look nearly full.
    RoundRect(cr, 12, 31, 32, 5, 2.5);
    Set(cr, Hex(0xffffff));
    cairo_fill(cr);
    RoundRect(cr, 12, 31, 30, 5, 2.5);
    Set(cr, kRed);
    cairo_fill(cr);
    cairo_arc(cr, 42, 21, 2, 0, 2 * kPi);
    Set(cr, kGreen);
    cairo_fill(cr);
    // warning badge
    cairo_arc(cr, 44, 42, 10, 0, 2 * kPi);
    Set(cr, kWhite);
    cairo_fill(cr);
    cairo_arc(cr, 44, 42, 8.5, 0, 2 * kPi);
    Set(cr, kRed);
    cairo_fill(cr);
    Exclamation(cr, 44, 42, 0.5, kWhite);
  });
  ok &= Write(dir + "/file.png", 56, 56, [](cairo_t* cr) {
    // The folder fills most of the 56-pixel square; the arrow is then drawn over its front sheet.
    FolderGlyph(cr, 6, 8, 44, 40, Hex(0x8fc9f6), Hex(0x2fa3f4));
    // a small arrow into the folder
    RoundPen(cr, 2.6, kWhite);
    cairo_move_to(cr, 28, 29);
    cairo_line_to(cr, 28, 41);
    cairo_move_to(cr, 23, 36.5);
    cairo_line_to(cr, 28, 41.5);
    cairo_line_to(cr, 33, 36.5);
    cairo_stroke(cr);
  });
  // Small red tip marker of the confirmation dialog (14 × 14).
  ok &= Write(dir + "/tip_error.png", 14, 14, [](cairo_t* cr) {
    cairo_arc(cr, 7, 7, 6.5, 0, 2 * kPi);
    Set(cr, kRed);
    cairo_fill(cr);
    Exclamation(cr, 7, 7, 0.38, kWhite);
  });
  return ok;
}

bool TipBubble(const std::string& dir) {
  // Dark rounded bubble with an arrow at the top right, 9-slice corner 8
  // (the arrow sits in the unscaled top-right corner: corner 8,14,30,8).
  return Write(dir + "/tips_bk.png", 64, 40, [](cairo_t* cr) {
    // The body starts at y = 6; the triangle's base at 6.5 overlaps it by half a pixel so no seam
    // shows, and one fill paints both shapes.
    RoundRect(cr, 0, 6, 64, 34, 8);
    cairo_move_to(cr, 44, 6.5);
    cairo_line_to(cr, 50, 0);
    cairo_line_to(cr, 56, 6.5);
    cairo_close_path(cr);
    Set(cr, Hex(0x1f2633, 0.92));
    cairo_fill(cr);
  });
}

bool ComboImages(const std::string& dir) {
  bool ok = true;
  // 9-slice with the arrow inside the unscaled right border (corner 5,5,28,5).
  for (bool hot : {false, true}) {
    // Normal and hot differ only in the border and chevron colour; the chevron's x of 34 places it
    // in the right part of the 48-pixel image.
    ok &= Write(dir + (hot ? "/combo_hot.png" : "/combo_normal.png"), 48, 30, [&](cairo_t* cr) {
      RoundRect(cr, 0.5, 0.5, 47, 29, 4.5);
      Set(cr, kWhite);
      cairo_fill_preserve(cr);
      cairo_set_line_width(cr, 1);
      Set(cr, hot ? kBlue : kBorder);
      cairo_stroke(cr);
      Chevron(cr, 34, 15, false, hot ? kBlue : kGlyph);
    });
  }
  return ok;
}

// Soft decorative shapes over a light wash: the welcome page background.
bool WelcomeBackground(const std::string& dir) {
  return Write(dir + "/welcome_bk.png", 600, 400, [](cairo_t* cr) {
    // The whole canvas is painted white first, then the top 240 rows get the light blue to white
    // wash.
    Set(cr, kWhite);
    cairo_paint(cr);
    VerticalGradient(cr, 0, 240, Hex(0xe9f4ff), Hex(0xffffff));
    cairo_rectangle(cr, 0, 0, 600, 240);
    cairo_fill(cr);
    const struct {
      double x, y, r;
      Rgba c;
    } blobs[] = {{520, 40, 120, Hex(0x1398f0, 0.08)},
                 {600, 170, 90, Hex(0x6a5cf6, 0.07)},
                 {40, 190, 110, Hex(0x1398f0, 0.05)},
                 {-20, 30, 80, Hex(0x6a5cf6, 0.06)}};
    // Some blobs are centred at or past the edges (x = 600, x = −20); the surface clips them,
    // leaving partial circles at the borders.
    for (const auto& b : blobs) {
      cairo_arc(cr, b.x, b.y, b.r, 0, 2 * kPi);
      Set(cr, b.c);
      cairo_fill(cr);
    }
    // faint dotted grid at the top left
    Set(cr, Hex(0x1398f0, 0.18));
    // Five columns by four rows, 20 dots 12 pixels apart, from (48, 60) to (96, 96).
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 4; ++j) {
        cairo_arc(cr, 48 + i * 12, 60 + j * 12, 1.3, 0, 2 * kPi);
        cairo_fill(cr);
      }
    }
  });
}

// Shown on the download page until the vendor's banner page has loaded.
bool DefaultBanner(const std::string& dir) {
  return Write(dir + "/banner_default.png", 600, 338, [](cairo_t* cr) {
    DiagonalGradient(cr, 600, 338, Hex(0x0e8ff0), Hex(0x5b4ff0));
    cairo_paint(cr);
    const struct {
      double x, y, r;
      double a;
    } rings[] = {{480, 70, 150, 0.10}, {560, 300, 110, 0.08}, {90, 320, 140, 0.07}, {40, 30, 70, 0.09}};
    for (const auto& g : rings) {
      cairo_arc(cr, g.x, g.y, g.r, 0, 2 * kPi);
      Set(cr, Hex(0xffffff, g.a));
      cairo_fill(cr);
    }
    cairo_set_line_width(cr, 2);
    // Three rings around (300, 150) with radii 84, 110 and 136 and alpha 0.10, 0.07 and 0.04,
    // fading outwards.
    for (int i = 0; i < 3; ++i) {
      cairo_arc(cr, 300, 150, 84 + i * 26, 0, 2 * kPi);
      Set(cr, Hex(0xffffff, 0.10 - i * 0.03));
      cairo_stroke(cr);
    }
    cairo_save(cr);
    // The 96-pixel mark then spans 252 to 348 across and 102 to 198 down, so its centre falls on
    // (300, 150), the centre of the rings.
    cairo_translate(cr, 252, 102);
    // a soft shadow under the mark
    RoundRect(cr, 2, 8, 92, 92, 22);
    Set(cr, Hex(0x0a1a40, 0.14));
    cairo_fill(cr);
    ProductMark(cr, 96);
    cairo_restore(cr);
  });
}

bool ProductImages(const std::string& dir, const std::string& icon_path) {
  // The same mark is drawn at 96, 57 and 256 pixels; the icon is skipped when no icon path was
  // given.
  bool ok = Write(dir + "/logo.png", 96, 96, [](cairo_t* cr) { ProductMark(cr, 96); });
  ok &= Write(dir + "/logo_small.png", 57, 57, [](cairo_t* cr) { ProductMark(cr, 57); });
  if (!icon_path.empty()) ok &= Write(icon_path, 256, 256, [](cairo_t* cr) { ProductMark(cr, 256); });
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kHelp[] =
      "oru-skin-images - draw the shipped skin's pictures and the installer's icon\n"
      "\n"
      "usage: oru-skin-images OUT_SKIN_DIR [OUT_ICON_PNG]\n"
      "       oru-skin-images --help | --version\n"
      "\n"
      "Writes every PNG of resources/skin into OUT_SKIN_DIR and the icon into\n"
      "OUT_ICON_PNG. Exit codes: 0 written, 1 a picture could not be written,\n"
      "2 bad command line.\n"
      "\n"
      "Example:\n"
      "  oru-skin-images resources/skin resources/icon.png\n";
  // The arguments without the program name; this list is what the help, option and count checks
  // look at.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = oru::cli::AnswerHelpOrVersion("oru-skin-images", args, kHelp)) return *code;
  for (const std::string& arg : args) {
    // Any argument longer than one character that starts with '-' is rejected, so a lone "-" is
    // taken as a path.
    if (arg.size() > 1 && arg[0] == '-') return oru::cli::UsageError("oru-skin-images", "unknown option \"" + arg + "\"");
  }
  // One or two paths are accepted; none or more than two is a usage error.
  if (args.empty() || args.size() > 2) {
    return oru::cli::UsageError("oru-skin-images", "needs OUT_SKIN_DIR and optionally OUT_ICON_PNG");
  }
  // The earlier checks guarantee argv[1] exists and is args[0]; argc > 2 means a second path was
  // given.
  const std::string dir = argv[1];
  const std::string icon = argc > 2 ? argv[2] : "";
  // Each group runs even after an earlier one failed, since &= always evaluates its right side;
  // the exit code is 1 when any picture could not be written.
  bool ok = PrimaryButtons(dir);
  ok &= SecondaryButtons(dir);
  ok &= CaptionButtons(dir);
  ok &= MaskButtons(dir);
  ok &= CheckBoxes(dir);
  ok &= Arrows(dir);
  ok &= FolderImages(dir);
  ok &= ProgressImages(dir);
  ok &= MessagePictures(dir);
  ok &= TipBubble(dir);
  ok &= ComboImages(dir);
  ok &= WelcomeBackground(dir);
  ok &= DefaultBanner(dir);
  ok &= ProductImages(dir, icon);
  return ok ? 0 : 1;
}
