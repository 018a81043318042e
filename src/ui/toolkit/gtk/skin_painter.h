#pragma once
// Paints a control's skin background for one interaction state with Cairo:
// background colour (rounded by "borderround"), "bkimage", the state image
// of buttons, check boxes and combo boxes, 9-slice corners, source and
// destination rectangles, border; and the two parts of a progress bar. The
// gtk backend calls it from each widget's draw handler, under the text GTK
// draws itself.
//
// Threads: UI thread (reads the control and the skin's image cache).

#include <cairo.h>

#include "ui/toolkit/control.h"
#include "ui/toolkit/skin.h"

namespace oru::ui::gtk {

enum class PaintState { kNormal, kHot, kPushed, kDisabled };

// Paints into (0, 0, width, height) of `cr`, the control's own area.
void PaintControlBackground(cairo_t* cr, const Control& control, const Skin& skin, PaintState state, bool selected,
                            int width, int height);
// Paints one image attribute into (0, 0, width, height); nothing when the
// image is missing.
void PaintImage(cairo_t* cr, const Skin& skin, const ImageRef& image, int width, int height);
// The track and the filled part of a progress bar.
void PaintProgress(cairo_t* cr, const Control& progress, const Skin& skin, int width, int height);

}  // namespace oru::ui::gtk
