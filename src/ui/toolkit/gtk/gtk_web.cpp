// Web controls on the backend's side. A web control is a holder box; its
// WebKitGTK view comes from the web engine module (gtk_web_engine.h), loaded
// and created when the control is first sent to a page, and not before its
// window has drawn its first frame, so that the window appears without
// waiting for the engine. Without the module the window works as before
// minus its pages: each navigation fails (once logged), scripts do not run.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "platform/loadable_module.h"
#include "platform/process_util.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/gtk/gtk_internal.h"
#include "ui/toolkit/gtk/gtk_web_engine.h"

namespace oru::ui {
namespace {

std::string& ModulePathOverride() {
  static std::string path;
  return path;
}

}  // namespace

void SetWebEngineModulePath(const std::string& path) { ModulePathOverride() = path; }

namespace gtk {
namespace {

constexpr const char* kHolderKey = "oru-web-holder";
// A window that never draws (kept hidden) gets its pages after this long.
constexpr guint kFirstFrameWaitMs = 500;

std::string ModulePath() {
  if (!ModulePathOverride().empty()) return ModulePathOverride();
  const std::string exe = OwnExecutablePath();
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" + kWebEngineModuleName;
}

// The engine, loaded once per module path; nullptr when it cannot load.
const WebEngine* Engine() {
  static std::string tried;
  static const WebEngine* engine = nullptr;
  const std::string path = ModulePath();
  if (path == tried) return engine;
  tried = path;
  engine = nullptr;
  std::string error;
  void* entry = LoadModuleSymbol(path, kWebEngineSymbol, &error);
  const WebEngine* loaded = entry ? reinterpret_cast<WebEngineEntry>(entry)() : nullptr;
  if (loaded && loaded->version != kWebEngineVersion) {
    error = path + ": version " + std::to_string(loaded->version) + ", this program needs " +
            std::to_string(kWebEngineVersion);
    loaded = nullptr;
  }
  if (!loaded) {
    Log(kLogWarn, "[WARN] web engine not loaded, pages are not shown: %s", error.c_str());
    return nullptr;
  }
  engine = loaded;
  return engine;
}

// One web control's holder: its view once there is one, the address asked
// for before that, and the page events of the view.
class WebHolder final : public WebPageEvents {
 public:
  WebHolder(Control& control, GtkWidget* box) : control_(control), box_(box) {}
  ~WebHolder() override {
    if (idle_) g_source_remove(idle_);
    if (timeout_) g_source_remove(timeout_);
    StopWatchingToplevel();
  }

  void Navigate(const std::string& url) {
    if (view_) return engine_->navigate(view_, url);
    // A view that does not exist yet shows nothing: it is blank already.
    if (url.empty() || url == "about:blank") {
      pending_.reset();
      return;
    }
    pending_ = url;
    if (FirstFrameDrawn()) {
      Start();
    } else {
      WaitForFirstFrame();
    }
  }

  void RunScript(const std::string& script, ScriptDone done) {
    if (view_) return engine_->run_script(view_, script, std::move(done));
    if (done) done(false, "no page");
  }

  bool SetZoom(double factor) { return view_ != nullptr && engine_->set_zoom(view_, factor); }

  // WebPageEvents
  void OnHttpError(const std::string& uri, int status) override {
    if (WebEvents* events = control_.web_events()) {
      events->OnNavigateError(control_, uri, status, control_.navigation_user_data());
    }
  }
  void OnLoadFailed(const std::string& uri) override { OnHttpError(uri, -1); }
  void OnDocumentComplete(const std::string& uri) override {
    if (WebEvents* events = control_.web_events()) {
      events->OnDocumentComplete(control_, uri, control_.navigation_user_data());
    }
  }
  std::string OnExternalCall(const std::string& method, const std::string& argument) override {
    WebEvents* events = control_.web_events();
    return events ? events->OnExternalCall(control_, method, argument) : std::string();
  }
  bool ShowsContextMenu() override {
    WebEvents* events = control_.web_events();
    return events != nullptr && events->ShowsContextMenu(control_);
  }

 private:
  bool FirstFrameDrawn() const {
    GtkWidget* top = gtk_widget_get_toplevel(box_);
    return gtk_widget_is_toplevel(top) && g_object_get_data(G_OBJECT(top), kFirstFrameDrawnKey) != nullptr;
  }

