/*
 * Starts, watches and ends other programs on Windows, and manages the desktop shortcut. RunExe
 * starts a program and waits for it, holding the file locked against change and optionally
 * checking its MD5 against a list. StartDetached starts a program without waiting; from an
 * elevated process it can start it as the desktop shell's user. RunAndCapture collects a program's
 * combined output within size and time limits. ListProcesses feeds GetRunningProcesses, whose
 * matches TerminateAllRunningProcesses can end; bare program names go through ResolveProgram, and
 * the shortcut code reads the desktop from ProcessLocations.
 */
#include "platform/process_control.h"

// First: it defines WIN32_LEAN_AND_MEAN and NOMINMAX before windows.h.
#include "platform/win32/wide.h"

#include <objbase.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
// windows.h renames this to its W form; ours is declared in process_util.h.
#undef GetEnvironmentVariable

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/md5.h"
#include "platform/locations.h"
#include "platform/process_util.h"
#include "platform/win32/command_line.h"

namespace oru {
namespace {

using std::chrono::milliseconds;

// A colon counts as a separator, so C:x.exe is treated as a path and not searched for.
bool HasSeparator(const std::string& path) { return path.find_first_of("\\/:") != std::string::npos; }

// The program's full path. A bare name is looked up in the system folder,
// the Windows folder, then the absolute PATH entries (never the current
// folder, which another user may control), with ".exe" added when it has
// no extension.
std::wstring ResolveProgram(const std::string& program) {
  if (HasSeparator(program)) return win32::WidePath(program);
  std::wstring name = win32::Widen(program);
  std::wstring search;
  wchar_t folder[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  // n excludes the null. A zero or a count of MAX_PATH or more means failure, and that folder is
  // then left out of the search.
  if (n > 0 && n < MAX_PATH) search += std::wstring(folder, n) + L";";
  n = ::GetWindowsDirectoryW(folder, MAX_PATH);
  if (n > 0 && n < MAX_PATH) search += std::wstring(folder, n) + L";";
  std::string path = GetEnvironmentVariable("PATH").value_or("");
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(';', begin);
    if (end == std::string::npos) end = path.size();
    // Empty entries from doubled or trailing semicolons fail the length test below and are
    // skipped.
    std::string dir = path.substr(begin, end - begin);
    begin = end + 1;
    // Absolute entries only: "C:\..." or "\\server\...".
    if (dir.size() >= 3 && ((dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.rfind("\\\\", 0) == 0)) {
      search += win32::Widen(dir) + L";";
    }
  }
  wchar_t found[MAX_PATH];
  // For example, notepad is searched for as notepad.exe in each folder in turn, starting with the
  // system folder. A result that does not fit in MAX_PATH gives an empty path, which callers
  // report as file not found.
  DWORD length = ::SearchPathW(search.c_str(), name.c_str(), L".exe", MAX_PATH, found, nullptr);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(found, length);
}

// The handles a child may inherit, and nothing else of ours.
class InheritList {
 public:
  // The attribute list keeps a pointer to the handle array rather than a copy, so handles_ must
  // live as long as list_; holding both in one object ties their lifetimes together.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    // The first initialization call only reports the size to allocate, and it fails by design.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    // On any failure get() returns null, and RunAndCapture then starts the child without the list.
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// --- the verified package ---------------------------------------------------

std::string Md5OfHandle(HANDLE file) {
  // Rewinds first, since the handle may already have been read. Any seek, read or hash failure
  // gives an empty string, which the caller treats as a mismatch.
  Md5Digest digest;
  std::vector<unsigned char> buffer(1 << 20);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return {};
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return {};
    if (n == 0) break;
    if (!digest.Update(buffer.data(), n)) return {};
  }
  return digest.FinishHex(HexCase::kLower);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Lowers ASCII only: just A to Z change, by adding 32.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Entries are separated by commas, trimmed of spaces and tabs, and compared without regard to
// case; empty entries are skipped. For example, " AB12 , cd34" lists both ab12 and CD34.
bool DigestListed(std::string_view list, std::string_view digest) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = TrimBlanks(list.substr(0, comma));
    if (!entry.empty() && EqualsIgnoringCase(entry, digest)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Opens the program with read sharing only and keeps it so while it runs:
// nobody can change or delete it meanwhile, and a file somebody holds open
// for writing is refused (sharing violation). A link is not followed.
win32::ScopedHandle OpenLockedProgram(const std::wstring& path, const std::string& expected_md5, DWORD* error) {
  win32::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    *error = ::GetLastError();
    return file;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Because the reparse point is opened rather than followed, a link shows its own attribute and
  // is refused, and so is a folder; both report ERROR_ACCESS_DENIED.
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    *error = ERROR_ACCESS_DENIED;
    return win32::ScopedHandle();
  }
  // With no expected digest there is no check, but the file stays locked.
  if (expected_md5.empty()) return file;
  std::string md5 = Md5OfHandle(file.get());
  // A read failure and a mismatch both refuse the program with ERROR_INVALID_DATA.
  if (md5.empty() || !DigestListed(expected_md5, md5)) {
    Log(kLogError, "[ERROR] RunExe: package [%s] md5=[%s] is not one of [%s], not run.", win32::Narrow(path).c_str(),
        md5.c_str(), expected_md5.c_str());
    *error = ERROR_INVALID_DATA;
    return win32::ScopedHandle();
  }
  return file;
}

constexpr milliseconds kStopGrace{5000};

// Waits for the process, ending it when `stop` is requested. Windows has
// no polite request to a process it did not open a window for: the grace
// is given to a process that may end by itself, then it is terminated.
int WaitForProcess(HANDLE process, const std::stop_token& stop) {
  // When the token can never be stopped, the event is skipped and the code just waits.
  if (stop.stop_possible()) {
    win32::ScopedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (wake.valid()) {
      HANDLE wake_handle = wake.get();
      // Declared after wake, so the callback is unregistered before the event is closed. If a stop
      // was already requested, the callback runs at once and sets the event before the wait
      // starts.
      std::stop_callback on_stop(stop, [wake_handle] { ::SetEvent(wake_handle); });
      HANDLE both[2] = {process, wake_handle};
      // Index 1 means the stop event came first. The process then gets kStopGrace, 5000 ms, to end
      // by itself before it is terminated with exit code 1.
      if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 &&
          ::WaitForSingleObject(process, static_cast<DWORD>(kStopGrace.count())) == WAIT_TIMEOUT) {
        ::TerminateProcess(process, 1);
      }
    }
  }
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  // Reached only after the process has ended; returns -1 when its exit code cannot be read.
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

// --- the desktop user -------------------------------------------------------

bool IsElevated() {
  // Any failure to read the token counts as not elevated, and StartDetached then starts the
  // program directly.
  win32::ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// A primary token of the desktop shell's user (the process owning the
// shell window), to start programs as that user from an elevated process.
// *no_shell is set when the session has no shell window at all (no
// explorer: a bare session, Wine without a desktop), apart from a shell
// whose token cannot be had.
win32::ScopedHandle ShellUserToken(DWORD* error, bool* no_shell) {
  *no_shell = false;
  HWND shell = ::GetShellWindow();
  if (shell == nullptr) {
    *error = ERROR_NOT_FOUND;
    *no_shell = true;
    return {};
  }
  DWORD shell_pid = 0;
  ::GetWindowThreadProcessId(shell, &shell_pid);
  // A zero id means the window's process could not be read. ERROR_NOT_FOUND is reported when the
  // system set no error code.
  if (shell_pid == 0) {
    *error = ::GetLastError();
    if (*error == 0) *error = ERROR_NOT_FOUND;
    return {};
  }
  win32::ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell_pid));
  win32::ScopedHandle token;
  win32::ScopedHandle primary;
  // Querying the shell process needs only limited rights. The duplicate is a primary token
  // carrying the rights that CreateProcessWithTokenW needs to start a process under it.
  if (!process.valid() || !::OpenProcessToken(process.get(), TOKEN_DUPLICATE, token.Receive()) ||
      !::DuplicateTokenEx(token.get(), TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_ADJUST_DEFAULT |
                                           TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, primary.Receive())) {
    *error = ::GetLastError();
    return {};
  }
  return primary;
}

std::wstring NullDevice() { return L"NUL"; }

}  // namespace

// Arguments without blanks or quotes pass as they are; other arguments, and empty ones, are
// quoted, with each quote escaped by a backslash. For example, a b, x"y and the empty string give
// "a b" "x\"y" "". In this file the result only goes to the log; the real command line comes from
// BuildCommandLine.
std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& arg : arguments) {
    if (!line.empty()) line += ' ';
    bool plain = !arg.empty() && arg.find_first_of(" \t\"") == std::string::npos;
    if (plain) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      if (c == '"') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

int RunExe(const std::string& path, const std::vector<std::string>& arguments, const RunExeOptions& options) {
  std::string params = JoinCommandLine(arguments);
  Log(kLogInfo, "[INFO] RunExe: \n path=[%s] \n param=[%s] \n hide=[%d], block=[%d].", path.c_str(), params.c_str(),
      0, 1);
  // start_error is cleared first, so a caller sees 0 after a successful start.
  if (options.start_error != nullptr) *options.start_error = 0;
  auto fail = [&](DWORD err) {
    Log(kLogError, "[ERROR] RunExe failed! err=[%d]", static_cast<int>(err));
    if (options.start_error != nullptr) *options.start_error = static_cast<int>(err);
    return -1;
  };
  std::wstring program;
  win32::ScopedHandle lock;
  // The locked handle stays open until RunExe returns, so the file cannot be changed or deleted
  // while the program runs. A locked path is used exactly as given; only unlocked runs search for
  // bare names.
  if (!options.skip_lock) {
    program = win32::WidePath(path);
    DWORD err = 0;
    lock = OpenLockedProgram(program, options.expected_md5, &err);
    if (!lock.valid()) return fail(err);
  } else {
    program = ResolveProgram(path);
    if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
  }
  // BuildCommandLine gets the resolved path as the first word.
  std::wstring command_line = win32::BuildCommandLine(win32::Narrow(program), arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION info{};
  // The program path is given apart from the command line, so nothing is
  // searched and nothing of the arguments can name another program.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &info)) {
    return fail(::GetLastError());
  }
  win32::ScopedHandle process(info.hProcess);
  win32::ScopedHandle thread(info.hThread);
  // Gives the program's exit code. A failed start also returns -1, with start_error set.
  int code = WaitForProcess(process.get(), options.stop);
  Log(kLogInfo, "[INFO] RunExe ret=[%d].", code);
  return code;
}

// Returns the new process id, or -1 with *error set to the system error code. The process and
// thread handles are closed at once, so nothing waits for or tracks the child.
int StartDetached(const std::string& path, const std::vector<std::string>& arguments,
                  const DetachedStartOptions& options, int* error) {
  std::string params = JoinCommandLine(arguments);
  auto fail = [&](DWORD err) {
    Log(kLogError, "[ERROR] StartDetached failed! path=[%s] err=[%d]", path.c_str(), static_cast<int>(err));
    if (error != nullptr) *error = static_cast<int>(err);
    return -1;
  };
  if (error != nullptr) *error = 0;
  std::wstring program = ResolveProgram(path);
  if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
  std::wstring command_line = win32::BuildCommandLine(win32::Narrow(program), arguments);
  std::wstring working_dir = options.working_dir.empty() ? std::wstring() : win32::WidePath(options.working_dir);
  const wchar_t* cwd = working_dir.empty() ? nullptr : working_dir.c_str();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  // A hidden program gets a hidden window and, if it is a console program, no console window.
  startup.wShowWindow = options.hidden ? SW_HIDE : SW_SHOWNORMAL;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | (options.hidden ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION info{};
  // Only whether as_user is set matters here. The shell user's token is used only when it is asked
  // for and this process is elevated; otherwise the program starts as the current user.
  bool as_shell_user = options.as_user.has_value() && IsElevated();
  win32::ScopedHandle token;
  if (as_shell_user) {
    // From an elevated process: the desktop shell's own token, so the
    // program runs unelevated as the signed-in user with that user's
    // environment and profile.
    DWORD err = 0;
    bool no_shell = false;
    token = ShellUserToken(&err, &no_shell);
    // A shell whose token cannot be obtained fails the start; only a session with no shell at all
    // falls back to the current user.
    if (!token.valid() && !no_shell) return fail(err);
    if (!token.valid()) {
      // No desktop shell in this session: there is no other signed-in
      // user to start it as, so it runs as this process's user.
      Log(kLogWarn, "[WARN] StartDetached: no shell window (err=[%d]); starting as the current user: path=[%s]",
          static_cast<int>(err), path.c_str());
      as_shell_user = false;
    }
  }
  if (as_shell_user) {
    if (!::CreateProcessWithTokenW(token.get(), 0, program.c_str(), command_line.data(), flags, nullptr, cwd,
                                   &startup, &info)) {
      return fail(::GetLastError());
    }
  } else if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd,
                               &startup, &info)) {
    return fail(::GetLastError());
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  // uid logs 1 when the shell user's token was used, else 0.
  Log(kLogInfo, "[INFO] StartDetached: path=[%s] param=[%s] uid=[%u] pid=[%d].", path.c_str(), params.c_str(),
      as_shell_user ? 1u : 0u, static_cast<int>(info.dwProcessId));
  return static_cast<int>(info.dwProcessId);
}

// A process whose details cannot be read keeps only its id and name. The list is sorted by id.
std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> list;
  win32::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    ProcessInfo info;
    info.pid = static_cast<int>(entry.th32ProcessID);
    info.name = win32::Narrow(entry.szExeFile);
    win32::ScopedHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
    // The first try also asks for memory-read rights; when that is refused, a query-only handle is
    // opened instead, which can still give the image path.
    if (!process.valid()) process.Reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process.valid()) {
      wchar_t path[MAX_PATH * 2];
      DWORD size = MAX_PATH * 2;
      if (::QueryFullProcessImageNameW(process.get(), 0, path, &size)) {
        // size is updated to the number of characters written, not counting the null.
        info.exe_path = win32::Narrow(std::wstring_view(path, size));
      }
      PROCESS_MEMORY_COUNTERS counters{};
      if (::GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) {
        info.working_set_bytes = counters.WorkingSetSize;
      }
    }
    list.push_back(std::move(info));
  }
  std::sort(list.begin(), list.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return list;
}

