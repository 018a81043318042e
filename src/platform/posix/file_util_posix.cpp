/*
 * Provides path helpers and whole-file operations for POSIX on top of raw system calls. All of
 * them report failure by a return value, never by exception. WriteAll and OpenUniqueFile are
 * shared by the writers. Atomic replacement writes into a uniquely named temporary beside the
 * target, checks the write and the close, then renames over the target, and unlinks the temporary
 * on any failure. The NoFollow readers and writers open with O_NOFOLLOW | O_NONBLOCK and then
 * check with fstat that they got a regular file. Reads loop past EINTR and stop at end of file.
 */
#include "platform/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace oru {
namespace {

// Loops because write may transfer fewer bytes than asked. A return of 0 is treated as failure so
// the loop cannot spin forever.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates `path` from the template's six trailing X's; O_EXCL|O_NOFOLLOW.
int OpenUniqueFile(std::string& path_template) {
  // mkostemp replaces the X's in place, which is why the template is taken by non-const reference.
  // The file it creates has mode 0600.
  return ::mkostemp(path_template.data(), O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

std::string WithTrailingSeparator(std::string path) {
  // An empty path becomes "/".
  if (path.empty() || path.back() != kPathSeparator) path.push_back(kPathSeparator);
  return path;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool SamePathText(std::string_view a, std::string_view b) { return a == b; }

bool IsPlainFileName(std::string_view name) {
  // The two-character string_view keeps the NUL inside the searched set; a plain literal would
  // stop at the NUL and search only for '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string JoinPath(const std::string& base, const std::string& name) {
  // With an empty base, name is returned unchanged, even with leading separators.
  if (base.empty()) return name;
  size_t start = 0;
  while (start < name.size() && name[start] == kPathSeparator) ++start;
  return WithTrailingSeparator(base) + name.substr(start);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat means a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectoryLevels(const std::string& path) {
  if (path.empty()) return false;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading '/', so the first level is "/a", not "". The last
    // pass has npos and takes the whole path.
    pos = path.find(kPathSeparator, pos + 1);
    std::string level = path.substr(0, pos);
    if (level.empty() || DirectoryExists(level)) continue;
    // EEXIST is accepted only if a folder now exists, which covers another process creating it at
    // the same moment. A level that is a plain file fails.
    if (::mkdir(level.c_str(), 0755) != 0 && !(errno == EEXIST && DirectoryExists(level))) return false;
  }
  return DirectoryExists(path);
}

std::vector<FileEntry> ListFiles(const std::string& dir) {
  std::vector<FileEntry> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FileEntry entry;
    entry.name = name;
    entry.path = JoinPath(dir, name);
    struct stat st;
    // lstat rather than stat, so links and folders are skipped. An entry removed between readdir
    // and lstat is skipped as well. The results keep readdir's unspecified order.
    if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entry.mtime_seconds = st.st_mtim.tv_sec;
    entry.mtime_nanoseconds = st.st_mtim.tv_nsec;
    files.push_back(std::move(entry));
  }
  ::closedir(d);
  return files;
}

bool CanOpenForReading(const std::string& path) {
  // Actually opening the file, rather than checking mode bits, applies the real permission rules.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read ends the loop and makes the result false, but data keeps what was read before
    // the failure.
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  // The temporary sits in the same folder as the target, so the rename stays on one file system
  // and replaces the target in one step.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = OpenUniqueFile(tmp);
  if (fd < 0) return false;
  // The file is created with mode 0600, so fchmod widens it to 0644 before it becomes visible
  // under path.
  bool ok = WriteAll(fd, data) && ::fchmod(fd, 0644) == 0;
  // close is checked too, because a write error can first surface there. It is closed whether or
  // not the write succeeded.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::optional<std::string> CreateUniqueTempFile(const std::string& dir, const std::string& prefix,
                                                const std::string& contents) {
  // For example, dir "/d" and prefix "pkg-" give a template "/d/pkg-XXXXXX", and the X's are
  // replaced in path.
  std::string path = JoinPath(dir, prefix + "XXXXXX");
  int fd = OpenUniqueFile(path);
  if (fd < 0) return std::nullopt;
  bool ok = WriteAll(fd, contents);
  ok = (::close(fd) == 0) && ok;
  if (ok) return path;
  ::unlink(path.c_str());
  return std::nullopt;
}

bool AppendToFileNoFollow(const std::string& path, std::string_view data) {
  // O_NONBLOCK keeps the open from blocking when path is a FIFO. A newly created file gets mode
  // 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  // fstat checks the descriptor actually opened, so a file swapped in after open is still checked
  // as the one written to.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteAll(fd, std::string(data));
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool ReadFileNoFollow(const std::string& path, std::string& data, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The size is checked before reading, and again after each chunk in case the file grows while it
  // is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_size;
  std::string read;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    read.append(buf, static_cast<size_t>(n));
    ok = read.size() <= max_size;
  }
  ::close(fd);
  // data is only replaced on success, so a failed read leaves the caller's value intact.
  if (ok) data = std::move(read);
  return ok;
}

bool CreateNewFile(const std::string& path, const std::string& data) {
  // O_EXCL makes this fail if anything, a link included, already exists at path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = (::close(fd) == 0) && ok;
  // Removes the half-written file, so a failure leaves no file behind.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool WritePrivateFileAtomically(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp-XXXXXX";
  // Unlike WriteFileAtomically, there is no fchmod, so the target ends up with mode 0600.
  int fd = OpenUniqueFile(tmp);  // mode 0600
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool ReadFileInChunks(const std::string& path, size_t chunk_bytes, size_t max_bytes,
                      const std::function<bool(std::string_view chunk, bool last)>& consume) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The buffer is at least one byte, so a chunk_bytes of 0 cannot ask for zero-byte reads that
  // look like end of file.
  std::vector<char> buf(std::max<size_t>(chunk_bytes, 1));
  size_t total = 0;
  for (;;) {
    // want never exceeds what remains of max_bytes, so total can never pass max_bytes. Once the
    // limit is reached, want is 0 and no read is made.
    const size_t want = std::min(buf.size(), max_bytes - total);
    ssize_t n = want == 0 ? 0 : ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    total += got;
    // consume sees last true exactly once, and the chunk it gets may be empty. For example, with
    // chunk 4, max 10 and a 20-byte file, the reads are 4, 4 and 2, and the 2-byte chunk is the
    // last. A failed read gives got 0, so it also arrives as a last, empty chunk. If consume
    // returns false, the loop ends early.
    const bool last = got == 0 || total >= max_bytes;
    if (!consume(std::string_view(buf.data(), got), last) || last) break;
  }
  ::close(fd);
  return true;
}

std::optional<FileIdentity> GetFileIdentity(const std::string& path) {
  struct stat st;
  // stat follows links, so a link and its target get the same device and inode pair.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string NormalizePath(const std::string& path) {
  if (path.empty()) return path;
  const bool absolute = path.front() == kPathSeparator;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(kPathSeparator, start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    // Empty parts, from doubled or trailing separators, and "." parts are dropped.
    if (part.empty() || part == ".") continue;
    // ".." cancels the previous part unless that part is itself "..". In a relative path, leading
    // ".." parts are kept, so "../x" stays as is.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    // Above the root, ".." is dropped, so "/../b" becomes "/b".
    if (part == ".." && absolute) continue;
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? std::string(1, kPathSeparator) : std::string();
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? std::string(1, kPathSeparator) : std::string()) + parts[i];
  // A path ending in a separator, "/." or "/.." keeps one trailing separator. For example,
  // "/a/../../b/./" becomes "/b/".
  const bool trailing = path.back() == kPathSeparator || path.ends_with("/.") || path.ends_with("/..");
  if (trailing && !parts.empty()) out.push_back(kPathSeparator);
  // A relative path that cancels out, such as "a/..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

std::optional<DiskSpace> GetDiskSpace(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  DiskSpace space;
  // f_bavail excludes the blocks reserved for root, and f_bfree includes them. Each count is
  // widened to 64 bits before it is multiplied by the fragment size f_frsize.
  space.available_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  space.free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return space;
}

}  // namespace oru
