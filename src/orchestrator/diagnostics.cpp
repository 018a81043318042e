/*
 * Produces log evidence after failures with personal paths masked: folder-based path masking, a
 * process dump of all entries plus the largest memory users, and route traces condensed line by
 * line into hop summaries. HostTracer keeps the traced hosts, its threads, a joined flag and the
 * command runner under one mutex. TraceHost starts one thread per new host running Run, which
 * copies the runner under the lock, runs the tool unlocked and logs each summarised line. Join
 * takes the threads out under the lock, waits for them, and blocks further traces until Reset.
 */
#include "orchestrator/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/process_control.h"

namespace oru {
namespace {

constexpr size_t kMaxTracedHostLength = 253;
constexpr size_t kTopMemoryUsers = 10;

// `folder` ends in the separator; the path lies in it or is it.
bool InFolder(const std::string& path, const std::string& folder) {
  // A folder longer than the path plus one cannot match. Example: with folder "/usr/", "/usr/lib"
  // matches by prefix and "/usr" matches as the folder without its separator, while "/usrx" fails
  // both tests.
  if (folder.empty() || folder.size() > path.size() + 1) return false;
  if (path.compare(0, folder.size(), folder) == 0) return true;
  return path.size() + 1 == folder.size() && folder.compare(0, path.size(), path) == 0;
}

// Empty folders are skipped, a separator is appended, and the root alone is dropped because it
// would contain every path; duplicates are added once.
void AddFolder(std::vector<std::string>* list, std::string folder) {
  if (folder.empty()) return;
  folder = WithTrailingSeparator(std::move(folder));
  if (folder.size() == 1) return;  // the root counts only for itself
  if (std::find(list->begin(), list->end(), folder) == list->end()) list->push_back(folder);
}

// Trailing separators are trimmed (keeping at least one character), then the last name is cut off.
// The result is empty when nothing, or only one character, precedes that name, so AddFolder then
// adds nothing.
std::string ParentFolder(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && IsPathSeparator(trimmed.back())) trimmed.pop_back();
  const size_t name = PathLastLevel(trimmed).size();
  if (name == trimmed.size() || name + 1 == trimmed.size()) return std::string();
  return trimmed.substr(0, trimmed.size() - name);
}

std::vector<std::string> SplitTokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : line) {
    // Carriage returns count as spaces so lines ending in "\r\n" give clean tokens; runs of blanks
    // never yield empty tokens.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits and exactly three dots; the number values themselves are not examined.
bool IsIpv4Literal(const std::string& text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Brackets around the whole text are removed first; then at least two colons and only hex digits,
// dots and colons, so "fe80::1" and "[::1]" qualify.
bool IsIpv6Literal(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (std::count(text.begin(), text.end(), ':') < 2) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':'; });
}

bool IsAddressLiteral(const std::string& token) { return IsIpv4Literal(token) || IsIpv6Literal(token); }

// "12", "<1", or traceroute's "0.512" (rounded to whole milliseconds).
bool ReadTimeToken(const std::string& token, std::string* out) {
  // The "<1" form is kept as written.
  if (token.size() > 1 && token[0] == '<' && AllDigits(token.substr(1))) {
    *out = token;
    return true;
  }
  if (AllDigits(token)) {
    *out = token;
    return true;
  }
  // A fraction needs digits on both sides of a single dot. Example: "0.512" is below 1 and gives
  // "<1"; "12.6" gives 13.1, truncated to "13".
  size_t dot = token.find('.');
  if (dot == std::string::npos || dot == 0 || !AllDigits(token.substr(0, dot)) ||
      !AllDigits(token.substr(dot + 1)) || IsIpv4Literal(token)) {
    return false;
  }
  double ms = std::strtod(token.c_str(), nullptr);
  *out = ms < 1.0 ? std::string("<1") : std::to_string(static_cast<long long>(ms + 0.5));
  return true;
}

bool IsUnitToken(const std::string& token) { return token == "ms" || token == "msec"; }

std::string SummariseHop(const std::vector<std::string>& tokens) {
  std::vector<std::string> times;
  std::string address;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    std::string time;
    if (token == "*") {
      times.push_back("*");
    } else if (ReadTimeToken(token, &time)) {
      times.push_back(time + "ms");
      if (i + 1 < tokens.size() && IsUnitToken(tokens[i + 1])) ++i;
    } else if (IsAddressLiteral(token)) {
      address = token;
    }
  }
  std::string joined;
  for (const std::string& time : times) joined += (joined.empty() ? "" : ", ") + time;
  return "hop=" + tokens[0] + " rtt=[" + (joined.empty() ? "-" : joined) + "] addr=" +
         (address.empty() ? "-" : address);
}