bool GetRunningProcesses(const std::string& path, std::vector<int>* pids) {
  pids->clear();
  Log(kLogInfo, "[INFO] GetRunningProcesses, exePath=[%s]", path.c_str());
  std::string wanted = path;
  std::replace(wanted.begin(), wanted.end(), '/', '\\');
  bool folder = !wanted.empty() && wanted.back() == '\\';
  int self = CurrentProcessId();
  for (const ProcessInfo& p : ListProcesses()) {
    if (p.pid == self || p.exe_path.empty() || wanted.empty()) continue;
    std::string_view exe = p.exe_path;
    if (exe.substr(0, wanted.size()) != wanted) continue;
    bool boundary = folder || exe.size() == wanted.size() || exe[wanted.size()] == '\\';
    if (!boundary) continue;
    pids->push_back(p.pid);
    Log(kLogInfo, "[INFO] GetRunningProcesses, found PID=[%d], path=[%s]", p.pid, p.exe_path.c_str());
  }
  Log(kLogInfo, "[INFO] GetRunningProcesses, found [%d] matching processes.", static_cast<int>(pids->size()));
  return !pids->empty();
}

// Each process is opened and terminated in turn, and failures are logged and skipped. The
// terminated ones are then polled every 20 ms until all have ended or 5000 ms have passed; the
// given clock's time and sleep decide how long that takes.
void TerminateAllRunningProcesses(const std::vector<int>& pids, Clock& clock) {
  constexpr milliseconds kTotalWait{5000};
  constexpr milliseconds kPollStep{20};
  std::vector<win32::ScopedHandle> kept;
  for (int pid : pids) {
    // Ids of 0 or below are not opened and are reported as ERROR_INVALID_PARAMETER.
    win32::ScopedHandle process(
        pid > 0 ? ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)) : nullptr);
    if (!process.valid()) {
      DWORD err = pid > 0 ? ::GetLastError() : ERROR_INVALID_PARAMETER;
      Log(kLogError, "[ERROR] TerminateAllRunningProcesses: failed to open PID=[%d], error=[%d].", pid,
          static_cast<int>(err));
      continue;
    }
    if (!::TerminateProcess(process.get(), 0)) {
      Log(kLogError, "[ERROR] TerminateAllRunningProcesses: failed to terminate PID=[%d], error=[%d].", pid,
          static_cast<int>(::GetLastError()));
      continue;
    }
    Log(kLogInfo, "[INFO] TerminateAllRunningProcesses: terminated PID=[%d].", pid);
    kept.push_back(std::move(process));
  }
  // One wait for all of them, however many (no 64-handle limit).
  Clock::Ticks start = clock.NowTicks();
  while (!kept.empty()) {
    // A zero timeout only tests whether the process has ended. Ended processes are dropped and
    // their handles closed.
    std::erase_if(kept, [](const win32::ScopedHandle& h) { return ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0; });
    if (kept.empty() || clock.NowTicks() - start >= kTotalWait) break;
    clock.SleepFor(kPollStep);
  }
}

