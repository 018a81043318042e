#pragma once
// Dialog tests: the installer's own skin and English texts on the headless
// backend, with a manual TestClock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/language_table.h"
#include "support/test_clock.h"
#include "support/scoped_temp_dir.h"
#include "ui/dialog_common.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

class RecordingReporter final : public DialogReporter {
 public:
  void Pop(const std::string& pop_name) override { events.push_back("pop:" + pop_name); }
  void Click(const std::string& pop_name, const std::string& button) override {
    events.push_back("click:" + pop_name + ":" + button);
  }
  std::vector<std::string> events;
};

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() {
    auto backend = std::make_unique<HeadlessBackend>(Rect{0, 0, 1920, 1080});
    backend_ = backend.get();
    toolkit_ = std::make_unique<Toolkit>(loop_, std::move(backend),
                                         Skin::FromFolder(std::string(ORU_SOURCE_DIR) + "/resources/skin"));
    std::string xml = oru::testing::ReadFileForTesting(std::string(ORU_SOURCE_DIR) + "/resources/lang.xml");
    EXPECT_TRUE(texts_.loadLangXMLData(xml, "Quorvane"));
    toolkit_->SetTextProvider([this](std::string_view key) { return texts_.GetText(key); });
    EXPECT_TRUE(loop_.AttachToCurrentThread());
  }

  // A main window to own the dialogs.
  std::unique_ptr<Window> MainWindow() {
    std::string error;
    auto main = Window::Create(*toolkit_, "skin.xml", nullptr, WindowParams{"ORU", "oru", nullptr, {}}, &error);
    EXPECT_NE(main, nullptr) << error;
    return main;
  }

  // Runs the loop until `done` holds (posted answers of workers arrive).
  void PumpUntil(const std::function<bool()>& done) { ASSERT_TRUE(loop_.RunNestedUntil(done)); }
  // Moves the test clock on and runs what fell due.
  void Tick(std::chrono::milliseconds step) {
    clock_.Advance(step);
    loop_.DispatchPending();
  }

  oru::testing::ScopedTempDir dir_;
  oru::testing::TestClock clock_;
  MessageLoop loop_{clock_};
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<Toolkit> toolkit_;
  LanguageTable texts_;
};

}  // namespace oru::ui
