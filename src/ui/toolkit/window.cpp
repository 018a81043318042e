/*
 * Builds a window from a skin XML file, lays its control tree out with LayoutEngine, sends state
 * changes to a backend view and turns user actions into delegate notifications. Create parses the
 * skin while building_ is true, so ControlChanged and Relayout do nothing until the tree is
 * complete. After that it lays the tree out once, registers with the message loop, indexes named
 * controls, creates the view and finally calls OnInitWindow. Window setters store a value and call
 * WindowChanged only when it differs. Timers are mapped from (control, id) to loop timer ids and
 * back, so a tick can find its control.
 */
#include "ui/toolkit/window.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/log.h"
#include "config/xml_document.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/skin_reader.h"
#include "ui/toolkit/toolkit.h"

namespace oru::ui {

// Places a control tree inside the rectangles its layouts give (docs/skin.md,
// "Layouts"). Rectangles are window client coordinates.
class LayoutEngine {
 public:
  // The rect is stored first, so every control gets one; only layout kinds go on to place
  // children.
  static void Place(Control& control, const Rect& rect) {
    control.rect_ = rect;
    if (!IsLayoutType(control.type_)) return;
    const Insets& in = control.style_.inset;
    // Example: rect {0,0,100,50} with an inset of 5 on each side gives inner {5,5,95,45}. Insets
    // larger than the rect are not clamped here.
    const Rect inner{rect.left + in.left, rect.top + in.top, rect.right - in.right, rect.bottom - in.bottom};
    if (control.type_ == ControlType::kLayout) {
      // Children of a plain layout are placed by their own pos and size. They do not stack.
      for (auto& child : control.children_) PlaceFixed(*child, rect, inner);
      return;
    }
    Stack(control, inner, control.type_ == ControlType::kVerticalLayout);
  }

 private:
  // By pos, relative to the layout's corner; without a size it reaches the
  // layout's inner edge.
  static void PlaceFixed(Control& child, const Rect& layout, const Rect& inner) {
    // A pos equal to Rect{} counts as no pos, so the child starts at the inner corner instead.
    // Only left and top of pos are used.
    const bool has_pos = child.pos_ != Rect{};
    const int x = has_pos ? layout.left + child.pos_.left : inner.left;
    const int y = has_pos ? layout.top + child.pos_.top : inner.top;
    // A negative fixed size means the child stretches to the inner edge. Example: inner right 95
    // and x 10 give width 85; x past the edge gives 0.
    const int width = child.fixed_width_ >= 0 ? child.fixed_width_ : std::max(inner.right - x, 0);
    const int height = child.fixed_height_ >= 0 ? child.fixed_height_ : std::max(inner.bottom - y, 0);
    Place(child, Rect::FromXywh(x, y, std::max(width, 0), std::max(height, 0)));
  }

  // Two passes. The first sums the fixed sizes and paddings of visible, non-floating children. The
  // second hands the room that is left to the flexible ones in order.
  static void Stack(Control& layout, const Rect& inner, bool vertical) {
    const ControlStyle& style = layout.style_;
    const auto along_fixed = [vertical](const Control& c) { return vertical ? c.fixed_height_ : c.fixed_width_; };
    const auto along_padding = [vertical](const Control& c) {
      return vertical ? c.padding_.top + c.padding_.bottom : c.padding_.left + c.padding_.right;
    };
    int fixed_total = 0;
    int flexible = 0;
    int stacked = 0;
    for (const auto& child : layout.children_) {
      if (child->float_ || !child->visible_) continue;
      ++stacked;
      // A flexible child (fixed size -1) adds only its padding here, since max(-1, 0) is 0.
      fixed_total += along_padding(*child) + std::max(along_fixed(*child), 0);
      if (along_fixed(*child) < 0) ++flexible;
    }
    const int room = vertical ? inner.height() : inner.width();
    // Example: room 300, two fixed children of 50, one flexible child and child_padding 10 between
    // the three give 300 - 100 - 20 = 180 for the flexible one.
    int remaining = std::max(room - fixed_total - style.child_padding * std::max(stacked - 1, 0), 0);
    int cursor = vertical ? inner.top : inner.left;
    for (auto& child : layout.children_) {
      // Floating children are placed against the layout's outer corner, as in a plain layout, and
      // take no room; the cursor does not move.
      if (child->float_) {
        PlaceFixed(*child, layout.rect_, inner);
        continue;
      }
      // A hidden child gets a zero-length rect at the cursor and takes no room, padding or gap.
      if (!child->visible_) {
        Place(*child, vertical ? Rect{inner.left, cursor, inner.right, cursor}
                               : Rect{cursor, inner.top, cursor, inner.bottom});
        continue;
      }
      int along = along_fixed(*child);
      if (along < 0) {
        // Each flexible child takes an equal share of what is left, and the last one takes the
        // rest. Example: 100 over three gives 33, then 67/2 = 33, then 34.
        along = flexible > 1 ? remaining / flexible : remaining;
        remaining -= along;
        --flexible;
      }
      const Insets& pad = child->padding_;
      cursor += vertical ? pad.top : pad.left;
      Rect placed = vertical ? CrossPlace(inner.left, inner.right, pad.left, pad.right, child->fixed_width_,
                                          static_cast<int>(style.child_align))
                             : CrossPlace(inner.top, inner.bottom, pad.top, pad.bottom, child->fixed_height_,
                                          static_cast<int>(style.child_valign));
      // CrossPlace returns (start, -, end, -) across the stacking direction.
      const Rect rect = vertical ? Rect{placed.left, cursor, placed.right, cursor + along}
                                 : Rect{cursor, placed.left, cursor + along, placed.right};
      Place(*child, rect);
      // The trailing padding and the gap are added after every child, including the last, where
      // they affect nothing.
      cursor += along + (vertical ? pad.bottom : pad.right) + style.child_padding;
    }
  }

