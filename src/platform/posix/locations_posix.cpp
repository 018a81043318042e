/*
 * Works out the folders and files the program uses on POSIX systems from environment variables,
 * falling back to fixed paths and the desktop user's home. BuildLocations fills a Locations record
 * from an environment lookup. ProcessLocations builds that record once per process under a mutex,
 * then moves temp_dir into a private subfolder through UsePrivateTempFolder.
 * CheckLocationOverrides separately reports each set override whose path is missing or lacks the
 * needed access, without changing anything. SetProcessLocationsForTesting replaces the shared
 * record's contents in place.
 */
#include "platform/locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/file_util.h"
#include "platform/private_folder.h"
#include "platform/process_util.h"

namespace oru {
namespace {

// An unset variable and an empty one both take `fallback`, and whichever path is chosen passes
// through WithTrailingSeparator.
std::string Folder(const EnvironmentLookup& getenv, const char* name, const std::string& fallback) {
  std::optional<std::string> value = getenv(name);
  if (value && !value->empty()) return WithTrailingSeparator(*value);
  return WithTrailingSeparator(fallback);
}

// Unset and empty give the same empty string, so callers treat both as absent.
std::string Text(const EnvironmentLookup& getenv, const char* name) {
  std::optional<std::string> value = getenv(name);
  return value ? *value : std::string();
}

// The items of a ":"-separated list, as written (empty items dropped).
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  // `<=` lets the last item be read when no ':' follows it. Example "a::b:": "a" from 0 to 1,
  // nothing at 2, "b" from 3 to 4, nothing after the final ':', giving {"a","b"}.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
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

// Allocated once and never destroyed, so references handed out by ProcessLocations stay valid even
// while static objects are torn down at exit.
std::unique_ptr<Locations>& ProcessRecord() {
  static std::unique_ptr<Locations>* record = new std::unique_ptr<Locations>();
  return *record;
}

std::mutex& ProcessRecordMutex() {
  // Never destroyed, like the record, so locking still works during exit.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// What an override must name: an existing folder, a folder this process may create entries in, or
// a readable regular file.
enum class Need { kFolder, kWritableFolder, kFile };

// Why `path` does not serve as `need`; empty when it does.
std::string Unusable(const std::string& path, Need need) {
  struct stat st{};
  // stat follows links, so a link to a suitable folder or file passes.
  if (::stat(path.c_str(), &st) != 0) return need == Need::kFile ? "no such file" : "no such folder";
  if (need == Need::kFile) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return ::access(path.c_str(), R_OK) == 0 ? std::string() : "the file cannot be read";
  }
  if (!S_ISDIR(st.st_mode)) return "a file, not a folder";
  // Creating an entry in a folder needs both write and search permission on it.
  if (need == Need::kWritableFolder && ::access(path.c_str(), W_OK | X_OK) != 0) return "the folder cannot be written";
  return std::string();
}

}  // namespace

std::string LocationProblem::Describe() const {
  return variable + "=" + path + " cannot be used: " + reason;
}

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
  // Only variables set to a non-empty value are checked; unset overrides are not reported.
  for (const Override& o : kOverrides) {
    const std::string value = Text(getenv, o.variable);
    if (!value.empty()) check(o.variable, value, o.need);
  }
  // Each item of ORU_DISK_ROOTS is checked on its own, as written, before BuildLocations adds a
  // separator to it.
  const std::string roots = Text(getenv, "ORU_DISK_ROOTS");
  for (const std::string& root : SplitList(roots)) check("ORU_DISK_ROOTS", root, Need::kFolder);
  return problems;
}

// Only temp_dir and temp_dir_note change, so lock_dir, which BuildLocations copied from temp_dir,
// keeps the shared base folder.
void UsePrivateTempFolder(Locations& locations) {
  std::optional<PrivateTempFolder> own = MakePrivateTempFolder(locations.temp_dir);
  if (own) {
    locations.temp_dir = own->path;
    locations.temp_dir_note = own->note;
    return;
  }
  // Nothing can be written safely; files there then fail to open.
  locations.temp_dir_note = "[ERROR] no private folder in " + locations.temp_dir;
  // Example: a temp_dir of "/tmp/" for euid 1000 becomes "/tmp/oru-1000/", the very name
  // MakePrivateTempFolder could not use.
  locations.temp_dir = JoinPath(locations.temp_dir, PrivateFolderName(::geteuid())) + "/";
}

Locations BuildLocations(const EnvironmentLookup& getenv, const DesktopUser& user) {
  Locations loc;
  std::string tmpdir = Text(getenv, "TMPDIR");
  // Order matters: lock_dir below falls back to this value, and program_files_x86 falls back to
  // program_files.
  loc.temp_dir = Folder(getenv, "ORU_TEMP_DIR", tmpdir.empty() ? "/tmp" : tmpdir);
  loc.registry_dir = Folder(getenv, "ORU_REGISTRY_DIR", "/var/lib/quorvane/registry");
  loc.lock_dir = Folder(getenv, "ORU_LOCK_DIR", loc.temp_dir);
  loc.program_files = Folder(getenv, "ORU_PROGRAM_FILES", "/opt");
  loc.program_files_x86 = Folder(getenv, "ORU_PROGRAM_FILES_X86", loc.program_files);
  loc.common_documents = Folder(getenv, "ORU_COMMON_DOCUMENTS", "/var/lib");
  // An empty home for the desktop user falls back to "/root" for both per-user folders.
  std::string home = user.home.empty() ? std::string("/root") : user.home;
  loc.local_app_data = Folder(getenv, "ORU_LOCAL_APP_DATA", home + "/.local/share");
  loc.desktop = Folder(getenv, "ORU_DESKTOP", home + "/Desktop");
  loc.system_root = "/";
  loc.windows_dir = "/";
  loc.system_dir = "/usr/bin/";
  // Example ORU_DISK_ROOTS="/mnt/a::/mnt/b" gives two roots, each with a trailing separator; unset
  // gives none.
  loc.disk_roots = SplitRoots(Text(getenv, "ORU_DISK_ROOTS"));
  loc.ca_bundle = Text(getenv, "ORU_CA_BUNDLE");
  std::string resources = Text(getenv, "ORU_RESOURCE_DIR");
  // Stays empty when unset, unlike the folders above, which each have a default.
  loc.resource_dir = resources.empty() ? std::string() : WithTrailingSeparator(resources);
  loc.desktop_user = user;
  return loc;
}

const Locations& ProcessLocations() {
  std::lock_guard<std::mutex> lock(ProcessRecordMutex());
  std::unique_ptr<Locations>& record = ProcessRecord();
  // Built on the first call only; later calls return the same object, including after
  // SetProcessLocationsForTesting has replaced its contents.
  if (!record) {
    record = std::make_unique<Locations>(BuildLocations(&GetEnvironmentVariable, GetDesktopUser()));
    UsePrivateTempFolder(*record);
  }
  return *record;
}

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
