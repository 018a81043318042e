// Running the package installers: their switches, the .NET task, the runs
// with the judgement of their exit codes, the fork-mode copy for the
// fork-install dependents and the clean-up of installed packages.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/utf.h"
#include "orchestrator/install_codes.h"
#include "orchestrator/oru_mgr.h"
#include "orchestrator/storage_folder.h"
#include "platform/download_file.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/package_file.h"
#include "platform/process_control.h"
#include "platform/process_util.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru {
namespace {

// Uppercase hex with no prefix: 0x1A2B gives "1A2B". Sixteen bytes hold all eight digits of a
// 32-bit value.
std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", id);
  return text;
}

// Wraps the text in double quotes as it stands.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One switch for both forms: appended to the command line as the Part
// spells it, and as one argument (the quotes only delimit on a command line).
class Switches {
 public:
  // The text goes onto line_ with no blank added, so the caller puts the separator first. The
  // argument is kept apart, without quotes, for the argument list.
  void Add(const std::string& text, const std::string& argument) {
    line_ += text;
    argv_.push_back(argument);
  }
  // For (" ", "/NOPAGE"), line_ gains " /NOPAGE" and the argument list gains "/NOPAGE".
  void AddPlain(const std::string& separator, const std::string& sw) { Add(separator + sw, sw); }
  // For (" ", "/DIR=", "/opt/My Apps/"), line_ gains ` /DIR="/opt/My Apps/"` and the argument list
  // gains "/DIR=/opt/My Apps/". The blank stays inside one argument.
  void AddQuoted(const std::string& separator, const std::string& name, const std::string& value) {
    Add(separator + name + Quoted(value), name + value);
  }
  // line_ is stored in install_params and argv_ in install_argv. Entries in argv_ need not match
  // the blanks in line_ one to one.
  std::string line_;
  std::vector<std::string> argv_;
};

// The first switch has an empty separator, so this head must come first or line_ starts without
// its leading switch.
void AddSilentHead(Switches& sw, const std::string& lang_code, const std::string& log_file) {
  sw.AddPlain("", "/VERYSILENT");
  sw.AddPlain(" ", "/NOPAGE");
  sw.Add(" /LANG=" + lang_code, "/LANG=" + lang_code);
  sw.AddQuoted(" ", "/LOG=", log_file);
}

void AddWindowAndPid(Switches& sw, const std::string& window, const std::string& pid) {
  sw.Add(" /ORUWIN=" + window, "/ORUWIN=" + window);
  sw.Add(" /PID=" + pid, "/PID=" + pid);
}

// The product's own installer arguments, as one argument.
void AddInstallArgs(Switches& sw, const std::string& args, const char* log_line) {
  // With no product arguments, neither the switch nor the "token" report text is set.
  if (args.empty()) return;
  Log(kLogInfo, "%s", log_line);
  ReportStore::Instance().SetReportText("token", args);
  sw.Add(" /TOKEN_PRODUCTINSTALL_ARG=" + args, "/TOKEN_PRODUCTINSTALL_ARG=" + args);
}

// Exactly 32 characters, each a hex digit in either case. Anything shorter, longer or with other
// signs fails.
bool IsHexDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The expected digests in the form the verified run takes: only whole
// digests; empty when there is none (a package without a server digest).
std::string DigestsForRun(const std::string& expected) {
  // For "abc…,", the empty entry after the trailing comma is skipped, so only the whole digest is
  // kept.
  std::string out;
  for (const std::string& entry : SplitCommaList(expected)) {
    if (!IsHexDigest(entry)) continue;
    out += (out.empty() ? "" : ",") + entry;
  }
  return out;
}

bool SameVersion(const std::string& installed, const std::string& target) {
  return CompareVersion(target, installed) == 0;
}

}  // namespace

