/*
 * Keeps a fixed table of loaded modules and their sections, the stored paths, a prebuilt helper
 * command line and a double-buffered state text, all in static storage, so the crash path reads
 * only memory filled in earlier. InstallCrashSignals must run first: StoreSetup copies the paths,
 * LoadCrashModuleTable fills the tables, then the filter and the SIGABRT handler are set. On a
 * crash, the first thread through EnterHandler writes the record to a temporary file and renames
 * it over the record path, writes the dump when a dump path was given, and starts the helper when
 * one was set. PublishCrashState flips the state buffers under a mutex and refuses once a handler
 * has begun, so the record reads the buffer last marked current.
 */
#include "platform/crash_signals.h"

// First: it defines WIN32_LEAN_AND_MEAN and NOMINMAX before windows.h.
#include "platform/win32/wide.h"

#include <aclapi.h>
#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/token_user.h"

// Crash capture on Windows: an unhandled-exception filter (and a SIGABRT
// handler for abort(), which never raises an exception) writes the same
// crash record as on Linux, then a minidump through MiniDumpWriteDump, and
// starts the helper. Everything the filter needs is prepared beforehand; a
// crashed heap is never touched by it.
namespace oru {
namespace {

// Fixed bounds for the static tables: modules past kMaxModules and sections past kMaxSections are
// left out, so lookups miss for them.
constexpr size_t kMaxModules = 256;
constexpr size_t kMaxSections = 4096;
constexpr size_t kMaxPath = 1024;
// Eight name bytes plus a terminator, since a PE section name of exactly eight bytes carries none
// of its own.
constexpr size_t kMaxSectionName = IMAGE_SIZEOF_SHORT_NAME + 1;
// Room for the helper's whole command line and its terminating null; StoreSetup rejects a longer
// one.
constexpr size_t kMaxCommandLine = 8192;
constexpr ULONG kStackReserve = 64 * 1024;
// The C runtime names no bus error outside its POSIX mode; its number there.
#ifdef SIGBUS
constexpr int kSignalBus = SIGBUS;
#else
constexpr int kSignalBus = 10;
#endif

// A module's path as narrow text, null-terminated; entries are indexed in the order
// LoadCrashModuleTable accepted them.
struct ModuleEntry {
  char path[kMaxPath];
};

// One section of a loaded image: its absolute start address, its virtual size, the index of its
// module in g_modules and its name.
struct SectionEntry {
  uint64_t start;
  uint64_t size;
  uint32_t module;
  char name[kMaxSectionName];
};

// Filled under g_table_mu by LoadCrashModuleTable and read without a lock by LookUp; each count is
// stored only after the entry it covers is written.
ModuleEntry g_modules[kMaxModules];
SectionEntry g_sections[kMaxSections];
std::atomic<size_t> g_module_count{0};
std::atomic<size_t> g_section_count{0};
std::mutex g_table_mu;

// Wide copies made by StoreSetup, so the crash path needs no conversion.
wchar_t g_record_path[kMaxPath];
// Eight more units than the record path, for the appended ".tmp".
wchar_t g_record_tmp_path[kMaxPath + 8];
wchar_t g_dump_path[kMaxPath];
wchar_t g_helper_program[kMaxPath];
wchar_t g_helper_command[kMaxCommandLine];
// Set only after every step of InstallCrashSignals succeeds; a second install is refused.
std::atomic<bool> g_installed{false};
// Set by the first thread into a handler; it also makes PublishCrashState refuse.
std::atomic<bool> g_in_handler{false};

// Two buffers for the state text: PublishCrashState fills the one not current and then flips
// g_state_current, so the handler reads a buffer no writer is filling.
char g_state[2][kCrashStateCapacity];
std::atomic<size_t> g_state_size[2];
std::atomic<int> g_state_current{0};
std::mutex g_state_mu;

// False when the text won't fit with its null, e.g. 1023 units fit a capacity of 1024 and 1024 do
// not. An empty input stores an empty string, which WriteDump reads as no dump.
bool CopyWide(const std::string& from, wchar_t* to, size_t capacity) {
  std::wstring wide = from.empty() ? std::wstring() : win32::WidePath(from);
  if (wide.size() + 1 > capacity) return false;
  std::memcpy(to, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return true;
}

// Walks the module's in-memory PE headers and appends each section, stopping silently when the
// table is full; a module whose DOS or NT signature doesn't match adds no sections but keeps its
// path entry.
void AddModule(HMODULE module, uint32_t index) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return;
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    size_t slot = g_section_count.load();
    if (slot >= kMaxSections) return;
    SectionEntry& entry = g_sections[slot];
    // VirtualAddress is relative to the image base, so adding the base gives the section's address
    // in this process.
    entry.start = reinterpret_cast<uintptr_t>(base) + section->VirtualAddress;
    entry.size = section->Misc.VirtualSize;
    entry.module = index;
    std::memcpy(entry.name, section->Name, IMAGE_SIZEOF_SHORT_NAME);
    entry.name[IMAGE_SIZEOF_SHORT_NAME] = '\0';
    // Counted only once the entry is filled, since LookUp reads up to the count.
    g_section_count.store(slot + 1);
  }
}

// Linear scan for the first section with start <= address < start + size, written as a difference
// so start + size cannot overflow; e.g. start 0x1000, size 0x200: 0x11FF matches, 0x1200 does not.
const SectionEntry* LookUp(uint64_t address) {
  size_t count = g_section_count.load();
  for (size_t i = 0; i < count; ++i) {
    const SectionEntry& entry = g_sections[i];
    if (address >= entry.start && address - entry.start < entry.size) return &entry;
  }
  return nullptr;
}

// ---- output without the heap ----

class RawWriter {
 public:
  // Buffers output in a fixed 512-byte array and writes it with WriteFile when full and on
  // destruction, so nothing is allocated.
  explicit RawWriter(HANDLE file) : file_(file) {}
  ~RawWriter() { Flush(); }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  void Put(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (used_ == sizeof buffer_) Flush();
      buffer_[used_++] = data[i];
    }
  }
  void Text(const char* text) { Put(text, std::strlen(text)); }
  // Escapes backslash, newline and carriage return so a value stays on its own record line and the
  // escapes read back unambiguously.
  void Escaped(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (text[i] == '\\') Text("\\\\");
      else if (text[i] == '\n') Text("\\n");
      else if (text[i] == '\r') Text("\\r");
      else Put(&text[i], 1);
    }
  }
  // Collects digits lowest first, then prints 0x, zeros up to min_digits and the digits in order;
  // e.g. 0x1A with min 8 gives 0x0000001A. The do-loop makes zero print one digit; 16 digits hold
  // any 64-bit value.
  void Hex(uint64_t value, int min_digits) {
    char digits[16];
    int count = 0;
    do {
      digits[count++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Text("0x");
    for (int i = count; i < min_digits; ++i) Put("0", 1);
    while (count > 0) Put(&digits[--count], 1);
  }
  // Same digit order as Hex; 20 digits hold the largest uint64_t.
  void Decimal(uint64_t value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Put(&digits[--count], 1);
  }
  void Flush() {
    size_t done = 0;
    while (done < used_) {
      DWORD n = 0;
      // A failed or zero-byte write ends the flush instead of looping.
      if (!::WriteFile(file_, buffer_ + done, static_cast<DWORD>(used_ - done), &n, nullptr) || n == 0) break;
      done += n;
    }
    // Reset even when bytes were not written, so those bytes are dropped rather than retried.
    used_ = 0;
  }

 private:
  HANDLE file_;
  char buffer_[512];
  size_t used_ = 0;
};

// A fresh file: a stale or planted one is removed, never written through.
HANDLE CreateFresh(const wchar_t* path) {
  ::DeleteFileW(path);
  // CREATE_NEW with no sharing: if the name reappears between the delete and this call, the open
  // fails instead of using that file.
  return ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Maps an exception code to the POSIX signal number the record reports; anything not listed,
// access violations included, counts as SIGSEGV.
int SignalForCode(DWORD code) {
  switch (code) {
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return SIGFPE;
    case EXCEPTION_IN_PAGE_ERROR:
      return kSignalBus;
    case 0x40000015u:  // fatal application exit (abort)
      return SIGABRT;
    default:
      return SIGSEGV;
  }
}

// Writes beside the final name and renames over the record path only after flushing, so the record
// path gets the file once it is complete; if the temporary file cannot be created nothing is
// written.
void WriteRecord(DWORD code, uint64_t pc) {
  HANDLE file = CreateFresh(g_record_tmp_path);
  if (file == INVALID_HANDLE_VALUE) return;
  {
    // Scoped so the destructor flushes the last buffer before FlushFileBuffers and CloseHandle
    // run.
    RawWriter out(file);
    out.Text("oru-crash-record 1\nsignal=");
    out.Decimal(static_cast<uint64_t>(SignalForCode(code)));
    // Windows has no signal subcode, so sigcode is 0; code carries the raw exception code in
    // decimal.
    out.Text("\nsigcode=0\ncode=");
    out.Decimal(code);
    out.Text("\naddress=");
    out.Hex(pc, 8);
    out.Text("\n");
    // Module lines appear only when pc lies in a known section.
    if (const SectionEntry* section = LookUp(pc)) {
      const char* path = g_modules[section->module].path;
      out.Text("module=");
      out.Escaped(path, std::strlen(path));
      out.Text("\nsection=");
      out.Escaped(section->name, std::strlen(section->name));
      out.Text("\noffset=");
      out.Decimal(pc - section->start);
      out.Text("\n");
    }
    // Read without the mutex because this runs in the crash path; PublishCrashState stops flipping
    // once g_in_handler is set.
    int current = g_state_current.load();
    out.Text("state\n");
    out.Put(g_state[current], g_state_size[current].load());
    out.Text("value.closetype=5\n");
  }
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
  ::MoveFileExW(g_record_tmp_path, g_record_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// No dump path means no dump; with null pointers, as from OnAbort, the dump has no exception
// information.
void WriteDump(EXCEPTION_POINTERS* pointers) {
  if (g_dump_path[0] == L'\0') return;
  HANDLE file = CreateFresh(g_dump_path);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION exception{};
  exception.ThreadId = ::GetCurrentThreadId();
  exception.ExceptionPointers = pointers;
  // FALSE because the exception pointers are in this process's own memory.
  exception.ClientPointers = FALSE;
  ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file,
                      static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo),
                      pointers != nullptr ? &exception : nullptr, nullptr, nullptr);
  ::CloseHandle(file);
}

// CreateProcessW may write into its command-line argument, which is why that is a writable global;
// both handles are closed at once, as the crashing process does not wait for the helper.
void StartHelper() {
  if (g_helper_program[0] == L'\0') return;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(g_helper_program, g_helper_command, nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                       &startup, &info)) {
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
}

// True for the one thread that handles the crash; others wait for the end.
bool EnterHandler() {
  // The exchange lets one thread through; a later thread sleeps for good while the first finishes
  // and ends the process.
  if (!g_in_handler.exchange(true)) return true;
  for (;;) ::Sleep(INFINITE);
}

// EnterHandler's result is ignored because a later thread never returns from it. Without an
// exception record the code falls back to 0xE0000000, the base CrashCodeForSignal gives signal 0,
// and pc to 0.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  EnterHandler();
  DWORD code = pointers != nullptr && pointers->ExceptionRecord != nullptr ? pointers->ExceptionRecord->ExceptionCode
                                                                           : 0xE0000000u;
  uint64_t pc = pointers != nullptr && pointers->ExceptionRecord != nullptr
                    ? reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress)
                    : 0;
  // Record first, then the dump, then the helper, so both files exist before the helper starts.
  WriteRecord(code, pc);
  WriteDump(pointers);
  StartHelper();
  // The process ends with the exception's code, as without a filter.
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort raises SIGABRT instead of an exception, so the record gets the fatal-exit code and pc 0.
// TerminateProcess then ends the process with that same code instead of letting abort continue.
void OnAbort(int) {
  EnterHandler();
  WriteRecord(CrashCodeForSignal(SIGABRT), 0);
  WriteDump(nullptr);
  StartHelper();
  ::TerminateProcess(::GetCurrentProcess(), CrashCodeForSignal(SIGABRT));
}

// argv[0] becomes the program; both callers make sure argv is not empty.
std::wstring CommandLineOf(const std::vector<std::string>& argv) {
  return win32::BuildCommandLine(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// The file's owner is this process's user, or the owner this process gives
// its new files (the Administrators group for an elevated process).
bool OwnedByCurrentUser(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // owner points into the descriptor GetSecurityInfo allocated, which owned holds until return.
  win32::ScopedLocal<void> owned(descriptor);
  std::vector<unsigned char> user = win32::ProcessTokenUser();
  PSID user_sid = win32::SidOf(user);
  if (owner == nullptr || user_sid == nullptr) return false;
  if (::EqualSid(owner, user_sid)) return true;
  win32::ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return false;
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenOwner, buffer.data(), size, &size)) return false;
  return ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner) != 0;
}

