#pragma once
// What the window runs under Xvfb share: the one X session of the test
// binary, a clock that cuts the window's own pauses short, a user that
// finds controls through AT-SPI, clicks and types with xdotool and takes
// screenshots, and the in-process set-up of a run against the product
// server with the demo packages.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/language_table.h"
#include "platform/window_port.h"
#include "product_server/product_server.h"
#include "support/demo_package_fixture.h"
#include "support/scoped_temp_dir.h"
#include "ui/oru_mgr_wnd_services.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit_dialog_presenter.h"
#include "xvfb_session.h"

namespace oru::testing {

// Real time for the window, but its own pauses are cut short (the moment it
// leaves a started product before exiting, its polling steps, its retry
// delays), so a run takes no longer than its real work.
class BriefPauseClock final : public Clock {
 public:
  WallTime Now() const override { return SystemClock().Now(); }
  Ticks NowTicks() const override { return SystemClock().NowTicks(); }
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    return SystemClock().SleepFor(std::min(duration, std::chrono::milliseconds(10)), stop);
  }
};

// Where screenshots go: $ORU_SCREENSHOT_DIR, else the build's folder.
std::string ScreenshotDir();

struct Extents {
  int x = 0, y = 0, width = 0, height = 0;
};

// Plays the user on its own thread: finds controls through AT-SPI, clicks
// them and types with xdotool, and takes screenshots. The first failure is
// kept and every later step is skipped.
class UserDriver {
 public:
  UserDriver(const std::string& work_dir, const std::string& language) : work_dir_(work_dir), language_(language) {}

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  void Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
  }
  const std::vector<std::string>& screenshots() const { return screenshots_; }

  // Waits until one window shows every name of `names` (a leading "-": one
  // that must not show); the extents of that window ("frame") and of the
  // controls.
  std::map<std::string, Extents> WaitFor(const std::vector<std::string>& names, const std::string& what);
  void Click(const std::map<std::string, Extents>& found, const std::string& name);
  // Types `text` on the keyboard (into the control that has the focus).
  void Type(const std::string& text);
  // The window of `found` as <language>_<page>.png; its decoded size must be
  // the window's.
  void Screenshot(const std::map<std::string, Extents>& found, const std::string& page);

 private:
  std::string work_dir_;
  std::string language_;
  std::string failure_;
  std::vector<std::string> screenshots_;
};

// The main window on the gtk backend as start-up makes it: bound to the
// orchestrator, its port open under the id the packages are given, shown
// and active at (100, 80). Its parts go in the order a test's own locals
// did: the window before its services, the toolkit before its loop.
class GtkRunWindow {
 public:
  // Starts the gtk backend; false (the reason in *error) when GTK cannot
  // start here.
  bool StartBackend(std::string* error);
  // Makes and shows the window with the interface texts `lang_xml`; fails
  // the test (fatally; wrap in ASSERT_NO_FATAL_FAILURE) when a step fails.
  void Open(const std::string& lang_xml);

  // Runs the UI thread while `steps` play the user on a thread of their
  // own; the window then has a minute to end the run itself (none when the
  // user already failed) before the loop is quit with 1. Shuts the window,
  // its port and the engine down; returns the loop's exit code.
  int Run(UserDriver& user, const std::function<void()>& steps);

  ui::MessageLoop& loop() { return loop_; }
  ui::Toolkit& toolkit() { return *toolkit_; }
  ui::OruWnd& wnd() { return *wnd_; }
  // The packages' way in goes before the engine shuts down.
  void ClosePort() { port_.reset(); }

 private:
  std::unique_ptr<ui::Backend> backend_;
  LanguageTable texts_;
  ui::MessageLoop loop_{SystemClock()};
  std::unique_ptr<ui::Toolkit> toolkit_;
  BriefPauseClock clock_;
  std::unique_ptr<ui::OruMgrWndServices> services_;
  std::unique_ptr<ui::ToolkitDialogPresenter> dialogs_;
  std::unique_ptr<ui::OruWnd> wnd_;
  std::unique_ptr<WindowPort> port_;
};

// The process set up for one in-process run: locations in a demo sandbox,
// a 64-bit machine, the product server (demo configuration, any free port)
// named by the product XML the orchestrator has loaded, an installer log
// to upload, follow-up pages visited silently and the plain mode. Call
// SetUp from the test's SetUp (it uses gtest assertions); TearDown stops
// the server and resets the process, RemoveSandbox then removes the
// sandbox (a mount of the test's inside it goes first).
class DemoRunSetUp {
 public:
  void SetUp();
  void TearDown();
  void RemoveSandbox() { sandbox_.reset(); }
  DemoSandbox& sandbox() { return *sandbox_; }
  product_server::ProductServer& server() { return server_; }

 private:
  std::unique_ptr<DemoSandbox> sandbox_;
  product_server::ProductServer server_;
};

}  // namespace oru::testing
