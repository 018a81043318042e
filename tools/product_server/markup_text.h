#pragma once
// Text placed into the server's XML answers and HTML pages.

#include <string>

namespace oru::product_server {

// Escapes & < > " and ' so that text is safe in element content and in
// attribute values of XML and HTML.
std::string EscapeMarkup(const std::string& text);

}  // namespace oru::product_server