// Fails on an empty record path or any string too long for its buffer. g_helper_program is cleared
// first, so with no helper argv StartHelper does nothing.
bool StoreSetup(const CrashSignalSetup& setup) {
  if (setup.record_path.empty()) return false;
  if (!CopyWide(setup.record_path, g_record_path, kMaxPath)) return false;
  if (!CopyWide(setup.record_path + ".tmp", g_record_tmp_path, kMaxPath + 8)) return false;
  if (!CopyWide(setup.dump_path, g_dump_path, kMaxPath)) return false;
  g_helper_program[0] = L'\0';
  if (!setup.helper_argv.empty()) {
    std::wstring line = CommandLineOf(setup.helper_argv);
    if (line.size() + 1 > kMaxCommandLine) return false;
    if (!CopyWide(setup.helper_argv[0], g_helper_program, kMaxPath)) return false;
    // The length was checked above, so the copy with its null fits.
    std::memcpy(g_helper_command, line.c_str(), (line.size() + 1) * sizeof(wchar_t));
  }
  return true;
}

}  // namespace

// Rebuilds the tables under g_table_mu: both counts go to zero, then each module whose path fits
// is added in order. A module with an unreadable or too long path is skipped and takes no index;
// false when none was added.
bool LoadCrashModuleTable() {
  std::lock_guard<std::mutex> lock(g_table_mu);
  HMODULE modules[kMaxModules];
  DWORD needed = 0;
  if (!::EnumProcessModules(::GetCurrentProcess(), modules, sizeof modules, &needed)) return false;
  // needed is in bytes and may exceed the array when more modules are loaded; only the first
  // kMaxModules are taken.
  size_t count = std::min<size_t>(needed / sizeof(HMODULE), kMaxModules);
  g_section_count.store(0);
  g_module_count.store(0);
  uint32_t index = 0;
  for (size_t i = 0; i < count; ++i) {
    wchar_t path[kMaxPath];
    DWORD n = ::GetModuleFileNameW(modules[i], path, kMaxPath);
    // n equal to kMaxPath means the path was cut off.
    if (n == 0 || n >= kMaxPath) continue;
    std::string narrow = win32::Narrow(std::wstring_view(path, n));
    // The narrow text can be longer than the wide one, so the size is checked again.
    if (narrow.size() + 1 > kMaxPath) continue;
    std::memcpy(g_modules[index].path, narrow.c_str(), narrow.size() + 1);
    AddModule(modules[i], index);
    ++index;
  }
  g_module_count.store(index);
  return index > 0;
}

