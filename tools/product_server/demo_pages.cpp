/*
 * Builds the complete HTML text of the installer's two demo pages by joining fixed markup, a
 * constant style sheet and script, and the escaped title. The banner starts with its #content
 * hidden, and only the embedded QVAppInvoke handler reveals it, by setting the body class to
 * "shown" when it gets a JSON message with the expected action. The licence page needs no script:
 * each of its two sections is filled with twelve numbered paragraphs from Paragraphs.
 */
#include "product_server/demo_pages.h"

#include "product_server/markup_text.h"

namespace oru::product_server {
namespace {

// The banner's content stays hidden until the installer says so; the link
// asks the installer to open the welcome page in the user's browser and
// keeps its reply in window.lastBridgeReply (and on the page).
constexpr char kBannerScript[] = R"JS(
var shownCount = 0;
var lastBridgeReply = "";
function QVAppInvoke(text) {
  var message = {};
  try { message = JSON.parse(text); } catch (e) { return "not JSON"; }
  if (message.action === "QV_APP_SHOW_CONTENT") {
    shownCount += 1;
    document.body.className = "shown";
  }
  return "";
}
function openWelcome(event) {
  event.preventDefault();
  var request = JSON.stringify({action: "QV_APP_OPEN_BROWSER", mode: "h5_to_app", session_id: "1234567",
                                version: "1.0", url: new URL("/pages/welcome", location.href).href, params: {}});
  try {
    lastBridgeReply = String(window.external.QVClientFunction(request));
  } catch (e) {
    lastBridgeReply = "no bridge: " + e;
  }
  document.getElementById("reply").textContent = lastBridgeReply;
}
)JS";

// The body is fixed at 1200 x 676 with overflow hidden, so the banner never scrolls. The rule for
// "body.shown #content" is the only one that makes the content visible, and it depends on the
// class that QVAppInvoke sets.
constexpr char kBannerStyle[] = R"CSS(
html, body { margin: 0; padding: 0; }
body { width: 1200px; height: 676px; overflow: hidden; position: relative; font-family: "Noto Sans", sans-serif;
       background: linear-gradient(135deg, #0b3d91 0%, #1398f0 60%, #35c2ff 100%); color: #fff; }
#content { visibility: hidden; }
body.shown #content { visibility: visible; }
h1 { position: absolute; left: 80px; top: 60px; margin: 0; font-size: 72px; font-weight: 700; }
p.tag { position: absolute; left: 84px; top: 160px; margin: 0; font-size: 34px; opacity: 0.9; }
a#more { position: absolute; left: 320px; top: 228px; width: 560px; height: 240px; border-radius: 32px;
         background: #ffffff; color: #0b3d91; font-size: 48px; font-weight: 700; text-align: center;
         line-height: 240px; text-decoration: none; box-shadow: 0 12px 40px rgba(0, 0, 0, 0.3); }
#reply { position: absolute; left: 84px; bottom: 40px; font-size: 22px; opacity: 0.8; }
)CSS";

// Returns `count` numbered paragraphs, counting from 1, each ending in a newline. For example, a
// count of 2 gives "<p>1. subject …</p>" and then "<p>2. subject …</p>". A count of zero or less
// gives an empty string.
std::string Paragraphs(const std::string& subject, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "<p>" + std::to_string(i) + ". " + subject +
           " This paragraph is part of the demo text; it is long enough that the page needs to scroll inside the "
           "installer's small licence area.</p>\n";
  }
  return out;
}

}  // namespace

std::string BannerPageHtml(const std::string& title) {
  // The title is escaped once and used for both <title> and <h1>. The style and script constants
  // are inserted as they are.
  const std::string t = EscapeMarkup(title);
  // The link's href is what a browser follows when the script does not run. Otherwise openWelcome
  // cancels the navigation first and asks the installer instead.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + t + "</title>\n<style>" + kBannerStyle +
         "</style>\n<script>" + kBannerScript +
         "</script></head>\n<body><div id=\"content\"><h1>" + t +
         "</h1>\n<p class=\"tag\">Create, edit and share - faster than ever.</p>\n"
         "<a id=\"more\" href=\"/pages/welcome\" onclick=\"openWelcome(event)\">See what's new</a>\n"
         "<div id=\"reply\"></div></div></body></html>\n";
}

std::string LicencePageHtml(const std::string& title) {
  const std::string t = EscapeMarkup(title);
  // Twelve paragraphs per section make both "#license" and "#privacy" taller than the small area
  // they are shown in.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
         "</title>\n<style>body { font-family: \"Noto Sans\", sans-serif; font-size: 12px; margin: 8px; color: #333; }"
         " h1 { font-size: 16px; } h2 { font-size: 14px; }</style></head>\n<body><h1>" + t +
         "</h1>\n<section id=\"license\"><h2>License Agreement</h2>\n" +
         Paragraphs("You may install and use the software on your own computers.", 12) +
         "</section>\n<section id=\"privacy\"><h2>Privacy Policy</h2>\n" +
         Paragraphs("We collect only what the installation needs and keep it safe.", 12) + "</section></body></html>\n";
}

}  // namespace oru::product_server
