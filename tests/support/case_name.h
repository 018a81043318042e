#pragma once
// Names for parameterised cases that have no name of their own: the case's
// index and a readable cut of its text, so a failure names the case
// instead of dumping its bytes.

#include <cctype>
#include <string>
#include <string_view>

namespace oru::testing {

// "c<index>_<text>": letters and digits of `text` kept, every other run of
// characters one "_", at most 40 characters of it.
inline std::string CaseName(size_t index, std::string_view text) {
  std::string name = "c" + std::to_string(index);
  bool gap = true;
  for (char c : text) {
    if (name.size() >= 44) break;
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

}  // namespace oru::testing
