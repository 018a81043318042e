#pragma once
// Fitting the banner page into its web control: the view and page sizes,
// the zoom that makes the page fit, and the scripts that measure the page
// and zoom its body. Pure functions; the window runs the scripts.

#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/geometry.h"

namespace oru::ui {

// The view a page is fitted into: the control's fixed width and height,
// or, when either is not fixed (below 1), its current rectangle's.
Size BannerViewSize(int fixed_width, int fixed_height, const Rect& rect);

struct BannerFitPlan {
  enum class Kind {
    kInvalidView,  // the view has no area yet: try again on the next page
    kNoContent,    // the page reported no size
    kNotNeeded,    // the page fits as it is
    kZoom,         // zoom the page by `zoom` (below 1)
  };
  Kind kind = Kind::kInvalidView;
  double zoom = 1.0;
};

BannerFitPlan PlanBannerFit(const Size& view, const Size& page);

// The fallback zoom for a page whose body cannot be styled: the whole view
// zoomed by this percent, the integer part of zoom * 100 kept within
// 10..1000.
int OpticalZoomPercent(double zoom);

// A script that answers the page's size as a JSON array: the scroll width
// and height of the body (0, 0 without one) and of the root element.
std::string ContentSizeScript();
// The page size of ContentSizeScript's answer: the larger of body and root
// in each direction. nullopt for an answer that is not four numbers.
std::optional<Size> ParseContentSize(std::string_view answer);
// A script that sets the body's style zoom and answers true when the style
// took it, false when there is no body or the engine ignored it.
std::string BodyZoomScript(double zoom);

}  // namespace oru::ui