// Builds both forms of the switches for every task, so it must run before InstallTask. Each call
// overwrites install_params, install_argv and install_dir, so it can be run again after the
// settings change.
void OruMgr::BuildInstallPara(const std::string& lang_code) {
  const ProductConfig& config = product_config_;
  // An empty install path stays empty, and then the folders below become relative "brand/name/"
  // paths.
  if (!run_state_.InstallPath.empty()) run_state_.InstallPath = WithTrailingSeparator(run_state_.InstallPath);
  const std::string& base = run_state_.InstallPath;
  std::string main_dir = base + config.ProductBrand + kPathSeparator + config.ProductName + kPathSeparator;
  std::string dependent_dir;
  // Only the first startup dependent sets dependent_dir. When there is none, it stays empty.
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    if (task->type == PT_DEPENDENT && task->is_startup_product) {
      dependent_dir = base + config.ProductBrand + kPathSeparator + task->product_name + kPathSeparator;
      break;
    }
  }
  const std::string temp = ProcessLocations().temp_dir;
  const std::string window = HexId(main_window_);
  for (const std::unique_ptr<DownTask>& owned : tasks_) {
    DownTask& task = *owned;
    const std::string pid = std::to_string(task.product_id);
    const std::string log_file = temp + "ORU-" + pid + ".log";
    Switches sw;
    // The .NET switches get a trailing blank each, giving "/VERYSILENT /NOPAGE ". There is no
    // language, log or folder switch, and the install folder is cleared.
    if (task.type == PT_DOTNET) {
      Log(kLogInfo, "[INFO] BuildInstallPara, common.");
      sw.Add("/VERYSILENT ", "/VERYSILENT");
      sw.Add("/NOPAGE ", "/NOPAGE");
      task.install_dir.clear();
    } else if (task.type == PT_DEPENDENT) {
      Log(kLogInfo, "[INFO] BuildInstallPara dependent startup=[%d].", task.is_startup_product ? 1 : 0);
      AddSilentHead(sw, lang_code, log_file);
      AddWindowAndPid(sw, window, pid);
      if (task.is_startup_product) {
        task.install_dir = dependent_dir;
        // Here the switch and its quoted folder are two arguments, "/installpath:" and the folder.
        // The product branch uses one joined argument instead.
        sw.Add(" /installpath: " + Quoted(dependent_dir), "/installpath:");
        sw.argv_.push_back(dependent_dir);
        sw.AddQuoted(" ", "/DIR=", dependent_dir);
      }
      AddInstallArgs(sw, task.install_args, "[INFO] BuildInstallPara dependent arg.");
      // Only in fork mode. The host info file is written again on every call, so each build leaves
      // a fresh file.
      if (fork_mode_ && task.product_id == kLaunchDeckProductId) {
        sw.AddPlain(" ", "/NOTRUN");
        sw.AddQuoted(" ", "/HOSTINFOPATH=", WriteHostInfoFile());
      }
    } else {
      Log(kLogInfo, "[INFO] BuildInstallPara, product startup=[%d].", task.is_startup_product ? 1 : 0);
      // A product that is not the startup one goes into the startup dependent's folder. That
      // folder is empty when no startup dependent exists.
      task.install_dir = task.is_startup_product ? main_dir : dependent_dir;
      {
        // package_log_path() reads this under the same mutex. With several product tasks, the last
        // one built wins.
        std::lock_guard<std::mutex> lock(package_log_mu_);
        package_log_path_ = log_file;
      }
      AddSilentHead(sw, lang_code, log_file);
      sw.AddQuoted(" ", "/installpath:", task.install_dir);
      sw.AddQuoted(" ", "/DIR=", task.install_dir);
      AddWindowAndPid(sw, window, pid);
      if (!task.scene_code.empty()) sw.Add(" /SCENE_CODE=" + task.scene_code, "/SCENE_CODE=" + task.scene_code);
      if (config.PrivacyPost == "1") sw.AddPlain(" ", "/POP_PRIVACY");
      AddInstallArgs(sw, task.install_args, "[INFO] BuildInstallPara product arg.");
      // Unlike the dependent case, this does not depend on fork mode.
      if (task.product_id == kLaunchDeckProductId) sw.AddPlain(" ", "/NOTRUN");
      // The clipboard token is one argument of its own, whatever it holds.
      if (!clipboard_token_.empty()) sw.AddPlain(" ", clipboard_token_);
    }
    task.install_params = sw.line_;
    task.install_argv = sw.argv_;
  }
}

// Returns a copy taken under the lock, so a caller never sees a half-written path.
std::string OruMgr::package_log_path() const {
  std::lock_guard<std::mutex> lock(package_log_mu_);
  return package_log_path_;
}

