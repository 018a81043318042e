#pragma once
// The main window on the headless backend with the real skin, for the
// window's tests: a recording stand-in for the orchestrator side, one for
// the dialogs, and a rig that owns the loop and the window. The window's
// decisions are what these tests check; the services and dialogs have their
// own tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/down_task.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/headless/headless_backend.h"

namespace oru::ui::wnd_test {

// A one-shot gate a worker waits at until the test opens it.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class WndTestServices : public OruWndServices {
 public:
  std::string ProductValue(std::string_view name) const override {
    auto it = product.find(std::string(name));
    return it == product.end() ? std::string() : it->second;
  }
  RunState& run_state() override { return state; }
  bool IsForkMode() const override { return fork; }
  std::string DefaultInstallRoot() const override { return "/opt"; }
  std::string ServerLanguages() const override { return ""; }
  std::string StartupProductName() const override { return "Studio"; }
  std::string AdminPathRule() const override { return ""; }
  std::string ServerLicenceUrl() const override { return ""; }
  std::string ServerPrivacyUrl() const override { return ""; }
  std::string BannerUrl() const override { return ""; }
  std::string LicencePageUrl() const override { return ""; }
  std::string ServerVersion() const override { return "2.0.0"; }
  std::string InstalledVersion() const override { return ""; }
  bool IsProductInstalled() const override { return false; }
  bool RefusesThisSystem() const override { return refuses_system; }
  void PrepareDown() override {
    Record("PrepareDown");
    prepare_gate.Wait();
    Record("PrepareDown:end");
  }
  void BuildInstallPara(const std::string&) override {}
  void StartDownTasks(int kind) override { Record("StartDownTasks:" + std::to_string(kind)); }
  void WriteRunConfig() override { Record("WriteRunConfig"); }
  void DeleteRunConfig() override {}
  void ReevaluateStorage() override {}
  bool HasEnoughSpace(const std::string&) override { return true; }
  void SetConfirmationShown() override {}
  bool CompanionOffered() const override { return false; }
  bool CompanionApplies() const override { return false; }
  void DeleteInstalledPackages() override {}
  bool StartupProduct() override { return true; }
  void OpenFollowUpPages() override {}
  void StartCompanionIfHostGone() override {}
  bool OpenInBrowser(const std::string&) override { return true; }
  bool IsSystemPath(const std::string&) const override { return false; }
  bool IsFolderWritable(const std::string&) override { return true; }
  bool CreateFolderLevels(const std::string&) override { return true; }
  std::string InstalledProductExe() const override { return ""; }
  int CountRunningProcesses(const std::string&) override { return 0; }
  void TerminateRunningProcesses(const std::string&) override {}
  void Pop(const std::string& pop) override { Record("pop:" + pop); }
  void Click(const std::string& pop, const std::string& button) override { Record("click:" + pop + "/" + button); }
  void FireEvent(const std::string& event) override { Record("event:" + event); }
  void RestartAnalytics(const std::string&) override {}
  void AllowReport() override {}
  void ReportOmitDependents() override {}
  void RecordReport(const std::string& key, const std::string& value) override { Record(key + "=" + value); }

