/*
 * Builds a Window from one skin XML document: the Window's attributes, then Font, Default and
 * FontFile elements, and exactly one root control tree. Impl moves the XmlDocument cursor with
 * FindElem, IntoElem and OutOfElem. Each reading method expects the cursor on its element and
 * leaves it on that element. A Default element stores attributes for a control type, which are
 * applied before a control's own attributes to controls read after it. The first error stops
 * reading and is reported as "file: path: message".
 */
#include "ui/toolkit/skin_reader.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "config/xml_document.h"
#include "platform/file_util.h"
#include "ui/toolkit/control.h"
#include "ui/toolkit/control_style.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

using Attributes = std::vector<std::pair<std::string, std::string>>;

namespace {

// Deeper trees or bigger windows are damaged skins, not designs: refused
// with a clear error instead of exhausting the stack or the memory.
constexpr int kMaxNesting = 64;
constexpr int kMaxWindowSide = 4096;

}  // namespace

class SkinReader::Impl {
 public:
  Impl(Window& window, const std::string& file, XmlDocument& doc, std::string* error)
      : window_(window), file_(file), doc_(doc), error_(error) {}

  // After the tree, at least one font is guaranteed. With no Font, id 0 gets a default FontSpec.
  // If default_font_ names no font, the lowest id is used; fonts 3 and 7 give 3.
  bool Read() {
    doc_.ResetPos();
    if (!doc_.FindElem()) return Fail("", "no root element");
    if (doc_.GetTagName() != "Window") return Fail(doc_.GetTagName(), "the root element must be Window");
    if (!ReadWindowAttributes("Window")) return false;
    // A Window element with no children is an error.
    if (!doc_.IntoElem()) return Fail("Window", "empty");
    while (doc_.FindElem()) {
      if (!ReadWindowChild()) return false;
    }
    doc_.OutOfElem();
    if (!window_.root_) return Fail("Window", "no root control");
    if (window_.fonts_.empty()) window_.fonts_[0] = FontSpec{};
    if (!window_.fonts_.count(window_.default_font_)) window_.default_font_ = window_.fonts_.begin()->first;
    return true;
  }

 private:
  // Builds messages such as "main.xml: Window/Button[ok]: unknown element". It always returns
  // false so callers can return it directly.
  bool Fail(const std::string& path, const std::string& what) {
    if (error_) *error_ = file_ + ": " + (path.empty() ? "" : path + ": ") + what;
    return false;
  }

  // An empty attribute counts as absent and leaves the Window's value unchanged. A present
  // attribute must parse and be in range, or reading fails.
  bool ReadWindowAttributes(const std::string& path) {
    Window& w = window_;
    if (std::string v = doc_.GetAttrib("size"); !v.empty()) {
      std::optional<Size> size = ParseSize(v);
      if (!size || size->width <= 0 || size->height <= 0 || size->width > kMaxWindowSide ||
          size->height > kMaxWindowSide) {
        return Fail(path, "bad value [" + v + "] for size");
      }
      w.client_size_ = *size;
    }
    if (std::string v = doc_.GetAttrib("caption"); !v.empty()) {
      std::optional<Rect> rect = ParseRect(v);
      if (!rect) return Fail(path, "bad value [" + v + "] for caption");
      w.caption_rect_ = *rect;
    }
    if (std::string v = doc_.GetAttrib("roundcorner"); !v.empty()) {
      std::optional<Size> radius = ParseSize(v);
      if (!radius) return Fail(path, "bad value [" + v + "] for roundcorner");
      w.round_corner_ = *radius;
    }
    if (std::string v = doc_.GetAttrib("bkcolor"); !v.empty()) {
      std::optional<Color> color = ParseColor(v);
      if (!color) return Fail(path, "bad value [" + v + "] for bkcolor");
      w.background_ = *color;
    }
    if (std::string v = doc_.GetAttrib("opacity"); !v.empty()) {
      std::optional<int> opacity = ParseInt(v);
      if (!opacity || *opacity < 0 || *opacity > 255) return Fail(path, "bad value [" + v + "] for opacity");
      w.opacity_ = static_cast<std::uint8_t>(*opacity);
    }
    if (std::string v = doc_.GetAttrib("topmost"); !v.empty()) {
      std::optional<bool> topmost = ParseBool(v);
      if (!topmost) return Fail(path, "bad value [" + v + "] for topmost");
      w.topmost_ = *topmost;
    }
    w.title_ = doc_.GetAttrib("title");
    // A non-empty titlekey replaces title with the toolkit's text for that key.
    if (std::string key = doc_.GetAttrib("titlekey"); !key.empty()) w.title_ = w.toolkit().Text(key);
    return true;
  }

  // Any tag other than Font, Default or FontFile must name a control type, and only one control
  // may be the root.
  bool ReadWindowChild() {
    const std::string tag = doc_.GetTagName();
    const std::string path = "Window/" + tag;
    if (tag == "Font") return ReadFont(path);
    if (tag == "Default") return ReadDefault(path);
    if (tag == "FontFile") return ReadFontFile(path);
    ControlType type;
    if (!ControlTypeFromName(tag, type)) return Fail(path, "unknown element");
    if (window_.root_) return Fail(path, "a window has one root control");
    std::unique_ptr<Control> root = ReadControl("Window", type, 1);
    if (!root) return false;
    // The root control has no parent.
    root->parent_ = nullptr;
    window_.root_ = std::move(root);
    return true;
  }

