// The web engine module (oru_web_gtk.so): web controls as WebKitGTK views,
// loaded by the gtk backend when the first page is navigated to
// (gtk_web_engine.h). Navigations, page events to the backend's
// WebPageEvents, script calls, and the pages' window.external object,
// answered synchronously through a prompt the view intercepts. (A script
// message handler with a reply answers with a promise; pages use the reply
// as the call's return value, which only a synchronous channel such as the
// prompt gives.)

#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "ui/toolkit/gtk/gtk_web_engine.h"

namespace oru::ui::gtk {
namespace {

constexpr const char* kEventsKey = "oru-page-events";
constexpr const char* kStatusKey = "oru-http-status";
// Set when a load was cancelled by a newer one: its "finished" is no page.
constexpr const char* kCancelledKey = "oru-load-cancelled";
// Loads asked for by Navigate that have not started yet. Until the last
// one starts, load events belong to earlier loads (which may still commit
// and finish, one after the other), while the backend's user data is
// already the newest navigation's: they are not reported.
constexpr const char* kPendingLoadsKey = "oru-pending-loads";

int PendingLoads(WebKitWebView* view) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kPendingLoadsKey));
}
void SetPendingLoads(WebKitWebView* view, int count) {
  g_object_set_data(G_OBJECT(view), kPendingLoadsKey, GINT_TO_POINTER(count));
}
// Marks the prompts that carry window.external calls.
constexpr const char* kExternalMarker = "\x01oru-external\x01";

// window.external.<name>(argument) returns what the installer answers.
constexpr const char* kExternalScript = R"JS(
(function () {
  var marker = "\u0001oru-external\u0001";
  var external = new Proxy({}, {
    get: function (target, name) {
      if (typeof name !== "string") return undefined;
      return function (argument) {
        var answer = window.prompt(marker + name, argument === undefined ? "" : String(argument));
        return answer === null ? "" : answer;
      };
    }
  });
  try { Object.defineProperty(window, "external", { value: external, configurable: true }); } catch (e) {}
})();
)JS";

WebPageEvents* EventsOf(WebKitWebView* view) {
  return static_cast<WebPageEvents*>(g_object_get_data(G_OBJECT(view), kEventsKey));
}

std::string Uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  WebPageEvents* events = EventsOf(view);
  if (!events) return;
  if (event == WEBKIT_LOAD_STARTED) {
    if (PendingLoads(view) > 0) SetPendingLoads(view, PendingLoads(view) - 1);
    return;
  }
  if (PendingLoads(view) > 0) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    int status = 0;
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
      if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
        status = static_cast<int>(webkit_uri_response_get_status_code(response));
      }
    }
    g_object_set_data(G_OBJECT(view), kStatusKey, GINT_TO_POINTER(status));
    if (status >= 400) events->OnHttpError(Uri(view), status);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (g_object_get_data(G_OBJECT(view), kCancelledKey) != nullptr) {
    // The backend's user data already belongs to the navigation that
    // replaced this one; that one reports its own completion.
    g_object_set_data(G_OBJECT(view), kCancelledKey, nullptr);
    return;
  }
  events->OnDocumentComplete(Uri(view));
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  WebPageEvents* events = EventsOf(view);
  if (!events) return FALSE;
  if (PendingLoads(view) > 0) return FALSE;  // an earlier load's
  // A navigation replaced by a newer one is no failure.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    g_object_set_data(G_OBJECT(view), kCancelledKey, GINT_TO_POINTER(1));
    return FALSE;
  }
  events->OnLoadFailed(uri ? uri : "");
  return FALSE;
}

gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_PROMPT) return FALSE;
  const std::string message = webkit_script_dialog_get_message(dialog);
  const std::string marker = kExternalMarker;
  if (message.compare(0, marker.size(), marker) != 0) return FALSE;
  WebPageEvents* events = EventsOf(view);
  std::string answer;
  if (events) {
    const char* argument = webkit_script_dialog_prompt_get_default_text(dialog);
    answer = events->OnExternalCall(message.substr(marker.size()), argument ? argument : "");
  }
  webkit_script_dialog_prompt_set_text(dialog, answer.c_str());
  return TRUE;
}

gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  WebPageEvents* events = EventsOf(view);
  return events && events->ShowsContextMenu() ? FALSE : TRUE;
}

struct ScriptRequest {
  WebScriptDone done;
};

void OnScriptFinished(GObject* object, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<ScriptRequest*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  std::string text;
  bool ok = value != nullptr;
  if (value) {
    gchar* s = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (s) text = s;
    g_free(s);
    g_object_unref(value);
  }
  if (error) {
    // The engine's description ("ReferenceError: Can't find variable: f").
    if (!ok && error->message) text = error->message;
    g_error_free(error);
  }
  if (request->done) request->done(ok, text);
  delete request;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (WebNavigationAllowed(uri != nullptr ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* CreateView(WebPageEvents* events) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kExternalScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Embedded pages show no scroll bars (they still scroll by wheel, keys
  // and anchors): the controls are small and sized for their pages.
  WebKitUserStyleSheet* style =
      webkit_user_style_sheet_new("::-webkit-scrollbar { display: none; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, style);
  webkit_user_style_sheet_unref(style);
  // Pages draw in software into the view's own backing store: an
  // accelerated view draws nothing through gtk_widget_draw, with which a
  // see-through window over it paints it beneath itself where no compositor
  // blends the two, and controls drawn over it (the caption buttons) land on
  // black; the small pages need no GPU either. The policy is given at
  // construction: set on a made view it does not keep the view out of the
  // compositing mode.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_set_data(G_OBJECT(view), kEventsKey, events);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  return view;
}

void Navigate(GtkWidget* widget, const std::string& url) {
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  const char* current = webkit_web_view_get_uri(view);
  const bool blank = url.empty() || url == "about:blank";
  // A view that never loaded anything is blank already; loading the blank
  // page there would only queue a load before the real one.
  if (blank && (current == nullptr || *current == '\0') && PendingLoads(view) == 0) return;
  SetPendingLoads(view, PendingLoads(view) + 1);
  webkit_web_view_load_uri(view, blank ? "about:blank" : url.c_str());
}

void RunScript(GtkWidget* view, const std::string& script, WebScriptDone done) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, OnScriptFinished,
                                      new ScriptRequest{std::move(done)});
}

bool SetZoom(GtkWidget* view, double factor) {
  if (!(factor > 0.0)) return false;
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), factor);
  return true;
}

constexpr WebEngine kEngine = {kWebEngineVersion, &CreateView, &Navigate, &RunScript, &SetZoom};

}  // namespace
}  // namespace oru::ui::gtk

extern "C" const oru::ui::gtk::WebEngine* oru_web_engine() {
  return &oru::ui::gtk::kEngine;
}
