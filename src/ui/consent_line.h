#pragma once
// Where the welcome page's consent line goes: check box, "I agree" label,
// privacy link, "and", licence link and an optional tail, centred on the
// window's width on one line, or split over two when it is too wide.

#include "ui/toolkit/geometry.h"

namespace oru::ui {

struct ConsentWidths {
  int agree = 0;
  int privacy = 0;
  int and_text = 0;
  int eula = 0;
  int tail = 0;  // < 1: no tail
  int height = 0;  // text height (the same font for all)
};

struct ConsentLayout {
  int total = 0;
  int first_line = 0;
  int second_line = 0;  // 0: one line
  bool privacy_on_first_line = true;
  bool has_tail = false;
  // Top-left corners, relative to the welcome page.
  Point checkbox;
  Point agree;
  Point privacy;
  Point and_text;
  Point eula;
  Point tail;
};

inline constexpr int kConsentPageWidth = 600;

ConsentLayout LayOutConsentLine(const ConsentWidths& w);

}  // namespace oru::ui
