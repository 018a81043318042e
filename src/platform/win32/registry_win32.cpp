/*
 * Wraps the Win32 registry API. Registry opens or creates keys under one of three root hives, and
 * each RegKey keeps its handle and view flag in a State, so subkeys it opens or creates stay in
 * the same 32- or 64-bit view. Names and paths arrive as UTF-8 and are checked and widened before
 * any call. ToStored and FromStored convert values between the stored UTF-16 form and the caller's
 * UTF-8 form. Methods return Windows status codes, plus kErrorInvalidHandle for a closed key and
 * kErrorInvalidParameter for refused text.
 */
#include "platform/registry.h"

#include <algorithm>
#include <atomic>

#include "platform/win32/wide.h"

namespace oru {

// The open key and what later calls need from how it was opened.
struct RegKey::State {
  win32::ScopedRegKey key;
  REGSAM view = 0;  // KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0
};

namespace {

// SetValue calls this just before each write; it is atomic so a test can install it while other
// threads are writing.
std::atomic<void (*)()> g_before_replace_hook{nullptr};

// The longest value name Windows allows, in UTF-16 units; EnumValue makes its buffer one unit
// larger for the terminator.
constexpr size_t kMaxValueNameChars = 16383;

REGSAM ViewFlag(RegView view) {
  switch (view) {
    case RegView::k64Key:
      return KEY_WOW64_64KEY;
    case RegView::k32Key:
      return KEY_WOW64_32KEY;
    case RegView::kNone:
      break;
  }
  return 0;
}

// Any hive other than the two named here maps to HKEY_LOCAL_MACHINE.
HKEY Root(RegHive hive) {
  switch (hive) {
    case RegHive::kCurrentUser:
      return HKEY_CURRENT_USER;
    case RegHive::kClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegHive::kLocalMachine:
      break;
  }
  return HKEY_LOCAL_MACHINE;
}

// Non-empty text counts as valid only if win32::Widen yields something for it, so text it cannot
// convert is refused.
bool ValidUtf8(std::string_view text) { return text.empty() || !win32::Widen(text).empty(); }

// A key path as Windows takes it: one trailing backslash is allowed, and
// text Windows would cut or misread is refused here.
long WidePathOf(std::string_view path, std::wstring* wide) {
  // Only one trailing backslash is dropped. A path ending in two keeps one, and the check below
  // then refuses it as an empty last part.
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.find('\0') != std::string_view::npos || !ValidUtf8(path)) return kErrorInvalidParameter;
  size_t start = 0;
  // Each backslash-separated part must be non-empty, must not be "." or "..", and must be at most
  // 255 UTF-16 units. A doubled backslash, a leading backslash or a "." part is refused. An empty
  // path skips the loop and stays valid, naming the key itself.
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || win32::Widen(part).size() > 255) return kErrorInvalidParameter;
    start = end + 1;
  }
  *wide = win32::Widen(path);
  return kErrorSuccess;
}

long WideValueName(std::string_view name, std::wstring* wide) {
  if (name.find('\0') != std::string_view::npos || !ValidUtf8(name)) return kErrorInvalidParameter;
  *wide = win32::Widen(name);
  // Checked after widening, because the limit counts UTF-16 units, not UTF-8 bytes.
  if (wide->size() > kMaxValueNameChars) return kErrorInvalidParameter;
  return kErrorSuccess;
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Stored bytes -> the record's form: texts in UTF-8 without the final
// terminator (REG_MULTI_SZ keeps its list form: each text, NUL, one more NUL).
std::string FromStored(DWORD type, const std::vector<BYTE>& bytes) {
  if (!IsText(type)) return std::string(bytes.begin(), bytes.end());
  // An odd trailing byte is dropped by the division.
  std::wstring_view units(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  if (type != REG_MULTI_SZ) {
    while (!units.empty() && units.back() == L'\0') units.remove_suffix(1);
    return win32::Narrow(units);
  }
  std::string list;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = units.find(L'\0', start);
    if (end == std::wstring_view::npos) end = units.size();
    // An empty text ends the list, and nothing stored after it is read. Stored a NUL bc NUL NUL
    // becomes a NUL bc NUL, plus the closing NUL added below.
    if (end == start) break;
    list += win32::Narrow(units.substr(start, end - start));
    list.push_back('\0');
    start = end + 1;
  }
  list.push_back('\0');
  return list;
}

// The record's form -> bytes to store (texts in UTF-16 with terminators).
std::vector<BYTE> ToStored(DWORD type, std::string_view data) {
  // Non-text types are stored byte for byte.
  if (!IsText(type)) return std::vector<BYTE>(data.begin(), data.end());
  std::wstring units;
  // Converted piece by piece: a NUL inside must survive as a terminator.
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find('\0', start);
    const bool last = end == std::string_view::npos;
    if (last) end = data.size();
    units += win32::Widen(data.substr(start, end - start));
    if (!last) units.push_back(L'\0');
    start = end + 1;
  }
  // A list must end in two NULs. a NUL bc NUL NUL already does and stays 6 units (12 bytes), while
  // a NUL gets one more. A single text gets one terminator unless it already ends in NUL, so
  // "default" becomes 8 units, or 16 bytes.
  if (type == REG_MULTI_SZ) {
    while (units.size() < 2 || units[units.size() - 1] != L'\0' || units[units.size() - 2] != L'\0') {
      units.push_back(L'\0');
    }
  } else if (units.empty() || units.back() != L'\0') {
    units.push_back(L'\0');
  }
  const auto* bytes = reinterpret_cast<const BYTE*>(units.data());
  return std::vector<BYTE>(bytes, bytes + units.size() * sizeof(wchar_t));
}

