/*
 * Drives CInstallConfirmWnd through the dialog test fixture with a fake host. The tests check the
 * countdown, the layout figures, tip and button states, stale-answer handling, folder picking,
 * disk clean-up, reported events, and teardown while workers are still running. FakeHost gives
 * each folder a settable need (0 unless set) and can hold a folder's need call until the test
 * releases it; this simulates a slow drive and lets a test order validation answers. The fixture's
 * folder and modal responders stand in for the user, while Tick and PumpUntil advance the timer
 * and the message loop.
 */
#include "ui/install_confirm_wnd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/file_util.h"
#include "ui/dialog_test_fixture.h"
#include "ui/format_size.h"

namespace oru::ui {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// 2^62 bytes, far beyond any free space a test volume has, so a folder given this need comes out
// too small.
constexpr std::uint64_t kHuge = 1ull << 62;

// The orchestrator's side: a need per folder, and folders whose need
// answers only when the test releases them (a slow drive).
class FakeHost final : public InstallConfirmHost {
 public:
  // Runs on validation workers: blocks while the folder is held, then returns the need that was
  // set, or 0, which makes any folder count as having enough space.
  std::uint64_t InstallSpaceNeed(const std::string& folder) const override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !held_.contains(folder); });
    auto it = needs_.find(folder);
    return it == needs_.end() ? 0 : it->second;
  }
  bool DeferredConsentMode() const override { return deferred; }
  // Records the folder, then returns analyser, or with wait_for_stop waits on a predicate that is
  // never true, so only a stop request ends the wait, and returns 143.
  std::optional<int> RunDiskUsageAnalyser(const std::string& folder, std::stop_token stop) override {
    analysed.push_back(folder);
    if (wait_for_stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, stop, [] { return false; });
      return 143;
    }
    return analyser;
  }

  void SetNeed(const std::string& folder, std::uint64_t need) {
    std::lock_guard<std::mutex> lock(mutex_);
    needs_[folder] = need;
  }
  void Hold(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(folder);
  }
  // The lock is dropped before notify_all so that woken workers can take it at once.
  void Release(const std::string& folder) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.erase(folder);
    }
    cv_.notify_all();
  }

  std::atomic<bool> deferred = false;
  std::optional<int> analyser;
  bool wait_for_stop = false;  // an analyser the user keeps open
  std::vector<std::string> analysed;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::uint64_t> needs_;
  std::set<std::string> held_;
};

class InstallConfirmTest : public DialogTest {
 protected:
  // Every dialog gets the same brand and product names, which Shown mirrors for the edit_path
  // checks.
  std::unique_ptr<CInstallConfirmWnd> Dialog(InstallConfirmReason reason, const std::string& folder) {
    InstallConfirmParams p{reason, folder, "Quorvane", "Quorvane Studio"};
    auto dialog = std::make_unique<CInstallConfirmWnd>(*toolkit_, texts_, host_, main_.get(), p, reporter_);
    std::string error;
    EXPECT_TRUE(dialog->Create(&error)) << error;
    return dialog;
  }
  // Also stops on a closed window, since a user fix can close the dialog with the same answer that
  // ends validation.
  void WaitValidated(CInstallConfirmWnd& d) {
    PumpUntil([&] { return d.state() != FolderState::kValidating || d.window()->closed(); });
  }
  std::string InstallText(CInstallConfirmWnd& d) { return d.window()->FindControl("btn_install")->text(); }
  std::string Folder(const std::string& name) { return WithTrailingSeparator(dir_.Child(name)); }
  // The folder shown for `folder`: the brand's and the product's levels below it.
  static std::string Shown(const std::string& folder) {
    return folder + "Quorvane" + kPathSeparator + "Quorvane Studio" + kPathSeparator;
  }

  FakeHost host_;
  RecordingReporter reporter_;
  std::unique_ptr<Window> main_ = MainWindow();
};

