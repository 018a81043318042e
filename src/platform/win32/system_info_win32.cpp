/*
 * Gathers facts about the Windows machine and lists its drives. ReadMachineFacts queries
 * architecture, version, locales, time zone and screen size afresh on each call. GetMachineFacts
 * caches the first result behind a mutex, and SetMachineFactsForTesting overwrites that cache in
 * place. ListMounts returns a test override if one is set, else enumerates drive letters;
 * FindMount and MountPointOf map a path to the mount whose point is the longest case-insensitive
 * prefix of its full path. LcidFromPosixLocale and FillRandomBytes wrap locale and BCrypt calls on
 * their own.
 */
#include "platform/system_info.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/win32/wide.h"

// After windows.h (wide.h), which they need.
#include <bcrypt.h>
#include <winioctl.h>

#ifndef IMAGE_FILE_MACHINE_ARM64
// Defined only when the SDK headers leave it out, so the comparison in ReadArchitecture still
// compiles.
#define IMAGE_FILE_MACHINE_ARM64 0xAA64
#endif

namespace oru {
namespace {

using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
using GetUserPreferredUILanguagesFn = BOOL(WINAPI*)(DWORD, ULONG*, PZZWSTR, ULONG*);

// kernel32 is mapped into every Win32 process, so this handle needs no FreeLibrary.
HMODULE Kernel32() { return ::GetModuleHandleW(L"kernel32.dll"); }

// Prefers IsWow64Process2 and falls back to IsWow64Process plus GetNativeSystemInfo when the
// function is absent or its call fails.
void ReadArchitecture(MachineFacts* facts) {
  // IsWow64Process2 (Windows 10 1511 and later) is the only call that tells
  // an Arm64 machine running us through x86 emulation.
  if (auto wow64_process2 = win32::GetProc<IsWow64Process2Fn>(Kernel32(), "IsWow64Process2")) {
    USHORT process = 0;
    USHORT native = 0;
    if (wow64_process2(::GetCurrentProcess(), &process, &native)) {
      // process is IMAGE_FILE_MACHINE_UNKNOWN when not running under WOW64, so any other value
      // means WOW64.
      facts->wow64 = process != IMAGE_FILE_MACHINE_UNKNOWN;
      // Any native machine other than Arm64 or AMD64 is treated as x86.
      facts->native = native == IMAGE_FILE_MACHINE_ARM64   ? CpuArchitecture::kArm64
                      : native == IMAGE_FILE_MACHINE_AMD64 ? CpuArchitecture::kX64
                                                           : CpuArchitecture::kX86;
      return;
    }
  }
  BOOL wow64 = FALSE;
  // If IsWow64Process itself fails, the && leaves wow64 false.
  facts->wow64 = ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  // Any other processor architecture, including an unknown one, falls to x86.
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      facts->native = CpuArchitecture::kX64;
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      facts->native = CpuArchitecture::kArm64;
      break;
    default:
      facts->native = CpuArchitecture::kX86;
  }
}

void ReadVersion(MachineFacts* facts) {
  // RtlGetVersion answers the real version; GetVersionEx lies to programs
  // without a compatibility manifest.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get_version = win32::GetProc<RtlGetVersionFn>(ntdll, "RtlGetVersion");
  // When RtlGetVersion is missing or fails, os_major, os_minor and os_build keep their
  // MachineFacts defaults.
  if (get_version == nullptr) return;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion returns an NTSTATUS, where zero is success.
  if (get_version(&info) != 0) return;
  facts->os_major = static_cast<int>(info.dwMajorVersion);
  facts->os_minor = static_cast<int>(info.dwMinorVersion);
  facts->os_build = static_cast<int>(info.dwBuildNumber);
}

// Returns language names in the user's preference order with duplicates removed; the result is
// empty only if both sources fail.
std::vector<std::string> ReadUiLanguages() {
  std::vector<std::string> tags;
  auto preferred = win32::GetProc<GetUserPreferredUILanguagesFn>(Kernel32(), "GetUserPreferredUILanguages");
  ULONG count = 0;
  ULONG chars = 0;
  // The first call, with a null buffer, only asks for the needed length in characters, terminators
  // included.
  if (preferred != nullptr && preferred(MUI_LANGUAGE_NAME, &count, nullptr, &chars) && chars > 0) {
    std::wstring list(chars, L'\0');
    if (preferred(MUI_LANGUAGE_NAME, &count, list.data(), &chars)) {
      // The list is a run of null-terminated names ended by an empty one, e.g. "en-US\0fr-FR\0\0",
      // so the loop stops at the empty name.
      for (const wchar_t* p = list.c_str(); *p != L'\0'; p += wcslen(p) + 1) {
        std::string tag = win32::Narrow(p);
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
      }
    }
  }
  // Falls back to the user's default UI language, turned from its LANGID into a locale name.
  if (tags.empty()) {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (::LCIDToLocaleName(MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) >
        0) {
      tags.push_back(win32::Narrow(name));
    }
  }
  return tags;
}

// Returns minutes to add to local time to get UTC, as Windows defines Bias. For example, Bias -60
// with DaylightBias -60 gives -120 during daylight time. An invalid zone returns 0.
int32_t ReadTimeZoneBias() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  if (which == TIME_ZONE_ID_INVALID) return 0;
  int32_t bias = zone.Bias;
  // For TIME_ZONE_ID_UNKNOWN (no daylight rules), neither adjustment applies.
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  return bias;
}