  int OfferType() const override { return offer_type; }
  std::string OfferTitle() const override { return offer_title; }
  std::string OfferContent() const override { return offer_content; }
  std::string OfferEmail() const override { return "user@example.test"; }
  int ApplyRetentionBenefit(const std::string& email) override {
    Record("apply:" + email);
    apply_gate.Wait();
    Record("apply:end");
    return apply_code;
  }
  void SetApplyResult(int code) override { apply_result = code; }
  int ApplyResult() const override { return apply_result; }
  bool InstallHeld() const override { return install_held; }
  void StopAllTasks() override {
    Record("StopAllTasks");
    // The engine reports every dropped task as cancelled (13), on its own
    // worker thread, before the drop returns.
    if (engine_ != nullptr) {
      std::thread worker([this] {
        DownTask task;
        task.product_id = 2001;
        engine_->OnFinished(task, 13);
      });
      worker.join();
    }
  }
  void CreateInstallerShortcut() override { Record("CreateShortcut"); }
  void RemoveInstallerShortcut() override { Record("RemoveShortcut"); }
  bool CollectTaskReport() override {
    Record("CollectTaskReport");
    return true;
  }
  void SendTrackReport(bool deferred) override { Record(std::string("SendTrackReport:") + (deferred ? "1" : "0")); }
  void FlushAnalytics() override { Record("FlushAnalytics"); }
  void ReportRedeemFailed(int code) override { Record("redeem_failed:" + std::to_string(code)); }
  std::string ProductDisplayName() const override { return "Quorvane Studio"; }
  ImageData ProgramIcon() const override { return icon; }
  bool OpenPackagePage() override {
    Record("OpenPackagePage");
    return true;
  }
  bool OpenInstallErrorPage() override {
    Record("OpenInstallErrorPage");
    return true;
  }
  std::string ReportValue(const std::string& key) const override {
    auto it = report_values.find(key);
    return it == report_values.end() ? std::string() : it->second;
  }
  std::string PackageLogPath() const override { return "/tmp/ORU-1001.log"; }
  bool SendSupportTicket(const SupportTicket& ticket) override {
    Record("SendSupportTicket");
    tickets.push_back(ticket);
    if (while_sending) while_sending();
    return ticket_sent;
  }

  void Record(std::string entry) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(entry));
  }
  bool Called(const std::string& entry) { return Count(entry) > 0; }
  int Count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), entry));
  }
  // The recorded entries that begin with one of `prefixes`, in order.
  std::vector<std::string> Only(const std::vector<std::string>& prefixes) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      for (const std::string& p : prefixes) {
        if (c.rfind(p, 0) == 0) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }
  // Engine callbacks go to this handler while StopAllTasks runs (null: none).
  void SetEngineReceiver(OruNotifyHandler* receiver) { engine_ = receiver; }

  std::map<std::string, std::string> product{
      {"ProductBrand", "Quorvane"}, {"ProductName", "Quorvane Studio"}, {"FoldBottom", "1"}};
  RunState state;
  bool fork = false;
  bool refuses_system = false;
  int offer_type = 0;
  std::string offer_title;
  std::string offer_content;
  int apply_code = 0;
  std::atomic<int> apply_result{0};
  std::atomic<bool> install_held{false};  // read by the install thread
  ImageData icon;
  std::map<std::string, std::string> report_values{
      {"product_id", "1001"}, {"prodcutver", "5.2.0.0"}, {"downcode", "0"}, {"installcode", "0"}};
  std::vector<SupportTicket> tickets;
  std::function<void()> while_sending;  // runs inside the upload
  bool ticket_sent = true;
  Gate prepare_gate;
  Gate apply_gate;
  std::mutex mu;
  std::vector<std::string> calls;

 private:
  OruNotifyHandler* engine_ = nullptr;
};

class WndTestDialogs : public DialogPresenter {
 public:
  int ShowMessageBox(Window&, const MessageBoxSpec& spec) override {
    boxes.push_back(spec.content);
    kinds.push_back(spec.kind);
    wide.push_back(spec.wide);
    if (while_open) while_open();
    return box_result;
  }
  bool ShowInstallConfirmationDlg(Window&, int, std::string*) override { return true; }
  bool ShowPrivacyBox(Window&) override {
    ++privacy_boxes;
    return privacy_agree;
  }
  int ShowBenefitsBox(Window&, const std::string& content) override {
    benefits.push_back(content);
    return benefits_result;
  }
  std::vector<std::string> boxes;
  std::vector<int> kinds;
  std::vector<bool> wide;
  std::function<void()> while_open;  // runs while a box is open
  int box_result = kBoxGray;
  int privacy_boxes = 0;
  bool privacy_agree = false;
  std::vector<std::string> benefits;
  int benefits_result = kBenefitsGiveUp;
};

