/*
 * Works out the folders and files the program uses on Windows, each from an ORU_* environment
 * variable when it is set and non-empty, else from the system. BuildLocations fills a Locations
 * record from any environment lookup. ProcessLocations builds the process-wide record once under a
 * mutex, using the real environment, and then moves its temporary folder into a private one with
 * UsePrivateTempFolder. CheckLocationOverrides tests only the overrides that are set, reporting
 * each path that is missing or of the wrong kind, or, for writable folders, that cannot take a new
 * file.
 */
#include "platform/locations.h"

#include <memory>
#include <mutex>

#include "platform/file_util.h"
#include "platform/private_folder.h"
#include "platform/process_util.h"
#include "platform/win32/token_user.h"
#include "platform/win32/wide.h"

#include <shlobj.h>

// windows.h maps this name to GetEnvironmentVariableW; ours is meant.
#undef GetEnvironmentVariable

namespace oru {
namespace {

std::string Folder(const EnvironmentLookup& getenv, const char* name, const std::string& fallback) {
  std::optional<std::string> value = getenv(name);
  if (value && !value->empty()) return WithTrailingSeparator(*value);
  return fallback.empty() ? std::string() : WithTrailingSeparator(fallback);
}

// An unset variable and an empty one both give an empty string.
std::string Text(const EnvironmentLookup& getenv, const char* name) {
  std::optional<std::string> value = getenv(name);
  return value ? *value : std::string();
}

// The items of a ";"-separated list (as PATH on Windows, since ":" is part
// of a drive letter), as written, empty items dropped.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::vector<std::string> SplitRoots(const std::string& list) {
  std::vector<std::string> roots;
  for (const std::string& item : SplitList(list)) roots.push_back(WithTrailingSeparator(item));
  return roots;
}

// KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists. The buffer is
// freed whether or not the call succeeds, as the API requires, and freeing a null pointer does
// nothing.
std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string text;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path))) text = win32::Narrow(path);
  ::CoTaskMemFree(path);
  return text;
}

std::string TempPath() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  // GetTempPathW returns the length without the null, or the size it would need when the buffer is
  // too small. A zero or a too-large count falls back to a fixed folder.
  return n == 0 || n > MAX_PATH + 1 ? std::string("C:\\Windows\\Temp\\") : win32::Narrow(buffer);
}

std::string WindowsFolder() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  // A count of MAX_PATH or more means the buffer was too small.
  return n == 0 || n >= MAX_PATH ? std::string("C:\\Windows") : win32::Narrow(buffer);
}

std::string SystemFolder() {
  wchar_t buffer[MAX_PATH] = {};
  // The 32-bit program's view: SysWOW64 under WOW64, as Windows gives it.
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? WindowsFolder() + "\\System32" : win32::Narrow(buffer);
}

// The native Program Files: a 32-bit process asking FOLDERID_ProgramFiles
// gets the x86 folder, so under WOW64 the 64-bit one comes from ProgramW6432.
std::string NativeProgramFiles(const EnvironmentLookup& getenv) {
  std::optional<std::string> w6432 = getenv("ProgramW6432");
  if (w6432 && !w6432->empty()) return *w6432;
  return KnownFolder(FOLDERID_ProgramFiles);
}

// Allocated once and never deleted, so the record is never destroyed and references handed out by
// ProcessLocations stay usable until the process ends.
std::unique_ptr<Locations>& ProcessRecord() {
  static std::unique_ptr<Locations>* record = new std::unique_ptr<Locations>();
  return *record;
}

std::mutex& ProcessRecordMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

enum class Need { kFolder, kWritableFolder, kFile };

// Why `path` does not serve as `need`; empty when it does.
std::string Unusable(const std::string& path, Need need) {
  const std::wstring wide = win32::WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // A path that is missing or cannot be queried fails here, and the reason names the kind of thing
  // that was wanted.
  if (attributes == INVALID_FILE_ATTRIBUTES) return need == Need::kFile ? "no such file" : "no such folder";
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (need == Need::kFile) {
    if (folder) return "not a regular file";
    // The file is opened for reading while sharing with readers and writers, so a file another
    // process holds open for writing still counts as readable.
    win32::ScopedHandle h(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h ? std::string() : "the file cannot be read";
  }
  if (!folder) return "a file, not a folder";
  if (need == Need::kWritableFolder) {
    // Access lists decide, so the only sure test is to create a file.
    std::optional<std::string> probe = CreateUniqueTempFile(path, ".oru-probe-", {});
    if (!probe) return "the folder cannot be written";
    // The probe is removed at once, so the check leaves the folder as it was.
    RemoveFile(*probe);
  }
  return std::string();
}

}  // namespace

std::string LocationProblem::Describe() const {
  return variable + "=" + path + " cannot be used: " + reason;
}

