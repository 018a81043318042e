#pragma once
// The script bridge between the embedded pages and the installer: what a
// page may ask through window.external.QVClientFunction, the reply it gets
// back, and the message that tells the banner page to show its content.
//
// Pure functions; the window opens the address (in the desktop user's
// browser, as that user) through the callback it passes in.

#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace oru::ui {

// The one request a page may make: open an address in the user's browser.
struct OpenBrowserRequest {
  // The text names the action "QV_APP_OPEN_BROWSER" and the mode
  // "h5_to_app", each written compactly ("key":"value", no blanks): pages in
  // the field send them that way, and anything else is refused.
  bool supported = false;
  // The first "url" member holding a text, read with a JSON parser (escapes
  // decoded); empty when the text is not JSON or has none.
  std::string url;
};

OpenBrowserRequest ParseOpenBrowserRequest(std::string_view text);

// True for an http or https address (scheme in any case) with a host and
// without blanks or control characters: the only addresses a page may have
// opened. Everything else (file:, javascript:, a custom scheme, an option
// for the browser's command line) is refused.
bool IsBrowsableAddress(std::string_view url);

// The reply to a bridge call, compact JSON with its members in this order:
// "status", "msg" (empty), "sesssion_id" (spelt so: pages read that key),
// "action" ("QV_APP_OPEN_BROWSER") and "result".
std::string BridgeReply(int status, std::string_view result);

// Handles one QVClientFunction call: an unsupported request or an address
// that is not browsable gets 404 "unsupported method"; otherwise the address
// with the cache-busting time parameter goes to `open_page`, and the reply is 200
// "ok" when it opened, 500 "open url err" when not.
std::string HandleClientFunction(std::string_view text, const Clock& clock,
                                 const std::function<bool(const std::string& url)>& open_page);

// The argument of the banner page's "QVAppInvoke" that tells it to show its
// content: {"action":"QV_APP_SHOW_CONTENT","mode":"app_no_resp",
// "session_id":"1234567","version":"1.0","params":{}}.
std::string ShowContentMessage();

}  // namespace oru::ui
