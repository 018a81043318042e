#include "platform/loadable_module.h"

#include "platform/win32/wide.h"

namespace oru {

void* LoadModuleSymbol(const std::string& path, const char* symbol, std::string* error) {
  // The module's own dependencies are looked up beside it, not in the
  // current folder.
  HMODULE module = ::LoadLibraryExW(win32::WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    if (error) *error = win32::LastErrorText(path);
    return nullptr;
  }
  FARPROC address = ::GetProcAddress(module, symbol);
  if (address == nullptr) {
    if (error) *error = path + ": has no symbol " + symbol;
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace oru