// Problems come in table order, then one for each unusable ORU_DISK_ROOTS item, so that variable
// may appear several times. Unset and empty variables are not checked, since BuildLocations uses
// the system's folders for them.
std::vector<LocationProblem> CheckLocationOverrides(const EnvironmentLookup& getenv) {
  struct Override {
    const char* variable;
    Need need;
  };
  static constexpr Override kOverrides[] = {
      {"ORU_TEMP_DIR", Need::kWritableFolder},   {"ORU_REGISTRY_DIR", Need::kWritableFolder},
      {"ORU_LOCK_DIR", Need::kWritableFolder},   {"ORU_PROGRAM_FILES", Need::kFolder},
      {"ORU_PROGRAM_FILES_X86", Need::kFolder},  {"ORU_COMMON_DOCUMENTS", Need::kFolder},
      {"ORU_LOCAL_APP_DATA", Need::kFolder},     {"ORU_DESKTOP", Need::kFolder},
      {"ORU_RESOURCE_DIR", Need::kFolder},       {"ORU_CA_BUNDLE", Need::kFile},
  };
  std::vector<LocationProblem> problems;
  auto check = [&problems](const char* variable, const std::string& path, Need need) {
    std::string reason = Unusable(path, need);
    if (!reason.empty()) problems.push_back({variable, path, std::move(reason)});
  };
  for (const Override& o : kOverrides) {
    const std::string value = Text(getenv, o.variable);
    if (!value.empty()) check(o.variable, value, o.need);
  }
  const std::string roots = Text(getenv, "ORU_DISK_ROOTS");
  for (const std::string& root : SplitList(roots)) check("ORU_DISK_ROOTS", root, Need::kFolder);
  return problems;
}

void UsePrivateTempFolder(Locations& locations) {
  std::optional<PrivateTempFolder> own = MakePrivateTempFolder(locations.temp_dir);
  if (own) {
    locations.temp_dir = own->path;
    locations.temp_dir_note = own->note;
    return;
  }
  // Nothing can be written safely; files there then fail to open.
  locations.temp_dir_note = "[ERROR] no private folder in " + locations.temp_dir;
  // The path names the per-user folder that MakePrivateTempFolder tries first, so temp_dir never
  // points back at the shared folder itself.
  locations.temp_dir =
      WithTrailingSeparator(JoinPath(locations.temp_dir, PrivateFolderName(win32::CurrentUserRid())));
}

// lock_dir defaults to temp_dir as read here, before ProcessLocations moves temp_dir into a
// private folder. Locks therefore stay in the base temporary folder unless ORU_LOCK_DIR is set.
Locations BuildLocations(const EnvironmentLookup& getenv, const DesktopUser& user) {
  Locations loc;
  loc.temp_dir = Folder(getenv, "ORU_TEMP_DIR", TempPath());
  const std::string program_data = KnownFolder(FOLDERID_ProgramData);
  loc.registry_dir = Folder(getenv, "ORU_REGISTRY_DIR", JoinPath(program_data, "Quorvane\\registry"));
  loc.lock_dir = Folder(getenv, "ORU_LOCK_DIR", loc.temp_dir);
  loc.program_files = Folder(getenv, "ORU_PROGRAM_FILES", NativeProgramFiles(getenv));
  loc.program_files_x86 = Folder(getenv, "ORU_PROGRAM_FILES_X86", KnownFolder(FOLDERID_ProgramFilesX86));
  // With no x86 folder, that is, no override and an empty known-folder answer, the native folder
  // serves for both.
  if (loc.program_files_x86.empty()) loc.program_files_x86 = loc.program_files;
  loc.common_documents = Folder(getenv, "ORU_COMMON_DOCUMENTS", KnownFolder(FOLDERID_PublicDocuments));
  loc.local_app_data = Folder(getenv, "ORU_LOCAL_APP_DATA", KnownFolder(FOLDERID_LocalAppData));
  loc.desktop = Folder(getenv, "ORU_DESKTOP", KnownFolder(FOLDERID_Desktop));
  // The Windows and system folders have no override variable.
  loc.windows_dir = WithTrailingSeparator(WindowsFolder());
  loc.system_dir = WithTrailingSeparator(SystemFolder());
  loc.system_root = loc.windows_dir.size() >= 3 ? loc.windows_dir.substr(0, 3) : std::string("C:\\");
  loc.disk_roots = SplitRoots(Text(getenv, "ORU_DISK_ROOTS"));
  // ORU_CA_BUNDLE and ORU_RESOURCE_DIR have no system default and stay empty when unset.
  loc.ca_bundle = Text(getenv, "ORU_CA_BUNDLE");
  std::string resources = Text(getenv, "ORU_RESOURCE_DIR");
  loc.resource_dir = resources.empty() ? std::string() : WithTrailingSeparator(resources);
  loc.desktop_user = user;
  return loc;
}

// The first caller builds the record from the real environment and desktop user, and later callers
// get the same object. The mutex makes that build happen once even when callers run at the same
// time.
const Locations& ProcessLocations() {
  std::lock_guard<std::mutex> lock(ProcessRecordMutex());
  std::unique_ptr<Locations>& record = ProcessRecord();
  if (!record) {
    record = std::make_unique<Locations>(BuildLocations(&GetEnvironmentVariable, GetDesktopUser()));
    UsePrivateTempFolder(*record);
  }
  return *record;
}

// If no record exists yet, one is built from these values. Later ProcessLocations calls then
// return them instead of building their own.
void SetProcessLocationsForTesting(const Locations& locations) {
  std::lock_guard<std::mutex> lock(ProcessRecordMutex());
  std::unique_ptr<Locations>& record = ProcessRecord();
  if (record) {
    *record = locations;  // keep earlier references valid
  } else {
    record = std::make_unique<Locations>(locations);
  }
}

}  // namespace oru
