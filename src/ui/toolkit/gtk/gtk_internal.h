#pragma once
// Pieces the gtk backend's files share. Not for use outside src/ui/toolkit/gtk.

#include <gtk/gtk.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/control.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/window.h"

namespace oru::ui::gtk {

class GtkBackendImpl;

// The realisation of one Window (gtk_window_view.cpp).
std::unique_ptr<WindowView> CreateWindowView(GtkBackendImpl& backend, Window& window);
// The GtkWindow of a window realised by this backend; nullptr otherwise.
GtkWindow* ToplevelOf(const Window* window);

// The tray icon (gtk_tray.cpp). `loop` carries events to the UI thread.
std::unique_ptr<TrayIcon> CreateTray(Window& owner, TrayHandler handler);

// Set on a toplevel GtkWindow once it has drawn its first frame.
inline constexpr const char* kFirstFrameDrawnKey = "oru-first-frame-drawn";

// Web controls (gtk_web.cpp): a holder widget whose web view is created on
// the first navigation to a page, after the window's first frame.
GtkWidget* CreateWebHolder(Control& control);
void WebNavigate(GtkWidget* holder, const std::string& url);
void WebRunScript(GtkWidget* holder, const std::string& script, ScriptDone done);
bool WebSetZoom(GtkWidget* holder, double factor);
// "f("a","b")" with each argument as a JavaScript string literal.
std::string ScriptCall(const std::string& function, const std::vector<std::string>& args);
// A JSON/JavaScript string literal of a UTF-8 text.
std::string JsString(std::string_view text);

// CSS and text (gtk_style.cpp).
// The CSS that gives the widget named `widget_name` the control's font,
// colours and padding and removes GTK's own backgrounds and borders.
std::string ControlCss(const Control& control, const std::string& widget_name);
// Pango markup of a text with the language files' tags ({f N}, {c #rgb},
// {b}, {i}, {u} and their closing forms); nullopt when it has none.
std::optional<std::string> MarkupOfTaggedText(const Window& window, std::string_view text);

class GtkBackendImpl final : public Backend {
 public:
  GtkBackendImpl();
  ~GtkBackendImpl() override;

  const char* name() const override { return "gtk"; }
  int Run(MessageLoop& loop) override;
  std::unique_ptr<WindowView> CreateView(Window& window) override;
  void RunModal(Window& dialog) override;
  void EndModal(Window& dialog) override;
  Rect WorkArea() const override;
  std::optional<std::string> PickFolder(Window* owner, const std::string& title,
                                        const std::string& start_folder) override;
  std::unique_ptr<TrayIcon> CreateTrayIcon(Window& owner, TrayHandler handler) override;
  std::string ClipboardText() override;

  // The screen-wide style sheet: one block per realised control.
  void SetCss(const std::string& key, std::string css);
  void RemoveCss(const std::string& key_prefix);

  // Called by the loop source when DispatchPending reached the quit.
  void OnQuit(int code);
  bool quitting() const { return quit_code_.has_value(); }

 private:
  void ScheduleCss();
  void ApplyCss();

  MessageLoop* loop_ = nullptr;
  GSource* source_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  std::optional<int> quit_code_;
  GtkCssProvider* css_ = nullptr;
  std::map<std::string, std::string> css_blocks_;
  guint css_idle_ = 0;
};

}  // namespace oru::ui::gtk
