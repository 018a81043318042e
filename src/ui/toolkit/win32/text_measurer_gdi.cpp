// Text measuring with GDI on a memory DC. Sizes are device pixels (MM_TEXT,
// fonts asked by pixel height), so the screen's DPI does not change them.
// Fonts use grayscale antialiasing, whose advances are the hinted
// whole-pixel ones whatever the user's ClearType setting: a window that
// draws with the same LOGFONT gets the measured pixels.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/win32/wide.h"
#include "ui/toolkit/text_measurer.h"

namespace oru::ui {
namespace {

// Bumped by AddFontFile: fonts made before may have matched another face.
std::atomic<unsigned> g_font_generation{0};

class ScopedDc {
 public:
  explicit ScopedDc(HDC dc) : dc_(dc) {}
  ~ScopedDc() {
    if (dc_ != nullptr) ::DeleteDC(dc_);
  }
  ScopedDc(const ScopedDc&) = delete;
  ScopedDc& operator=(const ScopedDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class ScopedFont {
 public:
  explicit ScopedFont(HFONT font = nullptr) : font_(font) {}
  ScopedFont(ScopedFont&& other) noexcept : font_(std::exchange(other.font_, nullptr)) {}
  ScopedFont& operator=(ScopedFont&& other) noexcept {
    if (this != &other) {
      Reset();
      font_ = std::exchange(other.font_, nullptr);
    }
    return *this;
  }
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;
  ~ScopedFont() { Reset(); }
  HFONT get() const { return font_; }

 private:
  void Reset() {
    if (font_ != nullptr) ::DeleteObject(font_);
    font_ = nullptr;
  }
  HFONT font_;
};

// Selects a font into the DC for one measure and puts the old one back.
class SelectedFont {
 public:
  SelectedFont(HDC dc, HFONT font) : dc_(dc), old_(::SelectObject(dc, font)) {}
  ~SelectedFont() {
    if (old_ != nullptr && old_ != HGDI_ERROR) ::SelectObject(dc_, old_);
  }
  SelectedFont(const SelectedFont&) = delete;
  SelectedFont& operator=(const SelectedFont&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

ScopedFont CreateFontFor(const FontSpec& font, const std::wstring& face) {
  return ScopedFont(::CreateFontW(-std::max(font.pixel_size, 1), 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL,
                                  font.italic ? TRUE : FALSE, font.underline ? TRUE : FALSE, FALSE, DEFAULT_CHARSET,
                                  OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS,
                                  face.c_str()));
}

// The families of "A, B,C": trimmed, empty ones dropped; longer names than
// GDI's face buffer cannot name a face and are dropped too.
std::vector<std::wstring> Families(const std::string& list) {
  std::vector<std::wstring> families;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string_view name(list.data() + start, end - start);
    while (!name.empty() && (name.front() == ' ' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '"')) name.remove_suffix(1);
    std::wstring wide = win32::Widen(name);
    if (!wide.empty() && wide.size() < LF_FACESIZE) families.push_back(std::move(wide));
    start = end + 1;
  }
  return families;
}

bool SameFace(const std::wstring& a, const wchar_t* b) {
  return ::CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Lines of a text the way Pango breaks them without wrapping: at "\r\n",
// "\n" or "\r".
std::vector<std::wstring_view> Lines(std::wstring_view text) {
  std::vector<std::wstring_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'\n' && text[i] != L'\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}


bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\u3000'; }

// The widths of the lines one paragraph wraps into at `width`, broken the
// way the Pango measure breaks them: after the last space that lets the
// line's text fit (the spaces at the break do not count), else between
// characters when one word is longer than the line. DrawText's own
// breaking differs between Windows versions and Wine (trailing spaces,
// long words), so the lines are found here.
std::vector<int> WrappedLineWidths(HDC dc, std::wstring_view text, int width) {
  std::vector<int> widths;
  std::vector<int> ends;  // ends[i]: width of text[start, start + i]
  size_t start = 0;
  while (true) {
    const std::wstring_view rest = text.substr(start);
    if (rest.empty()) {
      if (widths.empty()) widths.push_back(0);
      return widths;
    }
    ends.assign(rest.size(), 0);
    int fit = 0;
    SIZE total{0, 0};
    if (!::GetTextExtentExPointW(dc, rest.data(), static_cast<int>(rest.size()), width, &fit, ends.data(), &total)) {
      widths.push_back(0);
      return widths;
    }
    // The width of rest[0, end) without its trailing spaces.
    auto ink = [&](size_t end) {
      while (end > 0 && IsSpace(rest[end - 1])) --end;
      return end == 0 ? 0 : ends[end - 1];
    };
    // The last line keeps its trailing spaces when they fit, as one line
    // does; spaces past the width hang.
    if (static_cast<size_t>(fit) >= rest.size()) {
      widths.push_back(static_cast<int>(total.cx));
      return widths;
    }
    if (ink(rest.size()) <= width) {
      widths.push_back(ink(rest.size()));
      return widths;
    }
    // The last break after spaces whose line fits.
    size_t brk = 0;
    for (size_t k = 1; k < rest.size(); ++k) {
      if (IsSpace(rest[k - 1]) && !IsSpace(rest[k]) && ink(k) <= width && ink(k) > 0) brk = k;
      if (!IsSpace(rest[k - 1]) && ends[k - 1] > width) break;
    }
    if (brk == 0) {
      // One word longer than the line: as many characters as fit, at least
      // one, never half a surrogate pair.
      brk = std::max<size_t>(static_cast<size_t>(fit), 1);
      if (brk < rest.size() && IS_LOW_SURROGATE(rest[brk])) {
        if (brk > 1) {
          --brk;
        } else {
          ++brk;
        }
      }
    }
    widths.push_back(ink(brk));
    start += brk;
  }
}

}  // namespace

class TextMeasurer::Impl {
 public:
  Impl() : dc_(::CreateCompatibleDC(nullptr)) {
    if (dc_.get() != nullptr) ::SetMapMode(dc_.get(), MM_TEXT);
  }
  HDC dc() const { return dc_.get(); }

  // The font for `spec`, made once: the first family of the list the
  // system has, else the first one as GDI's font mapper substitutes it.
  HFONT Font(const FontSpec& spec) {
    const unsigned generation = g_font_generation.load();
    if (generation != generation_) {
      fonts_.clear();
      generation_ = generation;
    }
    const Key key{spec.family, spec.pixel_size, spec.bold, spec.italic, spec.underline};
    auto found = fonts_.find(key);
    if (found != fonts_.end()) return found->second.get();
    const std::vector<std::wstring> families = Families(spec.family);
    ScopedFont chosen;
    if (families.size() <= 1) {
      chosen = CreateFontFor(spec, families.empty() ? std::wstring() : families.front());
    } else {
      for (const std::wstring& family : families) {
        ScopedFont candidate = CreateFontFor(spec, family);
        if (candidate.get() == nullptr) continue;
        wchar_t face[LF_FACESIZE] = {};
        {
          SelectedFont selected(dc(), candidate.get());
          if (::GetTextFaceW(dc(), LF_FACESIZE, face) == 0) face[0] = L'\0';
        }
        if (SameFace(family, face)) {
          chosen = std::move(candidate);
          break;
        }
      }
      if (chosen.get() == nullptr) chosen = CreateFontFor(spec, families.front());
    }
    HFONT handle = chosen.get();
    fonts_.emplace(key, std::move(chosen));
    return handle;
  }

 private:
  using Key = std::tuple<std::string, int, bool, bool, bool>;
  ScopedDc dc_;
  unsigned generation_ = 0;
  std::map<Key, ScopedFont> fonts_;
};

TextMeasurer::TextMeasurer() : impl_(std::make_unique<Impl>()) {}
TextMeasurer::~TextMeasurer() = default;

Size TextMeasurer::Measure(const FontSpec& font, std::string_view text) const {
  HDC dc = impl_->dc();
  SelectedFont selected(dc, impl_->Font(font));
  TEXTMETRICW tm{};
  if (!::GetTextMetricsW(dc, &tm)) return {};
  const std::wstring wide = win32::Widen(text);
  Size size{0, 0};
  for (std::wstring_view line : Lines(wide)) {
    SIZE extent{0, 0};
    if (!line.empty() && ::GetTextExtentPoint32W(dc, line.data(), static_cast<int>(line.size()), &extent)) {
      size.width = std::max(size.width, static_cast<int>(extent.cx));
    }
    size.height += tm.tmHeight;
  }
  return size;
}

Size TextMeasurer::MeasureWrapped(const FontSpec& font, std::string_view text, int width) const {
  if (width <= 0) return Measure(font, text);
  HDC dc = impl_->dc();
  SelectedFont selected(dc, impl_->Font(font));
  TEXTMETRICW tm{};
  if (!::GetTextMetricsW(dc, &tm)) return {};
  const std::wstring wide = win32::Widen(text);
  Size size{0, 0};
  for (std::wstring_view line : Lines(wide)) {
    for (int line_width : WrappedLineWidths(dc, line, width)) {
      size.width = std::max(size.width, line_width);
      size.height += tm.tmHeight;
    }
  }
  return size;
}

FontMetrics TextMeasurer::Metrics(const FontSpec& font) const {
  HDC dc = impl_->dc();
  SelectedFont selected(dc, impl_->Font(font));
  TEXTMETRICW tm{};
  if (!::GetTextMetricsW(dc, &tm)) return {};
  FontMetrics result;
  result.ascent = tm.tmAscent;
  result.descent = tm.tmDescent;
  result.height = tm.tmAscent + tm.tmDescent;
  result.external_leading = tm.tmExternalLeading;
  return result;
}

bool TextMeasurer::AddFontFile(const std::string& path) {
  // Private to this process; gone when it exits.
  if (::AddFontResourceExW(win32::WidePath(path).c_str(), FR_PRIVATE, nullptr) == 0) return false;
  ++g_font_generation;
  return true;
}

}  // namespace oru::ui