std::string OruMgr::WriteHostInfoFile() {
  // The name is stamped to the second. Two writes in the same second share one name, and the later
  // one replaces the file.
  LocalDateTime t = ToLocalDateTime(NowSeconds());
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string path = ProcessLocations().temp_dir + "oru_fork_ldk_" + stamp + ".txt";
  JsonObjectBuilder info;
  info.AddString("product_id", product_config_.ProductID)
      .AddString("prodcutver", host_version_)
      .AddString("oruversion", GetSelfVersion())
      .AddString("selectlang", run_state_.SelectLang);
  std::string text = info.Print();
  Log(kLogInfo, "[INFO] host info path=[%s]", path.c_str());
  Log(kLogInfo, "[INFO] host info=[%s]", text.c_str());
  // The file holds UTF-16LE with the low byte first, no byte-order mark and no terminating zero.
  std::u16string wide = WideFromUtf8(text);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t unit : wide) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  // Replaced by rename: a link planted at the name is replaced, never followed.
  if (!WriteFileAtomically(path, bytes)) Log(kLogWarn, "[WARN] host info write failed, path=[%s].", path.c_str());
  // The path is returned even when the write failed, so the switch always names the file.
  return path;
}

void OruMgr::AddDotNetTask() {
  const std::string& min_version = effective_.dotnet_min_version;
  // No task is added when no minimum version is set or when the installed framework already meets
  // it.
  if (min_version.empty() || CheckDotNetFramework(min_version, config_folder_)) return;
  auto task = std::make_unique<DownTask>();
  task->type = PT_DOTNET;
  task->product_id = kDotNetProductId;
  task->product_name = ".NET Framework";
  task->url = effective_.dotnet_url;
  task->save_folder = config_folder_;
  task->install_state = kInstallNone;
  // It is appended after the tasks that already exist, so it comes last in any pass over tasks_.
  tasks_.push_back(std::move(task));
  ReportStore::Instance().SetReportText("dotnetver", min_version);
}

void OruMgr::SendDownloadFinishEvents(DownTask& task) {
  DownloadEventRecord record;
  record.type = TaskTypeName(task.type);
  record.state = "finish";
  record.url = task.url;
  record.resumedown = run_state_.resume ? 1 : 0;
  // AttemptCount() gives the number of download attempts. The install event below is always sent
  // with times 1.
  record.times = task.AttemptCount();
  int64_t seconds = task.down_end_time - task.down_start_time;
  record.duration = static_cast<int32_t>(seconds);
  // Bytes per second over whole seconds, and 0 when the download took under a second, so there is
  // no division by zero.
  record.speed = seconds > 0 ? static_cast<int32_t>(task.downloaded_bytes.load() / seconds) : 0;
  record.thread = task.threads;
  record.buffer = task.buffer;
  // Empty only when both bounds are empty. With "" and "50", the tier reads "-50".
  record.package_tier = task.package_tier_min.empty() && task.package_tier_max.empty()
                            ? std::string()
                            : task.package_tier_min + "-" + task.package_tier_max;
  record.strategy_version = task.strategy_version;
  record.network_tier = task.network_tier;
  record.chunk_cnt = task.slice_count;
  record.chunk_size = task.target_slice_size > 0 ? std::to_string(task.target_slice_size) : std::string();
  record.concurrency_cnt = task.concurrency;
  ReportDownload(record);
  InstallEventRecord begin;
  begin.type = TaskTypeName(task.type);
  begin.state = "begin";
  begin.times = 1;
  begin.is_first_install = ReportStore::Instance().first_install();
  ReportInstall(begin);
  ReportPop("installing");
}

