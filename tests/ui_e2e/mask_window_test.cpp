// The deferred-consent download page in the real GTK window under Xvfb: the
// mask window lies over the page and carries its minimise and close
// buttons. After each box the page shows (the running-product prompt, the
// value offer, the close box) a real click on the mask's minimise button
// must reach the mask, not the page below it: once without a window
// manager, once with a small one (openbox) when it is installed. The
// orchestrator side is a recording fake; the boxes are the real ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/language_table.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"
#include "ui/oru_wnd.h"
#include "ui/oru_wnd_test_rig.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit_dialog_presenter.h"
#include "gtk_run_support.h"
#include "xvfb_session.h"

namespace oru::testing {
namespace {

using namespace std::chrono_literals;
using ui::Window;

class MaskServices : public ui::wnd_test::RecordingServices {
 public:
  MaskServices() {
    product = {{"PrivacyPost", "1"}, {"ProductBrand", "Quorvane"}, {"ProductName", "Quorvane Studio"}};
  }
  void PrepareDown() override {}
  void BuildInstallPara(const std::string&) override {}
  std::string InstalledProductExe() const override { return "/opt/Quorvane/Studio/studio"; }
  int CountRunningProcesses(const std::string&) override { return running; }
  void TerminateRunningProcesses(const std::string&) override { running = 0; }
  int OfferType() const override { return offer_type; }
  std::string OfferTitle() const override { return "Wait"; }
  std::string OfferContent() const override { return "A gift for you"; }
  std::optional<std::uint64_t> AvailableBytes(const std::string&) override { return 100ull << 30; }
  bool InstallTasks(int) override { return false; }

