/*
 * Percent-encodes URL parts, appends query parameters and takes the host between the scheme and
 * the first slash.
 */
#include "common/url.h"

namespace oru {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Encode(std::string_view value, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // Unreserved characters stay as they are; a slash stays only when encoding a path.
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    // Upper-case hex, so a blank becomes %20.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

}  // namespace

std::string UrlEncode(std::string_view value) { return Encode(value, false); }

std::string UrlEncodePath(std::string_view path) { return Encode(path, true); }

std::string AppendQueryParameter(std::string url, std::string_view key, std::string_view value) {
  // The key is appended unencoded; only the value is encoded.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url.append(key);
  url += '=';
  url += UrlEncode(value);
  return url;
}

std::string UrlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t begin = scheme + 3;
  const size_t end = url.find('/', begin);
  // Without a slash after the scheme the host runs to the end of the URL.
  return std::string(url.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

}  // namespace oru
