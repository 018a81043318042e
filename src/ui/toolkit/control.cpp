/*
 * Implements the control model. Each setter stores the new state and reports a set of
 * ControlChange bits through Changed to the owning Window, which lays the tree out again and tells
 * its view; most setters return early when nothing changed. Skin attributes arrive as name/value
 * text through SetAttribute, which tries the state attributes first and then the shared style
 * table. Web calls go to the window's view when there is one and otherwise fail at once. Type
 * names and per-type starting styles come from small tables local to this file.
 */
#include "ui/toolkit/control.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/control_style.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {
namespace {

struct TypeName {
  ControlType type;
  std::string_view name;
};

// Lookups in both directions scan this table in order, and names match only exactly, case
// included.
constexpr TypeName kTypeNames[] = {
    {ControlType::kControl, "Control"},
    {ControlType::kLabel, "Label"},
    {ControlType::kText, "Text"},
    {ControlType::kButton, "Button"},
    {ControlType::kCheckBox, "CheckBox"},
    {ControlType::kOption, "Option"},
    {ControlType::kEdit, "Edit"},
    {ControlType::kRichEdit, "RichEdit"},
    {ControlType::kCombo, "Combo"},
    {ControlType::kProgress, "Progress"},
    {ControlType::kWebBrowser, "WebBrowser"},
    {ControlType::kLayout, "Layout"},
    {ControlType::kVerticalLayout, "VerticalLayout"},
    {ControlType::kHorizontalLayout, "HorizontalLayout"},
};

// Per-type starting style, before the skin's defaults and attributes.
void ApplyTypeDefaults(ControlType type, ControlStyle& style) {
  switch (type) {
    case ControlType::kButton:
    case ControlType::kCheckBox:
    case ControlType::kOption:
      style.hand_cursor = true;
      // Only buttons get centred text; check boxes and options keep ControlStyle's left alignment.
      if (type == ControlType::kButton) style.align = HAlign::kCenter;
      break;
    case ControlType::kText:
    case ControlType::kRichEdit:
      style.valign = VAlign::kTop;
      style.word_break = true;
      break;
    case ControlType::kEdit:
      // Edits start with a 255-character limit, where ControlStyle's 0 would mean unlimited.
      style.max_chars = 255;
      break;
    default:
      break;
  }
}

}  // namespace

std::string_view ControlTypeName(ControlType type) {
  for (const auto& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  // A type missing from the table reads as the base element name rather than as empty.
  return "Control";
}

// On no match `type` is left untouched, so callers must check the result.
bool ControlTypeFromName(std::string_view name, ControlType& type) {
  for (const auto& entry : kTypeNames) {
    if (entry.name == name) {
      type = entry.type;
      return true;
    }
  }
  return false;
}

bool IsLayoutType(ControlType type) {
  return type == ControlType::kLayout || type == ControlType::kVerticalLayout ||
         type == ControlType::kHorizontalLayout;
}

bool IsInteractiveType(ControlType type) {
  switch (type) {
    case ControlType::kButton:
    case ControlType::kCheckBox:
    case ControlType::kOption:
    case ControlType::kEdit:
    case ControlType::kRichEdit:
    case ControlType::kCombo:
    case ControlType::kWebBrowser:
      return true;
    default:
      return false;
  }
}

Control::Control(Window& window, ControlType type, std::string name)
    : window_(window), type_(type), name_(std::move(name)) {
  ApplyTypeDefaults(type_, style_);
}

Control::~Control() = default;

Control* Control::AddChild(std::unique_ptr<Control> child) {
  // A null child or a non-layout parent is refused; the child passed in is then destroyed with the
  // argument.
  if (!IsLayoutType(type_) || !child) return nullptr;
  child->parent_ = this;
  children_.push_back(std::move(child));
  Changed(kControlRect);
  return children_.back().get();
}

void Control::Changed(unsigned changes) { window_.ControlChanged(*this, changes); }

void Control::SetPos(const Rect& pos_in_parent) {
  pos_ = pos_in_parent;
  // A pos also fixes the size: pos 10,10,110,40 gives a fixed width of 100 and a fixed height of
  // 30.
  fixed_width_ = pos_in_parent.width();
  fixed_height_ = pos_in_parent.height();
  Changed(kControlRect);
}

void Control::SetFixedWidth(int width) {
  // Negative sizes become 0, and the right edge is moved to match, so pos and the fixed size stay
  // consistent.
  fixed_width_ = std::max(width, 0);
  pos_.right = pos_.left + fixed_width_;
  Changed(kControlRect);
}

void Control::SetFixedHeight(int height) {
  fixed_height_ = std::max(height, 0);
  pos_.bottom = pos_.top + fixed_height_;
  Changed(kControlRect);
}

void Control::MoveTo(Point origin_in_parent) {
  pos_ = pos_.Offset(origin_in_parent.x - pos_.left, origin_in_parent.y - pos_.top);
  Changed(kControlRect);
}

void Control::SetFloat(bool floating) {
  float_ = floating;
  Changed(kControlRect);
}

void Control::SetPadding(const Insets& padding) {
  padding_ = padding;
  Changed(kControlRect);
}

void Control::SetVisible(bool visible) {
  // Repeating the current state sends nothing, so redundant calls cause no relayout.
  if (visible_ == visible) return;
  visible_ = visible;
  Changed(kControlVisible);
}

bool Control::IsShown() const {
  // Walks up the parent chain; a hidden ancestor hides this control even when its own flag is set.
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Changed(kControlEnabled);
}

bool Control::IsEnabledInTree() const {
  // A disabled window disables every control, whatever its own flags and its parents' are.
  if (!window_.enabled()) return false;
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->enabled_) return false;
  }
  return true;
}

