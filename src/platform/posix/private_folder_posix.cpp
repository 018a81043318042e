/*
 * Finds or makes a temporary folder that only the effective user can change, and judges whether a
 * given path is such a folder. IsPrivateFolder checks the folder itself with lstat and then walks
 * every ancestor, since anyone who can rename entries in an ancestor could swap the folder.
 * MakePrivateTempFolder first tries the temporary folder as it is. Next it tries a fixed per-user
 * subfolder, checked through an opened descriptor. Last it makes a fresh mkdtemp folder, and it
 * returns a warning note whenever it had to fall back.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/file_util.h"

namespace oru {
namespace {

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == kPathSeparator) path.pop_back();
  return path;
}

std::string Describe(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "owner %u, mode %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// An ancestor is safe when nobody but root and us can rename its entries.
bool IsSafeAncestor(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  // A sticky folder such as /tmp passes even when others may write to it: they can add entries
  // there but cannot rename ours.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool AncestorsAreSafe(const std::string& path) {
  std::string level = path;
  while (true) {
    size_t slash = level.rfind(kPathSeparator);
    // Example "/tmp/a/b": checks "/tmp/a", then "/tmp", then "/". lstat makes a linked ancestor
    // fail as not a folder.
    if (slash == std::string::npos) return true;
    level = slash == 0 ? std::string("/") : level.substr(0, slash);
    struct stat st;
    if (::lstat(level.c_str(), &st) != 0 || !IsSafeAncestor(st)) return false;
    if (level == "/") return true;
  }
}

// Our own folder: a folder, ours, nobody else may list or change it.
bool IsOwnFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Checks the folder on its descriptor, so a swap after the check is seen.
bool OpenedFolderIsOwn(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool own = ::fstat(fd, &st) == 0 && IsOwnFolder(st);
  ::close(fd);
  return own;
}

}  // namespace

std::string PrivateFolderName(unsigned uid) { return "oru-" + std::to_string(uid); }

bool IsPrivateFolder(const std::string& path) {
  if (path.empty() || path.front() != kPathSeparator) return false;
  const std::string folder = WithoutTrailingSeparators(path);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Unlike IsOwnFolder, this allows group or world read access; only write access disqualifies.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return folder == "/" || AncestorsAreSafe(folder);
}

std::optional<PrivateTempFolder> MakePrivateTempFolder(const std::string& temp_dir) {
  // A link as the temporary folder itself (a TMPDIR pointing elsewhere) is
  // judged by what it names.
  char resolved[PATH_MAX];
  std::string base = ::realpath(temp_dir.c_str(), resolved) != nullptr ? std::string(resolved) : temp_dir;
  if (IsPrivateFolder(base)) return PrivateTempFolder{WithTrailingSeparator(base), {}};

  const std::string own = JoinPath(base, PrivateFolderName(::geteuid()));
  // EEXIST means an earlier run, or another user, already made it; the descriptor check decides
  // whether it is ours.
  if (::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) {
    if (OpenedFolderIsOwn(own)) return PrivateTempFolder{WithTrailingSeparator(own), {}};
  }
  PrivateTempFolder fresh;
  struct stat st;
  if (::lstat(own.c_str(), &st) == 0) {
    fresh.note = "[WARN] " + own + " is not a private folder (" + (S_ISLNK(st.st_mode) ? "a link, " : "") +
                 Describe(st) + ")";
  } else {
    fresh.note = "[WARN] " + own + " cannot be created (errno " + std::to_string(errno) + ")";
  }
  std::string name = own + "-XXXXXX";
  // mkdtemp picks an unused name and creates it with mode 0700; the descriptor check confirms the
  // result before it is returned.
  if (::mkdtemp(name.data()) == nullptr || !OpenedFolderIsOwn(name)) return std::nullopt;
  fresh.path = WithTrailingSeparator(name);
  fresh.note += ", using " + fresh.path;
  return fresh;
}

}  // namespace oru
