/*
 * Strips CRLF pairs and cuts UTF-8 text at a character count.
 */
#include "common/text.h"

namespace oru {

std::string RemoveCrLfPairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both bytes of a pair are skipped; a "\r" at the very end stays, so "a\r\nb\r" gives "ab\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string FirstUtf8Chars(std::string_view text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts only at a lead byte: "Deck Installer" with limit 4 stops at the blank, index 4.
    if (chars == limit) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace oru
