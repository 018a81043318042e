/*
 * Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. On a crash they write a small
 * record file, an optional dump with registers, memory maps and a backtrace, start a helper
 * program, and re-raise the signal under its default action. Everything the handler touches is
 * prepared earlier in fixed global arrays: a section table read from the ELF headers of each
 * loaded object, copied paths and helper arguments, per-thread alternate stacks, and a
 * double-buffered state text that PublishCrashState fills. InstallCrashSignals has to run first;
 * each other thread calls EnableCrashStackForThread to get its own alternate stack. The file also
 * provides process helpers: reading a regular file owned by this user, starting a detached
 * process, and renaming without replacing.
 */
#include "platform/crash_signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// Passed to execve, so the helper and detached processes inherit this process's environment.
extern char** environ;

namespace oru {
namespace {

// Fixed tables: the handler may neither allocate nor lock.
constexpr size_t kMaxModules = 256;
// AddSection silently drops sections past this count, so objects listed late can be missing from
// lookups.
constexpr size_t kMaxSections = 8192;
constexpr size_t kMaxPath = 1024;
// Longer names are cut to 31 characters plus the terminator.
constexpr size_t kMaxSectionName = 32;
constexpr size_t kMaxHelperArgs = 8;
// Each AltStack holds its own stack memory, so one allocation covers both the list link and the
// stack.
constexpr size_t kAltStackSize = 64 * 1024;
// While the handler runs, all of these are blocked, not only the one being handled.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct ModuleEntry {
  char path[kMaxPath];
};

struct SectionEntry {
  uint64_t start;
  uint64_t size;
  uint32_t module;
  char name[kMaxSectionName];
};

// Entries at or above the matching count may be stale; readers read the count once and look only
// below it.
ModuleEntry g_modules[kMaxModules];
SectionEntry g_sections[kMaxSections];
std::atomic<size_t> g_module_count{0};
std::atomic<size_t> g_section_count{0};
// Serialises LoadCrashModuleTable calls so two rebuilds never interleave their writes to the
// tables.
std::mutex g_table_mu;  // only for building; the handler never takes it

char g_record_path[kMaxPath];
char g_record_tmp_path[kMaxPath + 8];
char g_dump_path[kMaxPath];
char g_helper_storage[kMaxHelperArgs][kMaxPath];
// Null-terminated for execve; a null first slot means no helper is configured.
char* g_helper_argv[kMaxHelperArgs + 1];
std::atomic<bool> g_installed{false};
// Set by the first crashing thread; it also stops PublishCrashState from touching the buffers
// afterwards.
std::atomic<bool> g_in_handler{false};

// Every alternate signal stack handed out; they live until the process ends.
struct AltStack {
  AltStack* next = nullptr;
  alignas(16) char memory[kAltStackSize];
};
std::atomic<AltStack*> g_alt_stacks{nullptr};

// Two state buffers: writers fill the idle one, then flip the index.
char g_state[2][kCrashStateCapacity];
// Each size belongs to the buffer with the same index and is stored before that index is
// published.
std::atomic<size_t> g_state_size[2];
std::atomic<int> g_state_current{0};
std::mutex g_state_mu;  // among writers only

// Needs room for the terminator: with capacity 1024, at most 1023 characters fit. An empty string
// copies just the terminator.
bool CopyName(const std::string& from, char* to, size_t capacity) {
  if (from.size() >= capacity) return false;
  std::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

// ---- table building (before any crash; may allocate) ----

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A short read counts as failure, so a truncated file is rejected instead of being half parsed.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The entry is filled before the count grows, so a reader never sees a half-written entry below
// the count.
void AddSection(uint64_t start, uint64_t size, uint32_t module, const char* name) {
  size_t count = g_section_count.load();
  if (count >= kMaxSections) return;
  SectionEntry& entry = g_sections[count];
  entry.start = start;
  entry.size = size;
  entry.module = module;
  std::strncpy(entry.name, name, kMaxSectionName - 1);
  entry.name[kMaxSectionName - 1] = '\0';
  g_section_count.store(count + 1);
}

// Adds the allocated sections of the ELF file at `path`, loaded at `base`.
bool ReadSections(const char* path, uint64_t base, uint32_t module) {
  FdCloser file{::open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  ElfW(Ehdr) header;
  if (!ReadAt(file.fd, &header, sizeof header, 0)) return false;
  // Also rejects objects whose section header size differs from this build's ElfW(Shdr).
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_shentsize != sizeof(ElfW(Shdr))) return false;
  if (header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) return false;
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  if (!ReadAt(file.fd, sections.data(), sections.size() * sizeof(ElfW(Shdr)), header.e_shoff)) return false;
  const ElfW(Shdr)& names_header = sections[header.e_shstrndx];
  // The extra zero byte keeps the last name terminated even when the table does not end with one.
  std::vector<char> names(names_header.sh_size + 1, '\0');
  if (!ReadAt(file.fd, names.data(), names_header.sh_size, names_header.sh_offset)) return false;
  for (const ElfW(Shdr)& section : sections) {
    // Only sections mapped into memory matter for addresses; base plus sh_addr gives the run-time
    // address.
    if ((section.sh_flags & SHF_ALLOC) == 0 || section.sh_addr == 0 || section.sh_size == 0) continue;
    if (section.sh_name >= names_header.sh_size) continue;
    AddSection(base + section.sh_addr, section.sh_size, module, names.data() + section.sh_name);
  }
  return true;
}

std::string OwnExecutablePathForCrash() {
  char buffer[kMaxPath];
  // readlink does not terminate the buffer, so n is used as the length; a path of 1023 bytes or
  // more comes back truncated.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

struct ModuleListing {
  std::string path;
  uint64_t base = 0;
};

// dl_iterate_phdr calls this for each loaded object; returning 0 keeps the iteration going. Names
// that are not absolute paths are skipped.
int CollectModule(dl_phdr_info* info, size_t, void* data) {
  auto* list = static_cast<std::vector<ModuleListing>*>(data);
  std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The main program is listed without a name.
  if (path.empty() && list->empty()) path = OwnExecutablePathForCrash();
  if (!path.empty() && path.front() == '/') list->push_back({path, info->dlpi_addr});
  return 0;
}

// ---- async-signal-safe output ----

class SafeWriter {
 public:
  // Buffers output in its own 512 bytes and writes only with write(2), so it works inside the
  // handler. Its destructor flushes whatever is left.
  explicit SafeWriter(int fd) : fd_(fd) {}
  ~SafeWriter() { Flush(); }
  SafeWriter(const SafeWriter&) = delete;
  SafeWriter& operator=(const SafeWriter&) = delete;

  void Put(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (used_ == sizeof buffer_) Flush();
      buffer_[used_++] = data[i];
    }
  }
  void Text(const char* text) { Put(text, std::strlen(text)); }
  // Escapes "\" and line breaks so that one value stays on one line.
  void Escaped(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (text[i] == '\\') Text("\\\\");
      else if (text[i] == '\n') Text("\\n");
      else if (text[i] == '\r') Text("\\r");
      else Put(&text[i], 1);
    }
  }
  // "0x" and upper-case digits, at least `min_digits` of them.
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
  // Twenty digits are enough for the largest uint64_t.
  void Decimal(uint64_t value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Put(&digits[--count], 1);
  }
  // Retries on EINTR and gives up on an error or a zero-byte write. used_ is reset either way, so
  // Put can always go on.
  void Flush() {
    size_t done = 0;
    while (done < used_) {
      ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[512];
  size_t used_ = 0;
};

// A linear scan that returns the first section containing the address; the unsigned difference
// also rejects addresses below start.
const SectionEntry* LookUp(uint64_t address) {
  size_t count = g_section_count.load();
  for (size_t i = 0; i < count; ++i) {
    const SectionEntry& entry = g_sections[i];
    if (address >= entry.start && address - entry.start < entry.size) return &entry;
  }
  return nullptr;
}

// Returns 0 for a null context or an unsupported architecture; WriteBacktrace then finds no module
// for it.
uint64_t ProgramCounter(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  return 0;
#endif
}

void WriteRegisters(SafeWriter& out, const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return;
#if defined(__x86_64__)
  static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14", "r15",
                                       "rdi", "rsi", "rbp", "rbx", "rdx", "rax",    "rcx", "rsp",
                                       "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    out.Text(kNames[i]);
    out.Text(" ");
    // Each name labels the gregs slot with the same index, so the order of kNames must follow the
    // gregs layout.
    out.Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]), 16);
    out.Text("\n");
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    out.Text("x");
    out.Decimal(static_cast<uint64_t>(i));
    out.Text(" ");
    out.Hex(uc->uc_mcontext.regs[i], 16);
    out.Text("\n");
  }
  out.Text("sp ");
  out.Hex(uc->uc_mcontext.sp, 16);
  out.Text("\npc ");
  out.Hex(uc->uc_mcontext.pc, 16);
  out.Text("\npstate ");
  out.Hex(uc->uc_mcontext.pstate, 16);
  out.Text("\n");
