/*
 * Checks LoadModuleSymbol against the system's own loader. An export found in a module of the
 * system folder must have the same address GetProcAddress gives for the copy already loaded. A
 * missing module or a missing export must yield null, with an error text that names what was
 * missing.
 */
#include "platform/loadable_module.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/wide.h"

namespace oru {
namespace {

std::string SystemModule(const char* name) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns the length without the terminating null, so the wide string holds
  // just the folder.
  return win32::Narrow(std::wstring(dir, n)) + "\\" + name;
}

TEST(LoadableModuleTest, FindsTheSymbolOfAModule) {
  std::string error;
  void* address = LoadModuleSymbol(SystemModule("kernel32.dll"), "GetTickCount", &error);
  EXPECT_EQ(address, reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTickCount")))
      << error;
}

TEST(LoadableModuleTest, MissingModuleOrSymbolIsAnError) {
  std::string error;
  EXPECT_EQ(LoadModuleSymbol(SystemModule("no_such_module_here.dll"), "f", &error), nullptr);
  EXPECT_NE(error.find("no_such_module_here.dll"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(LoadModuleSymbol(SystemModule("kernel32.dll"), "NoSuchExportAnywhere", &error), nullptr);
  EXPECT_NE(error.find("has no symbol NoSuchExportAnywhere"), std::string::npos) << error;
}

}  // namespace
}  // namespace oru
