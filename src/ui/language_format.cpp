#include "ui/language_format.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace oru {

namespace {

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '0' || c == '#'; }

// Reads up to two digits at `pos`; false when there are more.
bool SkipDigits(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos - start <= 2;
}

// Formats one checked directive (`spec` without its conversion letter). The
// spec holds only flags and two-digit width and precision, validated by the
// caller, and the conversion is chosen here to match the argument's type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatOne(const std::string& spec, char conv, const TextArg& arg) {
  char buffer[128];
  int n = -1;
  if ((conv == 'd' || conv == 'i' || conv == 'u') && std::holds_alternative<int64_t>(arg)) {
    n = std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(), static_cast<long long>(std::get<int64_t>(arg)));
  } else if (conv == 'f' && std::holds_alternative<double>(arg)) {
    n = std::snprintf(buffer, sizeof buffer, (spec + "f").c_str(), std::get<double>(arg));
  } else if (conv == 's' && std::holds_alternative<std::string>(arg)) {
    // Width and flags on texts are rare in the tables; the text goes in whole.
    return std::get<std::string>(arg);
  }
  if (n < 0) return {};
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}
#pragma GCC diagnostic pop

bool ArgFits(char conv, const TextArg& arg) {
  if (conv == 'd' || conv == 'i' || conv == 'u') return std::holds_alternative<int64_t>(arg);
  if (conv == 'f') return std::holds_alternative<double>(arg);
  if (conv == 's') return std::holds_alternative<std::string>(arg);
  return false;
}

}  // namespace

std::string FormatLanguageText(std::string_view pattern, std::initializer_list<TextArg> args) {
  std::vector<const TextArg*> queue;
  for (const TextArg& arg : args) queue.push_back(&arg);
  size_t next_arg = 0;
  std::string out;
  size_t pos = 0;
  while (pos < pattern.size()) {
    char c = pattern[pos];
    if (c != '%') {
      out += c;
      ++pos;
      continue;
    }
    if (pos + 1 < pattern.size() && pattern[pos + 1] == '%') {
      out += '%';
      pos += 2;
      continue;
    }
    size_t end = pos + 1;
    while (end < pattern.size() && IsFlag(pattern[end])) ++end;
    bool ok = SkipDigits(pattern, end);
    if (ok && end < pattern.size() && pattern[end] == '.') {
      ++end;
      ok = SkipDigits(pattern, end);
    }
    if (!ok || end >= pattern.size() || next_arg >= queue.size() || !ArgFits(pattern[end], *queue[next_arg])) {
      out += c;  // not a directive we fill: copied as it stands
      ++pos;
      continue;
    }
    std::string spec(pattern.substr(pos, end - pos));
    out += FormatOne(spec, pattern[end], *queue[next_arg]);
    ++next_arg;
    pos = end + 1;
  }
  return out;
}

}  // namespace oru
