#pragma once
// The main window on the headless backend with the real skin, for the
// window's tests: a recording stand-in for the orchestrator side that each
// test file derives from, one for the dialogs, the UI thread's loop, and a
// rig that puts them together. The window's decisions are what these tests
// check; the services and dialogs have their own tests.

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
#include "platform/file_util.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/headless/headless_backend.h"

namespace oru::ui::wnd_test {

// The path in the platform's separator: the window adds its levels with it
// ("/opt" shows "\opt\Quorvane\Studio\" on Windows).
inline std::string NativePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', kPathSeparator);
  return path;
}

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

// Every service the window needs, answered plainly; the calls that the
// window's tests look for are recorded. Each test file derives what its
// cases script.
class RecordingServices : public OruWndServices {
 public:
  std::string ProductValue(std::string_view name) const override {
    auto it = product.find(std::string(name));
    return it == product.end() ? std::string() : it->second;
  }
  RunState& run_state() override { return state; }
  bool IsForkMode() const override { return fork; }
  std::string DefaultInstallRoot() const override { return NativePath("/opt"); }
  std::string ServerLanguages() const override { return server_languages; }
  std::string StartupProductName() const override { return "Studio"; }
  std::string AdminPathRule() const override { return admin_rule; }
  std::string ServerLicenceUrl() const override { return ""; }
  std::string ServerPrivacyUrl() const override { return ""; }
  std::string BannerUrl() const override { return ""; }
  std::string LicencePageUrl() const override { return licence_page; }
  std::string ServerVersion() const override { return "2.0.0"; }
  std::string InstalledVersion() const override { return installed_version; }
  bool IsProductInstalled() const override { return !installed_version.empty(); }
  bool RefusesThisSystem() const override { return refuses_system; }
  void PrepareDown() override {}
  void BuildInstallPara(const std::string&) override {}
  void StartDownTasks(int kind) override { Record("StartDownTasks:" + std::to_string(kind)); }
  void WriteRunConfig() override { Record("WriteRunConfig"); }
  void DeleteRunConfig() override {
    Record("DeleteRunConfig");
    state.resume = false;  // as the run-state file's deletion does
  }
  void ReevaluateStorage() override { Record("ReevaluateStorage"); }
  bool HasEnoughSpace(const std::string&) override { return enough_space; }
  void SetConfirmationShown() override {}
  bool CompanionOffered() const override { return companion; }
  bool CompanionApplies() const override { return companion; }
  void DeleteInstalledPackages() override { Record("DeleteInstalledPackages"); }
  bool StartupProduct() override {
    Record("StartupProduct");
    return true;
  }
  void OpenFollowUpPages() override {}
  void StartCompanionIfHostGone() override { Record("StartCompanionIfHostGone"); }
  bool OpenInBrowser(const std::string&) override { return true; }
  bool IsSystemPath(const std::string& folder) const override {
    return !system_prefix.empty() && folder.rfind(system_prefix, 0) == 0;
  }
  bool IsFolderWritable(const std::string&) override { return true; }
  bool CreateFolderLevels(const std::string&) override { return folder_creatable; }
  std::string InstalledProductExe() const override { return running ? "/opt/q/Studio/studio" : ""; }
  int CountRunningProcesses(const std::string&) override { return running ? 2 : 0; }
  void TerminateRunningProcesses(const std::string& exe) override { Record("Terminate:" + exe); }
  void Pop(const std::string& pop) override {
    Record("pop:" + pop);
    if (on_pop) on_pop(pop);
  }
  void Click(const std::string& pop, const std::string& button) override { Record("click:" + pop + "/" + button); }
  void CoverClick(const std::string& version, const std::string& button) override {
    Record("cover:" + version + "/" + button);
  }
  void FireEvent(const std::string& event) override { Record("event:" + event); }
  void RestartAnalytics(const std::string& lang_code) override { Record("RestartAnalytics:" + lang_code); }
  void AllowReport() override {}
  void ReportOmitDependents() override {}
  void RecordReport(const std::string& key, const std::string& value) override { Record(key + "=" + value); }

