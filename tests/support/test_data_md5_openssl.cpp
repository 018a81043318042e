/*
 * One-shot MD5 through OpenSSL's EVP_Digest; the returned length sets the string size, and any
 * failure gives an empty string.
 */
#include <openssl/evp.h>

#include "support/test_data_md5.h"

namespace oru::testing::detail {

std::string Md5Bytes(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace oru::testing::detail