std::unique_ptr<MachineFacts>& FactsRecord() {
  // Allocated once and never deleted, so the cache stays usable during static destruction.
  static auto* record = new std::unique_ptr<MachineFacts>();
  return *record;
}

std::mutex& FactsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// ---------------------------------------------------------------- drives

std::mutex& MountsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Set by SetMountsForTesting; while it holds a value, ListMounts returns it instead of asking the
// system.
std::optional<std::vector<MountInfo>>& TestMounts() {
  static auto* mounts = new std::optional<std::vector<MountInfo>>();
  return *mounts;
}

// Drives on USB, IEEE 1394, SD or MMC, asked from the storage driver.
bool IsExternalBus(const std::wstring& root) {
  // Turns a root such as "C:\" into the volume device path "\\.\C:".
  const std::wstring device = L"\\\\.\\" + root.substr(0, 2);
  // Zero access rights suffice for the storage property query and need no read permission on the
  // volume.
  win32::ScopedHandle h(::CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      0, nullptr));
  if (!h) return false;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  // The descriptor is followed by variable-length data; the aligned buffer lets the fixed part be
  // read through the cast below.
  alignas(8) unsigned char buffer[1024] = {};
  DWORD bytes = 0;
  // A failed query, or a reply shorter than the fixed descriptor, counts as not external, as does
  // a failed open.
  if (!::DeviceIoControl(h.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer, sizeof buffer, &bytes,
                         nullptr) ||
      bytes < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
    return false;
  }
  const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer);
  switch (descriptor->BusType) {
    case BusTypeUsb:
    case BusType1394:
    case BusTypeSd:
    case BusTypeMmc:
      return true;
    default:
      return false;
  }
}

// Lists every drive letter with its file system, DOS device name and flags; returns empty if the
// drive list cannot be read.
std::vector<MountInfo> ReadSystemMounts() {
  std::vector<MountInfo> mounts;
  wchar_t drives[512] = {};
  // The count excludes the final terminator, and a value above 511 is the size that was needed, so
  // both zero and overflow yield no drives.
  const DWORD n = ::GetLogicalDriveStringsW(511, drives);
  if (n == 0 || n > 511) return mounts;
  // An empty card reader or floppy must not pop up a "no disk" box.
  DWORD old_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  // The same double-null list walk as for UI languages, e.g. "C:\\\0D:\\\0\0".
  for (const wchar_t* root = drives; *root != L'\0'; root += wcslen(root) + 1) {
    const std::wstring wide_root(root);
    MountInfo mount;
    mount.mount_point = win32::Narrow(wide_root);
    const UINT type = ::GetDriveTypeW(root);
    wchar_t fs[MAX_PATH + 1] = {};
    // This fails for drives with no medium, leaving fs_type empty, which in turn keeps
    // block_backed false.
    if (::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1)) {
      mount.fs_type = win32::Narrow(fs);
    }
    wchar_t device[MAX_PATH] = {};
    const std::wstring letter = wide_root.substr(0, 2);
    if (::QueryDosDeviceW(letter.c_str(), device, MAX_PATH) != 0) mount.device = win32::Narrow(device);
    // Only fixed or removable drives with a known file system are block backed, and the && below
    // probes the bus only for those.
    mount.block_backed = (type == DRIVE_FIXED || type == DRIVE_REMOVABLE) && !mount.fs_type.empty();
    mount.removable = type == DRIVE_REMOVABLE;
    mount.external_bus = mount.block_backed && IsExternalBus(wide_root);
    mounts.push_back(std::move(mount));
  }
  ::SetThreadErrorMode(old_mode, nullptr);
  return mounts;
}

// Lowers ASCII only and turns '/' into '\', so "C:/Mnt" and "c:\mnt" compare equal; non-ASCII
// bytes are left unchanged.
std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return text;
}

// The full path of `path` (relative parts and "." / ".." resolved),
// ending in the separator.
std::string FullFolderText(const std::string& path) {
  const std::wstring wide = win32::WidePath(path);
  wchar_t buffer[32768] = {};
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 32768, buffer, nullptr);
  // On failure, or when the result does not fit the buffer, the unresolved input is used.
  std::string text = n == 0 || n >= 32768 ? path : win32::Narrow(buffer);
  if (text.empty() || (text.back() != '\\' && text.back() != '/')) text.push_back('\\');
  return text;
}

}  // namespace