TEST_F(InstallConfirmTest, UsableFolderCountsDownFromTenAndConfirms) {
  const std::string folder = Folder("opt");
  auto d = Dialog(InstallConfirmReason::kConfirm, folder);
  Window& w = *d->window();
  EXPECT_EQ(d->state(), FolderState::kValidating);
  EXPECT_EQ(InstallText(*d), "Install");
  EXPECT_FALSE(w.FindControl("btn_install")->enabled());
  EXPECT_EQ(w.FindControl("edit_path")->text(), Shown(folder));
  WaitValidated(*d);
  ASSERT_EQ(d->state(), FolderState::kUsable);
  EXPECT_TRUE(DirectoryExists(folder));  // created by the validation
  EXPECT_TRUE(w.FindControl("btn_install")->enabled());

  // The first text is read right after validation and before any tick; nine ticks bring it to 1s,
  // and the tenth confirms.
  std::vector<std::string> texts{InstallText(*d)};
  for (int i = 0; i < 9; ++i) {
    Tick(milliseconds(1000));
    texts.push_back(InstallText(*d));
  }
  EXPECT_EQ(texts.front(), "Install (10s)");
  EXPECT_EQ(texts[1], "Install (9s)");
  EXPECT_EQ(texts.back(), "Install (1s)");
  EXPECT_FALSE(w.closed());
  Tick(milliseconds(1000));
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(w.result(), 1);
  EXPECT_TRUE(d->confirmed());
  EXPECT_EQ(d->countdown(), 0);
  // A plain confirmation closed by the countdown reports nothing.
  EXPECT_TRUE(reporter_.events.empty());
}

TEST_F(InstallConfirmTest, LayoutConstantsOfThePlainConfirmation) {
  auto d = Dialog(InstallConfirmReason::kConfirm, Folder("opt"));
  Window& w = *d->window();
  // A one-line English title: 24 high, folder row at 70, bottom start 114.
  EXPECT_EQ(w.FindControl("lbl_title")->rect(), Rect::FromXywh(106, 22, 390, 24));
  EXPECT_FALSE(w.FindControl("lbl_desc")->visible());
  EXPECT_EQ(d->bottom_start(), 114);
  EXPECT_EQ(w.FindControl("lbl_folder_bk")->rect(), (Rect{106, 70, 390, 102}));
  EXPECT_EQ(w.FindControl("edit_path")->rect(), (Rect{107, 71, 361, 101}));
  EXPECT_EQ(w.FindControl("btn_browse")->rect(), (Rect{361, 74, 385, 98}));
  EXPECT_EQ(w.FindControl("line_browse")->rect(), (Rect{358, 70, 359, 102}));
  EXPECT_EQ(w.FindControl("lab_icon")->style().bk_image.file, "file.png");
  WaitValidated(*d);
  const Rect install = w.FindControl("btn_install")->rect();
  EXPECT_EQ(install.right, 420);
  // 130 is bottom start 114 plus 16 with no tips shown; the client height 176 is 114 plus 62.
  EXPECT_EQ(install.top, 130);
  EXPECT_EQ(install.height(), 28);
  EXPECT_GE(install.width(), 92);
  EXPECT_EQ(w.client_size(), (Size{450, 176}));
}

TEST_F(InstallConfirmTest, TooLittleSpaceShowsTheDiskTipAndCleanButton) {
  const std::string folder = Folder("small");
  host_.SetNeed(folder, kHuge);
  auto d = Dialog(InstallConfirmReason::kNotEnoughSpace, folder);
  Window& w = *d->window();
  EXPECT_EQ(w.FindControl("lbl_title")->text(), texts_.GetText("Lbl_DiskFull"));
  EXPECT_TRUE(w.FindControl("lbl_desc")->visible());
  EXPECT_EQ(w.FindControl("lab_icon")->style().bk_image.file, "diskFull.png");
  WaitValidated(*d);
  ASSERT_EQ(d->state(), FolderState::kTooSmall);
  Control* tip = w.FindControl("lbl_tip_disk");
  EXPECT_TRUE(tip->visible());
  EXPECT_EQ(tip->text(), "Disk Space required: " + FormatSize(kHuge) + ", available: " + FormatSize(d->free_bytes()));
  EXPECT_EQ(tip->rect().top, d->bottom_start() + 8);
  EXPECT_FALSE(w.FindControl("lbl_tip_perm")->visible());
  Control* clean = w.FindControl("btn_clean_disk");
  Control* install = w.FindControl("btn_install");
  EXPECT_TRUE(clean->visible());
  EXPECT_FALSE(install->enabled());
  EXPECT_EQ(InstallText(*d), "Install");
  // The clean button ends 12 pixels left of install, and install sits 16 below the tip's bottom.
  EXPECT_EQ(clean->rect().right, install->rect().left - 12);
  EXPECT_EQ(install->rect().top, tip->rect().bottom + 16);
  EXPECT_EQ(w.client_size().height, std::max(tip->rect().bottom + 62, 166));
  Tick(milliseconds(5000));  // no countdown while unusable
  EXPECT_FALSE(w.closed());
  EXPECT_EQ(d->countdown(), 10);
}

