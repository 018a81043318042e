#pragma once
// Starting programs and waiting for them, finding and ending running copies
// of a program, running a console tool while capturing its output, and the
// desktop shortcut to the installer.
//
// Programs always start from an argument vector (execve family), never
// through a shell: an argument is handed to the child exactly as given, so
// text that came from a server, the clipboard or a user can never add a
// switch or a command. Every operation logs its steps through the process
// log. All functions are synchronous and may be called from any thread; the
// blocking ones say so in their names or comments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "platform/security.h"

namespace oru {

// How RunExe treats the program file.
struct RunExeOptions {
  // False (the default): the program file is opened read-only without
  // following a symlink and executed from that very descriptor, so the file
  // cannot be swapped between the check and the start; while the program
  // runs, the kernel refuses to open it for writing. A file another process
  // holds open for writing is refused before anything starts. True: the
  // program is started by path (or found on PATH when the path has no "/").
  bool skip_lock = false;
  // Comma-separated MD5 digests (32 hex digits each, any letter case). When
  // not empty (only with skip_lock false), the descriptor must be a regular
  // file nobody but its owner can write, owned by the effective user or
  // root, and its MD5 must equal one of the digests exactly; otherwise
  // nothing starts and RunExe returns -1.
  std::string expected_md5;
  // When requested while the program runs, the program gets SIGTERM, then
  // SIGKILL 5 s later, and RunExe returns what it exited with (shutdown).
  std::stop_token stop;
  // Receives errno (on Windows the system error code) of the failed step
  // when RunExe returns -1; 0 otherwise.
  int* start_error = nullptr;
};

// Runs `path` with `arguments` (argv[1..]; argv[0] is `path`) and waits for
// it without a time limit. Logs "[INFO] RunExe: \n path=[%s] \n param=[%s]
// \n hide=[0], block=[1]." with the arguments joined as a command line
// (JoinCommandLine), then "[INFO] RunExe ret=[%d]." or "[ERROR] RunExe
// failed! err=[%d]" (errno). Returns the exit code (0..255), 128 + the
// signal number when the program was killed by a signal, or -1 when it could
// not be started (file missing, refused by the checks above, exec failed).
// Blocks the calling thread: never call it on the UI thread.
int RunExe(const std::string& path, const std::vector<std::string>& arguments, const RunExeOptions& options = {});

// How StartDetached starts a program.
struct DetachedStartOptions {
  // Run as this user (uid, gid, supplementary groups, HOME, USER, LOGNAME,
  // and the desktop session's DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS when present). Unset: as the current user with
  // the current environment. Switching needs root; asking for another user
  // without root fails.
  std::optional<DesktopUser> as_user;
  // Working folder of the program; empty: the installer's own.
  std::string working_dir;
  // Standard input, output and error go to /dev/null (a hidden start).
  bool hidden = true;
};

// Starts `path` with `arguments` and does not wait: the program is
// re-parented to init (double fork), so it is reaped without us and
// outlives the installer. Returns the program's pid, or -1 when it could
// not be started (`error` gets the errno when given). A `path` without "/"
// is looked up on PATH (as the target user's PATH would find it in
// /usr/local/bin, /usr/bin, /bin). Logs "[INFO] StartDetached: path=[%s]
// param=[%s] uid=[%u] pid=[%d]." or "[ERROR] StartDetached failed! path=[%s]
// err=[%d]".
int StartDetached(const std::string& path, const std::vector<std::string>& arguments,
                  const DetachedStartOptions& options = {}, int* error = nullptr);

// The shell's numbers for a start: above 32 on success; else 2 (file not
// found), 3 (path not found), 5 (access denied), 8 (out of memory), 31 (not
// a program / no association), 0 for any other failure.
inline constexpr int32_t kShellStartSuccess = 42;

// StartDetached of the program at the absolute `path`, answered with the
// shell's number. A relative path is refused with 2 (it would be looked up
// and could start another program).
int32_t ShellStart(const std::string& path, const std::vector<std::string>& arguments,
                   const DetachedStartOptions& options);
// Opens the web address `url` with the desktop's default handler (Linux:
// xdg-open started as `options` say; Windows: the shell's "open" verb),
// answered with the shell's number.
int32_t ShellOpen(const std::string& url, const DetachedStartOptions& options);

// One running process, as read from /proc.
struct ProcessInfo {
  int pid = 0;
  std::string exe_path;  // the executable's path; empty when it may not be read
  std::string name;      // the kernel's short name (comm)
  uint64_t working_set_bytes = 0;  // VmRSS; 0 for kernel threads or unreadable
};

// Every process visible in /proc, in pid order, the caller included.
// Processes whose executable may not be read (other users' processes when not
// root, kernel threads) have an empty exe_path.
std::vector<ProcessInfo> ListProcesses();

// Finds running processes of the program at `path`, or of every program
// inside the folder `path`: a process matches when its executable path
// equals `path` or continues it at a "/" ("/opt/Q" matches "/opt/Q" and
// "/opt/Q/bin/q", not "/opt/Quorvane"). Case-sensitive. The calling process
// is never listed; processes whose executable may not be read are skipped.
// Logs "[INFO] GetRunningProcesses, exePath=[%s]", one "[INFO]
// GetRunningProcesses, found PID=[%d], path=[%s]" per match and "[INFO]
// GetRunningProcesses, found [%d] matching processes.". Clears `pids` first;
// returns true when at least one process matched.
bool GetRunningProcesses(const std::string& path, std::vector<int>* pids);

// Ends every process in `pids`, in order: SIGTERM, and SIGKILL to those still
// alive after half the wait. Logs "[INFO] TerminateAllRunningProcesses:
// terminated PID=[%d]." per signalled process and "[ERROR]
// TerminateAllRunningProcesses: failed to open PID=[%d], error=[%d]." or
// "... failed to terminate PID=[%d], error=[%d]." per failure, and goes on.
// Waits through `clock` at most 5000 ms in all for the ended processes to
// go, however many there are. Reports nothing: callers look again with
// GetRunningProcesses.
void TerminateAllRunningProcesses(const std::vector<int>& pids, Clock& clock = SystemClock());

// Limits of RunAndCapture.
inline constexpr std::chrono::milliseconds kCaptureTimeLimit{60000};
inline constexpr std::size_t kCaptureOutputLimit = 65536;

// Runs a console tool `program` with `arguments`, standard output and
// standard error both captured, no standard input, and blocks until it ends,
// at most kCaptureTimeLimit of `clock` time, or until its output exceeds
// kCaptureOutputLimit bytes: then the tool is killed (a killed tool's exit
// code is 1, as the program was terminated with 1). `output` is cleared
// first and keeps at most a little over kCaptureOutputLimit bytes;
// `exit_code` (optional) is -1 until the tool has been reaped. Returns true
// when the process was created. A `program` without "/" is looked up on PATH.
bool RunAndCapture(const std::string& program, const std::vector<std::string>& arguments, std::string* output,
                   int* exit_code = nullptr, Clock& clock = SystemClock());

// A command line of `arguments` for logs and reports: blank-separated, an
// argument with blanks, tabs or quotes or an empty one in double quotes with
// inner quotes escaped by a backslash. Never executed.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

// Puts a launcher for the program `folder`/`file_name` on the desktop user's
// desktop (Locations::desktop): the file `file_name` + ".desktop", owned by
// the desktop user, executable, written without following symlinks and
// replaced atomically. Returns false only when the desktop folder cannot be
// found (the Windows original's "COM could not be initialised"); other
// failures leave no launcher, are logged, and still return true.
bool CreateDesktopShortcut(const std::string& file_name, const std::string& folder);

// Removes the launcher CreateDesktopShortcut made for the installer's own
// executable. True when it was removed, there was none, or there is no
// desktop folder; false when it exists but could not be removed.
bool RemoveSelfDesktopShortcut();

// The launcher file name CreateDesktopShortcut uses for `file_name`.
std::string DesktopShortcutFileName(const std::string& file_name);

}  // namespace oru
