#pragma once
// Folders and files. Paths are native UTF-8 paths; the separator is
// kPathSeparator. Every function reports failure by its return value and
// never throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathSeparators[] = "\\/";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathSeparators[] = "/";
#endif

// True for a character that ends a path level: kPathSeparator, and '/'
// too on Windows, which accepts both.
constexpr bool IsPathSeparator(char c) { return c == kPathSeparator || c == '/'; }
// The last level of `path` (what follows its last separator); the whole
// path when it has no separator.
inline std::string_view PathLastLevel(std::string_view path) {
  const size_t at = path.find_last_of(kPathSeparators);
  return at == std::string_view::npos ? path : path.substr(at + 1);
}
// True when two path texts (or levels) name the same thing as the file
// system compares names: byte for byte on Linux; on Windows without regard
// to case, as NTFS compares them ("C:\Program Files" is "c:\program files").
bool SamePathText(std::string_view a, std::string_view b);
// True when `name` can be one plain file's name in a folder: not empty, not
// "." or "..", no separator or NUL; on Windows also none of <>:"|?* or
// control characters (a ':' would name an alternate data stream), no
// device name such as CON or COM1 (with any extension), no final dot or
// space (Windows drops them, so the file would get another name).
bool IsPlainFileName(std::string_view name);
// True for a path that names its place from a root ("/..." on Linux; a
// drive's root "C:\..." or a UNC share "\\server\..." on Windows), not
// from the current folder or drive.
bool IsAbsolutePath(std::string_view path);

// The path with one separator appended when it does not end in one.
std::string WithTrailingSeparator(std::string path);
// Joins two parts with exactly one separator between them.
std::string JoinPath(const std::string& base, const std::string& name);

bool PathExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// Creates every missing level of `path` in turn (mode 0755). True when the
// folder exists afterwards; false when a level could not be created or a
// level exists as something other than a folder.
bool CreateDirectoryLevels(const std::string& path);

struct FileEntry {
  std::string path;           // full path
  std::string name;           // last component
  int64_t mtime_seconds = 0;  // last modification, Unix seconds
  int64_t mtime_nanoseconds = 0;  // sub-second part, 0..999999999
};

// The plain files of a folder (no sub-folders, no recursion, no symbolic
// links), in no particular order. Empty when the folder cannot be read.
std::vector<FileEntry> ListFiles(const std::string& dir);

// True when the file can be opened for reading.
bool CanOpenForReading(const std::string& path);
bool RemoveFile(const std::string& path);
// rename(2) semantics: replaces an existing target atomically.
bool RenameFile(const std::string& from, const std::string& to);

bool ReadWholeFile(const std::string& path, std::string& data);
// Writes to a new temporary file beside `path` and renames it over `path`,
// so readers see the old or the new contents, never a torn file.
bool WriteFileAtomically(const std::string& path, const std::string& data);

// Creates a new file in `dir` with a unique name starting with `prefix`,
// exclusively (never follows or reuses an existing name or link), mode 0600,
// holding `contents`. Returns its path, or nullopt on failure.
std::optional<std::string> CreateUniqueTempFile(const std::string& dir, const std::string& prefix,
                                                const std::string& contents);

// Files the installer keeps in its own temporary folder (private_folder.h).
// These never follow a symbolic link at the last component and act only on
// regular files, so a link or a device planted under the name is refused.

// Appends `data` to `path` in one write, creating it with mode 0600.
bool AppendToFileNoFollow(const std::string& path, std::string_view data);
// The whole file; false when it is missing, a link, not a regular file, or
// larger than `max_size` bytes.
bool ReadFileNoFollow(const std::string& path, std::string& data, size_t max_size = SIZE_MAX);
// Creates `path` exclusively (never an existing name or link), mode 0600,
// holding `data`. False when the name exists or the write fails (nothing
// is left behind then).
bool CreateNewFile(const std::string& path, const std::string& data);
// As WriteFileAtomically, with mode 0600 (the temporary file is created
// exclusively; the rename replaces a link under the name, never its target).
bool WritePrivateFileAtomically(const std::string& path, const std::string& data);

// Reads `path` from its start in pieces of at most `chunk_bytes`, `max_bytes`
// in all, handing each to `consume` with whether it is the last one (end of
// file, read error or `max_bytes` reached). Stops early when `consume`
// returns false. False when the file cannot be opened.
bool ReadFileInChunks(const std::string& path, size_t chunk_bytes, size_t max_bytes,
                      const std::function<bool(std::string_view chunk, bool last)>& consume);

// Which file a path names, following links: two paths name the same file
// (another spelling, a link, a hard link) exactly when these are equal.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// nullopt when the path does not name an existing file.
std::optional<FileIdentity> GetFileIdentity(const std::string& path);

// `path` with "." and ".." levels and repeated separators resolved by text
// alone (no file system access); a trailing separator is kept.
std::string NormalizePath(const std::string& path);

struct DiskSpace {
  uint64_t available_to_caller = 0;  // what an unprivileged writer may use
  uint64_t total = 0;
  uint64_t free = 0;  // including blocks reserved for root
};
// Space of the file system holding `path`; nullopt when it cannot be asked.
std::optional<DiskSpace> GetDiskSpace(const std::string& path);

}  // namespace oru