// Returns false only when the program cannot be found, the pipe cannot be made, or the process
// cannot be started. Once the program has run, it returns true with the output and exit code, even
// when the run was cut off.
bool RunAndCapture(const std::string& program, const std::vector<std::string>& arguments, std::string* output,
                   int* exit_code, Clock& clock) {
  constexpr DWORD kChunk = 4095;
  constexpr DWORD kPollMs = 100;
  constexpr DWORD kReapWaitMs = 2000;
  output->clear();
  if (exit_code != nullptr) *exit_code = -1;
  std::wstring exe = ResolveProgram(program);
  if (exe.empty()) return false;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::ScopedHandle read_end;
  win32::ScopedHandle write_end;
  // Both ends start inheritable; the read end is then made non-inheritable, since only the write
  // end and NUL are meant for the child.
  if (!::CreatePipe(read_end.Receive(), write_end.Receive(), &inheritable, 0)) return false;
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  win32::ScopedHandle null_input(::CreateFileW(NullDevice().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               &inheritable, OPEN_EXISTING, 0, nullptr));
  // InheritList limits inheritance to these handles, so no other inheritable handle of this
  // process passes to the child.
  std::vector<HANDLE> inherited = {write_end.get()};
  if (null_input.valid()) inherited.push_back(null_input.get());
  InheritList inherit(inherited);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = null_input.valid() ? null_input.get() : nullptr;
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = write_end.get();
  startup.lpAttributeList = inherit.get();
  // Without a list, EXTENDED_STARTUPINFO_PRESENT is left out and the attribute field is ignored.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (inherit.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  std::wstring command_line = win32::BuildCommandLine(win32::Narrow(exe), arguments);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return false;
  }
  win32::ScopedHandle process(info.hProcess);
  win32::ScopedHandle thread(info.hThread);
  // Our copies of the write end and of NUL are closed, so the pipe breaks once the child's last
  // writer is gone, and PeekNamedPipe then fails.
  write_end.Reset();
  null_input.Reset();

  Clock::Ticks start = clock.NowTicks();
  bool killed = false;
  char buffer[kChunk];
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &waiting, nullptr)) break;  // broken: all writers gone
    // When nothing is waiting, the loop waits up to 100 ms for the process. If the process has
    // ended, one more peek picks up output written just before it exited, and only an empty pipe
    // then ends the loop.
    if (waiting == 0) {
      if (::WaitForSingleObject(process.get(), kPollMs) == WAIT_OBJECT_0) {
        if (!::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) break;
      }
    }
    if (waiting > 0) {
      DWORD n = 0;
      // Each read takes at most 4095 bytes and never more than is waiting, so ReadFile does not
      // block.
      if (!::ReadFile(read_end.get(), buffer, std::min<DWORD>(waiting, kChunk), &n, nullptr) || n == 0) break;
      output->append(buffer, n);
    }
    // Too much output or too long a run kills the program with exit code 1; whatever was read so
    // far is kept.
    if (output->size() > kCaptureOutputLimit || clock.NowTicks() - start >= kCaptureTimeLimit) {
      ::TerminateProcess(process.get(), 1);
      killed = true;
      break;
    }
  }
  // The process gets up to 2000 ms to finish. If it is still running and was not killed, it is
  // terminated and waited for again.
  if (::WaitForSingleObject(process.get(), kReapWaitMs) != WAIT_OBJECT_0 && !killed) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), kReapWaitMs);
  }
  DWORD code = 1;
  // An unreadable exit code, or a process still running after all the waits, reports 1.
  if (!::GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE) code = 1;
  if (exit_code != nullptr) *exit_code = static_cast<int>(code);
  return true;
}

