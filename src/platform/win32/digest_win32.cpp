// MD5 and SHA-256 through BCrypt (common/md5.h). Built into oru_common on
// Windows; it lives here because only this folder may see the system headers.
#include "common/md5.h"

#include "platform/win32/wide.h"

#include <bcrypt.h>

namespace oru {
namespace {

// One algorithm provider per process: opening one is the expensive part.
BCRYPT_ALG_HANDLE Provider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  // A failed open yields a null handle, which HashHandle turns into a null hash and the digest
  // functions into an empty result.
  if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0) != 0) return nullptr;
  return handle;
}

BCRYPT_ALG_HANDLE Md5Provider() {
  // A function-local static, so the provider is opened once on first use and kept for the life of
  // the process.
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_MD5_ALGORITHM);
  return provider;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA256_ALGORITHM);
  return provider;
}

struct HashHandle {
  BCRYPT_HASH_HANDLE handle = nullptr;
  // Leaves handle null when the provider is null or creation fails; every user tests for null.
  explicit HashHandle(BCRYPT_ALG_HANDLE provider) {
    if (provider != nullptr && BCryptCreateHash(provider, &handle, nullptr, 0, nullptr, 0, 0) != 0) {
      handle = nullptr;
    }
  }
  ~HashHandle() {
    if (handle != nullptr) BCryptDestroyHash(handle);
  }
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;
};

// BCryptHashData takes a ULONG length: feed larger blocks in pieces.
bool HashData(BCRYPT_HASH_HANDLE hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // Pieces of at most 2^30 bytes keep each length within ULONG; e.g. 3 GiB goes in as three
    // pieces.
    const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    // BCryptHashData takes a non-const pointer, but it only reads the input.
    if (BCryptHashData(hash, const_cast<PUCHAR>(bytes), piece, 0) != 0) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

}  // namespace

struct Md5Digest::State {
  HashHandle hash{Md5Provider()};
  // ok starts false when no hash handle could be made, so every later call fails.
  bool ok = hash.handle != nullptr;
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {}

Md5Digest::~Md5Digest() = default;

bool Md5Digest::Update(const void* data, size_t size) {
  // Once an update fails ok stays false, and later updates skip hashing.
  state_->ok = state_->ok && HashData(state_->hash.handle, data, size);
  return state_->ok;
}

std::string Md5Digest::FinishHex(HexCase hex_case) {
  unsigned char digest[16];
  const bool ok = state_->ok && BCryptFinishHash(state_->hash.handle, digest, sizeof digest, 0) == 0;
  // A hash finishes only once, so the digest is marked spent either way; a second FinishHex
  // returns an empty string.
  state_->ok = false;
  if (!ok) return {};
  return HexText(digest, sizeof digest, hex_case);
}

std::string Md5Hex(std::string_view data, HexCase hex_case) {
  Md5Digest digest;
  digest.Update(data.data(), data.size());
  return digest.FinishHex(hex_case);
}

std::string Sha256Hex(std::string_view data) {
  HashHandle hash(Sha256Provider());
  unsigned char digest[32];
  if (hash.handle == nullptr || !HashData(hash.handle, data.data(), data.size()) ||
      BCryptFinishHash(hash.handle, digest, sizeof digest, 0) != 0) {
    return {};
  }
  // Always lower case, unlike Md5Hex, which takes the case from the caller.
  return HexText(digest, sizeof digest, HexCase::kLower);
}

}  // namespace oru
