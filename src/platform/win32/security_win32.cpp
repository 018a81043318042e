#include "platform/security.h"

#include <shlobj.h>

#include "platform/win32/token_user.h"
#include "platform/win32/wide.h"

namespace oru {

bool IsAdministrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins)) {
    return false;
  }
  // Checks the effective token: a filtered (non-elevated) token holds the
  // group for deny only and does not count.
  BOOL member = FALSE;
  const bool ok = ::CheckTokenMembership(nullptr, admins, &member) != 0;
  ::FreeSid(admins);
  return ok && member;
}

DesktopUser GetDesktopUser() {
  // An elevated installer on Windows runs in the desktop user's session as
  // that same account, so the desktop user is the process's user.
  DesktopUser user;
  user.uid = win32::CurrentUserRid();
  wchar_t name[256 + 1] = {};
  DWORD size = 256 + 1;
  if (::GetUserNameW(name, &size)) user.name = win32::Narrow(name);
  PWSTR profile = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) user.home = win32::Narrow(profile);
  ::CoTaskMemFree(profile);
  while (user.home.size() > 3 && (user.home.back() == '\\' || user.home.back() == '/')) user.home.pop_back();
  return user;
}

}  // namespace oru