// An error code, but the product may be there in the target version anyway.
void OruMgr::JudgeInstallFailure(DownTask& task) {
  const std::string& brand = product_config_.ProductBrand;
  // A .NET install that has already been retried more than once counts as installed with code 0,
  // whatever it returned.
  if (task.type == PT_DOTNET && task.install_retries > 1) {
    task.install_state = kInstalled;
    task.install_code = 0;
    return;
  }
  // Not registered means failed, with no version check.
  if (!IsProductInstalled(brand, task.product_id)) {
    task.install_state = kInstallFailed;
    return;
  }
  std::vector<std::string> versions = GetAllProductInstalledVersions(brand, task.product_id);
  const std::string& target = task.VersionText();
  for (const std::string& version : versions) {
    // An empty target version never matches, so such a task fails even when some version is
    // installed.
    if (target.empty() || !SameVersion(version, target)) continue;
    Log(kLogWarn,
        "[WARN] OruMgr InstallTask, product [%d] found matching version [%s] for target [%s] despite error code "
        "[%d]. Treating as success.",
        task.product_id, version.c_str(), target.c_str(), task.install_code);
    task.install_state = kInstalled;
    task.install_code = 0;
    return;
  }
  Log(kLogWarn,
      "[WARN] OruMgr InstallTask, product [%d] has [%d] installed version(s) but none matches target [%s], error "
      "code [%d]. Treating as failed.",
      task.product_id, static_cast<int>(versions.size()), target.c_str(), task.install_code);
  task.install_state = kInstallFailed;
}

void OruMgr::FinishInstallFailure(DownTask& task) {
  // The downloaded size is preferred. The size the server announced is used only when nothing was
  // counted.
  uint64_t package_size = task.total_bytes.load() > 0 ? static_cast<uint64_t>(task.total_bytes.load())
                                                      : task.expected_size;
  InstallDiskFacts facts{"install failed", task.product_id, task.install_dir, run_state_.InstallPath,
                         task.package_path, package_size};
  std::string drive = LogInstallDisk(facts);
  // When the task has no folder of its own, the disk check uses the chosen install path.
  std::string install_folder = !task.install_dir.empty() ? task.install_dir : run_state_.InstallPath;
  uint64_t need = GetInstallSpaceNeed(install_folder, task.save_folder, package_size);
  LogInstallDiskShortfall(task.product_id, task.install_code, drive, need, package_size);
  DumpProcesses(task.install_code, task.product_id);
  // Only dependents get a bind failure record. Every failure is reported with the product's log
  // path.
  if (task.type == PT_DEPENDENT) ReportStore::Instance().SetBindInstallFail(task.product_id, task.install_code);
  ReportTaskInstallFailure(task.product_id, task.install_code, package_log_path());
}

// A task of the type is done when installed, or when it is an optional
// dependent that failed.
bool OruMgr::InstallTask(int32_t type, int* done_count) {
  // Only tasks that are downloaded and not yet tried get run, so a second call runs nothing again.
  // It returns true when no task has the type, since then 0 == 0.
  int done = 0;
  int total = 0;
  for (const std::unique_ptr<DownTask>& owned : tasks_) {
    DownTask& task = *owned;
    if (task.type != type) continue;
    ++total;
    if (task.down_state.load() == kDownDownloaded && task.install_state.load() == kInstallNone) {
      RunPackage(task);
      int32_t state = task.install_state.load();
      // The first number already counts this task if it just installed. The real tally is made
      // below.
      Log(kLogInfo, "[INFO] OruMgr InstallTask: %d, %d, %d, %d, %d", done + (state == kInstalled ? 1 : 0), type,
          task.forced ? 1 : 0, task.down_state.load(), state);
      if (OruNotifyHandler* notify = notify_.load()) notify->OnInstall(task, task.install_code);
    }
    int32_t state = task.install_state.load();
    // An optional dependent whose download or install failed counts as done, so it does not hold
    // back the rest.
    bool failed_optional = task.type == PT_DEPENDENT && !task.forced &&
                           (task.down_state.load() == kDownFailed || state == kInstallFailed);
    if (state == kInstalled || failed_optional) ++done;
  }
  if (done_count != nullptr) *done_count = done;
  return done == total;
}

