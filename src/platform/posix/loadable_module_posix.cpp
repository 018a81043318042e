#include "platform/loadable_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace oru {

namespace {

// Root's or this user's, and writable by no one else.
bool OwnedSafely(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void* LoadModuleSymbol(const std::string& path, const char* symbol, std::string* error) {
  auto fail = [&](const std::string& why) -> void* {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  // No one else may replace the file between the checks and the load: its
  // folder is checked as well as the file itself.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!OwnedSafely(st)) return fail("its folder is writable by other users");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail("owned by another user");
  if (!OwnedSafely(st)) return fail("writable by other users");
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why ? why : "does not load");
  }
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) return fail(std::string("has no symbol ") + symbol);
  return address;
}

}  // namespace oru
