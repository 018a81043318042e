#pragma once
// A skinned window: built from a skin file, holding the control tree, its
// fonts, timers bound to controls, the window's own state (size, position,
// corner radius, topmost, caption areas, taskbar state) and a delegate that
// receives notifications, posted messages and close requests. A backend view
// (backend.h) realises it: a GTK window, or nothing at all (headless).
//
// Notifications ("click", "itemselect", "textchanged", "selectchanged",
// "setfocus", "killfocus", "timer") report what the user did and timer ticks;
// they reach the delegate synchronously on the UI thread. Backends and tests
// produce user input through Click, UserEdits, UserChoosesItem, PressKey,
// UserMoves and RequestClose.
//
// The window registers its id with the MessageLoop, so PostMessage(id, ...)
// from any thread (and the window port of other processes) reaches the
// delegate's OnMessage on the UI thread; kWmClose is the close request.
//
// Threads: UI thread only, except id() (immutable) and what MessageLoop
// offers for the id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/toolkit/control.h"
#include "ui/toolkit/geometry.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/text_measurer.h"

namespace oru::ui {

class Toolkit;
class Window;
class WindowView;

// Notification types (Notification::type).
inline constexpr std::string_view kNotifyClick = "click";
inline constexpr std::string_view kNotifyItemSelect = "itemselect";
inline constexpr std::string_view kNotifyTextChanged = "textchanged";
inline constexpr std::string_view kNotifySelectChanged = "selectchanged";
inline constexpr std::string_view kNotifySetFocus = "setfocus";
inline constexpr std::string_view kNotifyKillFocus = "killfocus";
inline constexpr std::string_view kNotifyTimer = "timer";

// Messages the window handles itself before its delegate, as WM_CLOSE.
// wparam becomes the close result (a message box closed from outside with
// wparam 0 returns 0).
inline constexpr std::uint32_t kWmClose = 0x0010;

struct Notification {
  std::string_view type;
  Control* sender = nullptr;  // never null
  // "itemselect": new item index, lparam the old one; "timer": timer id;
  // "selectchanged": 1 selected, 0 cleared.
  std::intptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

enum class Key { kEscape, kEnter, kTab, kOther };

// Taskbar button progress, as the shell's taskbar list.
enum class TaskbarState { kNone, kNormal, kPaused, kError, kIndeterminate };

// What a window's owner code implements. Every call is on the UI thread.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // The controls are built and laid out; the window is not shown yet.
  virtual void OnInitWindow(Window& window) { (void)window; }
  virtual void OnNotify(Window& window, const Notification& notification) {
    (void)window;
    (void)notification;
  }
  // A message posted to the window's id (other than kWmClose).
  virtual void OnMessage(Window& window, std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
    (void)window;
    (void)msg;
    (void)wparam;
    (void)lparam;
  }
  // The system close command (window manager, Alt+F4) or kWmClose. Return
  // true to close with `result`; false when the delegate handles it itself.
  virtual bool OnCloseRequest(Window& window, int result) {
    (void)window;
    (void)result;
    return true;
  }
  // The window has closed (Close); it still exists until its owner destroys it.
  virtual void OnClosed(Window& window, int result) {
    (void)window;
    (void)result;
  }
  // The window's top-left corner moved (user drag or Move).
  virtual void OnMoved(Window& window, Point origin) {
    (void)window;
    (void)origin;
  }
  // Gained (true) or lost the keyboard focus.
  virtual void OnActivated(Window& window, bool active) {
    (void)window;
    (void)active;
  }
  // True swallows the key. By default Escape and Enter are swallowed, so no
  // window closes or presses a button on them.
  virtual bool FilterKey(Window& window, Key key) {
    (void)window;
    return key == Key::kEscape || key == Key::kEnter;
  }
};

struct WindowParams {
  std::string class_name;   // "ORU", "oru_messagebox", "oru_mask", ...
  std::string window_name;  // "messagebox", ...
  // Owner (not owned; must outlive this window): dialogs and the mask stay
  // above it and move with it on the desktop; RunModal disables it.
  Window* owner = nullptr;
  // Names of layouts whose area drags the window (caption hit test).
  std::vector<std::string> caption_controls;
};

// Window-level change bits for WindowView::WindowChanged.
enum WindowChange : unsigned {
  kWindowSize = 1u << 0,
  kWindowPosition = 1u << 1,
  kWindowVisible = 1u << 2,
  kWindowTitle = 1u << 3,
  kWindowTopmost = 1u << 4,
  kWindowShape = 1u << 5,  // corner radius
  kWindowEnabled = 1u << 6,
  kWindowMinimized = 1u << 7,
  kWindowActivate = 1u << 8,  // bring to the front and give it the focus
  kWindowTaskbar = 1u << 9,
  kWindowAttention = 1u << 10,
  kWindowOpacity = 1u << 11,
};

// Control change bits for WindowView::ControlChanged.
enum ControlChange : unsigned {
  kControlRect = 1u << 0,
  kControlVisible = 1u << 1,  // own flag or an ancestor's
  kControlEnabled = 1u << 2,
  kControlText = 1u << 3,
  kControlStyle = 1u << 4,
  kControlSelected = 1u << 5,
  kControlItems = 1u << 6,
  kControlValue = 1u << 7,
  kControlUrl = 1u << 8,
  kControlFocus = 1u << 9,
};

class Window {
 public:
  // Builds the window described by `skin_file` of the toolkit's skin, with
  // its view, registers its id, calls the delegate's OnInitWindow. Returns
  // nullptr with `error` ("messagebox.xml: Window/Layout/Buton: unknown
  // element", "skin.xml: missing from the skin", ...) when the skin file is
  // missing or bad; nothing is left registered then. `delegate` (may be
  // null) must outlive the window.
  static std::unique_ptr<Window> Create(Toolkit& toolkit, std::string_view skin_file, WindowDelegate* delegate,
                                        WindowParams params, std::string* error = nullptr);
  // Kills its timers, unregisters the id, destroys the view (DestroyWindow).
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowId id() const { return id_; }
  Toolkit& toolkit() const { return toolkit_; }
  MessageLoop& loop() const;
  const WindowParams& params() const { return params_; }
  Window* owner() const { return params_.owner; }
  WindowView* view() const { return view_.get(); }

