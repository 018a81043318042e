// Child processes on Windows: CreateProcessW with a quoted command line (no
// shell), the environment merged into a block of its own, standard input
// from NUL and output into files when asked. No other user and no terminal
// here: such children do not start (or Type() says false).

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/win32/wide_for_testing.h"

namespace oru::testing {
namespace {

// Exit code TerminateProcess gives a child ended by Signal()/Kill().
constexpr UINT kSignalledExitCode = 0x4F525500;

// One argument quoted the way the C runtime's argv parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  // An argument with no blank, tab, newline, vertical tab or quote goes in bare; an empty one is
  // quoted so that it still reaches the child as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are counted rather than copied, since their meaning depends on what follows:
  // before a quote each is doubled and the quote escaped, so a\"b becomes a\\\"b (one backslash,
  // then 1*2+1 = 3).
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes are doubled so the closing quote is not read as escaped: "C:\my dir\"
  // ends as "C:\my dir\\".
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The current environment with `extra` added or replacing, as a block.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
  // Names compare without case, as Windows reads them, so an extra "path" sets the value of an
  // inherited "Path" rather than adding a second entry.
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> merged(
      [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring entry = e;
      // An entry with no '=' after its first character is dropped.
      size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      if (eq != std::wstring::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : extra) merged[WideForTesting(k)] = WideForTesting(v);
  std::wstring out;
  // The map's order gives a sorted block; each entry ends in a NUL and one more NUL ends the
  // block.
  for (const auto& [k, v] : merged) out += k + L"=" + v + L'\0';
  out += L'\0';
  return out;
}

// The handle is inheritable, so CreateProcessW can pass it to the child, and shared for reading,
// writing and deletion while it is open.
HANDLE InheritableFile(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Accepts both null and INVALID_HANDLE_VALUE, the value CreateFileW fails with.
struct HandleCloser {
  void operator()(void* h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Owned = std::unique_ptr<void, HandleCloser>;

std::string ReadAll(const std::string& path) {
  // An empty path means no output file was asked for.
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // Numbers the children of this process, so two writing into one output_dir get child-<pid>-1 and
  // child-<pid>-2.
  static int serial = 0;
  // Such children are never started: process_ stays empty, so Wait returns no status and Signal
  // does nothing.
  if (options.argv.empty() || options.run_as_uid || options.stdin_terminal) return;
  // A child reading its standard input finds its end at once.
  Owned input(InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING));
  Owned output, error;
  if (!options.output_dir.empty()) {
    std::string base = options.output_dir + "/child-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(++serial);
    stdout_path_ = base + ".out";
    stderr_path_ = base + ".err";
    output.reset(InheritableFile(WideForTesting(stdout_path_), GENERIC_WRITE, CREATE_ALWAYS));
    error.reset(InheritableFile(WideForTesting(stderr_path_), GENERIC_WRITE, CREATE_ALWAYS));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // All three handles are used; without output_dir the child writes to this process's own standard
  // output and error.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input.get();
  si.hStdOutput = output ? output.get() : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = error ? error.get() : GetStdHandle(STD_ERROR_HANDLE);

  // Given as the application name, argv[0] must name the executable's path: no PATH search is
  // made.
  const std::wstring program = WideForTesting(options.argv[0]);
  std::wstring line;
  for (const std::string& arg : options.argv) {
    if (!line.empty()) line += L' ';
    AppendQuoted(line, WideForTesting(arg));
  }
  std::wstring env = EnvironmentBlock(options.env);
  PROCESS_INFORMATION pi{};
  // Inheriting handles passes the files on; the copies held here close when the constructor
  // returns.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                      nullptr, &si, &pi)) {
    return;
  }
  CloseHandle(pi.hThread);
  process_ = Owned(pi.hProcess);
  pid_ = static_cast<pid_t>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
  // A child still running at destruction is killed and waited for up to ten seconds.
  if (process_ && !status_) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
}

bool ChildProcess::Type(const std::string&) { return false; }

void ChildProcess::Signal(int signo) {
  if (!process_ || status_) return;
  // Termination carries no signal, so the exit code is a fixed marker and signo is kept for Wait
  // to map back.
  if (TerminateProcess(process_.get(), kSignalledExitCode)) signalled_ = signo;
}

// Wait then reports kKilled itself, where other signals come back negated.
void ChildProcess::Kill() { Signal(-kKilled); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || !process_) return status_;
  // Clamped below INFINITE so even a very long timeout ends.
  DWORD wait = WaitForSingleObject(process_.get(), static_cast<DWORD>(std::min<int64_t>(timeout.count(), INFINITE - 1)));
  DWORD code = 0;
  // A timeout or failure leaves status_ unset, so a later Wait tries again.
  if (wait != WAIT_OBJECT_0 || !GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
  // Signal(15) followed by the marker code gives -15; a child ending on its own keeps its code,
  // even one equal to the marker.
  status_ = signalled_ != 0 && code == kSignalledExitCode ? -signalled_ : static_cast<int>(code);
  return status_;
}

std::string ChildProcess::Stdout() const { return ReadAll(stdout_path_); }
std::string ChildProcess::Stderr() const { return ReadAll(stderr_path_); }

std::string CurrentExecutablePath() {
  // A result filling the whole buffer means the path was cut, so the buffer doubles (260, 520,
  // ...) until it fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return NarrowForTesting(path);
    }
    path.resize(path.size() * 2);
  }
}

// Always 0 here.
unsigned CurrentUserId() { return 0; }

// Wine's Restart Manager reports no holder of any file, so the cases that
// look for one cannot pass there.
FileHolderChild FileHolderFor(const std::string&) {
  FileHolderChild holder;
  holder.unavailable = "Wine's Restart Manager names no holder of a file: the holder cases run on Linux";
  return holder;
}

}  // namespace oru::testing