inline constexpr const char* kWndTestTexts =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Lang>"
    "<item name=\"TrayMenuOpenTxt\">Open</item>"
    "<item name=\"TrayIconTip1\">%s is waiting......</item>"
    "<item name=\"TrayIconTip2\">%s is still installing,%d%s finished.</item>"
    "<item name=\"redeem_tip_not_again\">Already claimed</item>"
    "<item name=\"redeem_tip_fail\">Claim failed</item>"
    "<item name=\"reported_tip\">Sent. Thank you for your feedback.</item>"
    "<item name=\"ok\">OK</item>"
    "</Lang>";

// One window with its own loop: every exit ends the loop, so each case of a
// table gets a rig of its own.
template <class Wnd>
class WndRig {
 public:
  explicit WndRig(bool manual_clock = false)
      : clock_(manual_clock ? std::make_unique<oru::testing::TestClock>()
                            : std::make_unique<oru::testing::TestClock>(oru::testing::TestClock::Scaled{1000.0})) {
    std::string error;
    auto skin = Skin::FromFolder(ORU_SKIN_DIR, &error);
    EXPECT_NE(skin, nullptr) << error;
    auto backend = std::make_unique<HeadlessBackend>(Rect{0, 0, 1920, 1080});
    backend_ = backend.get();
    toolkit_ = std::make_unique<Toolkit>(loop_, std::move(backend), std::move(skin));
    EXPECT_TRUE(loop_.AttachToCurrentThread());
    EXPECT_TRUE(languages_.loadLangXMLData(kWndTestTexts, "Quorvane"));
    languages_.set_current_language("English");
  }
  ~WndRig() {
    services_.prepare_gate.Open();
    services_.apply_gate.Open();
    if (!ended_) loop_.Quit(0);
    PumpUntil([this] { return ended_; });
    if (wnd_) wnd_->Shutdown();
  }

  Wnd& Create() {
    wnd_ = std::make_unique<Wnd>(*toolkit_, languages_, services_, dialogs_, *clock_);
    std::string error;
    EXPECT_TRUE(wnd_->Create(&error)) << error;
    wnd_->window()->Show(true);
    return *wnd_;
  }
  // Created, and preparation has finished.
  Wnd& Start() {
    Create();
    EXPECT_TRUE(PumpUntil([this] { return wnd_->prepared(); }));
    Pump();
    return *wnd_;
  }
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      Dispatch();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void Pump() {
    for (int i = 0; i < 20; ++i) {
      Dispatch();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The loop has run the exit sequence and ended.
  bool Ended() { return PumpUntil([this] { return ended_; }); }

  Wnd& wnd() { return *wnd_; }
  Window& win() { return *wnd_->window(); }
  Control& Ctl(std::string_view name) {
    Control* c = win().FindControl(name);
    EXPECT_NE(c, nullptr) << name;
    return *c;
  }
  void Post(std::uint32_t msg, std::intptr_t wparam = 0, std::intptr_t lparam = 0) {
    loop_.PostMessage(win().id(), msg, wparam, lparam);
  }
  // The download page with the tasks started and the mask shown.
  void StartDownload() {
    Post(WM_DOWNLOAD_START);
    ASSERT_TRUE(PumpUntil([this] { return services_.Called("WriteRunConfig"); }));
    Pump();
  }

  WndTestServices& services() { return services_; }
  WndTestDialogs& dialogs() { return dialogs_; }
  HeadlessBackend& backend() { return *backend_; }
  oru::testing::LogCapture& log() { return log_; }
  oru::testing::TestClock& clock() { return *clock_; }
  Toolkit& toolkit() { return *toolkit_; }

 private:
  void Dispatch() {
    if (ended_) return;
    if (loop_.DispatchPending().has_value()) ended_ = true;
  }

  oru::testing::LogCapture log_;
  std::unique_ptr<oru::testing::TestClock> clock_;
  MessageLoop loop_{*clock_};
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<Toolkit> toolkit_;
  LanguageTable languages_;
  WndTestServices services_;
  WndTestDialogs dialogs_;
  bool ended_ = false;
  std::unique_ptr<Wnd> wnd_;
};


}  // namespace oru::ui::wnd_test
