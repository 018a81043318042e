#include "ui/front_end.h"

namespace oru::ui {
namespace {

// The fallback "message" covers any value outside the four enumerators, because the switch has no
// default.
const char* IconWord(MessageBoxIcon icon) {
  switch (icon) {
    case MessageBoxIcon::kError:
      return "error";
    case MessageBoxIcon::kWarning:
      return "warning";
    case MessageBoxIcon::kInformation:
      return "information";
    case MessageBoxIcon::kQuestion:
      return "question";
  }
  return "message";
}

}  // namespace

int PrintMessageBox(std::FILE* err, const std::string& text, const std::string& caption, MessageBoxIcon icon) {
  std::fprintf(err, "[%s] %s: %s\n", IconWord(icon), caption.c_str(), text.c_str());
  std::fflush(err);
  // It always returns 1, as if the user had pressed OK.
  return 1;
}

}  // namespace oru::ui