  std::atomic<int> running{1};
  std::atomic<int> offer_type{1};
};

// Counts where a click on a minimise button arrived: the mask sends
// WM_HIDE_TO_TRAY, the page's own button notifies a click.
class MaskTestWnd : public ui::OruWnd {
 public:
  using OruWnd::OruWnd;
  void OnMessage(Window& w, std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) override {
    if (msg == ui::WM_HIDE_TO_TRAY) ++mask_minimise;
    OruWnd::OnMessage(w, msg, wparam, lparam);
  }
  void OnNotify(Window& w, const ui::Notification& n) override {
    if (n.type == ui::kNotifyClick && n.sender != nullptr && n.sender->name() == "btn_minimal") ++page_minimise;
    OruWnd::OnNotify(w, n);
  }
  std::atomic<int> mask_minimise{0};
  std::atomic<int> page_minimise{0};
};

class MaskWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string& why = SessionEnvironment::Start(); !why.empty()) {
      GTEST_SKIP() << "the window needs a virtual X server here: " << why;
    }
    std::string error;
    std::unique_ptr<ui::Backend> backend = ui::CreateGtkBackend(&error);
    if (!backend) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
    std::unique_ptr<ui::Skin> skin = ui::Skin::FromFolder(ORU_SKIN_DIR, &error);
    ASSERT_TRUE(skin) << error;
    std::string lang_xml;
    ASSERT_TRUE(ReadWholeFile(ORU_LANG_XML, lang_xml));
    ASSERT_TRUE(texts_.loadLangXMLData(lang_xml, "Quorvane"));
    texts_.set_current_language("English");
    toolkit_ = std::make_unique<ui::Toolkit>(loop_, std::move(backend), std::move(skin));
    toolkit_->SetTextProvider([this](std::string_view key) { return texts_.GetText(key); });
    dialogs_ = std::make_unique<ui::ToolkitDialogPresenter>(*toolkit_, texts_, OruMgr::Instance());
  }

  void TearDown() override {
    if (wnd_) wnd_->Shutdown();
    wnd_.reset();
  }

  // Runs the UI thread while `steps` play the user; they end the loop.
  void Run(UserDriver& user, const std::function<void()>& steps) {
    wnd_ = std::make_unique<MaskTestWnd>(*toolkit_, texts_, services_, *dialogs_, clock_);
    std::string error;
    ASSERT_TRUE(wnd_->Create(&error)) << error;
    wnd_->window()->Move({100, 80});
    wnd_->window()->Show(true);
    wnd_->window()->Activate();
    std::thread driver([&] {
      steps();
      loop_.Quit(0);
    });
    toolkit_->Run();
    driver.join();
    EXPECT_TRUE(user.ok()) << user.failure();
  }

  // Driver thread: the open message box, read on the UI thread.
  bool BoxOpen() {
    bool open = false;
    loop_.Invoke([&] {
      Window* box = toolkit_->FindWindowByClass("oru_messagebox");
      open = box != nullptr && box->in_modal() && !box->closed();
    });
    return open;
  }

  // Driver thread: waits for a box and presses `button` on it.
  void Answer(UserDriver& user, const std::string& what, const std::string& button) {
    if (!user.ok()) return;
    if (!WaitUntil([&] { return BoxOpen(); }, 30s)) return user.Fail(what + " did not open");
    loop_.Post([this, button] {
      if (Window* box = toolkit_->FindWindowByClass("oru_messagebox")) box->Click(button);
    });
    if (!WaitUntil([&] { return !BoxOpen(); }, 30s)) user.Fail(what + " did not close");
  }

  // Driver thread: brings the window back from the tray when a box or the
  // mask hid it there.
  void Restore() {
    bool hidden = false;
    loop_.Invoke([&] { hidden = !wnd_->window()->visible(); });
    if (!hidden) return;
    loop_.PostMessage(wnd_->window()->id(), ui::WM_TRAY_NOTIFY, ui::kTrayIconId, ui::kTrayLButtonUp);
    WaitUntil(
        [&] {
          bool shown = false;
          loop_.Invoke([&] { shown = wnd_->window()->visible() && wnd_->mask() && wnd_->mask()->window()->visible(); });
          return shown;
        },
        10s);
  }

  // Driver thread: clicks the mask's minimise button where the mask shows
  // it; the click must reach the mask.
  void ClickMaskMinimise(UserDriver& user, const std::string& after) {
    if (!user.ok()) return;
    Restore();
    // The mask: the window with the two caption buttons and no page.
    const auto found = user.WaitFor({"btn_minimal", "btn_close", "-lay_download"}, "the mask after " + after);
    loop_.Invoke([] {});  // the loop is back in GTK's: what the page asked of X is sent
    const int mask_before = wnd_->mask_minimise;
    const int page_before = wnd_->page_minimise;
    user.Click(found, "btn_minimal");
    if (!user.ok()) return;
    if (!WaitUntil([&] { return wnd_->mask_minimise > mask_before || wnd_->page_minimise > page_before; }, 10s)) {
      return user.Fail("the click after " + after + " reached no window");
    }
    if (wnd_->page_minimise > page_before) user.Fail("after " + after + " the click landed on the page under the mask");
    Restore();
  }

  void PlayEveryBox(UserDriver& user) {
    // Asked from the preparation thread while the download runs: "Close
    // Automatically".
    Answer(user, "the running-product prompt", "btn_ok");
    ClickMaskMinimise(user, "the running-product prompt");
    // The close flow's value offer, answered "continue".
    services_.offer_type = 1;
    loop_.PostMessage(wnd_->window()->id(), ui::WM_PRIVACY_CLOSE, 0, 0);
    Answer(user, "the value offer", "btn_ok");
    ClickMaskMinimise(user, "the value offer");
    // Without an offer, the close box: "Continue in Background".
    services_.offer_type = 0;
    loop_.PostMessage(wnd_->window()->id(), ui::WM_PRIVACY_CLOSE, 0, 0);
    Answer(user, "the close box", "btn_ok");
    ClickMaskMinimise(user, "the close box");
  }

  ui::MessageLoop loop_{SystemClock()};
  LanguageTable texts_;
  std::unique_ptr<ui::Toolkit> toolkit_;
  BriefPauseClock clock_;
  MaskServices services_;
  std::unique_ptr<ui::ToolkitDialogPresenter> dialogs_;
  std::unique_ptr<MaskTestWnd> wnd_;
};

TEST_F(MaskWindowTest, MaskButtonsAnswerAfterEveryBoxWithoutAWindowManager) {
  UserDriver user(SessionEnvironment::dir().path(), "en");
  Run(user, [&] { PlayEveryBox(user); });
}

// A window manager stacks the owned mask above the page itself; the page
// must not fight it.
TEST_F(MaskWindowTest, MaskButtonsAnswerAfterEveryBoxUnderAWindowManager) {
  const std::string openbox = FindProgram("openbox");
  if (openbox.empty()) GTEST_SKIP() << "no window manager here (openbox)";
  const ScopedTempDir& dir = SessionEnvironment::dir();
  const std::string ready = dir.path() + "/openbox.ready";
  std::filesystem::remove(ready);
  ChildProcess wm({{openbox, "--sm-disable", "--startup", FindProgram("touch") + " " + ready}, {}, {}, dir.path()});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }, 30s)) << wm.Stderr();
  UserDriver user(dir.path(), "en");
  Run(user, [&] { PlayEveryBox(user); });
  wm.Signal(SIGTERM);
  wm.Wait(10s);
}

}  // namespace
}  // namespace oru::testing
