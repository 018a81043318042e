#pragma once
// A TrueType font made at test time whose glyph advances the test chooses,
// so text measuring can be checked to the pixel ("479 pixels stays on one
// line"). The glyphs have no outlines: the font measures, it draws nothing.
//
// With 1000 units per em, a glyph's advance in pixels at a pixel size of P
// is advance_units * P / 1000.

#include <map>
#include <string>

namespace oru::testing {

struct TestFontSpec {
  std::string family = "OruTestMetrics";
  int units_per_em = 1000;
  int ascender = 800;   // units above the baseline
  int descender = 200;  // units below it (positive)
  int line_gap = 0;
  // Advance in font units per character (Basic Multilingual Plane only).
  std::map<char16_t, int> advances;
};

// The font file's bytes.
std::string BuildTestFont(const TestFontSpec& spec);

// At a pixel size of 10: ' ' 5 px, 'i' 1 px, 'm' 10 px, 'x' 100 px; ascent 8,
// descent 2, no line gap. Any width is a text of these letters.
TestFontSpec MetricsTestFont();
// A text of exactly `pixels` width in MetricsTestFont at pixel size 10
// (x, m and i only, no spaces).
std::string TextOfWidth(int pixels);

}  // namespace oru::testing
