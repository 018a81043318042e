/*
 * Implements the Windows side of the portable file helpers: path text handling (roots, joining,
 * normalising, name checks and case-insensitive comparison), existence checks and folder creation,
 * listing, reading, appending and atomic replacement of files, file identity and free disk space.
 * Both atomic writers go through ReplaceWith: the data lands in a fresh, randomly named file
 * beside the target made by CreateUniqueFile, is flushed, and is then moved over the target with
 * MoveFileExW, the fresh file being deleted on any failure. The NoFollow functions and
 * CreateNewFile open through OpenPlainFile, so they refuse reparse points, folders and devices,
 * while the other readers open the path with plain CreateFileW.
 */
#include "platform/file_util.h"

#include <algorithm>
#include <cstdio>

#include "platform/system_info.h"
#include "platform/win32/file_open.h"
#include "platform/win32/wide.h"

namespace oru {
namespace {

using win32::OpenPlainFile;
using win32::ScopedHandle;
using win32::WidePath;

// Both slash kinds count, since Windows accepts either as a separator.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// INVALID_FILE_ATTRIBUTES on any failure, which PathExists and DirectoryExists read as absent.
DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(WidePath(path).c_str()); }

// Six random letters and digits for a unique name.
std::string RandomSuffix() {
  // 36 characters; `sizeof kChars - 1` leaves the terminating null out of the choice.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  // If the system random source fails, the bytes come from the tick count mixed with the process
  // id. Each byte takes the value shifted right by 0, 7, 14, 21, 28 and 35 bits in turn.
  if (!FillRandomBytes(bytes, sizeof bytes)) {
    const uint64_t tick = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 20);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(tick >> (i * 7));
  }
  std::string text;
  // Each byte picks a character by modulo. Example: a byte of 40 gives 40 % 36 = 4, the letter
  // 'e'.
  for (unsigned char b : bytes) text.push_back(kChars[b % (sizeof kChars - 1)]);
  return text;
}

// A new file `<base><random>` created exclusively (CREATE_NEW never opens an
// existing name or link), open for writing. `base` receives the full name.
ScopedHandle CreateUniqueFile(std::string& base) {
  // Up to 100 names are tried before giving up with an empty handle.
  for (int tries = 0; tries < 100; ++tries) {
    std::string path = base + RandomSuffix();
    DWORD error = 0;
    // Share mode 0 keeps others out while the file is written. `base` changes only on success, so
    // a failed call leaves the caller's prefix intact.
    ScopedHandle h = OpenPlainFile(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, &error);
    if (h) {
      base = std::move(path);
      return h;
    }
    // Only a name clash earns another try. Any other error, such as a missing folder, ends the
    // loop at once.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return ScopedHandle();
}

// MOVEFILE_REPLACE_EXISTING lets the move overwrite an existing target, and MOVEFILE_WRITE_THROUGH
// makes the call return only once the move is on disk. The tests show the move failing while
// another handle holds the target.
bool Rename(const std::string& from, const std::string& to) {
  return ::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Writes `data` to a fresh file beside `path` and moves it over `path`.
bool ReplaceWith(const std::string& path, const std::string& data) {
  // The random suffix follows ".tmp-", so the fresh file sits in the same folder as `path` and the
  // final move stays on one volume.
  std::string tmp = path + ".tmp-";
  ScopedHandle h = CreateUniqueFile(tmp);
  if (!h) return false;
  // The flush runs before the rename so the new contents are on disk before they take the target's
  // name. A failed write or flush skips the rename and deletes the fresh file.
  bool ok = win32::WriteAllTo(h.get(), data.data(), data.size()) && ::FlushFileBuffers(h.get());
  // The file was opened with share mode 0, which does not allow it to be renamed while open, so
  // the handle must close before the move.
  h.Reset();
  if (ok && Rename(tmp, path)) return true;
  ::DeleteFileW(WidePath(tmp).c_str());
  return false;
}

// Reads to the end of the file in 64 KiB steps, appending to `out` without clearing it. A
// zero-byte read marks the end. It returns false on a read error or once `out` passes `max_size`,
// leaving the partial data in `out`.
bool ReadAll(HANDLE h, std::string& out, size_t max_size) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return false;
    if (n == 0) return true;
    out.append(buf, n);
    if (out.size() > max_size) return false;
  }
}

