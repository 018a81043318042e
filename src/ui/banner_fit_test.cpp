/*
 * Checks four banner-fit helpers. PlanBannerFit picks a fit kind and zoom for a page in a view.
 * BannerViewSize picks between fixed dimensions and a rectangle. OpticalZoomPercent converts a
 * zoom to a bounded whole percent. ParseContentSize reads a four-number array into a size or
 * nothing. The table tests run every case.
 */
#include "ui/banner_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace oru::ui {
namespace {

using Kind = BannerFitPlan::Kind;

TEST(BannerFitTest, PlanZoomsPagesThatDoNotFit) {
  struct Case {
    Size view, page;
    Kind kind;
    double zoom;
  } cases[] = {
      {{600, 338}, {1200, 676}, Kind::kZoom, 0.5},
      {{600, 338}, {600, 300}, Kind::kNotNeeded, 1.0},
      {{600, 338}, {600, 338}, Kind::kNotNeeded, 1.0},
      {{600, 338}, {2400, 338}, Kind::kZoom, 0.25},     // width decides
      {{600, 338}, {600, 676}, Kind::kZoom, 0.5},       // height decides
      {{600, 338}, {0, 676}, Kind::kNoContent, 1.0},
      {{600, 338}, {1200, -1}, Kind::kNoContent, 1.0},
      {{0, 338}, {1200, 676}, Kind::kInvalidView, 1.0},
      {{600, 0}, {0, 0}, Kind::kInvalidView, 1.0},
  };
  for (const Case& c : cases) {
    // Tags each failing expectation with the page and view sizes of its case.
    SCOPED_TRACE(::testing::Message() << c.page.width << "x" << c.page.height << " in " << c.view.width << "x"
                                      << c.view.height);
    const BannerFitPlan plan = PlanBannerFit(c.view, c.page);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_DOUBLE_EQ(plan.zoom, c.zoom);
  }
}

TEST(BannerFitTest, ViewIsTheFixedSizeElseTheRectangle) {
  EXPECT_EQ(BannerViewSize(600, 338, Rect{0, 0, 10, 10}), (Size{600, 338}));
  // A negative fixed width falls back to the rectangle, here 590x330.
  EXPECT_EQ(BannerViewSize(-1, 338, Rect{0, 0, 590, 330}), (Size{590, 330}));
  // A zero fixed height with a width of 600 still yields an empty size.
  EXPECT_EQ(BannerViewSize(600, 0, Rect{5, 5, 5, 5}), (Size{0, 0}));
}

TEST(BannerFitTest, OpticalZoomPercentStaysWithinTenAndAThousand) {
  struct Case {
    double zoom;
    int percent;
  } cases[] = {{0.05, 10}, {0.5, 50}, {0.338, 33}, {0.999, 99}, {0.1, 10}, {12.5, 1000},
               {std::numeric_limits<double>::quiet_NaN(), 10}};
  for (const Case& c : cases) EXPECT_EQ(OpticalZoomPercent(c.zoom), c.percent) << c.zoom;
}

TEST(BannerFitTest, ContentSizeIsTheLargerOfBodyAndRoot) {
  // The result takes the larger of the first and second pairs on each axis, e.g. [500,300,600,338]
  // gives 600x338.
  EXPECT_EQ(ParseContentSize("[1200,676,600,338]"), (Size{1200, 676}));
  EXPECT_EQ(ParseContentSize("[500,300,600,338]"), (Size{600, 338}));
  EXPECT_EQ(ParseContentSize("[0,0,600,338]"), (Size{600, 338}));
  // Each rejected input is a non-array, has the wrong count, holds a string element, or holds a
  // number too large for a size.
  for (const char* bad : {"", "null", "[1,2,3]", "[1,2,3,4,5]", R"(["600",1,2,3])", "{\"w\":1}", "[1e300,1,1,1]"}) {
    EXPECT_FALSE(ParseContentSize(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace oru::ui
