/*
 * Finds or makes a folder under the temporary folder that only this user, SYSTEM and the
 * Administrators can change. MakePrivateTempFolder first accepts the temporary folder itself when
 * it is already private. Failing that, it tries a fixed per-user name, then up to 20 names with
 * random suffixes. Each folder it makes or reuses under the temporary folder is opened without
 * following links and checked by WhyNotPrivate for owner, type and write rights. IsPrivateFolder
 * runs the same check on any path.
 */
#include "platform/private_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/system_info.h"
#include "platform/win32/token_user.h"
#include "platform/win32/wide.h"

namespace oru {
namespace {

using win32::ScopedHandle;
using win32::ScopedLocal;
using win32::WidePath;

// Rights that let someone add, remove or replace entries of a folder or
// change who may.
constexpr DWORD kChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
                                  DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// Administrators, SYSTEM, the creator-owner placeholder and the user
// running us may change the folder; nobody else.
bool IsTrusted(PSID sid, PSID self) {
  // With no user SID, only the well-known accounts count.
  return (self != nullptr && ::EqualSid(sid, self)) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinCreatorOwnerSid);
}

// Why the folder open on `h` is not ours alone; empty when it is.
std::string WhyNotPrivate(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return win32::LastErrorText("no file information");
  // OpenFolder opens a link itself rather than its target, so a junction planted under the name
  // shows up here and is refused.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a link";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "not a folder";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  // The owner and the DACL point into this descriptor, so it is freed only when the function
  // returns.
  ScopedLocal<void> owned_sd(sd);
  if (rc != ERROR_SUCCESS) return win32::ErrorText("no access list", rc);
  std::vector<unsigned char> user = win32::ProcessTokenUser();
  PSID self = win32::SidOf(user);
  if (owner == nullptr || !IsTrusted(owner, self)) return "owned by another user";
  // A null DACL grants every right to everyone.
  if (dacl == nullptr) return "open to everyone";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return "unreadable access list";
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Only allow entries can widen access; deny entries and other entry types are skipped.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // An entry that grants only rights outside kChangingRights does not matter. For example, an
    // allow entry giving Everyone read access passes, while one giving full access does not.
    if ((allowed->Mask & kChangingRights) == 0) continue;
    if (!IsTrusted(reinterpret_cast<PSID>(&allowed->SidStart), self)) return "writable by others";
  }
  return {};
}

// Backup semantics are needed to get a handle to a folder. READ_CONTROL lets the security
// information be read, and opening the reparse point keeps a link from being followed.
ScopedHandle OpenFolder(const std::string& path) {
  return ScopedHandle(::CreateFileW(WidePath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Creates `path` with an access list that lets only SYSTEM, the
// Administrators and this user in (inherited by everything inside).
DWORD CreatePrivateFolder(const std::string& path) {
  std::vector<unsigned char> user = win32::ProcessTokenUser();
  PSID self = win32::SidOf(user);
  // D:P makes the DACL protected, so nothing is inherited from the parent, and each OICI entry
  // passes full access down to files and subfolders. If the user SID cannot be turned into text,
  // only SYSTEM and the Administrators are listed.
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  ScopedLocal<wchar_t> self_text;
  if (self != nullptr && ::ConvertSidToStringSidW(self, self_text.Receive())) {
    sddl += L"(A;OICI;FA;;;";
    sddl += self_text.get();
    sddl += L")";
  }
  ScopedLocal<void> sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, sd.Receive(),
                                                              nullptr)) {
    return ::GetLastError();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.get(), FALSE};
  // Returns 0 or the system error code. ERROR_ALREADY_EXISTS leaves an existing folder and its
  // access list untouched, which is why callers check the folder afterwards.
  return ::CreateDirectoryW(WidePath(path).c_str(), &attributes) ? 0 : ::GetLastError();
}

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  FillRandomBytes(bytes, sizeof bytes);
  std::string text;
  // Each byte picks one of 36 characters by remainder: 200 gives 200 % 36 = 20, which is the
  // letter u.
  for (unsigned char b : bytes) text.push_back(kChars[b % (sizeof kChars - 1)]);
  return text;
}

}  // namespace

// A uid of 1001 gives the name oru-1001.
std::string PrivateFolderName(unsigned uid) { return "oru-" + std::to_string(uid); }

bool IsPrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  // Separators are trimmed so CreateFileW opens the folder by its plain name. A missing or
  // unopenable path does not count as private.
  ScopedHandle h = OpenFolder(WithoutTrailingSeparators(path));
  return h && WhyNotPrivate(h.get()).empty();
}

std::optional<PrivateTempFolder> MakePrivateTempFolder(const std::string& temp_dir) {
  // The temporary folder itself is judged by what it names (a junction
  // there is followed): the per-user temporary folder usually is private.
  ScopedHandle base_handle(::CreateFileW(WidePath(temp_dir).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // A private base folder is used as it is, with an empty note.
  if (base_handle && WhyNotPrivate(base_handle.get()).empty()) {
    return PrivateTempFolder{WithTrailingSeparator(temp_dir), {}};
  }
  const std::string own = JoinPath(temp_dir, PrivateFolderName(win32::CurrentUserRid()));
  const DWORD created = CreatePrivateFolder(own);
  std::string why;
  // A folder that already exists under the fixed name may have been made by someone else, so it is
  // accepted only after the same check a new folder gets.
  if (created == 0 || created == ERROR_ALREADY_EXISTS) {
    ScopedHandle h = OpenFolder(own);
    why = h ? WhyNotPrivate(h.get()) : win32::LastErrorText("cannot be opened");
    if (why.empty()) return PrivateTempFolder{WithTrailingSeparator(own), {}};
  }
  PrivateTempFolder fresh;
  // The note tells why the fixed name was passed over; when a fresh folder is made, the note also
  // says where it went.
  fresh.note = created == 0 || created == ERROR_ALREADY_EXISTS
                   ? "[WARN] " + own + " is not a private folder (" + why + ")"
                   : "[WARN] " + own + " cannot be created (error " + std::to_string(created) + ")";
  for (int tries = 0; tries < 20; ++tries) {
    const std::string name = own + "-" + RandomSuffix();
    const DWORD rc = CreatePrivateFolder(name);
    // A taken name is tried again with a new suffix. Any other failure, or a new folder that fails
    // the check, ends the search with no result.
    if (rc == ERROR_ALREADY_EXISTS) continue;
    if (rc != 0) return std::nullopt;
    ScopedHandle h = OpenFolder(name);
    if (!h || !WhyNotPrivate(h.get()).empty()) return std::nullopt;
    fresh.path = WithTrailingSeparator(name);
    fresh.note += ", using " + fresh.path;
    return fresh;
  }
  return std::nullopt;
}

}  // namespace oru
