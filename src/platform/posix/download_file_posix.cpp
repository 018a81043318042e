#include "platform/download_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

namespace oru {
namespace {

constexpr char kHiddenAttribute[] = "user.oru.hidden";
// One system call moves at most this much (Linux caps a call near 2 GiB).
constexpr int64_t kMaxChunk = int64_t{1} << 30;

bool ValidSpan(int64_t offset, const void* data, int64_t length) {
  if (offset < 0 || length < 0 || (data == nullptr && length > 0)) return false;
  return length <= std::numeric_limits<int64_t>::max() - offset;
}

bool IsAllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

std::string ProcessName(const std::string& proc_dir) {
  std::string name;
  FILE* f = std::fopen((proc_dir + "/comm").c_str(), "re");
  if (f == nullptr) return name;
  char buf[64] = {};
  if (std::fgets(buf, sizeof buf, f) != nullptr) name = buf;
  std::fclose(f);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// True when one of the process's descriptors refers to (dev, ino).
bool HoldsFile(const std::string& proc_dir, dev_t dev, ino_t ino) {
  std::string fd_dir = proc_dir + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (!IsAllDigits(e->d_name)) continue;
    struct stat st;
    if (::stat((fd_dir + "/" + e->d_name).c_str(), &st) != 0) continue;
    found = st.st_dev == dev && st.st_ino == ino;
  }
  ::closedir(d);
  return found;
}

// The descriptor behind a DownloadFile's native handle.
int Fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

const int kDiskFullError = ENOSPC;

std::string FileErrorText(int system_error) {
  char buffer[256] = {};
  // The GNU form returns the text, which need not be the buffer.
  const char* text = ::strerror_r(system_error, buffer, sizeof(buffer));
  return text != nullptr && *text != '\0' ? std::string(text) : "error " + std::to_string(system_error);
}

FileErrorKind ClassifyFileError(int system_error) {
  switch (system_error) {
    case 0:
      return FileErrorKind::kNone;
    case ENOSPC:
    case EDQUOT:
      return FileErrorKind::kDiskFull;
    case EBUSY:
    case ETXTBSY:
      return FileErrorKind::kSharingViolation;
    case EACCES:
    case EPERM:
      return FileErrorKind::kAccessDenied;
    case EEXIST:
      return FileErrorKind::kAlreadyExists;
    case ENOENT:
      return FileErrorKind::kNotFound;
    default:
      return FileErrorKind::kOther;
  }
}

DownloadFile::~DownloadFile() { Close(); }

DownloadFile::DownloadFile(DownloadFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

int DownloadFile::Open(const std::string& path, int mode) {
  Close();
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it
  // has no effect on regular files and is cleared again below.
  int fd = ::open(path.c_str(), mode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    return err;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  handle_ = fd;
  return 0;
}

int DownloadFile::CreateAlways(const std::string& path) { return Open(path, O_RDWR | O_CREAT | O_TRUNC); }

int DownloadFile::OpenReadWrite(const std::string& path) { return Open(path, O_RDWR); }

int DownloadFile::OpenReadOnly(const std::string& path) { return Open(path, O_RDONLY); }

PreSizeResult DownloadFile::PreSize(int64_t length) {
  if (!is_open()) return {EBADF, false};
  if (length < 0) return {EINVAL, false};
  FileIoResult size = Size();
  if (!size.ok()) return {size.error, false};
  if (size.bytes > length && ::ftruncate(Fd(handle_), length) != 0) return {errno, false};
  if (length == 0) return {0, true};
  // fallocate(2) rather than posix_fallocate: where the file system cannot
  // reserve blocks, glibc would emulate it by writing into every block; a
  // sparse extension is cheaper and the caller is told space is not claimed.
  int rc;
  do {
    rc = ::fallocate(Fd(handle_), 0, 0, length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {0, true};
  int err = errno;
  if (err != EOPNOTSUPP) return {err, false};
  if (::ftruncate(Fd(handle_), length) != 0) return {errno, false};
  return {0, false};
}

FileIoResult DownloadFile::WriteAt(int64_t offset, const void* data, int64_t length) {
  FileIoResult result;
  if (!is_open()) return {0, EBADF};
  if (!ValidSpan(offset, data, length)) return {0, EINVAL};
  const char* p = static_cast<const char*>(data);
  while (result.bytes < length) {
    size_t chunk = static_cast<size_t>(std::min(length - result.bytes, kMaxChunk));
    ssize_t n = ::pwrite(Fd(handle_), p + result.bytes, chunk, offset + result.bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      return result;
    }
    if (n == 0) {
      result.error = EIO;  // no progress at all: never loop forever
      return result;
    }
    result.bytes += n;
  }
  return result;
}

FileIoResult DownloadFile::ReadAt(int64_t offset, void* data, int64_t length) const {
  FileIoResult result;
  if (!is_open()) return {0, EBADF};
  if (!ValidSpan(offset, data, length)) return {0, EINVAL};
  char* p = static_cast<char*>(data);
  while (result.bytes < length) {
    size_t chunk = static_cast<size_t>(std::min(length - result.bytes, kMaxChunk));
    ssize_t n = ::pread(Fd(handle_), p + result.bytes, chunk, offset + result.bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      return result;
    }
    if (n == 0) break;  // end of file
    result.bytes += n;
  }
  return result;
}

int DownloadFile::SetEnd(int64_t length) {
  if (!is_open()) return EBADF;
  if (length < 0) return EINVAL;
  return ::ftruncate(Fd(handle_), length) == 0 ? 0 : errno;
}

int DownloadFile::Flush() {
  if (!is_open()) return EBADF;
  return ::fsync(Fd(handle_)) == 0 ? 0 : errno;
}

int DownloadFile::FlushData() {
  if (!is_open()) return EBADF;
  return ::fdatasync(Fd(handle_)) == 0 ? 0 : errno;
}

FileIoResult DownloadFile::Size() const {
  if (!is_open()) return {0, EBADF};
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) return {0, errno};
  return {static_cast<int64_t>(st.st_size), 0};
}

int DownloadFile::Close() {
  if (!is_open()) return 0;
  int fd = Fd(std::exchange(handle_, kNoHandle));
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  return ::close(fd) == 0 ? 0 : errno;
}

int DeleteDownloadFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int RenameDownloadFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool SetFileHidden(const std::string& path, bool hidden) {
  if (hidden) return ::lsetxattr(path.c_str(), kHiddenAttribute, "1", 1, 0) == 0;
  if (::lremovexattr(path.c_str(), kHiddenAttribute) == 0) return true;
  // Nothing to remove is fine; a missing file or unsupported attributes not.
  return errno == ENODATA;
}

bool IsFileHidden(const std::string& path) {
  char value[8] = {};
  ssize_t n = ::lgetxattr(path.c_str(), kHiddenAttribute, value, sizeof value);
  return n == 1 && value[0] == '1';
}

std::vector<FileHolder> ListProcessesHoldingFile(const std::string& path) {
  std::vector<FileHolder> holders;
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (dirent* e = ::readdir(proc)) {
    if (!IsAllDigits(e->d_name)) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    if (!HoldsFile(dir, target.st_dev, target.st_ino)) continue;
    holders.push_back({std::atoi(e->d_name), ProcessName(dir)});
  }
  ::closedir(proc);
  std::sort(holders.begin(), holders.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
  return holders;
}

// ------------------------------------------------------------ target lock

namespace {

// POSIX record locks belong to the process, so the tasks of this process
// are told apart here.
std::mutex& HeldTargetsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& HeldTargets() {
  static std::set<std::string> held;
  return held;
}

// The pid that holds a write lock on `fd`, 0 when none is known.
int LockHolder(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return static_cast<int>(probe.l_pid);
}

}  // namespace

struct DownloadTargetLockAccess {
  static std::unique_ptr<DownloadTargetLock> Make(int fd, std::string path) {
    return std::unique_ptr<DownloadTargetLock>(new DownloadTargetLock(fd, std::move(path)));
  }
};

DownloadTargetLock::DownloadTargetLock(intptr_t handle, std::string path)
    : handle_(handle), path_(std::move(path)) {}

DownloadTargetLock::~DownloadTargetLock() {
  // Removed while still locked: a process that opened the old file before
  // the removal sees that its file is no longer the one at the path.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
  std::lock_guard lock(HeldTargetsMutex());
  HeldTargets().erase(path_);
}

TargetLockResult LockDownloadTarget(const std::string& lock_path) {
  TargetLockResult result;
  {
    std::lock_guard lock(HeldTargetsMutex());
    if (!HeldTargets().insert(lock_path).second) {
      result.holder_pid = static_cast<int>(::getpid());
      return result;
    }
  }
  for (int tries = 0; tries < 10; ++tries) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      result.error = errno;
      break;
    }
    struct stat opened = {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      result.error = errno != 0 ? errno : EINVAL;
      ::close(fd);
      break;
    }
    struct flock want = {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &want) != 0) {
      const int error = errno;
      result.holder_pid = error == EACCES || error == EAGAIN ? LockHolder(fd) : 0;
      if (result.holder_pid == 0) result.error = error == EACCES || error == EAGAIN ? 0 : error;
      ::close(fd);
      // The holder let go between the two calls: try again.
      if (result.holder_pid == 0 && result.error == 0) continue;
      break;
    }
    // The file we locked must still be the one at the path (a holder that
    // just finished removes it).
    struct stat now = {};
    if (::lstat(lock_path.c_str(), &now) != 0 || now.st_ino != opened.st_ino || now.st_dev != opened.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The id in the file is for people; the lock itself holds.
    }
    result.lock = DownloadTargetLockAccess::Make(fd, lock_path);
    return result;
  }
  std::lock_guard lock(HeldTargetsMutex());
  HeldTargets().erase(lock_path);
  return result;
}

}  // namespace oru