bool Control::focused() const { return window_.focused_control() == this; }

// Takes the same path as a user's focus move, so the delegate gets the killfocus and setfocus
// notifications.
void Control::SetFocus() { window_.UserFocuses(this); }

void Control::SetText(std::string text) {
  if (text_ == text) return;
  text_ = std::move(text);
  Changed(kControlText);
}

void Control::SetTooltip(std::string tooltip) {
  style_.tooltip = std::move(tooltip);
  Changed(kControlStyle);
}

bool Control::SetAttribute(std::string_view name, std::string_view value) {
  std::string error;
  if (ApplyAttribute(name, value, &error)) return true;
  Log(kLogWarn, "[WARN] SetAttribute, control=[%s], %s.", name_.c_str(), error.c_str());
  return false;
}

// Attributes that are state rather than style, then the style table.
bool Control::ApplyAttribute(std::string_view name, std::string_view value, std::string* error) {
  // Fills in the message for a value that does not parse and returns false; that attribute is then
  // not applied.
  const auto bad = [&] {
    if (error) *error = "bad value [" + std::string(value) + "] for " + std::string(name);
    return false;
  };
  if (name == "pos") {
    std::optional<Rect> pos = ParseRect(value);
    if (!pos) return bad();
    SetPos(*pos);
  } else if (name == "width" || name == "height") {
    std::optional<int> size = ParseInt(value);
    // A negative size is rejected here, whereas SetFixedWidth itself would clamp it to 0.
    if (!size || *size < 0) return bad();
    name == "width" ? SetFixedWidth(*size) : SetFixedHeight(*size);
  } else if (name == "float" || name == "visible" || name == "enabled" || name == "selected") {
    std::optional<bool> flag = ParseBool(value);
    if (!flag) return bad();
    if (name == "float") SetFloat(*flag);
    if (name == "visible") SetVisible(*flag);
    if (name == "enabled") SetEnabled(*flag);
    if (name == "selected") SetSelected(*flag);
  } else if (name == "padding") {
    std::optional<Insets> padding = ParseInsets(value);
    if (!padding) return bad();
    SetPadding(*padding);
  } else if (name == "text") {
    SetText(std::string(value));
  } else if (name == "textkey") {
    // The key is resolved through the toolkit's texts once, when it is set; the control keeps only
    // the resulting string.
    SetText(window_.toolkit().Text(value));
  } else if (name == "tooltipkey") {
    SetTooltip(window_.toolkit().Text(value));
  } else if (name == "placeholderkey") {
    style_.placeholder = window_.toolkit().Text(value);
    Changed(kControlStyle);
  } else if (name == "group") {
    // The value is only stored, with no notification; the group matters only when an Option is
    // next selected.
    group_ = std::string(value);
  } else if (name == "items") {
    // Splits on '|': "a||b" gives "a", "" and "b". A trailing bar adds nothing, because the loop
    // stops once the rest is empty. Each item takes the item height that is in the style at this
    // moment.
    RemoveAllItems();
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t bar = rest.find('|');
      AddItem(std::string(rest.substr(0, bar)), style_.item_height);
      rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
    }
  } else if (name == "min" || name == "max" || name == "value") {
    std::optional<int> number = ParseInt(value);
    if (!number) return bad();
    // Moving one bound past the other drags it along. With max 100, min=150 gives 150..150; with
    // min 0, max=-5 gives -5..-5.
    if (name == "min") SetRange(*number, std::max(*number, max_));
    if (name == "max") SetRange(std::min(min_, *number), *number);
    if (name == "value") SetValue(*number);
  } else if (name == "homepage") {
    // Without a view yet, as while the skin is read, this only records the address; the view's
    // Realize loads it later.
    Navigate(std::string(value));
  } else {
    // Anything else goes to the style table, which reports the name as applied, as a bad value or
    // as unknown.
    switch (ApplyStyleAttribute(style_, name, value)) {
      case StyleResult::kApplied:
        Changed(kControlStyle);
        return true;
      case StyleResult::kBadValue:
        return bad();
      case StyleResult::kUnknownName:
        if (error) *error = "unknown attribute " + std::string(name);
        return false;
    }
  }
  return true;
}

