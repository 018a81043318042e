#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/command_line.h"
#include "app/crash_analytics.h"
#include "app/crash_handler.h"
#include "app/simple_log.h"
#include "common/log.h"
#include "config/language_table.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/process_util.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "platform/terminal.h"
#include "server_api/service_endpoints.h"
#include "support/log_reporter.h"
#include "telemetry/analytics_client.h"
#include "telemetry/installer_analytics.h"

namespace oru {
namespace {

constexpr char kErrorCaption[] = "Error";
constexpr char kNotAdministrator[] = "You must be logged in as administrator when installing this program.";
constexpr int kRefused = -1;

// The process logger is never destroyed: threads that outlive start-up may
// still log. Earlier ones (from in-process test runs) stay reachable here.
simpleLog* CreateProcessLogger(const std::string& path, Clock& clock) {
  static std::mutex* mutex = new std::mutex();
  static auto* loggers = new std::vector<std::unique_ptr<simpleLog>>();
  std::lock_guard<std::mutex> lock(*mutex);
  loggers->push_back(std::make_unique<simpleLog>(path, clock));
  return loggers->back().get();
}

// How long the exit sequence lets the analytics client save what it could
// not send.
constexpr std::chrono::seconds kAnalyticsShutdownBound{5};

class Startup {
 public:
  Startup(const std::vector<std::string>& arguments, StartupServices& services)
      : arguments_(ReadStartupArguments(BuildArgumentMap(arguments))), services_(services) {}

  int Run();

 private:
  void OpenLog();
  void InstallCrashCapture();
  void StartAnalytics();
  int Refuse(const char* log_line, const char* box_text);
  int RefuseLocations();
  // A refusal for a resource that did not load: the original texts, each
  // followed by the file it came from.
  int RefuseResource(const char* log_line, const char* box_text, int resource_id);
  // One sentence on stderr for the person who started this copy; the hidden
  // fork copy says nothing.
  void TellStarter(const std::string& sentence);
  void ApplyHostFacts();
  bool TakeSingleInstance();
  bool CreateMainWindow();
  void ListenForActivation();
  // The orderly teardown shared by every ending.
  void Teardown();