void OruMgr::RunPackage(DownTask& task) {
  Log(kLogInfo, "[INFO] OruMgr InstallTask pid: %d", task.product_id);
  // The download events go out only before the first attempt, not again on retries.
  if (task.install_retries == 0) SendDownloadFinishEvents(task);
  task.install_state = kInstalling;
  task.install_start_time = NowSeconds();
  if (!task.compat_layers.empty()) SetAppCompatLayers(task.package_path, task.compat_layers);
  uint64_t package_size =
      task.total_bytes.load() > 0 ? static_cast<uint64_t>(task.total_bytes.load()) : task.expected_size;
  LogInstallDisk(
      {"before install", task.product_id, task.install_dir, run_state_.InstallPath, task.package_path, package_size});
  // The download wrote a data file; RunExe checks its digest again on the
  // descriptor it executes.
  MakePackageExecutable(task.package_path);
  RunExeOptions options;
  options.expected_md5 = DigestsForRun(task.expected_md5);
  // A package that fails the digest check on the executed descriptor comes back as -1 (see the
  // tests). JudgeInstallFailure then decides by what is registered.
  task.install_code = RunExe(task.package_path, task.install_argv, options);
  Log(kLogInfo, "[INFO] OruMgr InstallTask res: %d", task.install_code);
  task.install_end_time = NowSeconds();
  if (task.install_code == 0) {
    task.install_state = kInstalled;
  } else {
    ReportStore::Instance().AddRemark("install_err_" + std::to_string(task.product_id),
                                      std::to_string(task.install_code), false);
    JudgeInstallFailure(task);
  }
  // JudgeInstallFailure may have turned the task into an installed one. Only a task still not
  // installed goes to the failure report.
  if (task.install_state.load() != kInstalled) {
    FinishInstallFailure(task);
    return;
  }
  InstallEventRecord finish;
  finish.type = TaskTypeName(task.type);
  finish.state = "finish";
  finish.times = task.install_retries + 1;
  int64_t seconds = task.install_end_time - task.install_start_time;
  finish.duration = static_cast<int32_t>(seconds);
  // Whole bytes per second over whole seconds, or 0 under a second.
  finish.speed = seconds > 0 ? static_cast<int32_t>(package_size / static_cast<uint64_t>(seconds)) : 0;
  finish.error_code = task.install_code;
  finish.error_msg = ExitCodeText(task.install_code);
  finish.is_first_install = ReportStore::Instance().first_install();
  ReportInstall(finish);
  // The package is deleted only on success. A failed package stays for a retry.
  DeleteDownloadFile(task.package_path);
}

bool OruMgr::ForkInstallDependent() {
  // Nothing starts when the option is off, when this process already runs in fork mode (so a fork
  // does not fork again), or when the extra install was not agreed to.
  if (!fork_install_dependent_ || fork_mode_ || run_state_.AgreeExtInstall.empty()) return false;
  // Every completed download may call this; the copy starts once.
  if (fork_install_started_.exchange(true)) return false;
  std::string host_version;
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    if (task->type == PT_PRODUCT) {
      // The first product task's fallback version is passed on. It stays empty when there is no
      // product task.
      host_version = task->fallback_version;
      break;
    }
  }
  std::string self = !self_path_for_testing_.empty() ? self_path_for_testing_ : OwnExecutablePath();
  std::vector<std::string> arguments = {"OnlyForkInstallDependent=1", "HostLang=" + run_state_.SelectLang,
                                        "HostVersion=" + host_version, "HostHwnd=" + std::to_string(main_window_)};
  // The quoted line is only logged. The arguments go to the start call one by one.
  std::string line = Quoted(self);
  for (const std::string& argument : arguments) line += " " + argument;
  Log(kLogInfo, "[INFO] Fork install dependent: \n %s", line.c_str());
  DetachedStartOptions options;
  options.hidden = true;
  return StartDetached(self, arguments, options) > 0;
}

void OruMgr::DeleteInstalledPackages() {
  Log(kLogInfo, "[INFO] DeleteInstalledPackages: cleanup installed packages for all modes.");
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    // Only installed tasks with a package path that still exists are touched. Failed ones keep
    // their package.
    if (task->install_state.load() != kInstalled || task->package_path.empty() || !PathExists(task->package_path)) {
      continue;
    }
    // A failure is logged with its error code and the loop goes on to the next task.
    int error = DeleteDownloadFile(task->package_path);
    if (error == 0) {
      Log(kLogInfo, "[INFO] Deleted package successfully: pid=[%d], type=[%d], path=[%s]", task->product_id,
          task->type, task->package_path.c_str());
    } else {
      Log(kLogWarn, "[WARN] Failed to delete package: pid=[%d], type=[%d], path=[%s], error=[%d]", task->product_id,
          task->type, task->package_path.c_str(), error);
    }
  }
  Log(kLogInfo, "[INFO] DeleteInstalledPackages: cleanup completed.");
}

}  // namespace oru
