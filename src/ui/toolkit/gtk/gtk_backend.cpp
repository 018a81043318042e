#include "ui/toolkit/gtk/gtk_backend.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ui/toolkit/gtk/gtk_internal.h"

namespace oru::ui {

std::unique_ptr<Backend> CreateGtkBackend(std::string* error) {
  static bool started = false;
  if (!started) {
    int argc = 0;
    char** argv = nullptr;
    // The windows draw with cairo. Opening the display, GDK would load the
    // GL stack (libGL, the Mesa driver and LLVM) only to choose visuals:
    // under Xvfb half of a minimal window's time to the screen. The setting
    // is read while GTK starts and is not left to the programs we start.
    const bool gl_chosen = g_getenv("GDK_GL") != nullptr;
    if (!gl_chosen) g_setenv("GDK_GL", "disable", TRUE);
    const bool opened = gtk_init_check(&argc, &argv);
    if (!gl_chosen) g_unsetenv("GDK_GL");
    if (!opened) {
      if (error) *error = "GTK cannot open the display (DISPLAY or WAYLAND_DISPLAY not usable)";
      return nullptr;
    }
    started = true;
    // Text in the widgets measures as the toolkit measures it (96 dpi,
    // unhinted outlines, whole-pixel metrics), so texts laid out from their
    // measured widths fit their controls.
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-xft-dpi", 96 * 1024, "gtk-xft-hinting", 1, "gtk-xft-hintstyle", "hintnone",
                   "gtk-xft-antialias", 1, nullptr);
    }
  }
  return std::make_unique<gtk::GtkBackendImpl>();
}

namespace gtk {
namespace {

// GLib source that runs the MessageLoop's queued entries and due timers; its
// timeout is the loop's own time to the next timer, and the loop wakes the
// context when another thread posts.
struct LoopSource {
  GSource source;
  MessageLoop* loop;
  GtkBackendImpl* backend;
};

gboolean LoopPrepare(GSource* source, gint* timeout) {
  auto* s = reinterpret_cast<LoopSource*>(source);
  const std::chrono::milliseconds wait = s->loop->TimeUntilWork();
  if (wait <= std::chrono::milliseconds::zero()) {
    *timeout = 0;
    return TRUE;
  }
  *timeout = wait == std::chrono::milliseconds::max()
                 ? -1
                 : static_cast<gint>(std::min<long long>(wait.count(), std::numeric_limits<gint>::max()));
  return FALSE;
}

gboolean LoopCheck(GSource* source) {
  auto* s = reinterpret_cast<LoopSource*>(source);
  return s->loop->TimeUntilWork() <= std::chrono::milliseconds::zero();
}

gboolean LoopDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<LoopSource*>(source);
  if (std::optional<int> code = s->loop->DispatchPending()) s->backend->OnQuit(*code);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kLoopFuncs = {LoopPrepare, LoopCheck, LoopDispatch, nullptr, nullptr, nullptr};

}  // namespace

GtkBackendImpl::GtkBackendImpl() {
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

GtkBackendImpl::~GtkBackendImpl() {
  if (css_idle_) g_source_remove(css_idle_);
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_));
  g_object_unref(css_);
}

int GtkBackendImpl::Run(MessageLoop& loop) {
  if (!loop.AttachToCurrentThread()) return -1;
  loop_ = &loop;
  auto* source = reinterpret_cast<LoopSource*>(g_source_new(&kLoopFuncs, sizeof(LoopSource)));
  source->loop = &loop;
  source->backend = this;
  source_ = &source->source;
  // A modal dialog runs a nested GLib loop from inside a dispatched task;
  // the loop's entries must keep running there.
  g_source_set_can_recurse(source_, TRUE);
  g_source_attach(source_, nullptr);
  GMainContext* context = g_main_context_default();
  loop.SetWakeCallback([context] { g_main_context_wakeup(context); });
  main_loop_ = g_main_loop_new(nullptr, FALSE);
  if (!quit_code_) g_main_loop_run(main_loop_);
  loop.SetWakeCallback({});
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
  g_main_loop_unref(main_loop_);
  main_loop_ = nullptr;
  return quit_code_.value_or(-1);
}

void GtkBackendImpl::OnQuit(int code) {
  if (!quit_code_) quit_code_ = code;
  if (main_loop_) g_main_loop_quit(main_loop_);
}

std::unique_ptr<WindowView> GtkBackendImpl::CreateView(Window& window) { return CreateWindowView(*this, window); }

void GtkBackendImpl::RunModal(Window& dialog) {
  GtkWindow* top = ToplevelOf(&dialog);
  if (top) gtk_window_set_modal(top, TRUE);
  while (!dialog.closed() && !quit_code_) g_main_context_iteration(nullptr, TRUE);
  if (top) gtk_window_set_modal(top, FALSE);
}

void GtkBackendImpl::EndModal(Window&) { g_main_context_wakeup(nullptr); }

Rect GtkBackendImpl::WorkArea() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return Rect{0, 0, 1024, 768};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect::FromXywh(area.x, area.y, area.width, area.height);
}

std::optional<std::string> GtkBackendImpl::PickFolder(Window* owner, const std::string& title,
                                                      const std::string& start_folder) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), ToplevelOf(owner),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (!start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
  std::optional<std::string> picked;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(chooser)) {
      picked = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return picked;
}

std::unique_ptr<TrayIcon> GtkBackendImpl::CreateTrayIcon(Window& owner, TrayHandler handler) {
  return CreateTray(owner, std::move(handler));
}

std::string GtkBackendImpl::ClipboardText() {
  std::string text;
  auto read = [&text] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (gchar* t = gtk_clipboard_wait_for_text(clipboard)) {
      text = t;
      g_free(t);
    }
  };
  if (loop_ && !loop_->IsUiThread()) {
    loop_->Invoke(read);
  } else {
    read();
  }
  return text;
}

void GtkBackendImpl::SetCss(const std::string& key, std::string css) {
  auto it = css_blocks_.find(key);
  if (it != css_blocks_.end() && it->second == css) return;
  css_blocks_[key] = std::move(css);
  ScheduleCss();
}

void GtkBackendImpl::RemoveCss(const std::string& key_prefix) {
  auto it = css_blocks_.lower_bound(key_prefix);
  while (it != css_blocks_.end() && it->first.compare(0, key_prefix.size(), key_prefix) == 0) {
    it = css_blocks_.erase(it);
  }
  ScheduleCss();
}

// One reload for a burst of changes (a window's realisation sets a block per
// control), before GTK lays out and draws again.
void GtkBackendImpl::ScheduleCss() {
  if (css_idle_) return;
  css_idle_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackendImpl*>(self);
        backend->css_idle_ = 0;
        backend->ApplyCss();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkBackendImpl::ApplyCss() {
  std::string all;
  for (const auto& [key, css] : css_blocks_) all += css;
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(css_, all.c_str(), static_cast<gssize>(all.size()), &error)) {
    g_warning("oru: skin CSS rejected: %s", error ? error->message : "?");
  }
  if (error) g_error_free(error);
}

}  // namespace gtk
}  // namespace oru::ui
