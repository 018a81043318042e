/*
 * Maps skin attribute names to setters that parse a text value and store it into one ControlStyle
 * field. Field builds each setter from a pointer-to-member and a parser that returns an optional,
 * so a failed parse returns false and leaves the style untouched. StyleTable builds the
 * name-to-setter map once, on first use. ApplyStyleAttribute looks a name up in that map and
 * reports it as unknown, applied or rejected. KnownControlAttributes joins the table's names to a
 * fixed list of control-level names that the table itself does not set.
 */
#include "ui/toolkit/control_style.h"

#include <functional>
#include <map>
#include <string>

namespace oru::ui {
namespace {

using Setter = std::function<bool(ControlStyle&, std::string_view)>;

// The returned lambda captures the pointer-to-member and the parser by value. Any parser whose
// result can be tested with ! and read with * fits here, whether a library parser or one of the
// local ones below.
template <typename T, typename Parse>
Setter Field(T ControlStyle::*field, Parse parse) {
  return [field, parse](ControlStyle& style, std::string_view value) {
    auto parsed = parse(value);
    if (!parsed) return false;
    // Assigning only after a successful parse keeps the old value on bad input. For example,
    // "bordersize" with "-3" fails in ParseNonNegative, and border_size stays as it was.
    style.*field = *parsed;
    return true;
  };
}

Setter ColorField(Color ControlStyle::*field) { return Field(field, ParseColor); }
Setter ImageField(ImageRef ControlStyle::*field) { return Field(field, ParseImageRef); }
Setter BoolField(bool ControlStyle::*field) { return Field(field, ParseBool); }
Setter InsetsField(Insets ControlStyle::*field) { return Field(field, ParseInsets); }
Setter SizeField(Size ControlStyle::*field) { return Field(field, ParseSize); }
// Text fields accept any value, including an empty one, so this setter never fails. The value is
// copied into an owned string because a string_view does not own its characters.
Setter TextField(std::string ControlStyle::*field) {
  return [field](ControlStyle& style, std::string_view value) {
    style.*field = std::string(value);
    return true;
  };
}

// Matches are exact and case-sensitive, with no trimming, unlike the geometry parsers; " left" and
// "Left" are both bad values.
std::optional<HAlign> ParseHAlign(std::string_view value) {
  if (value == "left") return HAlign::kLeft;
  if (value == "center") return HAlign::kCenter;
  if (value == "right") return HAlign::kRight;
  return std::nullopt;
}

std::optional<VAlign> ParseVAlign(std::string_view value) {
  if (value == "top") return VAlign::kTop;
  // "center" is accepted as well as "vcenter", so the same word works for both align and valign.
  if (value == "vcenter" || value == "center") return VAlign::kCenter;
  if (value == "bottom") return VAlign::kBottom;
  return std::nullopt;
}

// Maps onto the bool hand_cursor: "hand" gives true, "arrow" gives false, and any other word is a
// bad value.
std::optional<bool> ParseCursor(std::string_view value) {
  if (value == "hand") return true;
  if (value == "arrow") return false;
  return std::nullopt;
}

// Since it builds on ParseInt, surrounding blanks and a leading '+' are allowed. Zero passes,
// while "-1" yields nullopt and is reported as a bad value.
std::optional<int> ParseNonNegative(std::string_view value) {
  std::optional<int> parsed = ParseInt(value);
  if (!parsed || *parsed < 0) return std::nullopt;
  return parsed;
}

// The map is allocated once and never freed, so references to it stay valid even during static
// destruction. Its string_view keys point into string literals, which live for the whole program.
// Lookups are exact and case-sensitive.
const std::map<std::string_view, Setter>& StyleTable() {
  static const auto* table = new std::map<std::string_view, Setter>{
      {"bkcolor", ColorField(&ControlStyle::bk_color)},
      {"hotbkcolor", ColorField(&ControlStyle::hot_bk_color)},
      {"pushedbkcolor", ColorField(&ControlStyle::pushed_bk_color)},
      {"disabledbkcolor", ColorField(&ControlStyle::disabled_bk_color)},
      {"selectedbkcolor", ColorField(&ControlStyle::selected_bk_color)},
      {"bkimage", ImageField(&ControlStyle::bk_image)},
      {"normalimage", ImageField(&ControlStyle::normal_image)},
      {"hotimage", ImageField(&ControlStyle::hot_image)},
      {"pushedimage", ImageField(&ControlStyle::pushed_image)},
      {"disabledimage", ImageField(&ControlStyle::disabled_image)},
      {"focusedimage", ImageField(&ControlStyle::focused_image)},
      {"selectedimage", ImageField(&ControlStyle::selected_image)},
      {"selectedhotimage", ImageField(&ControlStyle::selected_hot_image)},
      {"selectedpushedimage", ImageField(&ControlStyle::selected_pushed_image)},
      {"selecteddisabledimage", ImageField(&ControlStyle::selected_disabled_image)},
      {"bordersize", Field(&ControlStyle::border_size, ParseNonNegative)},
      {"bordercolor", ColorField(&ControlStyle::border_color)},
      {"borderround", SizeField(&ControlStyle::border_round)},
      {"cursor", Field(&ControlStyle::hand_cursor, ParseCursor)},
      {"tooltip", TextField(&ControlStyle::tooltip)},
      {"font", Field(&ControlStyle::font, ParseNonNegative)},
      {"textcolor", ColorField(&ControlStyle::text_color)},
      {"disabledtextcolor", ColorField(&ControlStyle::disabled_text_color)},
      {"hottextcolor", ColorField(&ControlStyle::hot_text_color)},
      {"pushedtextcolor", ColorField(&ControlStyle::pushed_text_color)},
      {"selectedtextcolor", ColorField(&ControlStyle::selected_text_color)},
      {"align", Field(&ControlStyle::align, ParseHAlign)},
      {"valign", Field(&ControlStyle::valign, ParseVAlign)},
      {"wordbreak", BoolField(&ControlStyle::word_break)},
      {"endellipsis", BoolField(&ControlStyle::end_ellipsis)},
      {"textpadding", InsetsField(&ControlStyle::text_padding)},
      {"placeholder", TextField(&ControlStyle::placeholder)},
      {"placeholdercolor", ColorField(&ControlStyle::placeholder_color)},
      {"readonly", BoolField(&ControlStyle::read_only)},
      {"maxchar", Field(&ControlStyle::max_chars, ParseNonNegative)},
      {"password", BoolField(&ControlStyle::password)},
      {"itemheight", Field(&ControlStyle::item_height, ParseNonNegative)},
      {"dropboxsize", SizeField(&ControlStyle::drop_box_size)},
      {"itemfont", Field(&ControlStyle::item_font, ParseNonNegative)},
      {"itemtextcolor", ColorField(&ControlStyle::item_text_color)},
      {"itemselectedtextcolor", ColorField(&ControlStyle::item_selected_text_color)},
      {"itemhottextcolor", ColorField(&ControlStyle::item_hot_text_color)},
      {"itembkcolor", ColorField(&ControlStyle::item_bk_color)},
      {"itemselectedbkcolor", ColorField(&ControlStyle::item_selected_bk_color)},
      {"itemhotbkcolor", ColorField(&ControlStyle::item_hot_bk_color)},
      {"foreimage", ImageField(&ControlStyle::fore_image)},
      {"forecolor", ColorField(&ControlStyle::fore_color)},
      {"hor", BoolField(&ControlStyle::horizontal)},
      {"inset", InsetsField(&ControlStyle::inset)},
      {"childpadding", Field(&ControlStyle::child_padding, ParseNonNegative)},
      {"childalign", Field(&ControlStyle::child_align, ParseHAlign)},
      {"childvalign", Field(&ControlStyle::child_valign, ParseVAlign)},
  };
  return *table;
}

}  // namespace

// An unknown name returns before any parsing, so a misspelled attribute never reaches a setter or
// changes the style.
StyleResult ApplyStyleAttribute(ControlStyle& style, std::string_view name, std::string_view value) {
  const auto& table = StyleTable();
  auto it = table.find(name);
  if (it == table.end()) return StyleResult::kUnknownName;
  // Setters parse before they assign: a bad value leaves the style as it was.
  return it->second(style, value) ? StyleResult::kApplied : StyleResult::kBadValue;
}

const std::vector<std::string_view>& KnownControlAttributes() {
  // Built once by an immediately invoked lambda and, like the table, never freed, so the returned
  // reference stays valid.
  static const auto* names = [] {
    auto* list = new std::vector<std::string_view>{
        "pos",   "width",   "height",   "float",      "padding",        "visible", "enabled", "text",
        "textkey", "tooltipkey", "placeholderkey", "selected", "group", "items", "min",   "max",
        "value", "homepage"};
    // The table's names follow the fixed ones in the map's sorted order. None of the fixed names
    // is a table key, so no name appears twice.
    for (const auto& [name, setter] : StyleTable()) list->push_back(name);
    return list;
  }();
  return *names;
}

}  // namespace oru::ui
