#pragma once
// Reads one window file of a skin (docs/skin.md) into a Window: the window's
// attributes, fonts, per-type defaults and the control tree. Internal to the
// toolkit (Window::Create uses it).

#include <string>
#include <string_view>

namespace oru {
class XmlDocument;
}

namespace oru::ui {

class Window;

class SkinReader {
 public:
  SkinReader(Window& window, std::string_view file_name) : window_(window), file_(file_name) {}

  // Fills the window from the document. Returns false with `error` ("<file>:
  // <element path>: <what>") on the first fault; the window is then half
  // built and must be discarded.
  bool Read(XmlDocument& doc, std::string* error);

 private:
  class Impl;
  Window& window_;
  std::string file_;
};

}  // namespace oru::ui