FontSpec Control::font() const { return window_.Font(style_.font); }

Size Control::MeasureText(std::string_view text) const { return window_.measurer().Measure(font(), text); }

Size Control::MeasureTextWrapped(std::string_view text, int width) const {
  return window_.measurer().MeasureWrapped(font(), text, width);
}

FontMetrics Control::FontMetricsOf() const { return window_.measurer().Metrics(font()); }

void Control::SetSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  Changed(kControlSelected);
  // Only a selected Option with a group clears its peers. Each peer's own call stops at the check
  // above (already false) or here (now deselected), so the sweep never cascades.
  if (!selected || type_ != ControlType::kOption || group_.empty()) return;
  window_.ForEachControl([this](Control& other) {
    if (&other != this && other.type_ == ControlType::kOption && other.group_ == group_) other.SetSelected(false);
  });
}

int Control::AddItem(std::string text, int height) {
  items_.push_back({std::move(text), height});
  Changed(kControlItems);
  return static_cast<int>(items_.size()) - 1;
}

bool Control::RemoveItem(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return false;
  items_.erase(items_.begin() + index);
  // Keeps the selection on the same item: with item 3 selected, removing item 1 moves it to 2, and
  // removing item 3 clears it to -1.
  if (selected_index_ == index) {
    selected_index_ = -1;
  } else if (selected_index_ > index) {
    --selected_index_;
  }
  Changed(kControlItems | kControlSelected);
  return true;
}

void Control::RemoveAllItems() {
  // When the list is already empty and nothing is selected, no notification is sent.
  if (items_.empty() && selected_index_ < 0) return;
  items_.clear();
  selected_index_ = -1;
  Changed(kControlItems | kControlSelected);
}

bool Control::SelectItem(int index) {
  // -1 is accepted; it clears the selection but leaves the text as it was.
  if (index < -1 || index >= static_cast<int>(items_.size())) return false;
  selected_index_ = index;
  unsigned changes = kControlSelected;
  // The text is written directly rather than through SetText, so one notification carries both
  // bits.
  if (index >= 0 && text_ != items_[static_cast<size_t>(index)].text) {
    text_ = items_[static_cast<size_t>(index)].text;
    changes |= kControlText;
  }
  Changed(changes);
  return true;
}

void Control::SetRange(int min_value, int max_value) {
  min_ = min_value;
  // An inverted range collapses onto min: SetRange(50, 10) gives 50..50 and pulls the value to 50.
  // It notifies even when nothing changed.
  max_ = std::max(min_value, max_value);
  value_ = std::clamp(value_, min_, max_);
  Changed(kControlValue);
}

void Control::SetValue(int value) {
  // With range 0..100, SetValue(150) stores 100; a value that clamps to the current one sends
  // nothing.
  const int clamped = std::clamp(value, min_, max_);
  if (clamped == value_) return;
  value_ = clamped;
  Changed(kControlValue);
}

void Control::Navigate(std::string url, std::string user_data) {
  url_ = std::move(url);
  user_data_ = std::move(user_data);
  // The address and user data are recorded and reported even when no view exists to load them.
  Changed(kControlUrl);
  if (WindowView* view = window_.view()) view->Navigate(*this, url_);
}

void Control::CallScript(const std::string& function, std::vector<std::string> args, ScriptDone done) {
  WindowView* view = window_.view();
  if (!view) {
    // Without a view, the callback runs at once, inside this call, with false and an empty result.
    if (done) done(false, {});
    return;
  }
  view->CallScript(*this, function, args, std::move(done));
}

bool Control::SetPageZoom(double factor) {
  WindowView* view = window_.view();
  // No view means no zoom.
  return view != nullptr && view->SetPageZoom(*this, factor);
}

void Control::RunScript(const std::string& script, ScriptDone done) {
  WindowView* view = window_.view();
  if (!view) {
    if (done) done(false, {});
    return;
  }
  view->RunScript(*this, script, std::move(done));
}

}  // namespace oru::ui