// Sets value->type and value->size from the size query even when it returns kErrorMoreData,
// leaving data empty, so a caller learns the size it needs. buffer_bytes caps the accepted stored
// size in bytes.
long Query(HKEY key, const std::wstring& name, size_t buffer_bytes, RegValue* value) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS st = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS) return st;
  // The value can grow between the size query and the read. Up to five reads are tried, each with
  // the newer size, before giving up with kErrorMoreData.
  for (int tries = 0; tries < 5; ++tries) {
    value->type = type;
    value->size = size;
    value->data.clear();
    if (size > buffer_bytes) return kErrorMoreData;
    std::vector<BYTE> bytes(size + sizeof(wchar_t));
    DWORD got = size;
    st = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.data(), &got);
    if (st == ERROR_MORE_DATA) {  // it grew in between
      size = got;
      continue;
    }
    if (st != ERROR_SUCCESS) return st;
    bytes.resize(got);
    value->type = type;
    value->size = got;
    value->data = FromStored(type, bytes);
    return kErrorSuccess;
  }
  return kErrorMoreData;
}

long Open(HKEY parent, std::string_view path, uint32_t access, REGSAM view, RegKey::State* state) {
  std::wstring wide;
  if (const long st = WidePathOf(path, &wide); st != kErrorSuccess) return st;
  HKEY key = nullptr;
  // The view flag travels inside the access mask, which is how the API takes it.
  const LSTATUS st = ::RegOpenKeyExW(parent, wide.c_str(), 0, access | view, &key);
  if (st != ERROR_SUCCESS) return st;
  state->key.Reset(key);
  state->view = view;
  return kErrorSuccess;
}

long Create(HKEY parent, std::string_view path, uint32_t access, REGSAM view, RegKey::State* state, bool* created) {
  std::wstring wide;
  if (const long st = WidePathOf(path, &wide); st != kErrorSuccess) return st;
  HKEY key = nullptr;
  DWORD disposition = 0;
  const LSTATUS st = ::RegCreateKeyExW(parent, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access | view,
                                       nullptr, &key, &disposition);
  if (st != ERROR_SUCCESS) return st;
  state->key.Reset(key);
  state->view = view;
  // created is optional; it tells whether the key is new rather than one that already existed.
  if (created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
  return kErrorSuccess;
}

}  // namespace

RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey&& other) noexcept = default;
RegKey& RegKey::operator=(RegKey&& other) noexcept = default;

bool RegKey::IsOpen() const { return state_ && state_->key.valid(); }

void RegKey::Close() { state_.reset(); }

long RegKey::QueryValue(std::string_view name, size_t buffer_bytes, RegValue* value) const {
  if (!IsOpen()) return kErrorInvalidHandle;
  std::wstring wide;
  if (const long st = WideValueName(name, &wide); st != kErrorSuccess) return st;
  return Query(state_->key.get(), wide, buffer_bytes, value);
}

long RegKey::QueryString(std::string_view name, size_t buffer_bytes, std::string* text) const {
  RegValue v;
  const long st = QueryValue(name, buffer_bytes, &v);
  // The type is checked before the too-small status, so a wrong type is reported as
  // kErrorUnsupportedType even when the value would not fit.
  if (st != kErrorSuccess && st != kErrorMoreData) return st;
  if (v.type != kRegSz) return kErrorUnsupportedType;
  if (st != kErrorSuccess) return st;
  *text = v.data.substr(0, v.data.find('\0'));
  return kErrorSuccess;
}

