/*
 * Handles the page's request to open an address in the browser and builds the JSON replies.
 * HandleClientFunction runs the path: ParseOpenBrowserRequest detects the request and extracts the
 * address, IsBrowsableAddress screens it, open_page opens it with a timestamp parameter added, and
 * BridgeReply reports a status. ShowContentMessage builds a separate show-content message.
 */
#include "ui/web_bridge.h"

#include <optional>

#include "common/json.h"
#include "common/log.h"
#include "probes/platform_facts.h"

namespace oru::ui {
namespace {

constexpr char kOpenBrowserAction[] = "\"action\":\"QV_APP_OPEN_BROWSER\"";
constexpr char kPageMode[] = "\"mode\":\"h5_to_app\"";
constexpr char kSessionId[] = "1234567";

// Only text is lowercased, so prefix must already be lowercase ASCII.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Pages put the address at the top level; some wrap it in "params".
std::string UrlMember(std::string_view text) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(text);
  if (!doc) return {};
  const JsonView root = doc->root();
  // The top-level url is tried before params.url, and the first string found wins; if neither is a
  // string, the address is empty.
  for (const JsonView& holder : {root, root.Get("params")}) {
    if (std::optional<std::string> url = holder.Get("url").String()) return *url;
  }
  return {};
}

}  // namespace

OpenBrowserRequest ParseOpenBrowserRequest(std::string_view text) {
  OpenBrowserRequest request;
  // Both markers are matched as exact substrings with their quotes, so "action": written with a
  // space after the colon is not recognised.
  request.supported = text.find(kOpenBrowserAction) != std::string_view::npos &&
                      text.find(kPageMode) != std::string_view::npos;
  if (request.supported) request.url = UrlMember(text);
  return request;
}

bool IsBrowsableAddress(std::string_view url) {
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // The whole address is scanned, scheme included, and any space, control character or DEL rejects
  // it.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // A host, not straight away a path, query or fragment.
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

std::string BridgeReply(int status, std::string_view result) {
  JsonObjectBuilder reply;
  reply.AddInteger("status", status)
      .AddString("msg", "")
      .AddString("sesssion_id", kSessionId)
      .AddString("action", "QV_APP_OPEN_BROWSER")
      .AddString("result", result);
  return reply.Print();
}

std::string HandleClientFunction(std::string_view text, const Clock& clock,
                                 const std::function<bool(const std::string& url)>& open_page) {
  const OpenBrowserRequest request = ParseOpenBrowserRequest(text);
  if (!request.supported) return BridgeReply(404, "unsupported method");
  if (!IsBrowsableAddress(request.url)) {
    std::string shown = request.url;  // the page's text: no line breaks into the log
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    Log(kLogWarn, "[WARN] QVClientFunction, refused url=[%s].", shown.c_str());
    return BridgeReply(404, "unsupported method");
  }
  // A false return from open_page becomes status 500, while refused and unsupported requests both
  // get 404.
  if (!open_page(AppendTimestampParam(request.url, clock))) return BridgeReply(500, "open url err");
  return BridgeReply(200, "ok");
}

std::string ShowContentMessage() {
  JsonObjectBuilder message;
  message.AddString("action", "QV_APP_SHOW_CONTENT")
      .AddString("mode", "app_no_resp")
      .AddString("session_id", kSessionId)
      .AddString("version", "1.0")
      .AddObject("params", JsonObjectBuilder());
  return message.Print();
}

}  // namespace oru::ui
