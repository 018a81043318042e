/*
 * Chooses where packages are saved and where products go, and checks and logs the disk space for
 * both. GetSaveFolder reuses an earlier brand folder unless it sits on the system drive while
 * another disk has more room, else takes the default folder on the freest disk, then falls back to
 * the folder beside the installer and then the temporary one. ApplyStorageRule maps the
 * InstallerStorageDict values "1", "2" and "3" to a folder and falls back to GetSaveFolder for any
 * other non-empty value but "0". UpdateSaveFolder and UpdateInstallerStorageFolder revise a chosen
 * folder for free space and for rule 3. Roots come from ProcessLocations().disk_roots, or from the
 * mount point otherwise.
 */
#include "orchestrator/storage_folder.h"

#include <cerrno>
#include <vector>

#include "common/log.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"

namespace oru {
namespace {

constexpr char kDownloadFolderName[] = "Download";
constexpr char kLocalAppDataToken[] = "%localappdata%";
// 1024 * 1024 bytes, used only for the MB figures in the logs.
constexpr double kBytesPerMegabyte = 1048576.0;

double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerMegabyte; }

// The counterpart of a path that names a drive: an absolute one.
bool HasRoot(const std::string& path) { return IsAbsolutePath(path); }

// True when `path` lies in the folder `root` (which ends in the separator).
bool IsUnder(const std::string& path, const std::string& root) {
  // The separator added to `path` makes "/data" match the root "/data/", while "/database/" fails
  // because its first six characters differ.
  return WithTrailingSeparator(path).compare(0, root.size(), root) == 0;
}

// "a/b/../c" is judged by where it really points, not by its first letters.
std::string Normalized(const std::string& path) {
  return NormalizePath(path);
}

// The longest candidate root holding `path`; empty when none does.
std::string CandidateRootOf(const std::string& path) {
  // The longest match wins, so for "/mnt/d/x" the root "/mnt/d/" beats "/".
  std::string best;
  for (const std::string& root : ProcessLocations().disk_roots) {
    const std::string r = WithTrailingSeparator(root);
    if (IsUnder(path, r) && r.size() > best.size()) best = r;
  }
  return best;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded; every other byte must match exactly.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Free bytes where `path` would live: a folder not created yet is measured at
// its nearest existing parent rather than read as a full disk.
uint64_t FreeBytesAt(const std::string& path) {
  if (path.empty()) return 0;
  std::string p = Normalized(path);
  // Example: for "/mnt/d/a/b" where only "/mnt/d" exists, the loop tries "/mnt/d/a" and then stops
  // at "/mnt/d". A path right under "/" yields "/", and if "/" itself is missing, parent equals p
  // and the loop ends.
  while (!p.empty() && !DirectoryExists(p)) {
    while (p.size() > 1 && p.back() == kPathSeparator) p.pop_back();
    const size_t slash = p.rfind(kPathSeparator);
    // With no separator left the parent is empty, which ends the loop and gives 0 free bytes.
    const std::string parent = slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
    if (parent == p) break;
    p = parent;
  }
  // An empty result reads as 0 free, so callers see too little room rather than an error.
  return p.empty() ? 0 : GetFreeDiskBytes(WithTrailingSeparator(p));
}

bool RootExists(const std::string& path) {
  const std::string root = GetRootOfPath(path);
  return !root.empty() && DirectoryExists(root);
}

// A path that is not on a fixed internal disk, or that OneDrive syncs.
bool IsExternalOrOneDrive(const std::string& path) {
  // A path without a root is treated as external, so callers drop it.
  if (!HasRoot(path)) return true;
  return IsExternalDrive(GetRootOfPath(path)) || IsOneDrivePath(path);
}

// The existing brand folder on the first candidate disk that has one.
std::string FindExistingBrandFolder(const std::string& brand, std::string& root_out) {
  // The order of GetDiskRootDirs decides which disk's folder is reused.
  for (const std::string& root : GetDiskRootDirs()) {
    const std::string folder = BrandFolderOnRoot(WithTrailingSeparator(root), brand);
    if (!DirectoryExists(folder)) continue;
    root_out = WithTrailingSeparator(root);
    return folder;
  }
  return {};
}

// The earlier run's brand folder, unless it sits on the system drive while
// another disk has more room.
std::string SearchSaveFolder(const std::string& brand) {
  std::string root;
  std::string folder = FindExistingBrandFolder(brand, root);
  // A missing folder, or one off the system drive, is returned as found.
  if (folder.empty() || root != GetSystemDriveRoot()) return folder;
  const std::string max_disk = GetMaxFreeDisk();
  if (max_disk.empty() || max_disk == root) return folder;
  Log(kLogInfo, "[INFO] GetSaveFolder, existing folder on system disk=[%s], redirect to max free disk=[%s].",
      folder.c_str(), max_disk.c_str());
  // The empty result makes GetSaveFolder take the default folder on the freest disk.
  return {};
}

// The writable fallbacks: beside the installer, then the temporary folder.
std::string WritableSaveFolder(const std::string& brand, const std::string& folder) {
  if (IsFolderWritable(folder)) return folder;
  // errno is logged as it stands after the writability check.
  Log(kLogWarn, "[WARN] get default folder=[%s] failed, err=[%d].", folder.c_str(), errno);
  const std::string exe_folder = GetBrandFolder(BrandFolderKind::kExeFolder, brand);
  if (IsFolderWritable(exe_folder)) return exe_folder;
  Log(kLogWarn, "[WARN] get exe folder=[%s] failed, err=[%d].", exe_folder.c_str(), errno);
  const std::string temp_folder = GetBrandFolder(BrandFolderKind::kTemp, brand);
  if (!IsFolderWritable(temp_folder)) {
    Log(kLogError, "[ERROR] get temp folder=[%s] failed! err=[%d].", temp_folder.c_str(), errno);
  }
  // The temporary folder is returned even when it is not writable; that case is only logged.
  return temp_folder;
}

// Creates the rule's folder and checks it; empty (logged) when unusable.
std::string UsableRuleFolder(const char* rule, const std::string& folder) {
  // Creation comes first so the writability check runs on a folder that exists.
  if (!CreateDirectoryLevels(folder)) {
    Log(kLogWarn, "[WARN] InstallerStorageDict=%s: create folder=[%s] failed!", rule, folder.c_str());
    return {};
  }
  if (!IsFolderWritable(folder)) {
    Log(kLogWarn, "[WARN] InstallerStorageDict=%s: folder=[%s] no write access!", rule, folder.c_str());
    return {};
  }
  return folder;
}

std::string RuleMaxFreeDisk(const StorageContext& context) {
  Log(kLogInfo, "[INFO] InstallerStorageDict=1: use max free disk.");
  const std::string folder = GetDefaultFolder(context.brand);
  // The default folder is returned even when it could not be created; a
  // folder nobody can write to must not become the package store.
  if (IsFolderWritable(folder)) return folder;
  Log(kLogWarn, "[WARN] InstallerStorageDict=1: folder=[%s] no write access!", folder.c_str());
  return {};
}

std::string RuleSystemDisk(const StorageContext& context) {
  Log(kLogInfo, "[INFO] InstallerStorageDict=2: prefer system disk.");
  return UsableRuleFolder("2", BrandFolderOnRoot(GetSystemDriveRoot(), context.brand));
}

std::string InstallPathFor(const StorageContext& context) {
  // The run state's install path takes precedence over the custom and installed paths.
  if (!context.run_state_install_path.empty()) return context.run_state_install_path;
  return GetCustomInstallPath(context);
}

std::string RuleInstallPathDisk(const StorageContext& context) {
  Log(kLogInfo, "[INFO] InstallerStorageDict=3: prefer install path disk.");
  const std::string path = InstallPathFor(context);
  // An install path with no root gives an empty result, and ApplyStorageRule then falls back to
  // GetSaveFolder.
  if (!HasRoot(path)) return {};
  const std::string root = GetRootOfPath(path);
  // Both the root and the full path are checked, so a synced subfolder on an internal disk is
  // rejected too.
  if (!DirectoryExists(root) || IsExternalDrive(root) || IsOneDrivePath(root) || IsOneDrivePath(path)) return {};
  return UsableRuleFolder("3", BrandFolderOnRoot(root, context.brand));
}

// The custom path that survives the root and external/OneDrive tests.
std::string SurvivingCustomPath(const StorageContext& context) {
  // A non-empty server path overrides the local one.
  std::string path = context.server_custom_install_path.empty() ? context.local_custom_install_path
                                                                : context.server_custom_install_path;
  if (path.empty()) return {};
  // The token is matched case-insensitively and replaced by the user's local app data folder,
  // which skips the RootExists check.
  if (EqualsIgnoringCase(path, kLocalAppDataToken)) {
    path = GetShellUserLocalAppData();
    if (path.empty()) return {};
  } else if (!RootExists(path)) {
    return {};
  }
  if (!IsExternalOrOneDrive(path)) return path;
  Log(kLogWarn, "[WARN] GetCustomInstallPath, drop external/onedrive custom path=[%s].", path.c_str());
  return {};
}

// The install switches put the product into <base><brand>/<product name>/,
// and that folder is what the product's registration records. The install
// path is the base: taken whole, a reinstall would nest a second brand and
// product level inside the installed folder. A folder of another shape is
// kept as it is. Levels compare as the file system compares names (Windows
// records "quorvane" for "Quorvane" when the user typed it so).
std::string InstallBaseOf(const std::string& installed, const StorageContext& context) {
  // Example: "D:\Soft\Brand\Product\" with product_name "Product" and brand "Brand" loses
  // "Product" and then "Brand" and gives "D:\Soft\". The result keeps its trailing separator. An
  // empty name skips its level, and a level that does not match, or a path that is only that
  // level, returns the installed path unchanged.
  std::string path = installed;
  for (const std::string& level : {context.product_name, context.brand}) {
    if (level.empty()) continue;
    while (!path.empty() && IsPathSeparator(path.back())) path.pop_back();
    const size_t last = PathLastLevel(path).size();
    if (!SamePathText(PathLastLevel(path), level) || path.size() == last) return installed;
    path.resize(path.size() - last);  // ends in the separator before the level
  }
  return path;
}

std::string InstalledProductPath(const StorageContext& context) {
  const std::string installed = GetProductInstallPath(context.brand, context.product_id);
  // An empty install path skips InstallBaseOf and the external test and is returned empty.
  const std::string path = installed.empty() ? installed : InstallBaseOf(installed, context);
  if (path.empty() || !IsExternalOrOneDrive(path)) return path;
  Log(kLogWarn, "[WARN] GetCustomInstallPath, drop external/onedrive installed path=[%s].", path.c_str());
  return {};
}

// Where an install goes: the task's folder, else the run state's, else the package itself.
std::string InstallFolderOf(const InstallDiskFacts& facts) {
  // The run state's path is used only when it has a root; otherwise the package path stands in.
  if (!facts.install_dir.empty()) return facts.install_dir;
  if (HasRoot(facts.run_state_install_path)) return facts.run_state_install_path;
  return facts.package_path;
}

}  // namespace

// Gives "<root><brand>/Download/" with the platform separator; an empty brand gives
// "<root>Download/".
std::string BrandFolderOnRoot(const std::string& root, const std::string& brand) {
  std::string folder = WithTrailingSeparator(root);
  if (!brand.empty()) folder += brand + kPathSeparator;
  return folder + kDownloadFolderName + kPathSeparator;
}

std::string GetSystemDriveRoot() {
  const Locations& locations = ProcessLocations();
  // The Windows folder is mapped to its candidate root; system_root is used only when no candidate
  // holds it.
  const std::string root = CandidateRootOf(Normalized(locations.windows_dir));
  return root.empty() ? WithTrailingSeparator(locations.system_root) : root;
}

std::string GetRootOfPath(const std::string& path) {
  // A relative path has no root and gives an empty result.
  if (!HasRoot(path)) return {};
  const std::string normal = Normalized(path);
  const std::string root = CandidateRootOf(normal);
  return root.empty() ? WithTrailingSeparator(MountPointOf(normal)) : root;
}

std::string GetMaxFreeDisk() {
  std::string best;
  uint64_t best_free = 0;
  for (const std::string& root : GetDiskRootDirs()) {
    const uint64_t free = GetFreeDiskBytes(root);
    // The first root is always taken, even with 0 free; on a tie the earlier root is kept.
    if (!best.empty() && free <= best_free) continue;
    best = WithTrailingSeparator(root);
    best_free = free;
  }
  return best;
}

std::string GetDefaultFolder(const std::string& brand) {
  const std::string root = GetMaxFreeDisk();
  // When no disk is found or the freest is the system drive, the brand folder under the common
  // documents is used instead.
  if (root.empty() || root == GetSystemDriveRoot()) {
    return GetBrandFolder(BrandFolderKind::kCommonDocuments, brand);
  }
  const std::string folder = BrandFolderOnRoot(root, brand);
  // A failed creation is only logged; the folder is still returned.
  if (!CreateDirectoryLevels(folder)) Log(kLogError, "[ERROR] create folder=[%s] failed!", folder.c_str());
  return folder;
}

std::string GetSaveFolder(const std::string& brand, bool skip_search) {
  // skip_search ignores any folder left by an earlier run.
  std::string folder = skip_search ? std::string() : SearchSaveFolder(brand);
  if (folder.empty()) folder = GetDefaultFolder(brand);
  return WritableSaveFolder(brand, folder);
}

std::string GetCustomInstallPath(const StorageContext& context) {
  std::string path = SurvivingCustomPath(context);
  if (path.empty()) path = InstalledProductPath(context);
  // A trailing separator is added only to a non-empty path.
  return path.empty() ? path : WithTrailingSeparator(path);
}

std::string ApplyStorageRule(const StorageContext& context) {
  std::string folder;
  // The values are matched exactly as strings, so " 1" or "01" counts as an unknown rule and falls
  // back to GetSaveFolder.
  if (context.rule == "1") folder = RuleMaxFreeDisk(context);
  if (context.rule == "2") folder = RuleSystemDisk(context);
  if (context.rule == "3") folder = RuleInstallPathDisk(context);
  if (!folder.empty()) {
    Log(kLogInfo, "[INFO] InstallerStorageDict: use folder=[%s].", folder.c_str());
    return folder;
  }
  // With no rule or "0" the result is empty and no fallback runs.
  if (context.rule.empty() || context.rule == "0") return {};
  Log(kLogWarn, "[WARN] InstallerStorageDict=%s: fallback to default.", context.rule.c_str());
  return GetSaveFolder(context.brand, false);
}

std::string UpdateSaveFolder(const std::string& brand, const std::string& save_folder, uint64_t package_size) {
  std::string folder = save_folder;
  // Measured at the nearest existing parent, so a folder not created yet is not read as full.
  const uint64_t free = FreeBytesAt(folder);
  // Free space equal to the package size is enough.
  if (free < package_size) {
    Log(kLogWarn, "[WARN] update save folder, dir=[%s], disk_free_size=[%lld]", folder.c_str(),
        static_cast<long long>(free));
    const std::string other = GetDefaultFolder(brand);
    // The default folder comes back even when it could not be created.
    if (other.empty() || !IsFolderWritable(other)) {
      Log(kLogError, "[ERROR] update save folder, not enough disk space.");
    } else {
      folder = other;
    }
  }
  // The log shows the folder actually returned, after any switch.
  LogDownloadFolderDisk("download folder selected", folder, package_size);
  return folder;
}

std::string UpdateInstallerStorageFolder(const StorageContext& context, const std::string& save_folder) {
  // Only rule 3 moves the save folder to the install disk.
  if (context.rule != "3") return save_folder;
  const std::string path = InstallPathFor(context);
  if (path.empty()) {
    Log(kLogWarn, "[WARN] UpdateInstallerStorageFolder: install path empty, skip.");
    return save_folder;
  }
  const std::string root = GetRootOfPath(path);
  if (root.empty() || !DirectoryExists(root)) {
    Log(kLogWarn, "[WARN] UpdateInstallerStorageFolder: disk=[%s] not exist, skip.", root.c_str());
    return save_folder;
  }
  const std::string folder = BrandFolderOnRoot(root, context.brand);
  if (!CreateDirectoryLevels(folder)) {
    Log(kLogWarn, "[WARN] UpdateInstallerStorageFolder: create folder=[%s] failed, skip.", folder.c_str());
    return save_folder;
  }
  if (!IsFolderWritable(folder)) {
    Log(kLogWarn, "[WARN] UpdateInstallerStorageFolder: folder=[%s] no write access, skip.", folder.c_str());
    return save_folder;
  }
  // Compared with a trailing separator so "X" and "X/" count as the same; the caller's spelling is
  // returned.
  if (folder == WithTrailingSeparator(save_folder)) {
    Log(kLogInfo, "[INFO] UpdateInstallerStorageFolder: folder unchanged=[%s].", folder.c_str());
    return save_folder;
  }
  Log(kLogInfo, "[INFO] UpdateInstallerStorageFolder: old=[%s], new=[%s].", save_folder.c_str(), folder.c_str());
  return folder;
}

uint64_t GetInstallSpaceNeed(const std::string& install_folder, const std::string& save_folder,
                             uint64_t package_size) {
  // Example: a 100 MB package needs 500 MB on the install disk, or 600 MB when the save folder is
  // on the same disk. An empty install root never counts as the same disk.
  uint64_t need = 5 * package_size;
  const std::string install_root = GetRootOfPath(install_folder);
  if (!install_root.empty() && install_root == GetRootOfPath(save_folder)) need += package_size;
  return need;
}

bool CheckInstallSpace(const std::string& install_folder, const std::string& save_folder, uint64_t package_size) {
  const uint64_t need = GetInstallSpaceNeed(install_folder, save_folder, package_size);
  // Free space is read at the install folder's nearest existing parent.
  const uint64_t free = FreeBytesAt(install_folder);
  if (free >= need) return true;
  Log(kLogWarn, "[WARN] check install space size failed! dir=[%s], free=[%lld], estimate=[%lld]",
      install_folder.c_str(), static_cast<long long>(free), static_cast<long long>(need));
  return false;
}

void LogDownloadFolderDisk(const std::string& tag, const std::string& folder, uint64_t need) {
  const std::string drive = GetRootOfPath(folder);
  const uint64_t free = FreeBytesAt(folder);
  const std::string system_drive = GetSystemDriveRoot();
  // The system drive's free space is logged beside the folder's for comparison.
  const uint64_t system_free = GetFreeDiskBytes(system_drive);
  Log(kLogInfo,
      "[INFO] [disk] %s: path=[%s], drive=[%s] free=[%llu] (%.1f MB), system_drive=[%s] free=[%llu] (%.1f MB), "
      "need=[%llu] (%.1f MB)",
      tag.c_str(), folder.c_str(), drive.c_str(), static_cast<unsigned long long>(free), Megabytes(free),
      system_drive.c_str(), static_cast<unsigned long long>(system_free), Megabytes(system_free),
      static_cast<unsigned long long>(need), Megabytes(need));
}

std::string LogInstallDisk(const InstallDiskFacts& facts) {
  const std::string folder = InstallFolderOf(facts);
  const std::string drive = GetRootOfPath(folder);
  const uint64_t free = FreeBytesAt(folder);
  const std::string system_drive = GetSystemDriveRoot();
  const uint64_t system_free = GetFreeDiskBytes(system_drive);
  Log(kLogInfo,
      "[INFO] [disk] %s: pid=[%d], install_dir=[%s], install_drive=[%s] free=[%llu] (%.1f MB), "
      "system_drive=[%s] free=[%llu] (%.1f MB), pkg_size=[%llu] (%.1f MB)",
      facts.tag.c_str(), facts.product_id, folder.c_str(), drive.c_str(), static_cast<unsigned long long>(free),
      Megabytes(free), system_drive.c_str(), static_cast<unsigned long long>(system_free), Megabytes(system_free),
      static_cast<unsigned long long>(facts.package_size), Megabytes(facts.package_size));
  // The drive is returned so LogInstallDiskShortfall can check the same disk after the install.
  return drive;
}

bool LogInstallDiskShortfall(int32_t product_id, int32_t install_code, const std::string& drive, uint64_t need,
                             uint64_t package_size) {
  // A need of 0 falls back to the package size.
  const uint64_t wanted = need == 0 ? package_size : need;
  // With no drive, free counts as 0, so any non-zero amount wanted is reported as a shortfall.
  const uint64_t free = drive.empty() ? 0 : GetFreeDiskBytes(drive);
  if (free >= wanted) return false;
  Log(kLogError,
      "[ERROR] [disk] install likely FAILED due to insufficient disk space: pid=[%d], install_code=[%d], "
      "drive=[%s], free=[%llu], need=[%llu]",
      product_id, install_code, drive.c_str(), static_cast<unsigned long long>(free),
      static_cast<unsigned long long>(wanted));
  return true;
}

}  // namespace oru
