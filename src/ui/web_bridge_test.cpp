/*
 * Checks the script bridge through HandleClientFunction by replaying a table of page requests
 * against a browser-start callback that records each address it receives and answers with the
 * case's own result. Each case fixes both the exact reply text and the one address (or none) that
 * reached the callback, so a refusal also proves nothing was opened. A last assertion checks the
 * single warning line left by the refused address with a line break. A second test pins the
 * banner's show-content message byte for byte.
 */
#include "ui/web_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_clock.h"

namespace oru::ui {
namespace {

// Replies are compared as whole strings, so any change to member order, blanks, the fixed session
// id or the status and result pairs fails the table.
constexpr char kOk[] = R"({"status":200,"msg":"","sesssion_id":"1234567","action":"QV_APP_OPEN_BROWSER","result":"ok"})";
constexpr char kUnsupported[] =
    R"({"status":404,"msg":"","sesssion_id":"1234567","action":"QV_APP_OPEN_BROWSER","result":"unsupported method"})";
constexpr char kOpenFailed[] =
    R"({"status":500,"msg":"","sesssion_id":"1234567","action":"QV_APP_OPEN_BROWSER","result":"open url err"})";

// One row of the table: a request text, the callback's answer, and the reply and opened address
// that this pair must produce.
struct BridgeCase {
  const char* name;
  std::string text;
  bool opens;          // what the browser start answers
  std::string reply;   // the exact reply
  std::string opened;  // the address handed to the browser; empty: none
};

// The test clock's wall time.
const std::string kTime = "_t=1704067200";

const std::vector<BridgeCase>& Cases() {
  static const std::vector<BridgeCase> cases = {
      {"compact request", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://q.test/offer"})", true,
       kOk, "https://q.test/offer?" + kTime},
      {"address with a query", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"http://q.test/a?b=1"})",
       true, kOk, "http://q.test/a?b=1&" + kTime},
      {"address inside params",
       R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","params":{"url":"https://q.test/p"}})", true, kOk,
       "https://q.test/p?" + kTime},
      {"escaped address is decoded",
       R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https:\/\/q.test\/e\u0073"})", true, kOk,
       "https://q.test/es?" + kTime},
      {"scheme in capitals", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"HTTPS://Q.test"})", true,
       kOk, "HTTPS://Q.test?" + kTime},
      {"browser does not start", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://q.test"})",
       false, kOpenFailed, "https://q.test?" + kTime},
      {"blank after the action's colon",
       R"({"action": "QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://q.test"})", true, kUnsupported, ""},
      {"blank after the mode's colon", R"({"action":"QV_APP_OPEN_BROWSER","mode": "h5_to_app","url":"https://q.test"})",
       true, kUnsupported, ""},
      {"other action", R"({"action":"QV_APP_CLOSE","mode":"h5_to_app","url":"https://q.test"})", true, kUnsupported,
       ""},
      {"other mode", R"({"action":"QV_APP_OPEN_BROWSER","mode":"app_no_resp","url":"https://q.test"})", true,
       kUnsupported, ""},
      {"no address", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app"})", true, kUnsupported, ""},
      {"local file", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"file:///etc/shadow"})", true,
       kUnsupported, ""},
      {"script address", R"x({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"javascript:alert(1)"})x", true,
       kUnsupported, ""},
      {"product's own scheme", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"qvapplaunch://run"})",
       true, kUnsupported, ""},
      {"browser option", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"--remote-debugging-port=1"})",
       true, kUnsupported, ""},
      {"address with a line break", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://q.test/\nx"})",
       true, kUnsupported, ""},
      {"scheme without host", R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https:///etc"})", true,
       kUnsupported, ""},
      {"not JSON", R"("action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://q.test")", true, kUnsupported,
       ""},
      {"empty text", "", true, kUnsupported, ""},
  };
  return cases;
}

// One log capture and one clock serve every case, so the warning count after the loop covers the
// whole table, and only the line-break case is expected to write that line.
TEST(WebBridgeTest, ClientFunctionRepliesAndOpensOnlyWebAddresses) {
  oru::testing::LogCapture log;
  oru::testing::TestClock clock;
  for (const BridgeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    // Every call is recorded before the case's answer is returned, so the "browser does not start"
    // case still lists its address while its reply is the 500 one.
    const std::string reply = HandleClientFunction(c.text, clock, [&](const std::string& url) {
      opened.push_back(url);
      return c.opens;
    });
    EXPECT_EQ(reply, c.reply);
    // An empty expected address means no call at all, not one call with an empty address.
    EXPECT_EQ(opened, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
  }
  // A refused address is logged on one line.
  EXPECT_EQ(log.Count("[WARN] QVClientFunction, refused url=[https://q.test/?x]."), 1) << log.All();
}

// No blanks, and members in the order the header lists, with "params" as an empty object.
TEST(WebBridgeTest, ShowContentMessageIsCompactJsonInItsOrder) {
  EXPECT_EQ(ShowContentMessage(),
            R"({"action":"QV_APP_SHOW_CONTENT","mode":"app_no_resp","session_id":"1234567","version":"1.0","params":{}})");
}

}  // namespace
}  // namespace oru::ui
