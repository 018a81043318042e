/*
 * Implements the demo setup program. RunSetup parses the switches, opens the log, and reads the
 * package. It reports start progress to the installer's window, then picks the exit behaviour a
 * test asked for. It then either registers .NET or writes the program files and registry keys,
 * optionally starts the product, and returns the exit code. SetupLog and WindowReporter share one
 * log, so every window message is also logged. ChooseBehaviour looks up environment variables, the
 * /DEMO_EXIT= switch and an optional once-only marker file.
 */
#include "demo_setup/demo_install.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/utf.h"
#include "demo_setup/demo_os.h"
#include "demo_setup/package_file.h"
#include "demo_setup/setup_switches.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/package_file.h"
#include "platform/process_control.h"
#include "platform/process_util.h"
#include "platform/registry.h"
#include "platform/window_port.h"

namespace oru::demo {
namespace {

// Caps the host-information file at 64 KiB.
constexpr size_t kMaxHostInfoBytes = 64 * 1024;

long long UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "%Y-%m-%d %H:%M:%S" of the local time now.
std::string LocalStamp() {
  LocalDateTime t = ToLocalDateTime(UnixNow());
  // "YYYY-MM-DD HH:MM:SS" is 19 characters plus the terminator, well inside 32.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// The setup's own log (/LOG=), one time-stamped line per step. Started
// afresh; each line is appended on its own, never through a link, so the
// log is complete up to a crash or a hang.
class SetupLog {
 public:
  explicit SetupLog(const std::string& path) : path_(path) {
    // Removes an earlier run's log so the file holds only this run.
    if (!path_.empty()) RemoveFile(path_);
  }

  void Line(const std::string& text) {
    if (path_.empty()) return;
    AppendToFileNoFollow(path_, LocalStamp() + "   " + text + "\n");
  }

 private:
  std::string path_;
};

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

// Progress and events for the installer's window, when there is one.
class WindowReporter {
 public:
  WindowReporter(const std::string& window_hex, int product_id, SetupLog& log)
      : id_(ParseWindowIdHex(window_hex)), product_id_(product_id), log_(log) {
    // An empty /ORUWIN= silently means no window; a non-empty value that parses to 0 is logged as
    // ignored.
    if (!window_hex.empty() && id_ == 0) log_.Line("ignored window id [" + window_hex + "]");
  }

  void Progress(int percent) {
    if (id_ == 0) return;
    // The percent travels as the message's first parameter; an undelivered message is only logged.
    bool sent = PostWindowMessage(id_, kWmInstallProgress, static_cast<std::uint64_t>(percent), 0);
    log_.Line("progress " + std::to_string(percent) + (sent ? "" : " (not delivered)"));
  }

  void Event(const std::string& event, const std::string& data) {
    if (id_ == 0) return;
    // The JSON event text is sent as UTF-16 copy data.
    bool sent = SendCopyData(id_, WideFromUtf8(EventText(product_id_, event, UnixNow(), data)));
    log_.Line("event " + event + (sent ? "" : " (not delivered)"));
  }

 private:
  std::int64_t id_;
  int product_id_;
  SetupLog& log_;
};

std::optional<std::string> Env(const std::string& name) { return GetEnvironmentVariable(name.c_str()); }

// Accepts '/' as well as the platform's own separator.
bool IsSeparator(char c) { return c == '/' || c == kPathSeparator; }

std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

std::string Today() {
  LocalDateTime t = ToLocalDateTime(UnixNow());
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
  return text;
}

// The host-information file: UTF-16LE without a byte-order mark. Read
// without following a link and bounded; empty when unreadable or larger.
std::string ReadHostInfo(const std::string& path) {
  std::string bytes;
  if (!ReadFileNoFollow(path, bytes, kMaxHostInfoBytes) || bytes.empty()) return {};
  // Drops an odd trailing byte, e.g. 7 bytes become 6, which gives 3 code units.
  bytes.resize(bytes.size() & ~size_t{1});
  std::u16string wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first: bytes 0x41 0x00 give u'A'.
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return Utf8FromWide(wide);
}

bool WriteProgram(const std::string& path, const std::string& bytes) {
  // False if either the atomic write or marking the file executable fails.
  return WriteFileAtomically(path, bytes) && MakePackageExecutable(path);
}

long RegisterProduct(const PackageNote& note, int product_id, const std::string& version, const std::string& dir,
                     SetupLog& log) {
  const Locations& locations = ProcessLocations();
  Registry registry(locations.registry_dir, locations.desktop_user.uid);
  // Only an "x86" package uses the 32-bit view; any other arch uses the 64-bit one.
  RegView view = note.arch == "x86" ? RegView::k32Key : RegView::k64Key;
  RegKey key;
  std::string path = "Software\\" + note.brand + "\\" + note.product_name;
  long status = registry.CreateKey(RegHive::kLocalMachine, path, kKeyAllAccess, view, &key);
  if (status != kErrorSuccess) return status;
  std::string install_name = JoinPath(dir, note.exe_name);
  key.SetDword("PID", static_cast<uint32_t>(product_id));
  key.SetString("InstallInfo", "demo setup " + note.version + " " + note.arch);
  key.SetString("InstallDate", Today());
  key.SetString("Version", version);
  key.SetString("InstallName", install_name);
  // After the key exists, only the InstallPath write decides the result; the other value writes'
  // statuses are not checked.
  status = key.SetString("InstallPath", dir);
  log.Line("registered HKLM\\" + path + " (" + (view == RegView::k32Key ? "32" : "64") + "-bit view): PID=" +
           std::to_string(product_id) + ", Version=" + version + ", InstallName=" + install_name);
  RegKey uninstall;
  std::string uninstall_path =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + note.brand + " " + note.product_name;
  // A failure to create the uninstall entry does not change the returned status.
  if (registry.CreateKey(RegHive::kLocalMachine, uninstall_path, kKeyAllAccess, view, &uninstall) == kErrorSuccess) {
    uninstall.SetString("PID", std::to_string(product_id));
    uninstall.SetString("Version", version);
    uninstall.SetString("DisplayName", note.product_name);
    uninstall.SetString("InstallLocation", dir);
  }
  return status;
}

long RegisterDotNet(const std::string& version, SetupLog& log) {
  const Locations& locations = ProcessLocations();
  Registry registry(locations.registry_dir, locations.desktop_user.uid);
  RegKey key;
  const std::string path = "Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";
  long status = registry.CreateKey(RegHive::kLocalMachine, path, kKeyAllAccess, RegView::kNone, &key);
  if (status != kErrorSuccess) return status;
  key.SetDword("Install", 1);
  key.SetDword("Release", 528040);
  // Only the Version write's status is returned.
  status = key.SetString("Version", version);
  log.Line("registered HKLM\\" + path + ": Install=1, Version=" + version);
  return status;
}

std::string InfoText(const SetupSwitches& s, const PackageNote& note, int product_id, const std::string& version,
                     const std::string& host_info) {
  std::string text;
  auto add = [&](const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; };
  add("product_id", std::to_string(product_id));
  add("version", version);
  add("arch", note.arch);
  add("lang", s.lang);
  add("scene_code", s.scene_code);
  add("pop_privacy", s.pop_privacy ? "1" : "0");
  add("not_run", s.not_run ? "1" : "0");
  add("token_install_arg", s.token_install_arg);
  add("host_info", host_info);
  std::string extra;
  // Each extra switch is bracketed, e.g. {"a","b"} becomes "[a][b]".
  for (const std::string& e : s.extra) extra += "[" + e + "]";
  add("extra", extra);
  return text;
}

[[noreturn]] void Crash(SetupLog& log) {
  log.Line("crashing as asked");
  CrashNow();
}

[[noreturn]] void Hang(SetupLog& log) {
  log.Line("hanging as asked");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

ExitBehaviour ChooseBehaviour(const SetupSwitches& s, int product_id, SetupLog& log) {
  // The product-specific variable wins, e.g. ORU_DEMO_SETUP_EXIT_7 for product 7, then the general
  // one, then /DEMO_EXIT=.
  std::optional<std::string> text = Env(std::string(kExitVariable) + "_" + std::to_string(product_id));
  if (!text) text = Env(kExitVariable);
  if (!text && !s.demo_exit.empty()) text = s.demo_exit;
  // The default behaviour is code 0 with installing.
  if (!text) return {};
  // Only the first run that creates the marker fails as asked; the runs
  // after it (the installer's retries) install normally.
  if (std::optional<std::string> marker = Env(kExitOnceVariable)) {
    // The marker is claimed before the text is parsed, so even an unparseable value uses up the
    // one run.
    if (!CreateNewFile(*marker, "")) {
      log.Line("exit behaviour [" + *text + "] already used once");
      return {};
    }
  }
  std::optional<ExitBehaviour> behaviour = ParseExitBehaviour(*text);
  if (!behaviour) {
    log.Line("ignored exit behaviour [" + *text + "]");
    return {};
  }
  log.Line("exit behaviour [" + *text + "]");
  return *behaviour;
}

std::string InstallFolder(const SetupSwitches& s, const PackageNote& note) {
  // /DIR wins over /installpath:. Without either, the folder is program_files/brand/product.
  if (!s.dir.empty()) return StripTrailingSeparators(s.dir);
  if (!s.install_path.empty()) return StripTrailingSeparators(s.install_path);
  return JoinPath(JoinPath(StripTrailingSeparators(ProcessLocations().program_files), note.brand), note.product_name);
}

}  // namespace

std::optional<ExitBehaviour> ParseExitBehaviour(std::string_view text) {
  ExitBehaviour b;
  if (text == "crash") {
    b.kind = ExitBehaviour::Kind::kCrash;
    return b;
  }
  if (text == "hang") {
    b.kind = ExitBehaviour::Kind::kHang;
    return b;
  }
  constexpr std::string_view kInstalled = "+installed";
  // The suffix is stripped only when something precedes it, so a bare "+installed" then fails the
  // length test.
  bool installed = text.size() > kInstalled.size() && text.substr(text.size() - kInstalled.size()) == kInstalled;
  if (installed) text.remove_suffix(kInstalled.size());
  // At most three digits, so the value cannot overflow before the 255 check. "256" and "1234" are
  // both rejected.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int code = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  if (code > 255) return std::nullopt;
  b.code = code;
  // Code 0 always installs; "3+installed" installs and then exits 3.
  b.install_anyway = code == 0 || installed;
  return b;
}

std::string EventText(int product_id, const std::string& event, long long unix_seconds, const std::string& data) {
  // The time is sent as a quoted string, not a number.
  return "{\"pid\":" + std::to_string(product_id) + ",\"event\":\"" + JsonEscape(event) + "\",\"time\":\"" +
         std::to_string(unix_seconds) + "\",\"data\":\"" + JsonEscape(data) + "\"}";
}

int RunSetup(const std::vector<std::string>& arguments, const std::string& package_path) {
  SetupSwitches s = ParseSetupSwitches(arguments);
  SetupLog log(s.log_path);
  log.Line("demo setup started: pid=" + std::to_string(CurrentProcessId()) + ", " + SetupUserText() +
           ", arguments=" + JoinCommandLine(arguments));
  for (const std::string& u : s.unknown) log.Line("ignored switch [" + u + "]");
  std::string error;
  std::optional<PackageContents> package = ReadPackage(package_path, &error);
  if (!package) {
    log.Line("cannot read the package: " + error);
    return 1;
  }
  const PackageNote& note = package->note;
  // /pid overrides the package's product id, and the version variable is looked up under that id.
  int product_id = s.pid.value_or(note.product_id);
  std::string version = Env(std::string(kVersionVariable) + "_" + std::to_string(product_id)).value_or(note.version);
  log.Line("package: kind=" + note.kind + ", product=" + std::to_string(product_id) + " [" + note.product_name +
           "], version=" + version + ", arch=" + note.arch + ", lang=" + s.lang);
  WindowReporter window(s.window_hex, product_id, log);
  // Sent before the behaviour is chosen, so a window sees install_start even for a run that
  // crashes, hangs or fails.
  window.Progress(0);
  window.Event("install_start", note.arch);

  ExitBehaviour behaviour = ChooseBehaviour(s, product_id, log);
  if (behaviour.kind == ExitBehaviour::Kind::kCrash) Crash(log);
  if (behaviour.kind == ExitBehaviour::Kind::kHang) Hang(log);
  // A plain nonzero code ends the run before any file or registry write.
  if (!behaviour.install_anyway) {
    window.Event("install_end", "failed " + std::to_string(behaviour.code));
    log.Line("exit code " + std::to_string(behaviour.code) + " before installing");
    return behaviour.code;
  }

  // A dotnet package writes only its registry key, with no files.
  if (note.kind == "dotnet") {
    window.Progress(50);
    if (RegisterDotNet(version, log) != kErrorSuccess) {
      log.Line("cannot write the registry");
      // Write failures return 4; an unreadable package returns 1.
      return 4;
    }
  } else {
    std::string dir = InstallFolder(s, note);
    // Read only when a path was given; the result is logged even when empty.
    std::string host_info = s.host_info_path.empty() ? std::string() : ReadHostInfo(s.host_info_path);
    if (!s.host_info_path.empty()) log.Line("host info [" + s.host_info_path + "]: " + host_info);
    log.Line("installing into [" + dir + "]");
    window.Progress(10);
    const std::string program = JoinPath(dir, note.exe_name);
    const std::string info = JoinPath(dir, "install-info.txt");
    std::string failed;
    // Stops at the first failing step and names the path it could not write.
    if (!CreateDirectoryLevels(dir)) {
      failed = dir;
    } else if (!WriteProgram(program, package->payload)) {
      failed = program;
    } else if (!WriteFileAtomically(info, InfoText(s, note, product_id, version, host_info))) {
      failed = info;
    }
    if (!failed.empty()) {
      log.Line("cannot write the program files: [" + failed + "]");
      return 4;
    }
    window.Progress(60);
    window.Event("install_files", dir);
    if (RegisterProduct(note, product_id, version, dir, log) != kErrorSuccess) {
      log.Line("cannot write the registry");
      return 4;
    }
    // Starts the product detached, as the desktop user, from the install folder. A failure to
    // start is only logged and does not change the exit code.
    if (note.launch_after_install && !s.not_run) {
      DetachedStartOptions options;
      options.as_user = ProcessLocations().desktop_user;
      options.working_dir = dir;
      int start_error = 0;
      int pid = StartDetached(program, {"--from-setup"}, options, &start_error);
      log.Line(pid > 0 ? "started the product: pid=" + std::to_string(pid)
                       : "cannot start the product: error " + std::to_string(start_error));
    } else if (note.launch_after_install) {
      log.Line("not starting the product (/NOTRUN)");
    }
  }
  window.Progress(100);
  // With "2+installed", the files and keys are written, the event data is "failed 2", and the
  // setup exits with 2.
  window.Event("install_end", behaviour.code == 0 ? "ok" : "failed " + std::to_string(behaviour.code));
  log.Line("exit code " + std::to_string(behaviour.code));
  return behaviour.code;
}

}  // namespace oru::demo