  // --- Controls ------------------------------------------------------------
  Control* root() const { return root_.get(); }
  // nullptr when the skin has no control of that name (never crashes).
  Control* FindControl(std::string_view name) const;
  // The deepest shown control at a client point; nullptr outside the root.
  Control* FindControlAt(Point client_point) const;
  // Calls `fn` for every control, parents before children, in skin order.
  void ForEachControl(const std::function<void(Control&)>& fn) const;

  // --- Fonts ---------------------------------------------------------------
  // The font with that id, else the default font.
  FontSpec Font(int id) const;
  int default_font_id() const { return default_font_; }
  const std::map<int, FontSpec>& fonts() const { return fonts_; }
  const TextMeasurer& measurer() const;

  // --- Geometry ------------------------------------------------------------
  Size client_size() const { return client_size_; }
  // The root control always fills the client area.
  void ResizeClient(Size size);
  // Changes only the height, keeping the width.
  void SetClientHeight(int height);
  // Top-left corner on the screen.
  Point position() const { return position_; }
  void Move(Point origin);
  // Centres over the owner when it has one, else on the screen's work area.
  void Center();
  void SetRoundCorner(Size radius);
  Size round_corner() const { return round_corner_; }
  void SetTopmost(bool topmost);
  bool topmost() const { return topmost_; }
  void SetTitle(std::string title);
  const std::string& title() const { return title_; }
  // 0 (invisible) to 255 (opaque): the mask window lies almost transparent
  // over its owner.
  void SetOpacity(std::uint8_t opacity);
  std::uint8_t opacity() const { return opacity_; }
  Color background() const { return background_; }
  // The skin's caption rectangle ("caption" attribute; empty = none).
  const Rect& caption_rect() const { return caption_rect_; }

  // --- Visibility, activation, enabled ------------------------------------
  void Show(bool visible);
  bool visible() const { return visible_; }
  // Restores when minimised, shows, brings to the front, gives the focus.
  void Activate();
  void Minimize();
  bool minimized() const { return minimized_; }
  bool active() const { return active_; }
  // A disabled window takes no input (the owner of an open modal dialog).
  void SetEnabled(bool enabled);
  bool enabled() const { return enabled_; }

  // --- Caption and keys ----------------------------------------------------
  // True when a press at the client point drags the window: inside the
  // caption rectangle, or over a layout named in params().caption_controls
  // with no interactive control above it at that point.
  bool IsCaptionAt(Point client_point) const;

  // --- Timers --------------------------------------------------------------
  // Starts (or restarts) timer `timer_id` bound to `control`: a "timer"
  // notification with that sender and wparam = timer_id every `interval`,
  // through the MessageLoop (so on the injectable clock). Ids are per
  // control. Returns false when the loop refuses.
  bool SetTimer(Control& control, TimerId timer_id, std::chrono::milliseconds interval);
  // False when no such timer runs.
  bool KillTimer(Control& control, TimerId timer_id);
  bool HasTimer(const Control& control, TimerId timer_id) const;