// The length of a path's root: "C:\" 3, "C:" 2, "\\server\share\" up to
// and including the separator after the share, "\" 1, else 0.
size_t RootLength(const std::string& path) {
  // Drive forms: "C:\x" gives 3, while "C:x" gives 2 because the drive-relative form has no
  // separator in its root.
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // UNC example: for "\\server\share\a" the server ends at index 8 and the share at 14, so the
    // root is 15 characters including that separator. Without a separator after the share, the
    // whole text is the root.
    size_t server_end = path.find_first_of("\\/", 2);
    if (server_end == std::string::npos) return path.size();
    size_t share_end = path.find_first_of("\\/", server_end + 1);
    return share_end == std::string::npos ? path.size() : share_end + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

}  // namespace

std::string WithTrailingSeparator(std::string path) {
  // An empty path becomes a lone separator. A path already ending in either slash is left as it
  // is, so "C:/tmp/" keeps its forward slash.
  if (path.empty() || !IsSeparator(path.back())) path.push_back(kPathSeparator);
  return path;
}

// Decides from the text alone, without touching the file system.
bool IsAbsolutePath(std::string_view path) {
  // C:\x or C:/x; C:x is relative to that drive's current folder.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && IsSeparator(path[2])) {
    return true;
  }
  // \\server\share and \\?\...; a single leading separator names the
  // current drive's root.
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

bool SamePathText(std::string_view a, std::string_view b) {
  // Identical bytes settle it at once, without converting to UTF-16.
  if (a == b) return true;
  const std::wstring wide_a = win32::Widen(a);
  const std::wstring wide_b = win32::Widen(b);
  // Ordinal with case folding: how the file system matches names, whatever
  // the user's locale.
  return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

bool IsPlainFileName(std::string_view name) {
  // Names ending in a dot or a space are refused because Windows strips those when it stores a
  // name, so the file would not keep the name it was given.
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    // Control characters below 0x20 and the reserved punctuation are rejected, including ':',
    // which would name an alternate data stream.
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Device names are reserved in every folder, whatever follows the first
  // dot and however spelled.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // Only ASCII letters are upper-cased, which is enough for the reserved names. Example: "AUX .x"
  // is cut to "AUX " at the first dot, becomes "AUX" once trailing spaces go, and is refused.
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$") {
    return false;
  }
  // Exactly four characters: "COM1" and "lpt9" are refused, while "COM10" is five characters long
  // and passes.
  const bool numbered_port = base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
                             base[3] >= '0' && base[3] <= '9';
  return !numbered_port;
}