// Queries every fact on each call and bypasses the cache.
MachineFacts ReadMachineFacts() {
  MachineFacts facts;
  ReadArchitecture(&facts);
  ReadVersion(&facts);
  facts.system_default_lcid = ::GetSystemDefaultLCID();
  facts.user_default_lcid = ::GetUserDefaultLCID();
  facts.ui_languages = ReadUiLanguages();
  facts.time_zone_bias_minutes = ReadTimeZoneBias();
  facts.screen_width = ::GetSystemMetrics(SM_CXSCREEN);
  facts.screen_height = ::GetSystemMetrics(SM_CYSCREEN);
  return facts;
}

const MachineFacts& GetMachineFacts() {
  std::lock_guard<std::mutex> lock(FactsMutex());
  std::unique_ptr<MachineFacts>& record = FactsRecord();
  // Only the first caller reads the system; later callers get the same object, so returned
  // references stay valid.
  if (!record) record = std::make_unique<MachineFacts>(ReadMachineFacts());
  return *record;
}

void SetMachineFactsForTesting(const MachineFacts& facts) {
  std::lock_guard<std::mutex> lock(FactsMutex());
  std::unique_ptr<MachineFacts>& record = FactsRecord();
  if (record) {
    *record = facts;  // keep earlier references valid
  } else {
    record = std::make_unique<MachineFacts>(facts);
  }
}

std::optional<uint32_t> LcidFromPosixLocale(const std::string& locale_name) {
  // "pt_BR.UTF-8@euro" -> "pt-BR"; "es_ES@tradnl" -> "es-ES_tradnl", the
  // Windows name of the traditional sort.
  std::string name = locale_name;
  std::string modifier;
  if (size_t at = name.find('@'); at != std::string::npos) {
    modifier = name.substr(at + 1);
    name.resize(at);
  }
  name = name.substr(0, name.find('.'));
  // "C.UTF-8" is cut to "C" here and gets nullopt, as do "POSIX" and "".
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::replace(name.begin(), name.end(), '_', '-');
  auto lookup = [](const std::string& text) -> std::optional<uint32_t> {
    const LCID lcid = ::LocaleNameToLCID(win32::Widen(text).c_str(), 0);
    // Unknown or custom locale names give no LCID.
    if (lcid == 0 || lcid == LOCALE_CUSTOM_UNSPECIFIED || lcid == LOCALE_CUSTOM_DEFAULT) return std::nullopt;
    return static_cast<uint32_t>(lcid);
  };
  if (!modifier.empty()) {
    // For "es_ES@tradnl", this tries "es-ES_tradnl" first and falls back to plain "es-ES" if
    // Windows does not know it.
    if (auto lcid = lookup(name + "_" + modifier)) return lcid;
  }
  return lookup(name);
}

// Fills the buffer from the system-preferred RNG. It returns false at the first failing chunk,
// leaving earlier chunks written. A size of zero returns true without touching the buffer.
bool FillRandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // Caps each call at 0x10000000 bytes so the length fits a ULONG. For example, 0x10000001 bytes
    // take two calls: 0x10000000, then 1.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += chunk;
    size -= chunk;
  }
  return true;
}

std::vector<MountInfo> ListMounts() {
  {
    std::lock_guard<std::mutex> lock(MountsMutex());
    // The lock covers only the override; a real read runs outside it.
    if (TestMounts()) return *TestMounts();
  }
  return ReadSystemMounts();
}

// Picks the mount whose lowered point is a prefix of the lowered full folder. The longest point
// wins, and on equal length the later one does.
std::optional<MountInfo> FindMount(const std::string& path) {
  const std::string folder = Lowered(FullFolderText(path));
  std::optional<MountInfo> best;
  for (MountInfo& mount : ListMounts()) {
    const std::string point = Lowered(mount.mount_point);
    // compare(0, n, point) also fails when the folder is shorter than the point.
    if (folder.compare(0, point.size(), point) != 0) continue;
    if (best && mount.mount_point.size() < best->mount_point.size()) continue;
    best = std::move(mount);
  }
  return best;
}

std::string MountPointOf(const std::string& path) {
  std::optional<MountInfo> mount = FindMount(path);
  if (mount) return mount->mount_point;
  const std::string full = FullFolderText(path);
  // With no matching mount, falls back to the drive root of the full path, e.g. "D:\", and to
  // "C:\" when the path has no drive letter.
  return full.size() >= 3 && full[1] == ':' ? full.substr(0, 3) : std::string("C:\\");
}

void SetMountsForTesting(std::optional<std::vector<MountInfo>> mounts) {
  std::lock_guard<std::mutex> lock(MountsMutex());
  // Passing nullopt sends ListMounts back to the system drives.
  TestMounts() = std::move(mounts);
}

}  // namespace oru