// Same lookup the record uses; the offset is from the section start, e.g. address 0x1234 in a
// section at 0x1000 gives 0x234.
std::optional<CrashModuleLocation> FindCrashModule(uint64_t address) {
  const SectionEntry* section = LookUp(address);
  if (section == nullptr) return std::nullopt;
  return CrashModuleLocation{g_modules[section->module].path, section->name, address - section->start};
}

bool EnableCrashStackForThread() {
  // Room kept back for the filter when the thread's stack overflows.
  ULONG reserve = kStackReserve;
  // Applies to the calling thread only; each thread that wants the reserve must call this.
  return ::SetThreadStackGuarantee(&reserve) != 0;
}

// The setup and the table are stored before any handler is set, so a handler never runs without
// its paths.
bool InstallCrashSignals(const CrashSignalSetup& setup) {
  if (g_installed.load() || !StoreSetup(setup)) return false;
  if (!LoadCrashModuleTable()) return false;
  EnableCrashStackForThread();  // not supported everywhere; the filter works without it
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(&OnUnhandledException);
  if (std::signal(SIGABRT, &OnAbort) == SIG_ERR) return false;
  g_installed.store(true);
  return true;
}

// Text over kCrashStateCapacity is refused whole, not cut. The copy goes into the idle buffer and
// g_state_current flips only after its size is stored, so a crash during the copy records the
// previous text.
bool PublishCrashState(std::string_view text) {
  if (text.size() > kCrashStateCapacity) return false;
  std::lock_guard<std::mutex> lock(g_state_mu);
  if (g_in_handler.load()) return false;
  int idle = 1 - g_state_current.load();
  std::memcpy(g_state[idle], text.data(), text.size());
  g_state_size[idle].store(text.size());
  g_state_current.store(idle);
  return true;
}

