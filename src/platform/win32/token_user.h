#pragma once
// The process's user SID, for folder names and access lists. Only
// win32/*.cpp include this.

#include <string>
#include <vector>

#include "platform/win32/wide.h"

namespace oru::win32 {

// The TOKEN_USER of the process token, empty when it cannot be read.
inline std::vector<unsigned char> ProcessTokenUser() {
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return {};
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

inline PSID SidOf(std::vector<unsigned char>& token_user) {
  return token_user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// The last sub-authority of the user's SID (the account's relative id):
// a short number that names the user among the local accounts.
inline unsigned CurrentUserRid() {
  std::vector<unsigned char> user = ProcessTokenUser();
  PSID sid = SidOf(user);
  if (sid == nullptr || !::IsValidSid(sid)) return 0;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  return count == 0 ? 0 : static_cast<unsigned>(*::GetSidSubAuthority(sid, count - 1u));
}

}  // namespace oru::win32