// Bytes outside printable ASCII are dropped, repeated spaces collapse, and trailing spaces and
// colons are trimmed. The text is kept only when it holds a letter or an address token, so
// separator lines of dashes or stars give empty.
std::string SummariseOtherLine(const std::string& line, const std::vector<std::string>& tokens) {
  std::string text;
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) continue;
    if (c == ' ' && !text.empty() && text.back() == ' ') continue;
    text += c;
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  bool letter = std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  bool address = std::any_of(tokens.begin(), tokens.end(), IsAddressLiteral);
  return letter || address ? text : std::string();
}

constexpr size_t kMaxDumpedProcesses = 1024;

// argv[0] is the program and the rest its arguments; an empty vector counts as not started.
bool DefaultTraceRunner(const std::vector<std::string>& argv, std::string* output, int* exit_code) {
  if (argv.empty()) return false;
  std::vector<std::string> arguments(argv.begin() + 1, argv.end());
  return RunAndCapture(argv[0], arguments, output, exit_code);
}

}  // namespace

// "/home/" is always a profile parent, joined by the desktop user's home's parent when that has
// one. The fixed Unix folders join the location record's system folders; empty locations and
// duplicates are dropped by AddFolder.
MaskFolders DefaultMaskFolders() {
  const Locations& loc = ProcessLocations();
  MaskFolders folders;
  AddFolder(&folders.profile_parents, "/home/");
  AddFolder(&folders.profile_parents, ParentFolder(loc.desktop_user.home));
  AddFolder(&folders.system_folders, loc.windows_dir);
  AddFolder(&folders.system_folders, loc.system_dir);
  for (const char* dir : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/", "/etc/", "/boot/"}) {
    AddFolder(&folders.system_folders, dir);
  }
  AddFolder(&folders.program_folders, loc.program_files);
  AddFolder(&folders.program_folders, loc.program_files_x86);
  return folders;
}

// Profile parents are checked first so a home path keeps its tail. Example: "/home/alice/.local/x"
// under "/home/" gives "/home/[USER]/.local/x", and "/home/alice" gives "/home/[USER]". A path no
// longer than the parent, such as "/home/", falls through to the checks below.
std::string MaskPath(const std::string& path, const MaskFolders& folders) {
  if (path.empty()) return "[N/A]";
  for (const std::string& parent : folders.profile_parents) {
    if (!InFolder(path, parent) || path.size() <= parent.size()) continue;
    size_t after_user = path.find_first_of(kPathSeparators, parent.size());
    std::string rest = after_user == std::string::npos ? std::string() : path.substr(after_user);
    return parent + "[USER]" + rest;
  }
  if (!IsAbsolutePath(path)) return "[OTHER]";
  // Needed because AddFolder never stores the root as a system folder.
  if (path == "/") return "/[SYSTEM]";
  for (const std::string& folder : folders.system_folders) {
    if (InFolder(path, folder)) return "/[SYSTEM]";
  }
  for (const std::string& folder : folders.program_folders) {
    if (InFolder(path, folder)) return "/[PROGRAM]";
  }
  return "/[OTHER]";
}

std::string MaskPath(const std::string& path) { return MaskPath(path, DefaultMaskFolders()); }

// The first list shows only names and PIDs in the given order. The memory list sorts pointers by
// working set, largest first; the stable sort keeps input order for ties. Only the first ten are
// shown, with masked paths and bytes in MB, e.g. 52428800 gives 50.0.
void LogProcessDump(const std::vector<ProcessDumpEntry>& entries, int32_t install_code, int32_t product_id,
                    const MaskFolders& folders) {
  Log(kLogInfo, "[INFO] [PROCESS_DUMP] ==== begin, pid=[%d], install_code=[%d], total_procs=[%d] ====", product_id,
      install_code, static_cast<int>(entries.size()));
  for (const ProcessDumpEntry& entry : entries) {
    Log(kLogInfo, "[INFO] [PROCESS_DUMP] Proc: %s | PID: %u", entry.name.c_str(), entry.pid);
  }
  std::vector<const ProcessDumpEntry*> by_memory;
  for (const ProcessDumpEntry& entry : entries) by_memory.push_back(&entry);
  std::stable_sort(by_memory.begin(), by_memory.end(),
                   [](const ProcessDumpEntry* a, const ProcessDumpEntry* b) { return a->working_set > b->working_set; });
  Log(kLogInfo, "[INFO] [PROCESS_DUMP] ---- memory top10 ----");
  for (size_t i = 0; i < by_memory.size() && i < kTopMemoryUsers; ++i) {
    const ProcessDumpEntry& entry = *by_memory[i];
    Log(kLogInfo, "[INFO] [PROCESS_DUMP] Mem#%d: %s | PID: %u | WS: %.1f MB | Path: %s", static_cast<int>(i + 1),
        entry.name.c_str(), entry.pid, static_cast<double>(entry.working_set) / 1048576.0,
        MaskPath(entry.path, folders).c_str());
  }
  Log(kLogInfo, "[INFO] [PROCESS_DUMP] ==== end ====");
}