  // Across the stacking direction: fills between the paddings unless the
  // child has a fixed size, which is aligned (0 start, 1 centre, 2 end).
  static Rect CrossPlace(int from, int to, int pad_from, int pad_to, int fixed, int align) {
    const int start = from + pad_from;
    const int end = to - pad_to;
    // The filling case keeps end at or after start, so paddings wider than the span give zero
    // width.
    if (fixed < 0) return {start, 0, std::max(end, start), 0};
    int offset = start;
    // Centring uses the whole span, not the padded one. Example: from 0, to 100, fixed 30 gives
    // offset 35.
    if (align == 1) offset = from + (to - from - fixed) / 2;
    if (align == 2) offset = end - fixed;
    return {offset, 0, offset + fixed, 0};
  }
};

namespace {

// The first `max_chars` characters of UTF-8 text (0 = all).
std::string LimitCharacters(std::string text, int max_chars) {
  // Lead bytes are counted and continuation bytes skipped, and the text is cut where the first
  // character past the limit begins. Example: "héllo" with limit 2 keeps "hé".
  if (max_chars <= 0) return text;
  int chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

bool IsButtonType(ControlType type) {
  return type == ControlType::kButton || type == ControlType::kCheckBox || type == ControlType::kOption;
}

}  // namespace

Window::Window(Toolkit& toolkit, WindowDelegate* delegate, WindowParams params)
    : toolkit_(toolkit), delegate_(delegate), params_(std::move(params)) {}

std::unique_ptr<Window> Window::Create(Toolkit& toolkit, std::string_view skin_file, WindowDelegate* delegate,
                                       WindowParams params, std::string* error) {
  // Each failure returns null, and the reason is written only when error is non-null.
  std::optional<std::string> bytes = toolkit.skin().ReadFile(skin_file);
  if (!bytes) {
    if (error) *error = std::string(skin_file) + ": missing from the skin";
    return nullptr;
  }
  std::string_view text(*bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // editors on Windows save one
  XmlDocument doc;
  if (!doc.SetDoc(text)) {
    if (error) *error = std::string(skin_file) + ": not well-formed XML: " + doc.GetResult();
    return nullptr;
  }
  std::unique_ptr<Window> window(new Window(toolkit, delegate, std::move(params)));
  // SkinReader fills the window while building_ is still true; building_ is cleared only after it
  // succeeds.
  if (!SkinReader(*window, skin_file).Read(doc, error)) return nullptr;
  window->building_ = false;
  // The view does not exist yet, so this computes rects without reporting them.
  window->Relayout();
  // The id is set only past every failure point, and the destructor unregisters only windows with
  // a nonzero id.
  window->id_ = toolkit.NextWindowId();
  Window* self = window.get();
  // The raw self pointer stays valid because the destructor unregisters this id.
  toolkit.loop().RegisterWindow(window->id_, [self](std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
    self->OnWindowMessage(msg, wparam, lparam);
  });
  toolkit.AddWindow(*window);
  // emplace keeps the first control with a given name in depth-first order; later duplicates
  // cannot be found by name.
  window->ForEachControl([self](Control& c) {
    if (!c.name().empty()) self->by_name_.emplace(c.name(), &c);
  });
  // The backend may give no view; every later use of view_ is checked.
  window->view_ = toolkit.backend().CreateView(*window);
  if (window->view_) window->view_->Realize();
  if (delegate) delegate->OnInitWindow(*window);
  return window;
}

Window::~Window() {
  if (id_ != 0) {
    toolkit_.loop().UnregisterWindow(id_);  // kills its timers too
    toolkit_.RemoveWindow(*this);
  }
  // A window destroyed during its modal loop ends that loop first.
  if (in_modal_) toolkit_.backend().EndModal(*this);
  view_.reset();
}

MessageLoop& Window::loop() const { return toolkit_.loop(); }

const TextMeasurer& Window::measurer() const { return toolkit_.measurer(); }

Control* Window::FindControl(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

namespace {

// Later siblings lie above earlier ones.
Control* DeepestAt(Control& control, Point p, bool interactive_only) {
  // An invisible control or a miss hides its whole subtree. Children are tried last to first, so
  // the topmost hit wins.
  if (!control.visible() || !control.rect().Contains(p)) return nullptr;
  const auto& children = control.children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (Control* hit = DeepestAt(**it, p, interactive_only)) return hit;
  }
  // When only interactive hits are wanted, a non-interactive leaf such as a label returns null.
  // The search then moves on to lower siblings or to the enclosing layout.
  if (interactive_only && !IsInteractiveType(control.type()) && !IsLayoutType(control.type())) return nullptr;
  return &control;
}

void Walk(Control& control, const std::function<void(Control&)>& fn) {
  fn(control);
  for (const auto& child : control.children()) Walk(*child, fn);
}

}  // namespace

Control* Window::FindControlAt(Point client_point) const {
  return root_ ? DeepestAt(*root_, client_point, false) : nullptr;
}

void Window::ForEachControl(const std::function<void(Control&)>& fn) const {
  if (root_) Walk(*root_, fn);
}

FontSpec Window::Font(int id) const {
  auto it = fonts_.find(id);
  // An unknown id falls back to default_font_, then to a default FontSpec.
  if (it == fonts_.end()) it = fonts_.find(default_font_);
  return it == fonts_.end() ? FontSpec{} : it->second;
}

void Window::Relayout() {
  // Rects are snapshotted before placing, so only controls whose rect actually moved are reported
  // with kControlRect.
  if (building_ || !root_) return;
  std::map<Control*, Rect> before;
  ForEachControl([&before](Control& c) { before.emplace(&c, c.rect()); });
  LayoutEngine::Place(*root_, Rect{0, 0, client_size_.width, client_size_.height});
  if (!view_) return;
  ForEachControl([&](Control& c) {
    if (before[&c] != c.rect()) view_->ControlChanged(c, kControlRect);
  });
}

void Window::ControlChanged(Control& control, unsigned changes) {
  if (building_) return;
  // Rect and visibility changes relayout the whole tree, which reports rects itself. That is why
  // kControlRect is removed from the flags passed on.
  if (changes & (kControlRect | kControlVisible)) Relayout();
  if (!view_) return;
  const unsigned own = changes & ~static_cast<unsigned>(kControlRect);
  if (own) view_->ControlChanged(control, own);
  // A visibility change is also reported to every descendant with kControlVisible.
  if (!(changes & kControlVisible)) return;
  for (const auto& child : control.children()) {
    Walk(*child, [this](Control& c) { view_->ControlChanged(c, kControlVisible); });
  }
}

void Window::WindowChanged(unsigned changes) {
  if (view_) view_->WindowChanged(changes);
}

void Window::ResizeClient(Size size) {
  // Negative sizes clamp to 0, and an unchanged size skips the relayout and the notification.
  size.width = std::max(size.width, 0);
  size.height = std::max(size.height, 0);
  if (size == client_size_) return;
  client_size_ = size;
  Relayout();
  WindowChanged(kWindowSize);
}

void Window::SetClientHeight(int height) { ResizeClient({client_size_.width, height}); }

void Window::Move(Point origin) {
  if (origin == position_) return;
  position_ = origin;
  WindowChanged(kWindowPosition);
  if (delegate_) delegate_->OnMoved(*this, position_);
}

void Window::Center() {
  Rect area = toolkit_.backend().WorkArea();
  // With an owner, the window is centred over the owner's position and client size instead of the
  // work area. Example: area {0,0,1920,1040} and client 400x300 give (760, 370).
  if (const Window* owner = params_.owner) {
    area = Rect::FromXywh(owner->position().x, owner->position().y, owner->client_size().width,
                          owner->client_size().height);
  }
  Move({area.left + (area.width() - client_size_.width) / 2, area.top + (area.height() - client_size_.height) / 2});
}

void Window::SetRoundCorner(Size radius) {
  if (radius == round_corner_) return;
  round_corner_ = radius;
  WindowChanged(kWindowShape);
}

void Window::SetTopmost(bool topmost) {
  if (topmost == topmost_) return;
  topmost_ = topmost;
  WindowChanged(kWindowTopmost);
}

void Window::SetTitle(std::string title) {
  if (title == title_) return;
  title_ = std::move(title);
  WindowChanged(kWindowTitle);
}

void Window::SetOpacity(std::uint8_t opacity) {
  if (opacity == opacity_) return;
  opacity_ = opacity;
  WindowChanged(kWindowOpacity);
}

void Window::Show(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // Hiding also clears the minimized state.
  if (!visible) minimized_ = false;
  WindowChanged(kWindowVisible);
}

void Window::Activate() {
  const bool was_minimized = minimized_;
  minimized_ = false;
  visible_ = true;
  // Unlike the other setters, this always notifies and adds kWindowMinimized when the window was
  // minimized.
  WindowChanged(kWindowVisible | kWindowActivate | (was_minimized ? kWindowMinimized : 0u));
}

void Window::Minimize() {
  if (minimized_) return;
  minimized_ = true;
  WindowChanged(kWindowMinimized);
}

void Window::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  WindowChanged(kWindowEnabled);
}

bool Window::IsCaptionAt(Point client_point) const {
  if (!caption_rect_.IsEmpty() && caption_rect_.Contains(client_point)) return true;
  if (!root_) return false;
  const Control* hit = DeepestAt(*root_, client_point, true);
  if (!hit || !IsLayoutType(hit->type())) return false;
  const auto& names = params_.caption_controls;
  return std::find(names.begin(), names.end(), hit->name()) != names.end();
}

bool Window::SetTimer(Control& control, TimerId timer_id, std::chrono::milliseconds interval) {
  const auto key = std::make_pair(static_cast<const Control*>(&control), timer_id);
  auto it = timers_.find(key);
  // Setting the same (control, id) again reuses its loop id, so the interval is replaced. A new
  // pair takes the next loop id.
  const TimerId loop_id = it != timers_.end() ? it->second : next_loop_timer_++;
  // If the loop refuses the timer, both maps stay as they were and false is returned.
  if (!loop().SetTimer(id_, loop_id, interval, [this](TimerId fired) { OnTimerTick(fired); })) return false;
  timers_[key] = loop_id;
  timer_owners_[loop_id] = {&control, timer_id};
  return true;
}

bool Window::KillTimer(Control& control, TimerId timer_id) {
  auto it = timers_.find({&control, timer_id});
  if (it == timers_.end()) return false;
  // Both maps are erased, so a late tick for this loop id finds no owner.
  loop().KillTimer(id_, it->second);
  timer_owners_.erase(it->second);
  timers_.erase(it);
  return true;
}

bool Window::HasTimer(const Control& control, TimerId timer_id) const {
  return timers_.count({&control, timer_id}) != 0;
}

void Window::OnTimerTick(TimerId loop_timer) {
  auto it = timer_owners_.find(loop_timer);
  // Ticks whose loop id has no owner are ignored.
  if (it == timer_owners_.end()) return;
  NotifyDelegate(kNotifyTimer, *it->second.first, it->second.second);
}

int Window::RunModal() {
  // A nested call returns -1. closed_ is reset so the window can be closed again in this run.
  if (in_modal_) return -1;
  closed_ = false;
  in_modal_ = true;
  Window* owner = params_.owner;
  const bool owner_enabled = owner && owner->enabled();
  // The owner is disabled for the modal run and restored to its earlier enabled state afterwards,
  // then reactivated if visible.
  if (owner) owner->SetEnabled(false);
  Show(true);
  toolkit_.backend().RunModal(*this);
  in_modal_ = false;
  if (owner) {
    owner->SetEnabled(owner_enabled);
    if (owner->visible()) owner->WindowChanged(kWindowActivate);
  }
  // The result counts only if Close ran during the run; otherwise -1.
  return closed_ ? result_ : -1;
}

void Window::Close(int result) {
  // Only the first Close counts until RunModal resets closed_. The window is hidden and the modal
  // loop ended before the delegate hears OnClosed.
  if (closed_) return;
  closed_ = true;
  result_ = result;
  Show(false);
  if (in_modal_) toolkit_.backend().EndModal(*this);
  if (delegate_) delegate_->OnClosed(*this, result);
}

void Window::SetTaskbarProgress(TaskbarState state, int percent) {
  // Example: 150 is stored as 100. A notification is sent only when the state or percent changes.
  percent = std::clamp(percent, 0, 100);
  if (state == taskbar_state_ && percent == taskbar_percent_) return;
  taskbar_state_ = state;
  taskbar_percent_ = percent;
  WindowChanged(kWindowTaskbar);
}

void Window::SetAttention(bool on) {
  if (on == attention_) return;
  attention_ = on;
  WindowChanged(kWindowAttention);
}

void Window::NotifyDelegate(std::string_view type, Control& sender, std::intptr_t wparam, std::intptr_t lparam) {
  if (delegate_) delegate_->OnNotify(*this, Notification{type, &sender, wparam, lparam});
}

bool Window::Click(Control& control) {
  // Only button kinds that are shown and enabled through their ancestors can be clicked.
  if (!IsButtonType(control.type()) || !control.IsShown() || !control.IsEnabledInTree()) return false;
  if (control.type() == ControlType::kCheckBox || control.type() == ControlType::kOption) {
    // A check box toggles, while an option only selects. The select change, with wparam 1 or 0, is
    // notified before the click.
    const bool select = control.type() == ControlType::kOption ? true : !control.selected();
    if (select != control.selected()) {
      control.SetSelected(select);
      NotifyDelegate(kNotifySelectChanged, control, select ? 1 : 0);
    }
  }
  NotifyDelegate(kNotifyClick, control);
  return true;
}

bool Window::Click(std::string_view name) {
  Control* control = FindControl(name);
  return control && Click(*control);
}

bool Window::ClickAt(Point client_point) {
  // The hit test skips non-interactive leaves, so a click on a label lands on its layout, which
  // Click rejects.
  Control* hit = root_ ? DeepestAt(*root_, client_point, true) : nullptr;
  return hit && Click(*hit);
}

bool Window::UserEdits(Control& control, std::string text) {
  if (control.type() != ControlType::kEdit && control.type() != ControlType::kRichEdit) return false;
  if (control.style().read_only || !control.IsShown() || !control.IsEnabledInTree()) return false;
  // Text is cut to max_chars before comparing; unchanged text returns true without a notification.
  text = LimitCharacters(std::move(text), control.style().max_chars);
  if (text == control.text()) return true;
  control.SetText(std::move(text));
  NotifyDelegate(kNotifyTextChanged, control);
  return true;
}

bool Window::UserChoosesItem(Control& combo, int index) {
  if (combo.type() != ControlType::kCombo || !combo.IsShown() || !combo.IsEnabledInTree()) return false;
  // The old index is read before selecting so both indexes can be sent. A failed select notifies
  // nothing.
  const int old = combo.selected_index();
  if (index < 0 || !combo.SelectItem(index)) return false;
  NotifyDelegate(kNotifyItemSelect, combo, index, old);
  return true;
}

void Window::UserFocuses(Control* control) {
  // The old control loses focus first, with view update and kill-focus notice, then the new one
  // gains it; null just clears focus.
  if (control == focused_) return;
  Control* old = focused_;
  focused_ = control;
  if (old) {
    if (view_) view_->ControlChanged(*old, kControlFocus);
    NotifyDelegate(kNotifyKillFocus, *old);
  }
  if (control) {
    if (view_) view_->ControlChanged(*control, kControlFocus);
    NotifyDelegate(kNotifySetFocus, *control);
  }
}

bool Window::PressKey(Key key) {
  const bool swallowed =
      delegate_ ? delegate_->FilterKey(*this, key) : (key == Key::kEscape || key == Key::kEnter);
  if (swallowed) return true;
  if (key != Key::kEscape) return false;
  RequestClose(0);
  return true;
}

void Window::RequestClose(int result) {
  // With no delegate the window closes; a delegate can veto by returning false.
  if (!delegate_ || delegate_->OnCloseRequest(*this, result)) Close(result);
}

void Window::UserMoves(Point origin) { Move(origin); }

void Window::UserActivates(bool active) {
  // The delegate hears only real changes of active state.
  if (active == active_) return;
  active_ = active;
  if (delegate_) delegate_->OnActivated(*this, active);
}

void Window::OnWindowMessage(std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
  if (msg == kWmClose) {
    // The close message's wparam becomes the close result; every other message goes to the
    // delegate.
    RequestClose(static_cast<int>(wparam));
    return;
  }
  if (delegate_) delegate_->OnMessage(*this, msg, wparam, lparam);
}

}  // namespace oru::ui