TEST_F(InstallConfirmTest, FolderThatCannotBeCreatedIsNotWritable) {
  // A regular file named file makes file/sub impossible to create, so that folder is not writable.
  oru::testing::WriteFileForTesting(dir_.Child("file"), "x");
  const std::string folder = Folder("file/sub");
  auto d = Dialog(InstallConfirmReason::kConfirm, folder);
  WaitValidated(*d);
  EXPECT_EQ(d->state(), FolderState::kNotWritable);  // need 0, free 0: enough
  EXPECT_TRUE(d->window()->FindControl("lbl_tip_perm")->visible());
  EXPECT_FALSE(d->window()->FindControl("lbl_tip_disk")->visible());

  // A need of 1 exceeds the 0 free, so the same folder becomes kNeither, where the permission tip
  // stacks 8 below the disk tip.
  host_.SetNeed(folder, 1);
  auto both = Dialog(InstallConfirmReason::kConfirm, folder);
  WaitValidated(*both);
  EXPECT_EQ(both->state(), FolderState::kNeither);
  Window& w = *both->window();
  EXPECT_EQ(w.FindControl("lbl_tip_perm")->rect().top, w.FindControl("lbl_tip_disk")->rect().bottom + 8);
}

TEST_F(InstallConfirmTest, StaleValidationIsIgnored) {
  const std::string slow = Folder("slow");
  const std::string fast = Folder("fast");
  // Both needs are held so that the test decides which answer arrives first.
  host_.Hold(slow);
  host_.Hold(fast);
  host_.SetNeed(slow, kHuge);
  auto d = Dialog(InstallConfirmReason::kConfirm, slow);
  backend_->SetFolderResponder([&](const std::string&, const std::string&) { return fast; });
  ASSERT_TRUE(d->window()->Click("btn_browse"));
  // Browse started generation 2, while the slow folder's answer carries generation 1.
  EXPECT_EQ(d->generation(), 2);
  EXPECT_EQ(d->folder(), fast);
  // The old folder's answer (too small) comes first and is dropped.
  host_.Release(slow);
  // The stale answer is counted but changes nothing.
  PumpUntil([&] { return d->AnswersReceivedForTesting() == 1; });
  EXPECT_EQ(d->state(), FolderState::kValidating);
  host_.Release(fast);
  PumpUntil([&] { return d->AnswersReceivedForTesting() == 2; });
  EXPECT_EQ(d->state(), FolderState::kUsable);
  EXPECT_EQ(InstallText(*d), "Install (10s)");
  // Only the folder change is reported, because a plain confirmation that has not closed reports
  // no install.
  EXPECT_THAT(reporter_.events, ElementsAre("click:installation_confirm:installation_folder_changed"));
}

TEST_F(InstallConfirmTest, DestroyingTheDialogJoinsAPendingValidation) {
  const std::string slow = Folder("slow");
  host_.Hold(slow);
  auto d = Dialog(InstallConfirmReason::kConfirm, slow);
  // The close confirms while the validation is still blocked in the fake host.
  d->window()->RequestClose(0);
  EXPECT_TRUE(d->confirmed());
  // The release comes from another thread because d.reset() blocks in the join until the worker
  // returns.
  std::thread releaser([&] { host_.Release(slow); });
  d.reset();  // waits for the worker, whose post finds no window
  releaser.join();
  // Drains the posted message addressed to a window that no longer exists.
  loop_.DispatchPending();
}

TEST_F(InstallConfirmTest, PickingAFolderPausesAndResumesTheCountdown) {
  auto d = Dialog(InstallConfirmReason::kConfirm, Folder("a"));
  WaitValidated(*d);
  // Four ticks from 10 leave 6, and the new folder's validation keeps that count instead of
  // starting over.
  for (int i = 0; i < 4; ++i) Tick(milliseconds(1000));
  EXPECT_EQ(InstallText(*d), "Install (6s)");
  backend_->SetFolderResponder([&](const std::string&, const std::string&) { return Folder("b"); });
  ASSERT_TRUE(d->window()->Click("btn_browse"));
  EXPECT_EQ(d->state(), FolderState::kValidating);
  EXPECT_EQ(d->window()->FindControl("edit_path")->text(), Shown(Folder("b")));
  WaitValidated(*d);
  EXPECT_EQ(InstallText(*d), "Install (6s)");
  Tick(milliseconds(1000));
  EXPECT_EQ(InstallText(*d), "Install (5s)");

  // A cancelled picker only lays out again: the countdown goes on.
  backend_->SetFolderResponder([](const std::string&, const std::string&) { return std::nullopt; });
  ASSERT_TRUE(d->window()->Click("btn_browse"));
  Tick(milliseconds(1000));
  EXPECT_EQ(InstallText(*d), "Install (4s)");
}