// For example, app.exe gives app.exe.lnk.
std::string DesktopShortcutFileName(const std::string& file_name) { return file_name + ".lnk"; }

namespace {

class ComScope {
 public:
  // S_FALSE, returned when COM is already set up in the same mode on this thread, counts as
  // success and is balanced by CoUninitialize. A thread already in another apartment mode fails.
  ComScope() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (ok_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Gives CoCreateInstance and QueryInterface a place to write the interface pointer; it is used
  // here only on empty pointers.
  void** Receive() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

std::string DesktopFolder() {
  // Trailing separators are trimmed so that a backslash and a file name can be appended.
  std::string desktop = ProcessLocations().desktop;
  while (!desktop.empty() && (desktop.back() == '\\' || desktop.back() == '/')) desktop.pop_back();
  return desktop;
}

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A link does not count as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Refuses names that cannot be a single file name: the empty name, . and .., control characters,
// and the characters Windows forbids in file names.
bool UsableFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

}  // namespace

// Returns false only when COM cannot be started. A missing desktop, an unusable name or a failed
// save is logged and still returns true.
bool CreateDesktopShortcut(const std::string& file_name, const std::string& folder) {
  ComScope com;
  if (!com.ok()) return false;
  std::string desktop = DesktopFolder();
  if (desktop.empty() || !IsDirectory(win32::WidePath(desktop))) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut: no desktop folder [%s], error=[%d].", desktop.c_str(),
        static_cast<int>(ERROR_PATH_NOT_FOUND));
    return true;
  }
  if (!UsableFileName(file_name)) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut: unusable name [%s].", file_name.c_str());
    return true;
  }
  std::string target_folder = folder;
  while (target_folder.size() > 3 && (target_folder.back() == '\\' || target_folder.back() == '/')) {
    target_folder.pop_back();
  }
  std::wstring target = win32::WidePath(target_folder + "\\" + file_name);
  std::wstring link_path = win32::WidePath(desktop + "\\" + DesktopShortcutFileName(file_name));
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  // Each step runs only when the one before it succeeded, so hr holds the first failure for the
  // log.
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.Receive());
  if (SUCCEEDED(hr)) hr = link->SetPath(target.c_str());
  if (SUCCEEDED(hr)) hr = link->SetWorkingDirectory(win32::WidePath(target_folder).c_str());
  if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, file.Receive());
  if (SUCCEEDED(hr)) hr = file->Save(link_path.c_str(), TRUE);
  if (FAILED(hr)) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut: cannot write [%s], error=[0x%08X].", win32::Narrow(link_path).c_str(),
        static_cast<unsigned>(hr));
  }
  return true;
}