  void Record(std::string entry) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(entry));
  }
  bool Called(const std::string& entry) { return Count(entry) > 0; }
  int Count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), entry));
  }
  int CountPrefix(const std::string& prefix) { return static_cast<int>(Only({prefix}).size()); }
  std::vector<std::string> WithPrefix(const std::string& prefix) { return Only({prefix}); }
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
  void Forget() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
  }

  std::map<std::string, std::string> product{{"ProductBrand", "Quorvane"}, {"FoldBottom", "1"}};
  RunState state;
  bool fork = false;
  std::string server_languages;
  std::string admin_rule;
  std::string licence_page;
  std::string installed_version;
  std::string system_prefix;  // folders under it are system folders
  bool enough_space = true;
  bool folder_creatable = true;
  bool running = false;
  bool companion = false;
  bool refuses_system = false;
  std::function<void(const std::string&)> on_pop;  // runs on every pop, after it is recorded
  std::mutex mu;
  std::vector<std::string> calls;
};

// The window tests' own stand-in: preparation and the benefit request wait
// at gates, the exit's calls are recorded.
class WndTestServices : public RecordingServices {
 public:
  WndTestServices() { product["ProductName"] = "Quorvane Studio"; }
  void PrepareDown() override {
    Record("PrepareDown");
    prepare_gate.Wait();
    Record("PrepareDown:end");
  }
  // As the orchestrator does: the request the preparation waits for ends.
  void AbortPreparation() override {
    Record("AbortPreparation");
    prepare_gate.Open();
  }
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

  // Engine callbacks go to this handler while StopAllTasks runs (null: none).
  void SetEngineReceiver(OruNotifyHandler* receiver) { engine_ = receiver; }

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

 private:
  OruNotifyHandler* engine_ = nullptr;
};

// The dialogs, recorded, each answering what the test set.
class WndTestDialogs : public DialogPresenter {
 public:
  int ShowMessageBox(Window&, const MessageBoxSpec& spec) override {
    specs.push_back(spec);
    boxes.push_back(spec.content);
    kinds.push_back(spec.kind);
    wide.push_back(spec.wide);
    if (while_open) while_open();
    return box_result;
  }
  bool ShowInstallConfirmationDlg(Window&, int reason, std::string* folder) override {
    confirmations.push_back(reason);
    if (confirm && !confirmed_folder.empty()) *folder = confirmed_folder;
    return confirm;
  }
  bool ShowPrivacyBox(Window&) override {
    ++privacy_boxes;
    return privacy_agree;
  }
  int ShowBenefitsBox(Window&, const std::string& content) override {
    benefits.push_back(content);
    return benefits_result;
  }
  std::vector<MessageBoxSpec> specs;
  std::vector<std::string> boxes;  // the contents of `specs`
  std::vector<int> kinds;
  std::vector<bool> wide;
  std::function<void()> while_open;  // runs while a box is open
  int box_result = kBoxGray;
  std::vector<int> confirmations;
  bool confirm = true;
  std::string confirmed_folder;  // empty: the folder is left as it was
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

// The UI thread of a window test: a message loop on a clock 1000 times
// faster than real time, or (manual) one that stands still unless the test
// advances it, and the headless toolkit with the real skin. The fixture
// creates the window in `wnd_` and calls QuitAndShutdown() before its fakes go.
template <class Wnd>
class WndLoop {
 public:
  explicit WndLoop(bool manual_clock = false)
      : clock_holder_(manual_clock ? std::make_unique<oru::testing::TestClock>()
                                   : std::make_unique<oru::testing::TestClock>(oru::testing::TestClock::Scaled{1000.0})),
        clock_(*clock_holder_) {
    std::string error;
    auto skin = Skin::FromFolder(ORU_SKIN_DIR, &error);
    EXPECT_NE(skin, nullptr) << error;
    auto backend = std::make_unique<HeadlessBackend>(Rect{0, 0, 1920, 1080});
    backend_ = backend.get();
    toolkit_ = std::make_unique<Toolkit>(loop_, std::move(backend), std::move(skin));
    EXPECT_TRUE(loop_.AttachToCurrentThread());
  }
  WndLoop(const WndLoop&) = delete;
  WndLoop& operator=(const WndLoop&) = delete;
  virtual ~WndLoop() = default;