void DumpProcesses(int32_t install_code, int32_t product_id) {
  std::vector<ProcessInfo> processes = ListProcesses();
  // An empty list is treated as a failed snapshot: a warning with error 0 is logged and no dump is
  // written.
  if (processes.empty()) {
    Log(kLogWarn, "[WARN] [PROCESS_DUMP] snapshot failed, err=[%lu].", 0ul);
    return;
  }
  std::vector<ProcessDumpEntry> entries;
  for (const ProcessInfo& process : processes) {
    if (entries.size() >= kMaxDumpedProcesses) break;
    entries.push_back({static_cast<uint32_t>(process.pid), process.name, process.exe_path, process.working_set_bytes});
  }
  LogProcessDump(entries, install_code, product_id, DefaultMaskFolders());
}

std::string SummariseTraceLine(const std::string& line) {
  std::vector<std::string> tokens = SplitTokens(line);
  if (tokens.empty()) return std::string();
  // A first token of digits marks a hop line; anything else is handled as a header or message
  // line.
  if (!AllDigits(tokens[0])) return SummariseOtherLine(line, tokens);
  return SummariseHop(tokens);
}

bool IsTraceableHost(const std::string& host) {
  // A leading "-" is rejected even though CommandFor also ends the options with "--".
  if (host.empty() || host.size() > kMaxTracedHostLength || host[0] == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':';
  });
}

HostTracer::HostTracer() : runner_(DefaultTraceRunner) {}

// Joining here keeps any trace thread from outliving the object it uses.
HostTracer::~HostTracer() { Join(); }

std::vector<std::string> HostTracer::CommandFor(const std::string& host) {
  // No name lookups, at most 15 hops, 1 s per reply; "--" ends the options.
  return {"traceroute", "-n", "-m", "15", "-w", "1", "--", host};
}

void HostTracer::SetRunnerForTesting(TraceCommandRunner runner) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null runner restores the default.
  runner_ = runner ? std::move(runner) : TraceCommandRunner(DefaultTraceRunner);
}

bool HostTracer::TraceHost(int32_t product_id, const std::string& host, int32_t reason) {
  if (!IsTraceableHost(host)) {
    Log(kLogWarn, "[WARN] [tracert] skip, invalid host, task_id=[%d].", product_id);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A joined tracer refuses before the set is touched; otherwise the host is recorded before its
  // thread starts, so repeat calls stay false until Reset.
  if (joined_ || !traced_.insert(host).second) return false;
  threads_.emplace_back(&HostTracer::Run, this, product_id, host, reason);
  return true;
}

void HostTracer::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    joined_ = true;
    // joined_ is set in the same locked step as the swap so no thread can be added after it. The
    // joins happen outside the lock because Run takes mu_ to copy the runner.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void HostTracer::Reset() {
  Join();
  std::lock_guard<std::mutex> lock(mu_);
  traced_.clear();
  joined_ = false;
}

void HostTracer::Run(int32_t product_id, std::string host, int32_t reason) {
  Log(kLogInfo, "[INFO] [tracert] start, task_id=[%d], target=[%s], reason=[%d].", product_id, host.c_str(), reason);
  TraceCommandRunner runner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock so a runner swap during a trace does not race; the command itself runs
    // unlocked.
    runner = runner_;
  }
  Clock& clock = SystemClock();
  Clock::Ticks start = clock.NowTicks();
  std::string output;
  int exit_code = -1;
  bool ok = runner(CommandFor(host), &output, &exit_code);
  int hops = 0;
  size_t begin = 0;
  // Splits on '\n'; a final line without a newline is still summarised. Only summaries starting
  // "hop=" count as hops.
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    std::string summary = SummariseTraceLine(output.substr(begin, end - begin));
    if (!summary.empty()) {
      Log(kLogInfo, "[INFO] [tracert] %s", summary.c_str());
      if (summary.compare(0, 4, "hop=") == 0) ++hops;
    }
    begin = end + 1;
  }
  double cost = std::chrono::duration<double>(clock.NowTicks() - start).count();
  // ok tells whether the tool started; exit stays -1 when the runner did not set it, and cost is
  // the elapsed time with one decimal.
  Log(kLogInfo, "[INFO] [tracert] done, task_id=[%d], ok=[%d], exit=[%d], hops=[%d], cost=[%.1fs].", product_id,
      ok ? 1 : 0, exit_code, hops, cost);
}

}  // namespace oru