// Deletes the shortcut named after this program's own file. A missing desktop or a missing
// shortcut counts as done.
bool RemoveSelfDesktopShortcut() {
  std::string own = OwnExecutablePath();
  // npos + 1 is 0, so a path without separators is taken whole.
  std::string file_name = own.substr(own.find_last_of("\\/") + 1);
  std::string desktop = DesktopFolder();
  if (desktop.empty() || file_name.empty() || !IsDirectory(win32::WidePath(desktop))) return true;
  std::wstring link_path = win32::WidePath(desktop + "\\" + DesktopShortcutFileName(file_name));
  if (::DeleteFileW(link_path.c_str())) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
  Log(kLogWarn, "[WARN] RemoveSelfDesktopShortcut: cannot delete [%s], error=[%d].", win32::Narrow(link_path).c_str(),
      static_cast<int>(err));
  return false;
}

namespace {

// The shell's numbers are the system's error codes for the common failures.
int32_t ShellNumberOf(int pid, int error) {
  if (pid > 0) return kShellStartSuccess;
  // Listed codes pass through unchanged, two others map to fixed numbers, and any other code
  // becomes 0.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_ENOUGH_MEMORY:
      return error;
    case ERROR_OUTOFMEMORY:
      return 8;
    case ERROR_BAD_EXE_FORMAT:
      return 31;
    default:
      return 0;
  }
}

bool IsAbsoluteWindowsPath(const std::string& path) {
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
  return drive || unc;
}

}  // namespace

int32_t ShellStart(const std::string& path, const std::vector<std::string>& arguments,
                   const DetachedStartOptions& options) {
  // Relative paths are refused before anything runs, so StartDetached never searches for them.
  if (!IsAbsoluteWindowsPath(path)) return ShellNumberOf(-1, ERROR_FILE_NOT_FOUND);
  int error = 0;
  const int pid = StartDetached(path, arguments, options, &error);
  return ShellNumberOf(pid, error);
}

int32_t ShellOpen(const std::string& url, const DetachedStartOptions&) {
  // The shell starts the user's browser itself; only web addresses get here.
  const std::wstring target = win32::Widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Shows no error dialogs and finishes the launch before returning, instead of handing it to
  // another thread.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD error = ::GetLastError();
    Log(kLogError, "[ERROR] ShellOpen failed! url=[%s] err=[%lu]", url.c_str(), static_cast<unsigned long>(error));
    return ShellNumberOf(-1, static_cast<int>(error));
  }
  // On success the value the shell left in hInstApp is returned as the number.
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(info.hInstApp));
}

}  // namespace oru
