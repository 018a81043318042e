#include "platform/window_port.h"

// Placeholder: the Linux implementation follows.

namespace oru {

std::int64_t NewWindowId() { return 0; }
std::string FormatWindowIdHex(std::int64_t) { return {}; }
std::int64_t ParseWindowIdHex(std::string_view) { return 0; }
std::string WindowPortSocketName(const std::string&, std::int64_t) { return {}; }

std::unique_ptr<WindowPort> OpenWindowPort(std::int64_t, WindowPortHandlers, std::string* error, const std::string&) {
  if (error != nullptr) *error = "not implemented";
  return nullptr;
}

bool PostWindowMessage(std::int64_t, std::uint32_t, std::uint64_t, std::int64_t, const std::string&) { return false; }

bool SendCopyData(std::int64_t, std::u16string_view, std::uint64_t, const std::string&) { return false; }

}  // namespace oru
