/*
 * Sets mode 0755 on a regular file through a descriptor opened with O_NOFOLLOW and O_NONBLOCK, so
 * the file that is checked is the file that is changed.
 */
#include "platform/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oru {

bool MakePackageExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0755) == 0;
  ::close(fd);
  return ok;
}

}  // namespace oru