  void WaitForFirstFrame() {
    if (toplevel_ || idle_) return;
    GtkWidget* top = gtk_widget_get_toplevel(box_);
    if (gtk_widget_is_toplevel(top)) {
      toplevel_ = top;
      g_object_add_weak_pointer(G_OBJECT(toplevel_), reinterpret_cast<gpointer*>(&toplevel_));
      drawn_handler_ = g_signal_connect_after(toplevel_, "draw", G_CALLBACK(&WebHolder::OnToplevelDrawn), this);
    }
    timeout_ = g_timeout_add(kFirstFrameWaitMs, &WebHolder::OnWaitOver, this);
  }

  void StopWatchingToplevel() {
    if (!toplevel_) return;
    g_signal_handler_disconnect(toplevel_, drawn_handler_);
    g_object_remove_weak_pointer(G_OBJECT(toplevel_), reinterpret_cast<gpointer*>(&toplevel_));
    toplevel_ = nullptr;
  }

  // The frame is drawn when the handler returns; the engine loads after it.
  static gboolean OnToplevelDrawn(GtkWidget* top, cairo_t*, WebHolder* self) {
    g_object_set_data(G_OBJECT(top), kFirstFrameDrawnKey, GINT_TO_POINTER(1));
    self->StopWatchingToplevel();
    if (!self->idle_) self->idle_ = g_idle_add(&WebHolder::OnIdleStart, self);
    return FALSE;
  }

  static gboolean OnIdleStart(gpointer data) {
    auto* self = static_cast<WebHolder*>(data);
    self->idle_ = 0;
    self->Start();
    return G_SOURCE_REMOVE;
  }

  static gboolean OnIdleUnreachable(gpointer data) {
    auto* self = static_cast<WebHolder*>(data);
    self->idle_ = 0;
    const std::string url = std::exchange(self->unreachable_, std::string());
    self->OnLoadFailed(url);
    self->OnDocumentComplete(url);
    return G_SOURCE_REMOVE;
  }

  static gboolean OnWaitOver(gpointer data) {
    auto* self = static_cast<WebHolder*>(data);
    self->timeout_ = 0;
    self->Start();
    return G_SOURCE_REMOVE;
  }

  // Creates the view and loads the newest address asked for.
  void Start() {
    if (idle_) g_source_remove(idle_);
    if (timeout_) g_source_remove(timeout_);
    idle_ = timeout_ = 0;
    StopWatchingToplevel();
    if (!pending_) return;
    const std::string url = *std::exchange(pending_, std::nullopt);
    if (!view_) {
      engine_ = Engine();
      if (!engine_) {
        // As a page that cannot be reached: an error, then its end, from
        // the loop as a view would report them.
        unreachable_ = url;
        idle_ = g_idle_add(&WebHolder::OnIdleUnreachable, this);
        return;
      }
      view_ = engine_->create_view(this);
      gtk_box_pack_start(GTK_BOX(box_), view_, TRUE, TRUE, 0);
      gtk_widget_show(view_);
    }
    engine_->navigate(view_, url);
  }

  Control& control_;
  GtkWidget* box_;
  GtkWidget* view_ = nullptr;
  const WebEngine* engine_ = nullptr;
  std::optional<std::string> pending_;
  std::string unreachable_;
  GtkWidget* toplevel_ = nullptr;  // watched for its first frame; cleared when it goes
  gulong drawn_handler_ = 0;
  guint idle_ = 0;
  guint timeout_ = 0;
};

WebHolder* HolderOf(GtkWidget* box) { return static_cast<WebHolder*>(g_object_get_data(G_OBJECT(box), kHolderKey)); }

}  // namespace

GtkWidget* CreateWebHolder(Control& control) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_set_data_full(G_OBJECT(box), kHolderKey, new WebHolder(control, box),
                         [](gpointer holder) { delete static_cast<WebHolder*>(holder); });
  return box;
}

void WebNavigate(GtkWidget* holder, const std::string& url) { HolderOf(holder)->Navigate(url); }

void WebRunScript(GtkWidget* holder, const std::string& script, ScriptDone done) {
  HolderOf(holder)->RunScript(script, std::move(done));
}

bool WebSetZoom(GtkWidget* holder, double factor) { return HolderOf(holder)->SetZoom(factor); }

std::string JsString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  // U+2028 and U+2029 end lines in older JavaScript.
  for (const char* sep : {"\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    for (size_t pos = out.find(sep); pos != std::string::npos; pos = out.find(sep, pos)) {
      out.replace(pos, 3, sep[2] == '\xa8' ? "\\u2028" : "\\u2029");
    }
  }
  return out + "\"";
}

std::string ScriptCall(const std::string& function, const std::vector<std::string>& args) {
  std::string call = function + "(";
  for (size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + JsString(args[i]);
  return call + ")";
}

}  // namespace gtk
}  // namespace oru::ui
