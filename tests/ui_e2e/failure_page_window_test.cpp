// The failure page in the real GTK window under Xvfb, reached the way a
// user reaches it: the demo package fails with a code that is retried once,
// and fails again. The user types a contact into the page (real key events
// through xdotool), which brings the send button to life, sends the error
// report and closes its box; the product server receives the ticket with
// the package's log. Screenshots of the page, empty and filled in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "telemetry/report_store.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/toolkit.h"
#include "gtk_run_support.h"

namespace oru::testing {
namespace {

using namespace std::chrono_literals;

// Every run of the demo package ends with this exit code (retried once).
constexpr char kExitVariable[] = "ORU_DEMO_SETUP_EXIT_1001";

class FailurePageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = SessionEnvironment::Start();
    if (!why.empty()) GTEST_SKIP() << "the window run needs a virtual X server here: " << why;
    run_.SetUp();
    if (HasFatalFailure()) return;
    ::setenv(kExitVariable, "2", 1);
  }
  void TearDown() override {
    ::unsetenv(kExitVariable);
    run_.TearDown();
    run_.RemoveSandbox();
  }

  DemoRunSetUp run_;
  LogCapture log_;
};

TEST_F(FailurePageWindowTest, ReportTypedIntoThePageReachesTheServer) {
  GtkRunWindow window;
  if (std::string error; !window.StartBackend(&error)) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
  ASSERT_NO_FATAL_FAILURE(window.Open(ReadFileForTesting(ORU_LANG_XML)));
  ui::MessageLoop& loop = window.loop();
  ui::OruWnd& wnd = window.wnd();
  CreateDirectoryLevels(ScreenshotDir());

  auto on_ui = [&loop](const std::function<void()>& fn) { return loop.Invoke(fn); };
  auto control_state = [&](const char* name, bool (ui::Control::*state)() const) {
    bool value = false;
    on_ui([&] { value = (wnd.window()->FindControl(name)->*state)(); });
    return value;
  };
  UserDriver user(SessionEnvironment::dir().path(), "en");
  const int code = window.Run(user, [&] {
    if (!WaitUntil([&] { return wnd.prepared(); }, 60s)) user.Fail("the preparation did not end");
    on_ui([] {});

    auto welcome = user.WaitFor({"btn_install", "cbx_agree"}, "the welcome page");
    user.Click(welcome, "cbx_agree");
    if (user.ok() && !WaitUntil([&] { return control_state("cbx_agree", &ui::Control::selected); }, 30s)) {
      user.Fail("the click on the consent box did not select it");
    }
    user.Click(welcome, "btn_install");

    auto failed = user.WaitFor({"edit_contact", "edit_remark", "btn_send_report", "btn_help", "lbl_icon",
                                "-btn_install", "-progress_download"},
                               "the failure page");
    user.Screenshot(failed, "failure_page");
    if (user.ok() && control_state("btn_send_report", &ui::Control::enabled)) user.Fail("send is enabled at first");

    user.Click(failed, "edit_contact");
    user.Type("me@example.test");
    if (user.ok() && !WaitUntil([&] { return control_state("btn_send_report", &ui::Control::enabled); }, 30s)) {
      user.Fail("typing a contact did not enable the send button");
    }
    user.Screenshot(failed, "failure_page_filled");
    user.Click(failed, "btn_send_report");

    // The box can be left by its close button as well as by OK.
    auto box = user.WaitFor({"btn_ok", "btn_close", "-btn_send_report"}, "the box that confirms the report");
    user.Click(box, "btn_close");
  });

  ASSERT_TRUE(user.ok()) << user.failure() << "\n" << log_.All();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(user.screenshots().size(), 2u);
  EXPECT_EQ(log_.Count("[WARN] OruWnd OnInstall, last retry failed! category=[1], code=[2]"), 1) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] on send report"), 1);
  EXPECT_EQ(ReportStore::Instance().Get("closetype"), "10");

  const auto tickets = run_.server().Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_NE(tickets[0].body.find(R"("title":"ORU Install Failed")"), std::string::npos) << tickets[0].body;
  EXPECT_NE(tickets[0].body.find(R"(install  error_code=[ 2 ].\r\n\r\n\r\n\r\n)"), std::string::npos)
      << tickets[0].body;
  EXPECT_NE(tickets[0].body.find(R"("email":"me@example.test")"), std::string::npos) << tickets[0].body;
  bool package_log = false;
  for (const auto& upload : run_.server().Uploads("ticket")) package_log |= upload.file_name == "ORU-1001.log";
  EXPECT_TRUE(package_log);
}

}  // namespace
}  // namespace oru::testing
