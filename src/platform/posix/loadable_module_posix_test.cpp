#include "platform/loadable_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using testing::ScopedTempDir;

// The file of the library that gives strerror (the C library, or the
// sanitizer's runtime in a sanitized build): a module that is loaded
// already, so the test loads nothing new into its process. Its real path:
// the name it was loaded by may be a link, which the loader refuses.
std::string LibcPath() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::strerror), &info), 0);
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(info.dli_fname ? info.dli_fname : "", ec);
  return ec ? std::string() : real.string();
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
  ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

TEST(LoadableModuleTest, FindsTheSymbolOfAModule) {
  std::string error;
  void* address = LoadModuleSymbol(LibcPath(), "strerror", &error);
  EXPECT_EQ(address, ::dlsym(RTLD_DEFAULT, "strerror")) << error;
}

// The installer runs as root: a module anyone else could have written, or
// reached through a link, is never loaded; nor is what is not a module.
TEST(LoadableModuleTest, RefusesWhatItShouldNotLoad) {
  ScopedTempDir dir;
  CopyFile(LibcPath(), dir.Child("group_writable.so"), 0664);
  CopyFile(LibcPath(), dir.Child("world_writable.so"), 0646);
  ASSERT_EQ(::symlink(LibcPath().c_str(), dir.Child("link.so").c_str()), 0);
  std::ofstream(dir.Child("text.so")) << std::string(4096, 'x');  // not a module
  ::chmod(dir.Child("text.so").c_str(), 0644);
  ::mkdir(dir.Child("folder.so").c_str(), 0755);
  ::mkdir(dir.Child("shared").c_str(), 0777);
  ::chmod(dir.Child("shared").c_str(), 0777);
  CopyFile(LibcPath(), dir.Child("shared/module.so"), 0644);

  const struct {
    std::string path;
    const char* symbol;
    const char* why;
  } cases[] = {
      {dir.Child("missing.so"), "strerror", "No such file"},
      {dir.Child("group_writable.so"), "strerror", "writable by other users"},
      {dir.Child("world_writable.so"), "strerror", "writable by other users"},
      {dir.Child("link.so"), "strerror", "symbolic links"},
      {dir.Child("folder.so"), "strerror", "not a regular file"},
      {dir.Child("shared/module.so"), "strerror", "its folder is writable by other users"},
      {dir.Child("text.so"), "strerror", "invalid ELF header"},
      {LibcPath(), "no_such_symbol_anywhere", "has no symbol no_such_symbol_anywhere"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(LoadModuleSymbol(c.path, c.symbol, &error), nullptr) << c.path;
    EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace oru
