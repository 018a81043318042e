#pragma once
// Test fixture of the toolkit's tests: a skin folder written by the test, a
// toolkit on the headless backend with a manual TestClock, and a delegate
// that records what a window tells it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

// Records notifications as "type:sender" (with ":wparam" for timers and
// item selections), and runs optional hooks.
class RecordingDelegate : public WindowDelegate {
 public:
  void OnNotify(Window& window, const Notification& n) override {
    std::string entry = std::string(n.type) + ":" + n.sender->name();
    if (n.type == kNotifyTimer || n.type == kNotifyItemSelect) entry += ":" + std::to_string(n.wparam);
    events.push_back(entry);
    if (on_notify) on_notify(window, n);
  }
  void OnMessage(Window&, std::uint32_t msg, std::intptr_t wparam, std::intptr_t) override {
    events.push_back("message:" + std::to_string(msg) + ":" + std::to_string(wparam));
  }
  bool OnCloseRequest(Window&, int result) override {
    events.push_back("closerequest:" + std::to_string(result));
    return allow_close;
  }
  void OnClosed(Window&, int result) override { events.push_back("closed:" + std::to_string(result)); }
  void OnMoved(Window&, Point origin) override {
    events.push_back("moved:" + std::to_string(origin.x) + "," + std::to_string(origin.y));
  }

  std::vector<std::string> events;
  bool allow_close = true;
  std::function<void(Window&, const Notification&)> on_notify;
};

class ToolkitTest : public ::testing::Test {
 protected:
  ToolkitTest() {
    auto backend = std::make_unique<HeadlessBackend>(Rect{0, 0, 1920, 1080});
    backend_ = backend.get();
    toolkit_ = std::make_unique<Toolkit>(loop_, std::move(backend), Skin::FromFolder(dir_.path()));
  }

  void WriteSkinFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_.Child(name);
    std::filesystem::create_directories(path.parent_path());
    oru::testing::WriteFileForTesting(path.string(), bytes);
  }
  // Writes `xml` as `name` and builds the window; fails the test when the
  // skin does not load.
  std::unique_ptr<Window> Load(const std::string& name, const std::string& xml, WindowDelegate* delegate = nullptr,
                               WindowParams params = {}) {
    WriteSkinFile(name, xml);
    std::string error;
    std::unique_ptr<Window> window = Window::Create(*toolkit_, name, delegate, std::move(params), &error);
    EXPECT_NE(window, nullptr) << error;
    return window;
  }

  oru::testing::ScopedTempDir dir_;
  oru::testing::TestClock clock_;
  MessageLoop loop_{clock_};
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<Toolkit> toolkit_;
};

}  // namespace oru::ui