  // The id is required, and a later Font with the same id replaces the earlier one. The first Font
  // read becomes the default unless a later one says default=true. For Font 2 then Font 5 with
  // default=true, the default is 5.
  bool ReadFont(const std::string& path) {
    std::optional<int> id = ParseInt(doc_.GetAttrib("id"));
    if (!id || *id < 0) return Fail(path, "a Font needs an id of 0 or more");
    FontSpec font;
    if (std::string name = doc_.GetAttrib("name"); !name.empty()) font.family = name;
    if (std::string v = doc_.GetAttrib("size"); !v.empty()) {
      std::optional<int> size = ParseInt(v);
      if (!size || *size <= 0) return Fail(path, "bad value [" + v + "] for size");
      font.pixel_size = *size;
    }
    bool is_default = false;
    // A table of pointers lets one loop parse all four boolean attributes.
    for (auto [attr, field] : {std::pair{"bold", &font.bold}, std::pair{"italic", &font.italic},
                               std::pair{"underline", &font.underline}, std::pair{"default", &is_default}}) {
      const std::string v = doc_.GetAttrib(attr);
      if (v.empty()) continue;
      std::optional<bool> flag = ParseBool(v);
      if (!flag) return Fail(path, "bad value [" + v + "] for " + attr);
      *field = *flag;
    }
    const bool first = window_.fonts_.empty();
    window_.fonts_[*id] = font;
    if (first || is_default) window_.default_font_ = *id;
    return true;
  }

  bool ReadDefault(const std::string& path) {
    const std::string name = doc_.GetAttrib("control");
    ControlType type;
    if (!ControlTypeFromName(name, type)) return Fail(path, "unknown control type [" + name + "]");
    // Several Default elements for one type add to the same list, so a later value wins when the
    // list is applied.
    Attributes& list = defaults_[type];
    for (auto& [attr, value] : doc_.GetAttribs()) {
      if (attr != "control") list.emplace_back(std::move(attr), std::move(value));
    }
    return true;
  }

  // The path is checked for zip skins too. Only folder skins register the font, because that needs
  // a real file. A failed registration is logged, not fatal.
  bool ReadFontFile(const std::string& path) {
    const std::string file = doc_.GetAttrib("file");
    if (!IsSafeSkinPath(file)) return Fail(path, "bad font file path [" + file + "]");
    const std::string& folder = window_.toolkit().skin().folder();
    if (folder.empty()) {
      Log(kLogInfo, "[INFO] skin font file [%s] skipped: zip skins use the system's fonts.", file.c_str());
      return true;
    }
    if (!TextMeasurer::AddFontFile(JoinPath(folder, file))) {
      Log(kLogWarn, "[WARN] skin font file [%s] could not be added.", file.c_str());
    }
    return true;
  }

  // The current element is the control's element.
  std::unique_ptr<Control> ReadControl(const std::string& parent_path, ControlType type, int depth) {
    const std::string name = doc_.GetAttrib("name");
    const std::string tag = doc_.GetTagName();
    // The path names the element for errors, for example "Window/VerticalLayout/Button[ok]".
    const std::string path = parent_path + "/" + tag + (name.empty() ? "" : "[" + name + "]");
    if (depth > kMaxNesting) {
      Fail(path, "layouts nested deeper than " + std::to_string(kMaxNesting));
      return nullptr;
    }
    // names_ covers the whole window, so a name must be unique across all nesting levels.
    if (!name.empty() && !names_.insert(name).second) {
      Fail(path, "a second control named [" + name + "]");
      return nullptr;
    }
    auto control = std::make_unique<Control>(window_, type, name);
    // Defaults go first, so the element's own attributes override them.
    if (auto it = defaults_.find(type); it != defaults_.end()) {
      for (const auto& [attr, value] : it->second) {
        if (!Apply(*control, path, attr, value)) return nullptr;
      }
    }
    for (const auto& [attr, value] : doc_.GetAttribs()) {
      // name is skipped because it was already given to the Control constructor.
      if (attr != "name" && !Apply(*control, path, attr, value)) return nullptr;
    }
    // With no children, IntoElem fails and the cursor stays on this element.
    if (!doc_.IntoElem()) return control;
    while (doc_.FindElem()) {
      const std::string child_tag = doc_.GetTagName();
      ControlType child_type;
      if (!ControlTypeFromName(child_tag, child_type)) {
        Fail(path + "/" + child_tag, "unknown element");
        return nullptr;
      }
      // Only a layout may have child elements.
      if (!IsLayoutType(type)) {
        Fail(path + "/" + child_tag, "only layouts hold controls");
        return nullptr;
      }
      std::unique_ptr<Control> child = ReadControl(path, child_type, depth + 1);
      if (!child) return nullptr;
      control->AddChild(std::move(child));
    }
    // Returns the cursor to this element so the caller's FindElem moves on to its siblings.
    doc_.OutOfElem();
    return control;
  }

  // In the order written, so a later attribute wins. Attributes this reader
  // does not know are skipped, so a newer skin still loads.
  bool Apply(Control& control, const std::string& path, std::string_view attr, std::string_view value) {
    // An unknown attribute is ignored. A known one with a bad value fails with the control's
    // message.
    if (!IsKnownAttribute(attr)) return true;
    std::string what;
    if (control.ApplyAttribute(attr, value, &what)) return true;
    return Fail(path, what);
  }

  static bool IsKnownAttribute(std::string_view attr) {
    const auto& known = KnownControlAttributes();
    return std::find(known.begin(), known.end(), attr) != known.end();
  }

  Window& window_;
  const std::string& file_;
  XmlDocument& doc_;
  std::string* error_;
  // Default attributes per control type, in the order written.
  std::map<ControlType, Attributes> defaults_;
  // Every control name seen so far in this window.
  std::set<std::string> names_;
};

// A fresh Impl is used for each read, so defaults_ and names_ never carry over from one document
// to the next.
bool SkinReader::Read(XmlDocument& doc, std::string* error) { return Impl(window_, file_, doc, error).Read(); }

}  // namespace oru::ui
