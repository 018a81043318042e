/*
 * Backs Md5Digest with an OpenSSL EVP context kept in a private State, whose ok flag turns false
 * at the first failure and stays false; Md5Hex runs a whole buffer through one such digest, and
 * Sha256Hex hashes in a single EVP call.
 */
#include "common/md5.h"

#include <openssl/evp.h>

namespace oru {

struct Md5Digest::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = false;
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {
  // ok is false when the context could not be allocated or initialised, and Update and FinishHex
  // then do nothing.
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_md5(), nullptr) == 1;
}

Md5Digest::~Md5Digest() = default;

bool Md5Digest::Update(const void* data, size_t size) {
  state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx.get(), data, size) == 1;
  return state_->ok;
}

std::string Md5Digest::FinishHex(HexCase hex_case) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  // Cleared on success too, which makes a second FinishHex return empty.
  state_->ok = false;
  if (!ok) return {};
  return HexText(digest, length, hex_case);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return HexText(digest, length, HexCase::kLower);
}

std::string Md5Hex(std::string_view data, HexCase hex_case) {
  Md5Digest digest;
  digest.Update(data.data(), data.size());
  return digest.FinishHex(hex_case);
}

}  // namespace oru