long RegKey::QueryDword(std::string_view name, uint32_t* number, uint32_t* type) const {
  RegValue v;
  const long st = QueryValue(name, kRegUnlimited, &v);
  if (st != kErrorSuccess) return st;
  if (v.type != kRegDword && v.type != kRegDwordBigEndian) return kErrorUnsupportedType;
  if (v.data.size() != 4) return kErrorInvalidData;
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    // REG_DWORD is read little-endian and the big-endian type reversed. Bytes 00 00 01 00 read as
    // big-endian give 1 << 8 = 256.
    const int shift = v.type == kRegDword ? 8 * k : 8 * (3 - k);
    n |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[static_cast<size_t>(k)])) << shift;
  }
  *number = n;
  if (type != nullptr) *type = v.type;
  return kErrorSuccess;
}

long RegKey::QueryMultiString(std::string_view name, size_t buffer_bytes, std::vector<std::string>* texts) const {
  RegValue v;
  const long st = QueryValue(name, buffer_bytes, &v);
  if (st != kErrorSuccess && st != kErrorMoreData) return st;
  if (v.type != kRegMultiSz) return kErrorUnsupportedType;
  if (st != kErrorSuccess) return st;
  texts->clear();
  for (size_t start = 0; start < v.data.size();) {
    const size_t end = std::min(v.data.find('\0', start), v.data.size());
    if (end == start) break;  // the empty text ends the list
    texts->push_back(v.data.substr(start, end - start));
    start = end + 1;
  }
  return kErrorSuccess;
}