// Inside the responder the picker is still open: the answer arrives and makes the folder usable,
// but the timer stays off until the picker returns and Relayout starts it.
TEST_F(InstallConfirmTest, NoCountdownWhileThePickerIsOpen) {
  const std::string slow = Folder("slow");
  host_.Hold(slow);
  auto d = Dialog(InstallConfirmReason::kConfirm, slow);
  backend_->SetFolderResponder([&](const std::string&, const std::string&) -> std::optional<std::string> {
    // The validation answers (usable) while the user is still choosing.
    host_.Release(slow);
    PumpUntil([&] { return d->AnswersReceivedForTesting() == 1; });
    EXPECT_EQ(d->state(), FolderState::kUsable);
    EXPECT_FALSE(d->window()->HasTimer(*d->window()->root(), CInstallConfirmWnd::kCountdownTimer));
    return std::nullopt;
  });
  ASSERT_TRUE(d->window()->Click("btn_browse"));
  EXPECT_TRUE(d->window()->HasTimer(*d->window()->root(), CInstallConfirmWnd::kCountdownTimer));
  EXPECT_EQ(InstallText(*d), "Install (10s)");
}

TEST_F(InstallConfirmTest, UserFixInPlainModeClosesAtOnceButCountsDownInDeferredConsent) {
  for (bool deferred : {false, true}) {
    host_.deferred = deferred;
    const std::string full = Folder(deferred ? "full2" : "full1");
    host_.SetNeed(full, kHuge);
    auto d = Dialog(InstallConfirmReason::kNotEnoughSpace, full);
    WaitValidated(*d);
    ASSERT_EQ(d->state(), FolderState::kTooSmall);
    // The roomy folder has need 0, so after the browse the too-small dialog becomes usable.
    // Without deferred consent this user fix closes it at once.
    backend_->SetFolderResponder([&](const std::string&, const std::string&) { return Folder("roomy"); });
    ASSERT_TRUE(d->window()->Click("btn_browse"));
    WaitValidated(*d);
    EXPECT_EQ(d->state(), FolderState::kUsable);
    EXPECT_EQ(d->window()->closed(), !deferred);
    EXPECT_EQ(d->confirmed(), !deferred);
    if (deferred) {
      EXPECT_EQ(InstallText(*d), "Install (10s)");
    }
  }
}

TEST_F(InstallConfirmTest, EveryCloseConfirms) {
  const std::string full = Folder("full");
  host_.SetNeed(full, kHuge);
  auto d = Dialog(InstallConfirmReason::kNotEnoughSpace, full);
  WaitValidated(*d);
  // A system close while the folder is still too small confirms and reports install once, from
  // OnClosed.
  d->window()->RequestClose(0);
  EXPECT_TRUE(d->window()->closed());
  EXPECT_TRUE(d->confirmed());
  EXPECT_THAT(reporter_.events, ElementsAre("click:error_full_disk:install"));

  auto plain = Dialog(InstallConfirmReason::kConfirm, Folder("ok"));
  WaitValidated(*plain);
  ASSERT_TRUE(plain->window()->Click("btn_install"));
  EXPECT_TRUE(plain->confirmed());
  EXPECT_EQ(plain->window()->result(), 1);
  EXPECT_EQ(reporter_.events.back(), "click:installation_confirm:install");
  // The test expects the dialog to consume Escape but not other keys.
  EXPECT_FALSE(plain->window()->PressKey(Key::kOther));
  EXPECT_TRUE(plain->window()->PressKey(Key::kEscape));  // swallowed
}

