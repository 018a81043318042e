#include "platform/loadable_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace oru {

void* LoadModuleSymbol(const std::string& path, const char* symbol, std::string* error) {
  auto fail = [&](const std::string& why) -> void* {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  // The file is checked on the descriptor that is loaded, so that it cannot
  // be swapped between the check and the load.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("writable by other users");
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why ? why : "does not load");
  }
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) return fail(std::string("has no symbol ") + symbol);
  return address;
}

}  // namespace oru