long RegKey::SetValue(std::string_view name, uint32_t type, std::string_view data) {
  if (!IsOpen()) return kErrorInvalidHandle;
  std::wstring wide;
  if (const long st = WideValueName(name, &wide); st != kErrorSuccess) return st;
  if (IsText(type) && !ValidUtf8(data)) return kErrorInvalidParameter;
  const std::vector<BYTE> bytes = ToStored(type, data);
  // RegSetValueExW takes a DWORD byte count, so larger data is refused before the cast.
  if (bytes.size() > UINT32_MAX) return kErrorInvalidParameter;
  if (auto hook = g_before_replace_hook.load()) hook();
  return ::RegSetValueExW(state_->key.get(), wide.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

long RegKey::SetString(std::string_view name, std::string_view text) {
  // A NUL would cut the stored string short, so such text is refused.
  if (text.find('\0') != std::string_view::npos) return kErrorInvalidParameter;
  return SetValue(name, kRegSz, text);
}

long RegKey::SetDword(std::string_view name, uint32_t number) {
  // Stored little-endian to match REG_DWORD: 7 becomes the bytes 07 00 00 00.
  const char bytes[4] = {static_cast<char>(number & 0xFF), static_cast<char>((number >> 8) & 0xFF),
                         static_cast<char>((number >> 16) & 0xFF), static_cast<char>((number >> 24) & 0xFF)};
  return SetValue(name, kRegDword, std::string_view(bytes, 4));
}

long RegKey::SetMultiString(std::string_view name, const std::vector<std::string>& texts) {
  std::string list;
  for (const std::string& t : texts) {
    // An empty text would end the list early when it is read back, so it is refused, as is any
    // text holding a NUL.
    if (t.empty() || t.find('\0') != std::string::npos) return kErrorInvalidParameter;
    list += t;
    list.push_back('\0');
  }
  list.push_back('\0');
  return SetValue(name, kRegMultiSz, list);
}

long RegKey::DeleteValue(std::string_view name) {
  if (!IsOpen()) return kErrorInvalidHandle;
  std::wstring wide;
  if (const long st = WideValueName(name, &wide); st != kErrorSuccess) return st;
  return ::RegDeleteValueW(state_->key.get(), wide.c_str());
}

long RegKey::EnumKey(uint32_t index, std::string* name) const {
  if (!IsOpen()) return kErrorInvalidHandle;
  // Key names are at most 255 units, so 256 holds any name with its terminator; chars comes back
  // as the length without it.
  wchar_t buffer[256] = {};
  DWORD chars = 256;
  const LSTATUS st = ::RegEnumKeyExW(state_->key.get(), index, buffer, &chars, nullptr, nullptr, nullptr, nullptr);
  if (st != ERROR_SUCCESS) return st;
  *name = win32::Narrow(std::wstring_view(buffer, chars));
  return kErrorSuccess;
}

long RegKey::EnumValue(uint32_t index, std::string* name, RegValue* value) const {
  if (!IsOpen()) return kErrorInvalidHandle;
  std::wstring buffer(kMaxValueNameChars + 1, L'\0');
  DWORD chars = static_cast<DWORD>(buffer.size());
  const LSTATUS st =
      ::RegEnumValueW(state_->key.get(), index, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr);
  if (st != ERROR_SUCCESS) return st;
  buffer.resize(chars);
  *name = win32::Narrow(buffer);
  if (value == nullptr) return kErrorSuccess;
  // The value is then read by name with no size limit.
  return Query(state_->key.get(), buffer, kRegUnlimited, value);
}

long RegKey::QueryInfo(uint32_t* subkeys, uint32_t* values) const {
  if (!IsOpen()) return kErrorInvalidHandle;
  DWORD keys = 0;
  DWORD vals = 0;
  const LSTATUS st = ::RegQueryInfoKeyW(state_->key.get(), nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &vals,
                                        nullptr, nullptr, nullptr, nullptr);
  if (st != ERROR_SUCCESS) return st;
  if (subkeys != nullptr) *subkeys = keys;
  if (values != nullptr) *values = vals;
  return kErrorSuccess;
}

// On failure, key is left as it was; on success it takes this key's view, whatever view it had
// before.
long RegKey::OpenSubKey(std::string_view path, uint32_t access, RegKey* key) const {
  if (!IsOpen()) return kErrorInvalidHandle;
  auto state = std::make_unique<State>();
  const long st = Open(state_->key.get(), path, access, state_->view, state.get());
  if (st == kErrorSuccess) key->state_ = std::move(state);
  return st;
}

long RegKey::CreateSubKey(std::string_view path, uint32_t access, RegKey* key, bool* created) const {
  if (!IsOpen()) return kErrorInvalidHandle;
  auto state = std::make_unique<State>();
  const long st = Create(state_->key.get(), path, access, state_->view, state.get(), created);
  if (st == kErrorSuccess) key->state_ = std::move(state);
  return st;
}

long RegKey::DeleteSubKey(std::string_view path) {
  if (!IsOpen()) return kErrorInvalidHandle;
  std::wstring wide;
  if (const long st = WidePathOf(path, &wide); st != kErrorSuccess) return st;
  // An empty path would name this key itself, so it is refused. RegDeleteKeyExW fails on a key
  // that still has subkeys.
  if (wide.empty()) return kErrorInvalidParameter;
  return ::RegDeleteKeyExW(state_->key.get(), wide.c_str(), state_->view, 0);
}

long RegKey::DeleteTree(std::string_view path) {
  if (!IsOpen()) return kErrorInvalidHandle;
  std::wstring wide;
  if (const long st = WidePathOf(path, &wide); st != kErrorSuccess) return st;
  // With an empty path, the key's subkeys and values are removed but the key itself stays.
  if (wide.empty()) return ::RegDeleteTreeW(state_->key.get(), nullptr);
  // Opened first so the subtree is reached in this key's view.
  HKEY sub = nullptr;
  LSTATUS st = ::RegOpenKeyExW(state_->key.get(), wide.c_str(), 0,
                               DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | state_->view, &sub);
  if (st != ERROR_SUCCESS) return st;
  win32::ScopedRegKey owned(sub);
  // The contents go first, then the now-empty key itself is deleted through its parent in the same
  // view.
  st = ::RegDeleteTreeW(sub, nullptr);
  if (st != ERROR_SUCCESS) return st;
  return ::RegDeleteKeyExW(state_->key.get(), wide.c_str(), state_->view, 0);
}

Registry::Registry(std::string root_dir, unsigned desktop_uid, RegOsBits os)
    : root_dir_(std::move(root_dir)), desktop_uid_(desktop_uid), os_(os) {
  // The system registry: the store folder, the desktop user and the OS
  // bits are the system's own here.
  (void)desktop_uid_;
  (void)os_;
}

// key is set only on success, and the view given here carries over to every subkey opened or
// created from it.
long Registry::OpenKey(RegHive hive, std::string_view path, uint32_t access, RegView view, RegKey* key) const {
  auto state = std::make_unique<RegKey::State>();
  const long st = Open(Root(hive), path, access, ViewFlag(view), state.get());
  if (st == kErrorSuccess) key->state_ = std::move(state);
  return st;
}

long Registry::CreateKey(RegHive hive, std::string_view path, uint32_t access, RegView view, RegKey* key,
                         bool* created) const {
  auto state = std::make_unique<RegKey::State>();
  const long st = Create(Root(hive), path, access, ViewFlag(view), state.get(), created);
  if (st == kErrorSuccess) key->state_ = std::move(state);
  return st;
}

void SetRegistryBeforeReplaceHookForTesting(void (*hook)()) { g_before_replace_hook.store(hook); }

}  // namespace oru