std::string JoinPath(const std::string& base, const std::string& name) {
  // An empty base returns `name` unchanged, leading separators included.
  if (base.empty()) return name;
  size_t start = 0;
  while (start < name.size() && IsSeparator(name[start])) ++start;
  // Leading separators are dropped from `name`, so joining "C:\a\" and "\b" gives "C:\a\b" rather
  // than a doubled separator.
  return WithTrailingSeparator(base) + name.substr(start);
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDirectoryLevels(const std::string& path) {
  if (path.empty()) return false;
  // Starting at the last character of the root lets the first search find the separator after the
  // first level. Example: for "C:\a\b" the root length 3 becomes 2, and the levels tried are
  // "C:\a" and then the whole path.
  size_t pos = RootLength(path);
  if (pos > 0) --pos;  // the root itself is never created
  while (pos != std::string::npos) {
    pos = path.find_first_of("\\/", pos + 1);
    std::string level = path.substr(0, pos);
    // Existing levels are skipped, so only missing ones are created.
    if (level.empty() || DirectoryExists(level)) continue;
    if (!::CreateDirectoryW(WidePath(level).c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      // ERROR_ALREADY_EXISTS is accepted only when the level is now a folder, which covers another
      // process creating it in between. A file at that level makes the call fail.
      if (!(error == ERROR_ALREADY_EXISTS && DirectoryExists(level))) return false;
    }
  }
  // The final check confirms that the whole path is a folder, whatever the loop did.
  return DirectoryExists(path);
}

std::vector<FileEntry> ListFiles(const std::string& dir) {
  std::vector<FileEntry> files;
  WIN32_FIND_DATAW found{};
  // FindExInfoBasic leaves out the short alternate name, which is never read here.
  HANDLE find = ::FindFirstFileExW(WidePath(JoinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  // A missing or unreadable folder yields an empty list, indistinguishable from an empty folder.
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    // Folders and reparse points are both skipped, so links are not listed either; "." and ".."
    // fall under the folder case.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    FileEntry entry;
    entry.name = win32::Narrow(found.cFileName);
    entry.path = JoinPath(dir, entry.name);
    // The last write time becomes Unix seconds plus the sub-second part in nanoseconds.
    win32::FileTimeToUnix(found.ftLastWriteTime, &entry.mtime_seconds, &entry.mtime_nanoseconds);
    files.push_back(std::move(entry));
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return files;
}

bool CanOpenForReading(const std::string& path) {
  ScopedHandle h(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, win32::kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  // Unlike the NoFollow readers this follows links, and the type check refuses pipes and devices;
  // a folder already fails the open itself.
  return h.valid() && ::GetFileType(h.get()) == FILE_TYPE_DISK;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(WidePath(path).c_str()) != 0; }

bool RenameFile(const std::string& from, const std::string& to) { return Rename(from, to); }

bool ReadWholeFile(const std::string& path, std::string& data) {
  // Sharing read and write lets the read proceed while another handle writes, but a holder that
  // did not share reading still blocks the open.
  ScopedHandle h(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  // `data` is cleared only after the open succeeds, so a missing file leaves it untouched; a read
  // error leaves a partial result in it.
  data.clear();
  return ReadAll(h.get(), data, SIZE_MAX);
}

bool WriteFileAtomically(const std::string& path, const std::string& data) { return ReplaceWith(path, data); }

std::optional<std::string> CreateUniqueTempFile(const std::string& dir, const std::string& prefix,
                                                const std::string& contents) {
  // `path` starts as the prefix inside `dir`, and CreateUniqueFile extends it with the random
  // suffix.
  std::string path = JoinPath(dir, prefix);
  ScopedHandle h = CreateUniqueFile(path);
  if (!h) return std::nullopt;
  bool ok = win32::WriteAllTo(h.get(), contents.data(), contents.size());
  h.Reset();
  // Unlike ReplaceWith, there is no flush before the name is returned.
  if (ok) return path;
  ::DeleteFileW(WidePath(path).c_str());
  return std::nullopt;
}

bool AppendToFileNoFollow(const std::string& path, std::string_view data) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  ScopedHandle h = OpenPlainFile(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS creates the file on first use. SYNCHRONIZE is needed alongside the specific right
  // for the synchronous WriteFile calls in WriteAllTo.
  return h && win32::WriteAllTo(h.get(), data.data(), data.size());
}

bool ReadFileNoFollow(const std::string& path, std::string& data, size_t max_size) {
  ScopedHandle h =
      OpenPlainFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  if (!h) return false;
  LARGE_INTEGER size{};
  // The size is checked before reading, so an oversized file is refused without loading it;
  // ReadAll checks the limit again in case the file grows meanwhile. Example: a 6-byte file with
  // max_size 3 fails here.
  if (!::GetFileSizeEx(h.get(), &size) || static_cast<uint64_t>(size.QuadPart) > max_size) return false;
  std::string read;
  if (!ReadAll(h.get(), read, max_size)) return false;
  // `data` is assigned only on full success, so any failure leaves the caller's string unchanged.
  data = std::move(read);
  return true;
}

bool CreateNewFile(const std::string& path, const std::string& data) {
  // CREATE_NEW fails when the name exists, so an existing file is never overwritten. A failed
  // write deletes the partial new file.
  ScopedHandle h = OpenPlainFile(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!h) return false;
  bool ok = win32::WriteAllTo(h.get(), data.data(), data.size());
  h.Reset();
  if (!ok) ::DeleteFileW(WidePath(path).c_str());
  return ok;
}

bool WritePrivateFileAtomically(const std::string& path, const std::string& data) {
  // MoveFileExW replaces a link at the target name, never what it names;
  // the new file takes the private folder's access list.
  return ReplaceWith(path, data);
}

bool ReadFileInChunks(const std::string& path, size_t chunk_bytes, size_t max_bytes,
                      const std::function<bool(std::string_view chunk, bool last)>& consume) {
  ScopedHandle h(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  // The buffer holds between 1 and 2^30 bytes whatever `chunk_bytes` asks, so a zero request still
  // reads and each read size fits a DWORD.
  std::vector<char> buf(std::clamp<size_t>(chunk_bytes, 1, DWORD{1} << 30));
  size_t total = 0;
  for (;;) {
    // No read asks past `max_bytes`. With max_bytes 0, `want` is 0, nothing is read, and the
    // consumer gets one empty chunk marked last.
    const size_t want = std::min(buf.size(), max_bytes - total);
    DWORD n = 0;
    // A read error is treated like the end of the file: n stays 0 and the consumer sees an empty
    // last chunk.
    if (want > 0 && !::ReadFile(h.get(), buf.data(), static_cast<DWORD>(want), &n, nullptr)) n = 0;
    total += n;
    // Example: a 10-byte file with chunk 4 and max 100 gives chunks of 4, 4 and 2, then an empty
    // chunk marked last, since only a zero-byte read shows the end.
    const bool last = n == 0 || total >= max_bytes;
    // The loop stops after the last chunk or as soon as the consumer returns false. Either way the
    // function reports true once the file has opened.
    if (!consume(std::string_view(buf.data(), n), last) || last) break;
  }
  return true;
}

std::optional<FileIdentity> GetFileIdentity(const std::string& path) {
  // No access rights and every sharing mode: works on a file someone holds
  // exclusively; FILE_FLAG_BACKUP_SEMANTICS lets a folder open too.
  ScopedHandle h(::CreateFileW(WidePath(path).c_str(), 0, win32::kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  // The volume serial plus the 64-bit file index identify the file itself, so hard links and
  // differently spelled paths to it compare equal.
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::string NormalizePath(const std::string& path) {
  if (path.empty()) return path;
  // The root is kept as written except that slashes become backslashes. Only a root ending in a
  // separator counts as absolute, and there ".." cannot climb above it.
  const size_t root_length = RootLength(path);
  std::string root = path.substr(0, root_length);
  std::replace(root.begin(), root.end(), '/', '\\');
  const bool absolute = root_length > 0 && IsSeparator(root.back());
  std::vector<std::string> parts;
  size_t start = root_length;
  // `<=` lets the segment after the last separator be read; `start` passes the size once the
  // segment ending at the text's end is consumed.
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." removes the previous real segment. With nothing to remove, it is kept on a relative
    // path ("a\..\..\b" gives "..\b") and dropped on an absolute one ("C:\..\..\x" gives "C:\x").
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    if (part == ".." && absolute) continue;
    parts.push_back(std::move(part));
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? std::string(1, kPathSeparator) : std::string()) + parts[i];
  // A trailing separator, or a final "." or "..", keeps one separator at the end, but only when
  // segments remain. So "\\server\share\.." ends as the bare root "\\server\share\".
  const bool trailing = IsSeparator(path.back()) || path.ends_with("\\.") || path.ends_with("/.") ||
                        path.ends_with("\\..") || path.ends_with("/..");
  if (trailing && !parts.empty()) out.push_back(kPathSeparator);
  // An empty result, such as from "a\..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

std::optional<DiskSpace> GetDiskSpace(const std::string& path) {
  ULARGE_INTEGER available{}, total{}, free{};
  // A trailing separator is added, the form the call needs for a share root. A folder that does
  // not exist makes the call fail, giving nullopt.
  if (!::GetDiskFreeSpaceExW(WidePath(WithTrailingSeparator(path)).c_str(), &available, &total, &free)) {
    return std::nullopt;
  }
  // In order: the space available to this caller, which quotas can lower, then the total size,
  // then the total free space.
  return DiskSpace{available.QuadPart, total.QuadPart, free.QuadPart};
}

}  // namespace oru