  const StartupArguments arguments_;
  StartupServices& services_;
  std::string instance_name_;
  std::unique_ptr<InstanceLock> instance_;
  std::unique_ptr<LanguageTable> languages_;
  std::unique_ptr<ui::MainWindow> window_;
};

int Startup::Run() {
  if (!services_.location_problems.empty()) return RefuseLocations();
  OpenLog();
  InstallCrashCapture();
  if (!services_.is_administrator()) {
    return Refuse("[ERROR] You must be logged in as administrator when installing this program.", kNotAdministrator);
  }
  OruMgr& mgr = OruMgr::Instance();
  mgr.SetForkMode(arguments_.fork);
  mgr.SetClock(services_.clock);
  if (!mgr.LoadLocalXml()) return RefuseResource("[ERROR] LoadLocalXml failed!", "Load product xml error.", 106);
  mgr.ReadRunConfig();
  languages_ = std::make_unique<LanguageTable>();
  ApplyHostFacts();
  if (!languages_->loadLangXML(mgr.product_config().ProductBrand)) {
    return RefuseResource("[ERROR] loadLangXML failed!", "Load lang xml error.", 131);
  }
  if (!TakeSingleInstance()) return Refuse(nullptr, nullptr);
  if (!CreateMainWindow()) return Refuse(nullptr, nullptr);
  StartAnalytics();
  ListenForActivation();

  Log(kLogInfo, "[INFO] MessageLoop");
  services_.front_end->RunLoop();
  Log(kLogInfo, "[INFO] MessageLoop end");
  Teardown();
  window_.reset();
  Log(kLogInfo, "[INFO] exit!");
  return 0;
}

void Startup::OpenLog() {
  simpleLog* logger = CreateProcessLogger(LogFilePath(services_.locations.temp_dir, arguments_.fork), *services_.clock);
  logger->Open();
  SetProcessLog(logger);
  Log(kLogInfo, "[INFO] start, fork=[%d].", arguments_.fork ? 1 : 0);
  // The usual own folder in the temporary folder was someone else's.
  const std::string& note = services_.locations.temp_dir_note;
  if (!note.empty()) Log(kLogWarn, "%s", note.c_str());
}

void Startup::InstallCrashCapture() {
  if (!services_.capture_crashes) return;
  CrashHandlerSetup setup;
  setup.executable_path = OwnExecutablePath();
  setup.record_path = CrashRecordPath(WithTrailingSeparator(services_.locations.temp_dir));
  if (!InstallCrashHandler(setup)) Log(kLogWarn, "[WARN] crash handler not installed.");
  // A record of an earlier run goes out through a helper run of its own, so
  // that its report state never mixes with this run's.
  StartPendingCrashDelivery(setup.executable_path, setup.record_path);
}

// The window restarts the client once the server configuration is in; the
// events of its first moments (the welcome page) need one before that.
void Startup::StartAnalytics() {
  if (!services_.report_analytics) return;
  // The client's complaints are details for the log, not for the user.
  qv_analytics::SetDiagnosticSink([](const std::string& line) { Log(kLogWarn, "[WARN] %s", line.c_str()); });
  OruMgr& mgr = OruMgr::Instance();
  AnalyticsContext context = mgr.AnalyticsContextFor(languages_->GetLangCode(languages_->current_language()));
  InitAnalytics(kAnalyticsProject, kAnalyticsTrackingName, context);
  if (services_.capture_crashes) PublishAnalyticsForCrash(context, GetServiceEndpoints().analytics_collectors);
}

// A refusal after its log line (when given): the box unless in fork mode,
// then the same teardown as a normal exit.
int Startup::Refuse(const char* log_line, const char* box_text) {
  if (log_line != nullptr) Log(kLogError, "%s", log_line);
  if (box_text != nullptr && !arguments_.fork) {
    services_.front_end->ShowMessageBox(box_text, kErrorCaption, ui::MessageBoxIcon::kError);
  }
  Teardown();
  window_.reset();
  return kRefused;
}

// Nothing of the run starts on locations that cannot hold it. Without a
// usable temporary folder there is no log either, only stderr.
int Startup::RefuseLocations() {
  const bool temp_usable =
      std::none_of(services_.location_problems.begin(), services_.location_problems.end(),
                   [](const LocationProblem& p) { return p.variable == "ORU_TEMP_DIR"; });
  if (temp_usable) OpenLog();
  for (const LocationProblem& problem : services_.location_problems) {
    const std::string text = problem.Describe();
    if (temp_usable) Log(kLogError, "[ERROR] %s.", text.c_str());
    TellStarter("oru: " + text + ".");
  }
  if (!temp_usable) return kRefused;
  return Refuse(nullptr, nullptr);
}

int Startup::RefuseResource(const char* log_line, const char* box_text, int resource_id) {
  const std::string file = " file=[" + ResourceSourceName("XML", resource_id) + "]";
  const std::string line = log_line + file;
  const std::string box = box_text + file;
  return Refuse(line.c_str(), box.c_str());
}

void Startup::TellStarter(const std::string& sentence) {
  if (!arguments_.fork) WriteStandardErrorLine(sentence);
}

void Startup::ApplyHostFacts() {
  if (!arguments_.fork) return;
  OruMgr& mgr = OruMgr::Instance();
  if (!arguments_.host_lang.empty()) {
    mgr.SetHostLanguage(arguments_.host_lang);
    languages_->SetSelectLang(arguments_.host_lang, &mgr.run_state());
  }
  mgr.SetHostVersion(arguments_.host_version);
  if (arguments_.host_hwnd.empty()) return;
  std::optional<int32_t> hwnd = ParseDecimalHandle(arguments_.host_hwnd);
  if (!hwnd) {
    Log(kLogWarn, "[WARN] ignore host hwnd=[%s], not a decimal 32-bit number.", arguments_.host_hwnd.c_str());
    return;
  }
  Log(kLogInfo, "[INFO] set host hwnd=[%x].", static_cast<unsigned>(*hwnd));
  mgr.SetHostHwnd(*hwnd);
}

bool Startup::TakeSingleInstance() {
  instance_name_ = OruMgr::Instance().product_config().ProductName + "_oru";
  if (arguments_.fork) instance_name_ += "_fork";
  const std::string& folder = services_.locations.lock_dir;
  CreateDirectoryLevels(folder);
  InstanceLockResult result = AcquireInstanceLock(folder, instance_name_);
  if (result.status == InstanceLockStatus::kAcquired) {
    instance_ = std::move(result.lock);
    return true;
  }
  if (result.status == InstanceLockStatus::kError) {
    // Without a lock there is no way to tell a second copy; refusing would
    // block every start, so the run goes on unguarded.
    Log(kLogWarn, "[WARN] instance lock failed, name=[%s], err=[%s].", instance_name_.c_str(), result.error.c_str());
    return true;
  }
  Log(kLogWarn, "[WARN] Already exist PreInstance.");
  if (arguments_.fork) return false;
  ActivateResult activated = ActivateRunningInstance(folder, instance_name_);
  const bool shown = activated.status == ActivateStatus::kAcknowledged;
  if (!shown) Log(kLogWarn, "[WARN] activate PreInstance failed, err=[%s].", activated.error.c_str());
  TellStarter("oru: another copy of " + OruMgr::Instance().product_config().ProductName + " is running already" +
              (shown ? "; its window was brought to the front." : "."));
  return false;
}

bool Startup::CreateMainWindow() {
  window_ = services_.front_end->ConstructMainWindow(*languages_);
  if (!window_) {
    Log(kLogError, "[ERROR] create OruWnd failed!");
    return false;
  }
  ui::WindowSpec spec;
  spec.title = OruMgr::Instance().product_config().ProductName;
  ui::WindowId id = window_->Create(spec);
  if (id == 0) {
    // No handle means nothing could ever end the message loop.
    Log(kLogError, "[ERROR] create OruWnd failed!");
    return false;
  }
  Log(kLogInfo, "[INFO] OruWnd handle=[%x]", static_cast<unsigned>(id));
  OruMgr::Instance().SetMainWindow(static_cast<uint32_t>(id));
  window_->CenterOnScreen();
  window_->Show(!arguments_.fork);
  return true;
}

// A fork-mode copy is hidden and never brought forward.
void Startup::ListenForActivation() {
  if (instance_ == nullptr || arguments_.fork) return;
  ui::MessageLoop& loop = services_.front_end->loop();
  ui::MainWindow* window = window_.get();
  std::string error;
  bool listening = instance_->StartListening(
      [&loop, window] {
        loop.Post([window] {
          Log(kLogInfo, "[INFO] activated by a second start.");
          window->Activate();
        });
      },
      &error);
  if (!listening) Log(kLogWarn, "[WARN] activation channel failed, err=[%s].", error.c_str());
}

// Later parts of the run add their steps here in this order: stop the
// analytics layer, release the instance, shut the download engine down.
void Startup::Teardown() {
  // The window's workers and its port go first: they use everything below.
  if (window_) window_->Shutdown();
  // Unsent events wait in the staging file for the next run.
  if (services_.report_analytics) ShutdownAnalytics(kAnalyticsShutdownBound);
  if (instance_) instance_->Close();
  instance_.reset();
  // Joins the orchestrator's probe and trace threads, then the engine's.
  OruMgr::Instance().ShutdownEngine();
}

}  // namespace

std::string LogFilePath(const std::string& temp_dir, bool fork) {
  // The log reporter collects the logs from the same folder.
  std::string folder = InstallerLogFolder(temp_dir);
  if (!CreateDirectoryLevels(folder)) folder = WithTrailingSeparator(temp_dir);
  return folder + (fork ? "qvForkORU.log" : "qvORU.log");
}

std::string InstallerHelpText() {
  return R"(oru - the online installer: downloads a product's current setup package and installs it

Usage:
  sudo oru [KEY=VALUE ...]
  oru --help | --version

Asks the product server for the current package, downloads it (segmented,
resumable), checks its MD5 digest and runs it silently, then starts the
product or opens its follow-up page. It shows a window when a display is
there, else it runs on the terminal. It needs administrator rights (root).

Arguments (KEY=VALUE; other arguments are accepted and ignored):
  Console=1                   run on the terminal even when a display is there
  AcceptTerms=1               on the terminal: accept the privacy policy and the
                              licence agreement without asking
  OnlyForkInstallDependent=1  fork mode: hidden, installs only the dependent
                              products marked for it (started by a host installer)
  HostLang=NAME               fork mode: the host's language (a name of the
                              product's language list)
  HostVersion=TEXT            fork mode: the host's version
  HostHwnd=N                  fork mode: the host's window id, in decimal
  --help                      this text
  --version                   the version

Environment (docs/configuration.md): ORU_TEMP_DIR, ORU_REGISTRY_DIR,
ORU_LOCK_DIR, ORU_PROGRAM_FILES, ORU_PROGRAM_FILES_X86, ORU_COMMON_DOCUMENTS,
ORU_LOCAL_APP_DATA, ORU_DESKTOP, ORU_DISK_ROOTS, ORU_CA_BUNDLE and
ORU_RESOURCE_DIR move each location. One that is set must name a usable path,
else oru refuses to start and says which.

The log: <temporary folder>/Quorvane/ORU/qvORU.log (fork mode qvForkORU.log),
with five dated copies of earlier runs.

Exit status:
  0    the run ended (installed, failed or closed; the window said which);
       also for --help and --version
  255  refused to start: not root, an unusable ORU_* variable, the product or
       language XML does not load, another copy runs, no window

Example:
  sudo oru Console=1 AcceptTerms=1
)";
}

std::optional<int> RunCrashReportHelper(const std::vector<std::string>& arguments) {
  CrashDeliveryHooks hooks;
  hooks.queue_crash_event = &SendCrashAnalyticsEvent;
  return RunCrashReportHelperIfRequested(arguments, hooks);
}

int RunInstaller(const std::vector<std::string>& arguments, StartupServices& services) {
  Startup startup(arguments, services);
  return startup.Run();
}

}  // namespace oru
