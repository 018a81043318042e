/*
 * Computes the 16-byte MD5 digest of a string with Windows CNG: a provider is opened, a hash made
 * from it, the data hashed and finished. Any failing step returns an empty string, and deleters
 * release whatever was opened.
 */
#include <windows.h>
#include <bcrypt.h>

#include <memory>

#include "support/test_data_md5.h"

namespace oru::testing::detail {
namespace {

struct AlgorithmClose {
  void operator()(void* h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashDestroy {
  void operator()(void* h) const { BCryptDestroyHash(h); }
};

}  // namespace

std::string Md5Bytes(const std::string& data) {
  BCRYPT_ALG_HANDLE raw_algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&raw_algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return {};
  std::unique_ptr<void, AlgorithmClose> algorithm(raw_algorithm);
  BCRYPT_HASH_HANDLE raw_hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(raw_algorithm, &raw_hash, nullptr, 0, nullptr, 0, 0))) return {};
  // Declared after the provider, the hash is destroyed before its provider closes.
  std::unique_ptr<void, HashDestroy> hash(raw_hash);
  std::string digest(16, '\0');
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  if (!BCRYPT_SUCCESS(BCryptHashData(raw_hash, input, static_cast<ULONG>(data.size()), 0)) ||
      !BCRYPT_SUCCESS(BCryptFinishHash(raw_hash, reinterpret_cast<PUCHAR>(digest.data()), 16, 0))) {
    return {};
  }
  return digest;
}

}  // namespace oru::testing::detail