  // --- Modal dialogs and closing -------------------------------------------
  // Shows the window modally: the owner is disabled while it is open, the
  // UI thread keeps dispatching (tasks, messages, timers) until the window
  // closes, then the owner is enabled and activated again. Returns the close
  // result, or -1 when the message loop quit meanwhile. UI thread only;
  // nested dialogs are allowed. The window must not be destroyed while its
  // RunModal runs: close it instead.
  int RunModal();
  bool in_modal() const { return in_modal_; }
  // Closes with `result`: ends a modal run, hides the window, tells the
  // delegate. Later calls are ignored. From another thread post kWmClose.
  void Close(int result);
  bool closed() const { return closed_; }
  int result() const { return result_; }

  // --- Focus ---------------------------------------------------------------
  Control* focused_control() const { return focused_; }

  // --- Taskbar -------------------------------------------------------------
  // Recorded here and realised by the view where the desktop offers it.
  void SetTaskbarProgress(TaskbarState state, int percent);
  TaskbarState taskbar_state() const { return taskbar_state_; }
  int taskbar_percent() const { return taskbar_percent_; }
  // Asks for the user's attention (taskbar flash / urgency hint) or stops.
  void SetAttention(bool on);
  bool attention() const { return attention_; }

  // --- User input (from the backend, the console presenter or tests) --------
  // A click on the control: ignored (false) when it is not shown or not
  // enabled (itself, an ancestor or the window). A CheckBox toggles and an
  // Option selects (with "selectchanged"), then "click" goes out.
  bool Click(Control& control);
  // Clicks the control called `name`; false when there is none.
  bool Click(std::string_view name);
  // A click at a client point on the deepest interactive control there.
  bool ClickAt(Point client_point);
  // The user changed the text of an Edit or RichEdit (ignored when read-only,
  // hidden or disabled): sets it and sends "textchanged".
  bool UserEdits(Control& control, std::string text);
  // The user picked an item of a Combo: selects it and sends "itemselect".
  bool UserChoosesItem(Control& combo, int index);
  // The user moved the focus to the control (nullptr: nowhere).
  void UserFocuses(Control* control);
  // A key press; returns true when consumed. Goes through the delegate's
  // FilterKey; an unfiltered Escape is a close request with result 0.
  bool PressKey(Key key);
  // The window manager's close command (or kWmClose): the delegate decides.
  void RequestClose(int result);
  // The user (or the desktop) moved the window.
  void UserMoves(Point origin);
  // The window gained or lost the keyboard focus.
  void UserActivates(bool active);

 private:
  friend class Control;
  friend class SkinReader;
  Window(Toolkit& toolkit, WindowDelegate* delegate, WindowParams params);
  void ControlChanged(Control& control, unsigned changes);
  void Relayout();
  void NotifyDelegate(std::string_view type, Control& sender, std::intptr_t wparam = 0, std::intptr_t lparam = 0);
  void OnWindowMessage(std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam);
  void OnTimerTick(TimerId loop_timer);
  void WindowChanged(unsigned changes);
  void ForgetControl(Control& control);

  Toolkit& toolkit_;
  WindowDelegate* delegate_;
  WindowParams params_;
  WindowId id_ = 0;
  std::unique_ptr<Control> root_;
  std::unique_ptr<WindowView> view_;
  std::map<std::string, Control*, std::less<>> by_name_;
  std::map<int, FontSpec> fonts_;
  int default_font_ = 0;

  Size client_size_{600, 400};
  Point position_;
  Size round_corner_;
  bool topmost_ = false;
  std::string title_;
  std::uint8_t opacity_ = 255;
  Color background_;
  Rect caption_rect_;
  bool visible_ = false;
  bool minimized_ = false;
  bool active_ = false;
  bool enabled_ = true;
  bool in_modal_ = false;
  bool closed_ = false;
  int result_ = 0;
  Control* focused_ = nullptr;
  TaskbarState taskbar_state_ = TaskbarState::kNone;
  int taskbar_percent_ = 0;
  bool attention_ = false;
  bool building_ = true;  // no relayout or view calls while the skin is read

  // Timers: (control, id) -> the loop's timer id for this window.
  std::map<std::pair<const Control*, TimerId>, TimerId> timers_;
  std::map<TimerId, std::pair<Control*, TimerId>> timer_owners_;
  TimerId next_loop_timer_ = 1;
};

}  // namespace oru::ui
