#pragma once
// Where the consent dialog's parts go: the wrapped tip, the privacy link,
// "and" and licence link on one row, an optional wrapped tail, and the
// buttons right-aligned under them; the dialog grows with its texts.

#include "ui/toolkit/geometry.h"

namespace oru::ui {

// Measured text widths in pixels; < 1 for a tail or second button means
// there is none.
struct PrivacyBoxWidths {
  int content = 0;
  int privacy = 0;
  int and_text = 0;
  int eula = 0;
  int tail = 0;
  int agree = 0;
  int not_agree = 0;
  bool has_agree = true;  // a skin without the button still places the other one
};

struct PrivacyBoxLayout {
  Rect content;
  Rect privacy;
  Rect and_text;
  Rect eula;
  bool has_tail = false;
  Rect tail;
  Rect agree;
  Rect not_agree;  // only meaningful when the dialog has that button
  Size client;
};

class Window;

// The widths of the dialog's texts as its controls show them now; a control
// the skin lacks measures 0 (has_agree false for the agree button).
PrivacyBoxWidths MeasurePrivacyBox(Window& w);

PrivacyBoxLayout LayOutPrivacyBox(const PrivacyBoxWidths& w);

}  // namespace oru::ui
