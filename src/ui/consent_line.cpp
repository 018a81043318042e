/*
 * Places the consent line's pieces on a page 600 wide. It totals the piece widths with their gaps,
 * keeps them on one line below 480, and otherwise splits them over two. The privacy link goes back
 * up to the first line when the second line would reach 481.
 */
#include "ui/consent_line.h"

namespace oru::ui {

ConsentLayout LayOutConsentLine(const ConsentWidths& w) {
  ConsentLayout l;
  l.has_tail = w.tail >= 1;
  // Worked example: 200 + 100 + 43 + 100 + 36 = 479, which stays on one line.
  l.total = w.agree + w.privacy + w.and_text + w.eula + 36;
  if (l.has_tail) l.total += w.tail + 5;

  bool two_lines = false;
  if (l.total < 480) {
    l.first_line = l.total;
    l.second_line = 0;
  } else {
    two_lines = true;
    l.first_line = w.agree + 21;
    l.second_line = w.privacy + w.and_text + w.eula + 10 + (l.has_tail ? w.tail + 5 : 0);
    l.privacy_on_first_line = false;
    // Worked example: widths 100, 300, 71 and 100 give a second line of 300 + 71 + 100 + 10 = 481.
    // The first line becomes 426 and the second 481 - 300 - 5 = 176.
    if (l.second_line >= 481) {
      l.privacy_on_first_line = true;
      l.first_line = w.agree + w.privacy + 26;
      l.second_line = l.second_line - w.privacy - 5;
    }
  }

  // Centred on the page width: a 479 line starts at (600 - 479) / 2 = 60.
  l.checkbox = {(kConsentPageWidth - l.first_line) / 2, two_lines ? 321 : 331};
  l.agree = {l.checkbox.x + 21, two_lines ? 320 : 330};
  const int second_y = l.agree.y + 20;
  if (!two_lines || l.privacy_on_first_line) {
    l.privacy = {l.agree.x + w.agree + 5, l.agree.y};
  } else {
    l.privacy = {(kConsentPageWidth - l.second_line) / 2, 340};
  }
  if (two_lines && l.privacy_on_first_line) {
    l.and_text = {(kConsentPageWidth - l.second_line) / 2, second_y};
  } else {
    l.and_text = {l.privacy.x + w.privacy + 5, l.privacy.y};
  }
  l.eula = {l.and_text.x + w.and_text + 5, l.and_text.y};
  l.tail = {l.and_text.x + w.and_text + w.eula + 10, l.and_text.y};
  return l;
}

}  // namespace oru::ui
