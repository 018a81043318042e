#pragma once
// The seam between the gtk backend and its web engine module. WebKitGTK and
// the hundred-odd libraries under it make up most of what a start would
// load, so the views live in a module of their own (oru_web_gtk.so, beside
// the executable) that the backend loads when the first page is navigated
// to, after the first window is on the screen. Both sides are built from
// this tree with the same compiler; the version guards against a module of
// another build.

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace oru::ui::gtk {

// What a view reports about its page; the backend forwards it to the
// control's WebEvents. Called on the UI thread.
class WebPageEvents {
 public:
  virtual ~WebPageEvents() = default;
  // The page arrived with an HTTP error status.
  virtual void OnHttpError(const std::string& uri, int status) = 0;
  // The load failed (no connection, refused address).
  virtual void OnLoadFailed(const std::string& uri) = 0;
  virtual void OnDocumentComplete(const std::string& uri) = 0;
  // window.external.<method>(argument) of a page script; the answer is its
  // return value.
  virtual std::string OnExternalCall(const std::string& method, const std::string& argument) = 0;
  virtual bool ShowsContextMenu() = 0;
};

// A script's result: whether it ran, and its value or error as text (the
// toolkit's ScriptDone).
using WebScriptDone = std::function<void(bool ok, const std::string& result)>;

inline constexpr int kWebEngineVersion = 1;
inline constexpr const char* kWebEngineModuleName = "oru_web_gtk.so";
inline constexpr const char* kWebEngineSymbol = "oru_web_engine";

struct WebEngine {
  int version;
  // A new view (a GtkWidget with a floating reference) reporting to
  // `events`, which must outlive it.
  GtkWidget* (*create_view)(WebPageEvents* events);
  // Loads `url` ("about:blank" for an empty one).
  void (*navigate)(GtkWidget* view, const std::string& url);
  void (*run_script)(GtkWidget* view, const std::string& script, WebScriptDone done);
  bool (*set_zoom)(GtkWidget* view, double factor);
};

using WebEngineEntry = const WebEngine* (*)();

// Whether a web view may go to `uri`: http, https, about and data only.
bool WebNavigationAllowed(const std::string& uri);

}  // namespace oru::ui::gtk

// The module's one export, named by kWebEngineSymbol.
extern "C" __attribute__((visibility("default"))) const oru::ui::gtk::WebEngine* oru_web_engine();
