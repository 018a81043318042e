#include "platform/package_file.h"

#include "platform/win32/file_open.h"
#include "platform/win32/wide.h"

namespace oru {

bool MakePackageExecutable(const std::string& path) {
  // Windows runs any plain file by its extension and the access list comes
  // from the private folder; the package only has to be a plain file (never
  // a link planted under its name) and visible, which is set on the handle.
  win32::ScopedHandle h = win32::OpenPlainFile(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                               win32::kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!h) return false;
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return false;
  info.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_HIDDEN};
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(h.get(), FileBasicInfo, &info, sizeof info) != 0;
}

}  // namespace oru
