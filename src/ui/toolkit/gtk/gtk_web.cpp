// Web controls as WebKitGTK views: navigations with their user data, page
// events to the control's WebEvents, script calls, and the pages'
// window.external object, answered synchronously through a prompt the view
// intercepts. (A script message handler with a reply answers with a promise;
// pages use the reply as the call's return value, which only a synchronous
// channel such as the prompt gives.)

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <utility>

#include "ui/toolkit/gtk/gtk_internal.h"

namespace oru::ui::gtk {
namespace {

constexpr const char* kControlKey = "oru-control";
constexpr const char* kStatusKey = "oru-http-status";
// Set when a load was cancelled by a newer one: its "finished" is no page.
constexpr const char* kCancelledKey = "oru-load-cancelled";
// Loads asked for by Navigate that have not started yet. Until the last
// one starts, load events belong to earlier loads (which may still commit
// and finish, one after the other), while the control's user data is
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

Control* ControlOf(WebKitWebView* view) {
  return static_cast<Control*>(g_object_get_data(G_OBJECT(view), kControlKey));
}

std::string Uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  Control* control = ControlOf(view);
  if (!control) return;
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
    if (status >= 400 && control->web_events()) {
      control->web_events()->OnNavigateError(*control, Uri(view), status, control->navigation_user_data());
    }
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (g_object_get_data(G_OBJECT(view), kCancelledKey) != nullptr) {
    // The control's user data already belongs to the navigation that
    // replaced this one; that one reports its own completion.
    g_object_set_data(G_OBJECT(view), kCancelledKey, nullptr);
    return;
  }
  if (control->web_events()) {
    control->web_events()->OnDocumentComplete(*control, Uri(view), control->navigation_user_data());
  }
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  Control* control = ControlOf(view);
  if (!control || !control->web_events()) return FALSE;
  if (PendingLoads(view) > 0) return FALSE;  // an earlier load's
  // A navigation replaced by a newer one is no failure.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    g_object_set_data(G_OBJECT(view), kCancelledKey, GINT_TO_POINTER(1));
    return FALSE;
  }
  control->web_events()->OnNavigateError(*control, uri ? uri : "", -1, control->navigation_user_data());
  return FALSE;
}

gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_PROMPT) return FALSE;
  const std::string message = webkit_script_dialog_get_message(dialog);
  const std::string marker = kExternalMarker;
  if (message.compare(0, marker.size(), marker) != 0) return FALSE;
  Control* control = ControlOf(view);
  std::string answer;
  if (control && control->web_events()) {
    const char* argument = webkit_script_dialog_prompt_get_default_text(dialog);
    answer = control->web_events()->OnExternalCall(*control, message.substr(marker.size()), argument ? argument : "");
  }
  webkit_script_dialog_prompt_set_text(dialog, answer.c_str());
  return TRUE;
}

gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  Control* control = ControlOf(view);
  const bool show = control && control->web_events() && control->web_events()->ShowsContextMenu(*control);
  return show ? FALSE : TRUE;
}

struct ScriptRequest {
  ScriptDone done;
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

}  // namespace

// The views run inside a root process and show pages from the network:
// neither our navigations nor a page's may reach local files or other
// schemes. Pages (and our own test pages) use http, https, about and data.
bool WebNavigationAllowed(const std::string& uri) {
  const std::string scheme = uri.substr(0, uri.find(':'));
  if (scheme.size() == uri.size()) return false;
  for (const char* allowed : {"http", "https", "about", "data"}) {
    if (g_ascii_strcasecmp(scheme.c_str(), allowed) == 0) return true;
  }
  return false;
}

GtkWidget* CreateWebView(Control& control) {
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
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  g_object_set_data(G_OBJECT(view), kControlKey, &control);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  return view;
}

void WebNavigate(GtkWidget* widget, Control&, const std::string& url) {
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  const char* current = webkit_web_view_get_uri(view);
  const bool blank = url.empty() || url == "about:blank";
  // A view that never loaded anything is blank already; loading the blank
  // page there would only queue a load before the real one.
  if (blank && (current == nullptr || *current == '\0') && PendingLoads(view) == 0) return;
  SetPendingLoads(view, PendingLoads(view) + 1);
  webkit_web_view_load_uri(view, blank ? "about:blank" : url.c_str());
}

void WebRunScript(GtkWidget* view, const std::string& script, ScriptDone done) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, OnScriptFinished,
                                      new ScriptRequest{std::move(done)});
}

bool WebSetZoom(GtkWidget* view, double factor) {
  if (!(factor > 0.0)) return false;
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), factor);
  return true;
}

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

}  // namespace oru::ui::gtk