// A full or unwritable folder's confirmation is reported as "install"
// however the dialog closes, so btn_install reports it twice; the plain
// confirmation reports only its button.
TEST_F(InstallConfirmTest, FolderProblemsReportTheConfirmationOnEveryClose) {
  enum class How { kCountdown, kButton, kSystemClose, kUserFix };
  struct Case {
    const char* name;
    InstallConfirmReason reason;
    How how;
    std::vector<std::string> clicks;
  };
  const std::string full = "click:error_full_disk:install";
  const std::string unwritable = "click:invalid_installation_path:install";
  // On a problem dialog a button click reports install from the click and again from OnClosed; a
  // user fix reports the folder change and then the close.
  const Case cases[] = {
      {"full, countdown", InstallConfirmReason::kNotEnoughSpace, How::kCountdown, {full}},
      {"unwritable, countdown", InstallConfirmReason::kNoPermission, How::kCountdown, {unwritable}},
      {"full, button", InstallConfirmReason::kNotEnoughSpace, How::kButton, {full, full}},
      {"full, fixed by the user",
       InstallConfirmReason::kNotEnoughSpace,
       How::kUserFix,
       {"click:error_full_disk:installation_folder_changed", full}},
      {"unwritable, system close", InstallConfirmReason::kNoPermission, How::kSystemClose, {unwritable}},
      {"plain, countdown", InstallConfirmReason::kConfirm, How::kCountdown, {}},
      {"plain, button", InstallConfirmReason::kConfirm, How::kButton, {"click:installation_confirm:install"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reporter_.events.clear();
    const std::string folder = Folder("case" + std::to_string(++n));
    // Only the user-fix case starts too small. The others use need 0, so they validate as usable,
    // and the countdown or the button can close them.
    if (c.how == How::kUserFix) host_.SetNeed(folder, kHuge);
    auto d = Dialog(c.reason, folder);
    WaitValidated(*d);
    switch (c.how) {
      case How::kCountdown:
        ASSERT_EQ(d->state(), FolderState::kUsable);
        // Ten one-second ticks run the countdown from 10 to 0.
        for (int i = 0; i < 10; ++i) Tick(milliseconds(1000));
        break;
      case How::kButton:
        ASSERT_TRUE(d->window()->Click("btn_install"));
        break;
      case How::kSystemClose:
        d->window()->RequestClose(0);
        break;
      case How::kUserFix:
        backend_->SetFolderResponder([&](const std::string&, const std::string&) { return Folder("roomy"); });
        ASSERT_TRUE(d->window()->Click("btn_browse"));
        WaitValidated(*d);
        break;
    }
    EXPECT_TRUE(d->window()->closed());
    EXPECT_TRUE(d->confirmed());
    EXPECT_EQ(reporter_.events, c.clicks);
  }
}

TEST_F(InstallConfirmTest, DiskCleanUpRunsTheAnalyserOrTellsTheSpace) {
  const std::string full = Folder("full");
  host_.SetNeed(full, kHuge);
  // An analyser exit code of 0 comes back in wparam with lparam 0, so the dialog only logs it and
  // revalidates, with no message box.
  host_.analyser = 0;
  auto d = Dialog(InstallConfirmReason::kNotEnoughSpace, full);
  WaitValidated(*d);
  const int before = d->generation();
  ASSERT_TRUE(d->window()->Click("btn_clean_disk"));
  EXPECT_FALSE(d->window()->enabled());  // while the analyser runs
  // The revalidation after the done message bumps the generation, which shows that the message was
  // handled.
  PumpUntil([&] { return d->generation() > before; });
  EXPECT_TRUE(d->window()->enabled());
  WaitValidated(*d);
  EXPECT_EQ(host_.analysed, std::vector<std::string>{full});
  EXPECT_EQ(reporter_.events.back(), "click:error_full_disk:clean_disk");

  // Without an analyser the user learns the needed and free space.
  host_.analyser.reset();
  std::string told;
  // Stands in for the user at the modal box: it reads the text and presses OK so that TellSpace
  // returns.
  backend_->SetModalResponder([&](Window& box) {
    told = box.FindControl("edit_content")->text();
    box.Click("btn_ok");
  });
  const int second = d->generation();
  ASSERT_TRUE(d->window()->Click("btn_clean_disk"));
  PumpUntil([&] { return d->generation() > second; });
  EXPECT_EQ(told, "Disk Space required: " + FormatSize(kHuge) + ", available: " + FormatSize(d->free_bytes()));
}

TEST_F(InstallConfirmTest, ClosingWhileTheAnalyserRunsStopsIt) {
  const std::string full = Folder("full");
  host_.SetNeed(full, kHuge);
  // The fake analyser now blocks until its stop token fires, like a tool the user leaves open.
  host_.wait_for_stop = true;
  auto d = Dialog(InstallConfirmReason::kNotEnoughSpace, full);
  WaitValidated(*d);
  ASSERT_TRUE(d->window()->Click("btn_clean_disk"));
  // RequestClose still closes and confirms while the analyser runs.
  d->window()->RequestClose(0);
  EXPECT_TRUE(d->confirmed());
  d.reset();  // stops the analyser and joins its worker
  // Drains the done message that the stopped worker posted after the window was gone.
  loop_.DispatchPending();
}

}  // namespace
}  // namespace oru::ui
