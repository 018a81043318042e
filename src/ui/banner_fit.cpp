/*
 * Pure helpers for fitting a banner page into its web view. A caller runs ContentSizeScript, turns
 * its answer into a page size with ParseContentSize, and compares it with BannerViewSize in
 * PlanBannerFit. For kZoom the zoom goes to BodyZoomScript, and OpticalZoomPercent turns it into a
 * whole-view percent.
 */
#include "ui/banner_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/json.h"

namespace oru::ui {

Size BannerViewSize(int fixed_width, int fixed_height, const Rect& rect) {
  if (fixed_width < 1 || fixed_height < 1) return rect.size();
  return {fixed_width, fixed_height};
}

BannerFitPlan PlanBannerFit(const Size& view, const Size& page) {
  BannerFitPlan plan;
  if (view.width < 1 || view.height < 1) return plan;
  if (page.width <= 0 || page.height <= 0) {
    plan.kind = BannerFitPlan::Kind::kNoContent;
    return plan;
  }
  // The page fits only when both sides fit. E.g. view 600x300 and page 1200x400 give min(0.5,
  // 0.75) = 0.5.
  if (view.width >= page.width && view.height >= page.height) {
    plan.kind = BannerFitPlan::Kind::kNotNeeded;
    return plan;
  }
  plan.kind = BannerFitPlan::Kind::kZoom;
  plan.zoom = std::min(static_cast<double>(view.width) / page.width, static_cast<double>(view.height) / page.height);
  return plan;
}

int OpticalZoomPercent(double zoom) {
  // E.g. 0.5 gives 50, 0.123 gives 12 and 0.05 gives 5, which is raised to 10.
  const double percent = std::trunc(zoom * 100.0);
  if (!(percent >= 10.0)) return 10;  // NaN too
  if (percent > 1000.0) return 1000;
  return static_cast<int>(percent);
}

std::string ContentSizeScript() {
  return "(function(){var b=document.body,r=document.documentElement;"
         "return [b?b.scrollWidth:0,b?b.scrollHeight:0,r?r.scrollWidth:0,r?r.scrollHeight:0];})()";
}

std::optional<Size> ParseContentSize(std::string_view answer) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(answer);
  if (!doc || doc->root().Size() != 4) return std::nullopt;
  int values[4] = {};
  for (int i = 0; i < 4; ++i) {
    std::optional<double> n = doc->root().At(i).Number();
    // The bounds keep the conversion to int well defined.
    if (!n || !std::isfinite(*n) || *n < -1e9 || *n > 1e9) return std::nullopt;
    values[i] = static_cast<int>(*n);
  }
  return Size{std::max(values[0], values[2]), std::max(values[1], values[3])};
}

std::string BodyZoomScript(double zoom) {
  char number[32];
  // %.17g prints enough digits to carry the double exactly.
  std::snprintf(number, sizeof number, "%.17g", zoom);
  return std::string("(function(){var b=document.body;if(!b)return false;b.style.zoom='") + number +
         "';return b.style.zoom!=='';})()";
}

}  // namespace oru::ui