#else
  out.Text("(registers not captured on this machine)\n");
#endif
}

void WriteLocation(SafeWriter& out, uint64_t address) {
  const SectionEntry* section = LookUp(address);
  if (section == nullptr) return;
  const char* path = g_modules[section->module].path;
  out.Text("module=");
  out.Escaped(path, std::strlen(path));
  out.Text("\nsection=");
  out.Escaped(section->name, std::strlen(section->name));
  out.Text("\noffset=");
  out.Decimal(address - section->start);
  out.Text("\n");
}

// The record is written under the temporary name and renamed at the end, so the record path only
// ever holds a complete file.
void WriteRecord(int signo, const siginfo_t* info, uint64_t pc) {
  // A stale or planted name is removed, never written through.
  ::unlink(g_record_tmp_path);
  int fd = ::open(g_record_tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  {
    SafeWriter out(fd);
    out.Text("oru-crash-record 1\nsignal=");
    out.Decimal(static_cast<uint64_t>(signo));
    out.Text("\nsigcode=");
    // A negative si_code prints as its 32-bit two's complement; for example, -1 prints as
    // 4294967295.
    out.Decimal(static_cast<uint32_t>(info != nullptr ? info->si_code : 0));
    out.Text("\ncode=");
    out.Decimal(CrashCodeForSignal(signo));
    out.Text("\naddress=");
    out.Hex(pc, 8);
    out.Text("\n");
    WriteLocation(out, pc);
    // The index is read after g_in_handler is set, so no writer can refill the chosen buffer while
    // it is copied.
    int current = g_state_current.load();
    out.Text("state\n");
    out.Put(g_state[current], g_state_size[current].load());
    // After the published values, so that it replaces an earlier close type.
    out.Text("value.closetype=5\n");
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(g_record_tmp_path, g_record_path);
}

// Reads through a stack chunk instead of stdio, so it does not allocate.
void CopyMaps(SafeWriter& out) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char chunk[512];
  for (;;) {
    ssize_t n = ::read(maps, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.Put(chunk, static_cast<size_t>(n));
  }
  ::close(maps);
}

void WriteBacktrace(SafeWriter& out, uint64_t pc) {
  // The unwinder reads the code at each frame's address: at an address
  // outside every module that read faults again, so it is not asked.
  if (LookUp(pc) == nullptr) {
    out.Text("#0 ");
    out.Hex(pc, 16);
    out.Text(" outside every module; not unwound\n");
    return;
  }
  void* frames[64];
  // Up to 64 frames, which include the handler's own frames and the signal trampoline.
  int count = ::backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    uint64_t address = reinterpret_cast<uintptr_t>(frames[i]);
    out.Text("#");
    out.Decimal(static_cast<uint64_t>(i));
    out.Text(" ");
    out.Hex(address, 16);
    const SectionEntry* section = LookUp(address);
    if (section != nullptr) {
      out.Text(" ");
      out.Text(g_modules[section->module].path);
      out.Text(" ");
      out.Text(section->name);
      out.Text("+");
      out.Hex(address - section->start, 1);
    }
    out.Text("\n");
    // Flushing after each frame keeps the frames already written if the unwinder faults on a later
    // one.
    out.Flush();
  }
}

// An empty dump path turns the dump off. Like the record, any existing file at the path is
// unlinked first.
void WriteDump(int signo, const siginfo_t* info, const void* context, uint64_t pc) {
  if (g_dump_path[0] == '\0') return;
  ::unlink(g_dump_path);
  int fd = ::open(g_dump_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  {
    SafeWriter out(fd);
    out.Text("oru-crash-dump 1\npid ");
    out.Decimal(static_cast<uint64_t>(::getpid()));
    out.Text("\nsignal ");
    out.Decimal(static_cast<uint64_t>(signo));
    out.Text("\nfault_address ");
    out.Hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
    out.Text("\npc ");
    out.Hex(pc, 16);
    out.Text("\n[registers]\n");
    WriteRegisters(out, context);
    out.Text("[maps]\n");
    CopyMaps(out);
    out.Flush();
    // Last: the unwinder is the part most likely to fault on a broken stack.
    out.Text("[backtrace]\n");
    out.Flush();
    WriteBacktrace(out, pc);
  }
  ::close(fd);
}

// _Fork skips atfork handlers. The child clears the signal mask it inherits from the handler and
// starts its own session; it exits with 127 if exec fails. The parent does not wait.
void StartHelper() {
  if (g_helper_argv[0] == nullptr) return;
  pid_t pid = ::_Fork();
  if (pid != 0) return;
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setsid();
  ::execve(g_helper_argv[0], g_helper_argv, environ);
  ::_exit(127);
}

void OnCrashSignal(int signo, siginfo_t* info, void* context) {
  // A second crashing thread waits here; the first one ends the process.
  if (g_in_handler.exchange(true)) {
    for (;;) ::pause();
  }
  // Read once and shared by the record and the dump, so both name the same address.
  uint64_t pc = ProgramCounter(context);
  WriteRecord(signo, info, pc);
  WriteDump(signo, info, context, pc);
  StartHelper();
  // Restoring the default action before re-raising makes the signal end the process instead of
  // re-entering this handler.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  // Delivered on return (the signal is blocked while we run); a fault that
  // repeats on return is delivered to the default action as well.
  ::raise(signo);
}

// The record path is required; the dump path may be empty. tmp fits because g_record_tmp_path has
// 8 spare bytes beyond kMaxPath, and ".tmp" needs 4 of them.
bool StoreSetup(const CrashSignalSetup& setup) {
  if (setup.record_path.empty() || setup.helper_argv.size() > kMaxHelperArgs) return false;
  if (!CopyName(setup.record_path, g_record_path, kMaxPath)) return false;
  std::string tmp = setup.record_path + ".tmp";
  if (!CopyName(tmp, g_record_tmp_path, sizeof g_record_tmp_path)) return false;
  if (!CopyName(setup.dump_path, g_dump_path, kMaxPath)) return false;
  for (size_t i = 0; i < setup.helper_argv.size(); ++i) {
    if (!CopyName(setup.helper_argv[i], g_helper_storage[i], kMaxPath)) return false;
  }
  // Runs through index kMaxHelperArgs, so the slot after the last argument is always null, even
  // with 8 arguments.
  for (size_t i = 0; i <= kMaxHelperArgs; ++i) {
    g_helper_argv[i] = i < setup.helper_argv.size() ? g_helper_storage[i] : nullptr;
  }
  return true;
}

}  // namespace

// Rebuilds the tables from scratch. ReadSections adds nothing unless all its reads succeed, and
// the module index advances only then, so a failed object's slot is reused by the next. Returns
// true when at least one module was loaded.
bool LoadCrashModuleTable() {
  std::lock_guard<std::mutex> lock(g_table_mu);
  std::vector<ModuleListing> listing;
  ::dl_iterate_phdr(&CollectModule, &listing);
  // Readers see the shrunken count first and the new entries only after
  // they are complete.
  g_section_count.store(0);
  g_module_count.store(0);
  uint32_t module = 0;
  for (const ModuleListing& entry : listing) {
    if (module >= kMaxModules) break;
    if (!CopyName(entry.path, g_modules[module].path, kMaxPath)) continue;
    if (ReadSections(entry.path.c_str(), entry.base, module)) ++module;
  }
  g_module_count.store(module);
  return module > 0;
}

// Usable outside the handler; the strings are copied out of the fixed tables.
std::optional<CrashModuleLocation> FindCrashModule(uint64_t address) {
  const SectionEntry* section = LookUp(address);
  if (section == nullptr) return std::nullopt;
  return CrashModuleLocation{g_modules[section->module].path, section->name, address - section->start};
}

// Affects only the calling thread. The stack is never freed, because the kernel may still switch
// to it.
bool EnableCrashStackForThread() {
  auto* entry = new (std::nothrow) AltStack();
  if (entry == nullptr) return false;
  stack_t stack{};
  stack.ss_sp = entry->memory;
  stack.ss_size = sizeof entry->memory;
  if (::sigaltstack(&stack, nullptr) != 0) {
    delete entry;
    return false;
  }
  // Kept reachable: only the kernel refers to the stack otherwise.
  entry->next = g_alt_stacks.load();
  // On failure compare_exchange_weak reloads entry->next with the current head, so the loop simply
  // retries the push.
  while (!g_alt_stacks.compare_exchange_weak(entry->next, entry)) {
  }
  return true;
}

// Order matters: paths and the section table come first, the unwinder is warmed up next, and then
// the stack exists before any handler can run on it. Installs only once.
bool InstallCrashSignals(const CrashSignalSetup& setup) {
  if (g_installed.load() || !StoreSetup(setup)) return false;
  if (!LoadCrashModuleTable()) return false;
  // The first backtrace() loads the unwinder, which allocates: do it now.
  void* warm_up[2];
  ::backtrace(warm_up, 2);
  if (!EnableCrashStackForThread()) return false;
  for (int signo : kCrashSignals) {
    struct sigaction action{};
    action.sa_sigaction = &OnCrashSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kCrashSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (::sigaction(signo, &action, nullptr) != 0) return false;
  }
  g_installed.store(true);
  return true;
}

// Text longer than kCrashStateCapacity is refused, not truncated. A record written later carries
// the last text accepted here.
bool PublishCrashState(std::string_view text) {
  if (text.size() > kCrashStateCapacity) return false;
  std::lock_guard<std::mutex> lock(g_state_mu);
  // The handler raises its flag before it picks a buffer: a writer that
  // still sees the flag clear fills the buffer the handler will not pick,
  // and every later writer stops here.
  if (g_in_handler.load()) return false;
  // The buffer that is not current is filled, its size stored, and only then made current, so the
  // handler never copies a half-written buffer.
  int idle = 1 - g_state_current.load();
  std::memcpy(g_state[idle], text.data(), text.size());
  g_state_size[idle].store(text.size());
  g_state_current.store(idle);
  return true;
}

// Takes the writers' mutex, so the index and size it reads belong to the same finished write.
std::string PublishedCrashState() {
  std::lock_guard<std::mutex> lock(g_state_mu);
  int current = g_state_current.load();
  return std::string(g_state[current], g_state_size[current].load());
}

// O_NONBLOCK keeps a FIFO from blocking the open. The file must be regular, owned by the effective
// user and no larger than max_size. A file that shrinks while being read gives nullopt.
std::optional<std::string> ReadOwnedRegularFile(const std::string& path, size_t max_size) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  if (static_cast<uint64_t>(info.st_size) > max_size) return std::nullopt;
  std::string content(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(file.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return content;
}

// Signals not listed map to 0xE0000000 ORed with the number; for example, signal 15 gives
// 0xE000000F.
uint32_t CrashCodeForSignal(int signo) {
  switch (signo) {
    case SIGSEGV: return 0xC0000005u;  // access violation
    case SIGBUS: return 0xC0000006u;   // in-page error
    case SIGILL: return 0xC000001Du;   // illegal instruction
    case SIGFPE: return 0xC0000094u;   // integer divide by zero
    case SIGABRT: return 0x40000015u;  // fatal application exit
    default: return 0xE0000000u | static_cast<uint32_t>(signo);
  }
}

// Double fork: the middle child starts a session, forks and exits, so the grandchild is not this
// process's child. The grandchild writes a byte to the pipe only when execve fails.
bool StartDetachedProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execve(pointers[0], pointers.data(), environ);
      char failed = 1;
      ssize_t ignored = ::write(ready[1], &failed, 1);
      (void)ignored;
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(ready[1]);
  int status = 0;
  // Reaps the middle child so it does not linger as a zombie; its exit status shows whether the
  // second fork worked.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The write end closes on a successful exec, so EOF means "started".
  char failed = 0;
  ssize_t n;
  do {
    // End of file arrives once every write end is closed, either by a successful exec (O_CLOEXEC)
    // or by the grandchild exiting.
    n = ::read(ready[0], &failed, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // True only when the middle child exited with 0 and the pipe closed without a failure byte.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

// Fails, and leaves both names as they were, when `to` already exists.
bool ClaimFile(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace oru
