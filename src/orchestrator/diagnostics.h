#pragma once
// Evidence for the log after a failure, without personal data: the running
// processes with the largest memory users (paths masked) after a failed
// install, and a route trace to the download host after network failures.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace oru {

// The folders that MaskPath replaces by tags. Paths are matched at whole
// components; every folder ends in the separator.
struct MaskFolders {
  std::vector<std::string> profile_parents;  // folders holding the user profiles ("/home/")
  std::vector<std::string> system_folders;   // "/usr/", "/etc/", ...
  std::vector<std::string> program_folders;  // the Program Files folders
};
// From the locations record: the desktop user's home's parent and "/home/"
// as profile parents, the system folders, the Program Files folders.
MaskFolders DefaultMaskFolders();

// "[N/A]" for an empty path; a path in a user profile keeps what follows the
// user's folder ("/home/[USER]/.local/x"); the root and system folders give
// "/[SYSTEM]", program folders "/[PROGRAM]", anything else "/[OTHER]"
// ("[OTHER]" for a relative path).
std::string MaskPath(const std::string& path, const MaskFolders& folders);
std::string MaskPath(const std::string& path);

struct ProcessDumpEntry {
  uint32_t pid = 0;
  std::string name;
  std::string path;  // may be empty
  uint64_t working_set = 0;
};
// Logs the process dump of a failed install: every entry in the given order,
// then the ten largest working sets.
void LogProcessDump(const std::vector<ProcessDumpEntry>& entries, int32_t install_code, int32_t product_id,
                    const MaskFolders& folders);
// Reads the running processes (at most 1024) and logs their dump.
void DumpProcesses(int32_t install_code, int32_t product_id);

// One line of a trace tool's output as the log shows it: "hop=3 rtt=[1ms,
// *] addr=10.0.0.1" for a hop line, the cleaned text of a header line with
// a letter or an address, else empty. Accepts the Windows tool's lines and
// traceroute's (fractional times are rounded to whole milliseconds).
std::string SummariseTraceLine(const std::string& line);

// True for 1 to 253 letters, digits, "-", "." and ":" that do not begin
// with "-" (a leading "-" would read as an option of the tool).
bool IsTraceableHost(const std::string& host);

// Runs a trace tool and gives its output and exit code; false when it could
// not be started.
using TraceCommandRunner =
    std::function<bool(const std::vector<std::string>& argv, std::string* output, int* exit_code)>;

// The traces of one run. Each host is traced once, on a thread of its own
// that only writes the log; Join waits for every trace (each is bounded by
// the capture's limits: 60 s and 64 KiB).
class HostTracer {
 public:
  HostTracer();
  ~HostTracer();
  HostTracer(const HostTracer&) = delete;
  HostTracer& operator=(const HostTracer&) = delete;

  // Starts the trace of `host` unless it is invalid (logged) or traced
  // already. True when a trace was started.
  bool TraceHost(int32_t product_id, const std::string& host, int32_t reason);
  // Waits for every started trace. Later TraceHost calls start nothing.
  void Join();
  // Forgets the traced hosts and allows traces again (tests, after Join).
  void Reset();

  // The tool's argument vector for `host`.
  static std::vector<std::string> CommandFor(const std::string& host);
  void SetRunnerForTesting(TraceCommandRunner runner);

 private:
  void Run(int32_t product_id, std::string host, int32_t reason);

  std::mutex mu_;
  std::set<std::string> traced_;          // guarded by mu_
  std::vector<std::thread> threads_;      // guarded by mu_
  bool joined_ = false;                   // guarded by mu_
  TraceCommandRunner runner_;             // guarded by mu_
};

}  // namespace oru