  // Runs the UI thread until `done` holds (workers run meanwhile).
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
  Window& win() { return *wnd_->window(); }
  Control& Ctl(std::string_view name) {
    Control* c = win().FindControl(name);
    EXPECT_NE(c, nullptr) << name;
    return *c;
  }
  void Post(std::uint32_t msg, std::intptr_t wparam = 0, std::intptr_t lparam = 0) {
    loop_.PostMessage(win().id(), msg, wparam, lparam);
  }
  // The window's threads call its hooks until they are joined, so a test's
  // window is shut down before it is destroyed, never by its own destructor
  // once the test's overrides are gone.
  void DropWindow() {
    if (wnd_) wnd_->Shutdown();
    wnd_.reset();
  }

 protected:
  // Ends the loop, then the window's threads, while the fakes still live.
  void QuitAndShutdown() {
    loop_.Quit(0);
    for (int i = 0; i < 1000 && !loop_.DispatchPending().has_value(); ++i) {
    }
    DropWindow();
  }
  void Dispatch() {
    if (stop_at_end_ && ended_) return;
    if (loop_.DispatchPending().has_value()) ended_ = true;
  }

 public:
  oru::testing::LogCapture log_;
  std::unique_ptr<oru::testing::TestClock> clock_holder_;
  oru::testing::TestClock& clock_;
  MessageLoop loop_{clock_};
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<Toolkit> toolkit_;
  LanguageTable languages_;
  std::unique_ptr<Wnd> wnd_;
  bool ended_ = false;        // the loop has run the exit sequence
  bool stop_at_end_ = false;  // no dispatch once it has
};

// One window with its own loop and the stand-ins above: every exit ends the
// loop, so each case of a table gets a rig of its own.
template <class Wnd>
class WndRig : public WndLoop<Wnd> {
 public:
  explicit WndRig(bool manual_clock = false) : WndLoop<Wnd>(manual_clock) {
    this->stop_at_end_ = true;
    EXPECT_TRUE(this->languages_.loadLangXMLData(kWndTestTexts, "Quorvane"));
    this->languages_.set_current_language("English");
  }
  ~WndRig() override {
    services_.prepare_gate.Open();
    services_.apply_gate.Open();
    if (!this->ended_) this->loop_.Quit(0);
    Ended();
    this->DropWindow();
  }

  Wnd& Create() {
    this->wnd_ = std::make_unique<Wnd>(*this->toolkit_, this->languages_, services_, dialogs_, this->clock_);
    std::string error;
    EXPECT_TRUE(this->wnd_->Create(&error)) << error;
    this->win().Show(true);
    return *this->wnd_;
  }
  // Created, and preparation has finished.
  Wnd& Start() {
    Create();
    EXPECT_TRUE(this->PumpUntil([this] { return this->wnd_->prepared(); }));
    this->Pump();
    return *this->wnd_;
  }
  // The loop has run the exit sequence and ended.
  bool Ended() { return this->PumpUntil([this] { return this->ended_; }); }
  // The download page with the tasks started and the mask shown.
  void StartDownload() {
    this->Post(WM_DOWNLOAD_START);
    ASSERT_TRUE(this->PumpUntil([this] { return services_.Called("WriteRunConfig"); }));
    this->Pump();
  }

  Wnd& wnd() { return *this->wnd_; }
  WndTestServices& services() { return services_; }
  WndTestDialogs& dialogs() { return dialogs_; }
  HeadlessBackend& backend() { return *this->backend_; }
  oru::testing::LogCapture& log() { return this->log_; }
  oru::testing::TestClock& clock() { return this->clock_; }
  Toolkit& toolkit() { return *this->toolkit_; }

 private:
  WndTestServices services_;
  WndTestDialogs dialogs_;
};

}  // namespace oru::ui::wnd_test
