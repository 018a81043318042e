#pragma once
// The small interface between the toolkit's model (Window, Control) and a
// backend that realises it: gtk (a real GTK 3 window) or headless (the model
// only, PNG rendering on request). The backend is chosen in one place by the
// front end; nothing above the toolkit knows which one runs.
//
// Threads: every call on the UI thread, except where a comment says
// otherwise.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/toolkit/control.h"
#include "ui/toolkit/geometry.h"
#include "ui/toolkit/skin.h"

namespace oru::ui {

class MessageLoop;
class Window;

// The backend's realisation of one Window. Created by Backend::CreateView
// while the window is built; destroyed with the window.
class WindowView {
 public:
  virtual ~WindowView() = default;
  // The control tree is built and laid out (rectangles are final); create
  // whatever the backend shows. Called once, before the delegate's
  // OnInitWindow; the window is not visible yet. Web controls whose url()
  // is set by then (the skin's "homepage") are loaded here.
  virtual void Realize() = 0;
  // The control changed (ControlChange bits of window.h). Rectangles are in
  // window client coordinates and already recomputed.
  virtual void ControlChanged(Control& control, unsigned changes) = 0;
  // The window changed (WindowChange bits of window.h); read the new values
  // from the Window.
  virtual void WindowChanged(unsigned changes) = 0;
  // Web controls: load an address; run script in the page. A backend without
  // pages answers `done` with false.
  virtual void Navigate(Control& web, const std::string& url) = 0;
  virtual void CallScript(Control& web, const std::string& function, const std::vector<std::string>& args,
                          ScriptDone done) = 0;
  virtual void RunScript(Control& web, const std::string& script, ScriptDone done) = 0;
  // Zooms the page view; false when the backend cannot.
  virtual bool SetPageZoom(Control& web, double factor) {
    (void)web;
    (void)factor;
    return false;
  }
};

// The tray icon's events.
enum class TrayEvent {
  kActivate,       // left click, double click: restore the window
  kBalloonClick,   // the balloon (notification) was clicked
  kMenuCommand,    // a menu item was chosen; the command comes with it
};
using TrayHandler = std::function<void(TrayEvent event, int command)>;

struct TrayMenuItem {
  int command = 0;
  std::string text;
};

// A notification-area icon with tooltip, balloon texts and a small menu.
// Where the desktop has no tray the icon reports failure from Add and the
// caller keeps its window visible.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon; false when the desktop offers no tray.
  virtual bool Add(const ImageData& icon, const std::string& tooltip) = 0;
  virtual void Remove() = 0;
  virtual bool added() const = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // A balloon (a desktop notification under gtk).
  virtual void ShowBalloon(const std::string& title, const std::string& text, std::chrono::milliseconds timeout) = 0;
  virtual void SetMenu(std::vector<TrayMenuItem> items) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // "gtk" or "headless".
  virtual const char* name() const = 0;

  // Runs the UI thread's message loop until it quits; returns the quit
  // code (under gtk the loop runs inside GLib's main loop).
  virtual int Run(MessageLoop& loop) = 0;

  virtual std::unique_ptr<WindowView> CreateView(Window& window) = 0;
  // Runs `dialog` modally: returns when dialog.closed() or when the message
  // loop quits. The toolkit disables the owner before and enables it after.
  virtual void RunModal(Window& dialog) = 0;
  // The dialog closed; a nested loop of RunModal may end.
  virtual void EndModal(Window& dialog) = 0;

  // The screen's work area (for centring).
  virtual Rect WorkArea() const = 0;
  // The folder picker, owned by `owner`; nullopt when cancelled. Blocks the
  // UI thread's caller as a modal dialog (the loop keeps dispatching).
  virtual std::optional<std::string> PickFolder(Window* owner, const std::string& title,
                                                const std::string& start_folder) = 0;
  // A tray icon for `owner`; its events arrive through `handler` on the UI
  // thread.
  virtual std::unique_ptr<TrayIcon> CreateTrayIcon(Window& owner, TrayHandler handler) = 0;
  // The clipboard's plain text; empty when there is none. Any thread: the
  // call is carried to the UI thread when needed.
  virtual std::string ClipboardText() = 0;
};

}  // namespace oru::ui
