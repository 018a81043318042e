/*
 * Builds the escaped copy one character at a time: & < > " and ' become entity references and
 * every other byte is copied unchanged, so a<b becomes a&lt;b.
 */
#include "product_server/markup_text.h"

namespace oru::product_server {

std::string EscapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace oru::product_server