// Reads under the mutex so it cannot overlap a flip.
std::string PublishedCrashState() {
  std::lock_guard<std::mutex> lock(g_state_mu);
  int current = g_state_current.load();
  return std::string(g_state[current], g_state_size[current].load());
}

// Opens without following a reparse point and rejects directories, reparse points, files not owned
// by this user and files over max_size. An error or a zero-byte read before the whole size arrives
// yields nullopt.
std::optional<std::string> ReadOwnedRegularFile(const std::string& path, size_t max_size) {
  win32::ScopedHandle file(::CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  if (!OwnedByCurrentUser(file.get())) return std::nullopt;
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_size) return std::nullopt;
  std::string content(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), content.data() + done, static_cast<DWORD>(content.size() - done), &n, nullptr) ||
        n == 0) {
      return std::nullopt;
    }
    done += n;
  }
  return content;
}

// Each listed signal maps back to itself through SignalForCode; any other signal is put in the low
// bits of 0xE0000000, e.g. 15 gives 0xE000000F.
uint32_t CrashCodeForSignal(int signo) {
  switch (signo) {
    case SIGSEGV: return 0xC0000005u;  // access violation
    case kSignalBus: return 0xC0000006u;   // in-page error
    case SIGILL: return 0xC000001Du;   // illegal instruction
    case SIGFPE: return 0xC0000094u;   // integer divide by zero
    case SIGABRT: return 0x40000015u;  // fatal application exit
    default: return 0xE0000000u | static_cast<uint32_t>(signo);
  }
}

// Same launch flags as StartHelper, but the strings are built here; line.data() gives
// CreateProcessW the writable buffer it requires.
bool StartDetachedProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring program = win32::WidePath(argv[0]);
  std::wstring line = CommandLineOf(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

bool ClaimFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  return ::MoveFileExW(win32::WidePath(from).c_str(), win32::WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace oru
