/*
 * Keeps an XML text as UTF-16 alongside a flat index of element positions, and offers cursor
 * navigation, reading of data and attributes, and in-place insertion of new elements. Load and
 * SetDoc fill doc_ and call Parse, which runs Parser once over the text. That pass builds elems_
 * with offsets, parent, first child and next sibling links, and appends messages to result_.
 * Navigation moves three indices, parent_, current_ and child_, and the readers decode entities
 * from the original text on demand. Insertion edits doc_ directly and shifts every stored offset,
 * so the index stays in step with the text without a reparse.
 */
#include "config/xml_document.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/utf.h"

namespace oru {
namespace {

// Sentinel for "no element" or "no position", shared with XmlElementPos.
constexpr size_t kNone = XmlElementPos::kNone;
// The 100th message stops Parser, bounding both the size of result_ and the work done on broken
// input.
constexpr size_t kMaxMessages = 100;
// Longer names are cut to this many units plus "..." in messages.
constexpr size_t kMaxNameInMessage = 100;

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Besides ASCII letters, "_" and ":", every unit from 0x80 up counts, surrogate halves included,
// so non-ASCII names pass without Unicode tables.
bool IsNameStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' ||
         c >= 0x80;
}

bool IsNameChar(char16_t c) {
  return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
}

// Length of the name starting at pos; 0 when none starts there.
size_t NameLength(std::u16string_view text, size_t pos) {
  // Example: "ab-1>" at 0 gives 4, since "-" and digits may follow the first unit but ">" may not.
  if (pos >= text.size() || !IsNameStart(text[pos])) return 0;
  size_t end = pos + 1;
  while (end < text.size() && IsNameChar(text[end])) ++end;
  return end - pos;
}

bool IsValidName(std::u16string_view name) {
  // The whole view must be one name: "a b" fails because NameLength stops after "a".
  return !name.empty() && NameLength(name, 0) == name.size();
}

bool StartsAt(std::u16string_view text, size_t pos, std::u16string_view what) {
  // pos equal to size is allowed and gives an empty suffix, so only an empty `what` matches there.
  return pos <= text.size() && text.substr(pos).starts_with(what);
}

size_t SkipSpaces(std::u16string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

std::string NameForMessage(std::u16string_view name) {
  if (name.size() <= kMaxNameInMessage) return EncodeUtf8Lenient(name);
  return EncodeUtf8Lenient(name.substr(0, kMaxNameInMessage)) + "...";
}

// Code points above the BMP become a surrogate pair. For example, U+1F600 minus 0x10000 is 0xF600,
// giving high 0xD800+0x3D = 0xD83D and low 0xDC00+0x200 = 0xDE00.
void AppendCodePoint(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

// Returns -1 for anything that is not a digit; letters count only in hex mode.
int DigitValue(char16_t c, bool hex) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (!hex) return -1;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "&#65;" / "&#x42;": up to six digits, then ";". References to 0, to a
// surrogate or beyond U+10FFFF are no characters and stay as written.
size_t DecodeCharRef(std::u16string_view in, size_t amp, std::u16string& out) {
  // Only a lowercase "x" selects hex; "&#X41;" reads no digits and stays as written.
  const bool hex = amp + 2 < in.size() && in[amp + 2] == u'x';
  const size_t first = amp + (hex ? 3 : 2);
  char32_t value = 0;
  size_t i = first;
  // The six-digit cap keeps value far below char32_t overflow. A seventh digit stops the loop
  // before ";", so the reference stays as text.
  for (; i < in.size() && i - first < 6; ++i) {
    const int digit = DigitValue(in[i], hex);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  if (i == first || i >= in.size() || in[i] != u';') return 0;
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  AppendCodePoint(value, out);
  // Returns the units consumed, such as 5 for "&#65;".
  return i + 1 - amp;
}

// Decodes the reference at in[amp] == '&'; returns the units it takes, or 0
// when it is no known reference (the "&" then stays as written).
size_t DecodeReference(std::u16string_view in, size_t amp, std::u16string& out) {
  // Named entities are checked first and case-sensitively, so "&LT;" stays as written.
  static constexpr std::pair<std::u16string_view, char16_t> kNamed[] = {
      {u"&lt;", u'<'}, {u"&amp;", u'&'}, {u"&gt;", u'>'}, {u"&apos;", u'\''}, {u"&quot;", u'"'}};
  for (const auto& [entity, ch] : kNamed) {
    if (StartsAt(in, amp, entity)) {
      out.push_back(ch);
      return entity.size();
    }
  }
  // Any other "&", such as one starting "&nbsp;", is kept literally by the caller.
  if (amp + 1 < in.size() && in[amp + 1] == u'#') return DecodeCharRef(in, amp, out);
  return 0;
}

// Appends to out rather than replacing it, so DataOf can collect several text runs into one
// string.
void DecodeEntities(std::u16string_view in, std::u16string& out) {
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t amp = in.find(u'&', pos);
    if (amp == std::u16string_view::npos) {
      out.append(in.substr(pos));
      return;
    }
    out.append(in.substr(pos, amp - pos));
    const size_t used = DecodeReference(in, amp, out);
    // An unknown reference keeps its "&" and scanning resumes one unit later, so "a & b" comes out
    // unchanged.
    if (used == 0) out.push_back(u'&');
    pos = amp + (used == 0 ? 1 : used);
  }
}

// Escapes all five special characters, quotes included; Insert uses it for new element content.
std::u16string EscapeText(std::u16string_view in) {
  std::u16string out;
  out.reserve(in.size());
  for (char16_t c : in) {
    switch (c) {
      case u'<': out += u"&lt;"; break;
      case u'&': out += u"&amp;"; break;
      case u'>': out += u"&gt;"; break;
      case u'\'': out += u"&apos;"; break;
      case u'"': out += u"&quot;"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

// One pass over the text that builds the element index. Nesting lives in an
// explicit stack, so hostile depth costs memory, not the call stack. Every
// step moves forward, so the pass is linear; mismatched end tags search the
// open elements, which the message cap bounds.
class Parser {
 public:
  // Parse clears elems_ beforehand, but result_ may already hold the file-read message, so
  // messages are appended to it.
  Parser(std::u16string_view text, std::vector<XmlElementPos>& elems, std::string& result)
      : text_(text), elems_(elems), result_(result) {}

  void Run() {
    size_t pos = 0;
    // Text between markup is not examined here; DataOf reads it later through the index.
    while (!stopped_ && pos < text_.size()) {
      const size_t lt = text_.find(u'<', pos);
      if (lt == std::u16string_view::npos) break;
      pos = Markup(lt);
    }
    // Elements still open at the end get the end of the text as their end, so the index stays
    // usable, and each one is reported.
    for (const Open& open : stack_) {
      elems_[open.elem].end_tag = text_.size();
      Error("Element '" + NameForMessage(NameOf(open.elem)) + "' at offset " +
            std::to_string(elems_[open.elem].start) + " not ended");
    }
    stack_.clear();
  }

  bool markup_error() const { return markup_error_; }
  bool root_has_sibling() const { return root_has_sibling_; }

 private:
  // An open element paired with its latest child, so Link can append the next sibling in constant
  // time.
  struct Open {
    size_t elem;
    size_t last_child;
  };

  size_t Markup(size_t lt) {
    // A lone "<" as the last unit.
    if (lt + 1 >= text_.size()) return Unterminated("Element tag", lt);
    switch (text_[lt + 1]) {
      case u'/': return EndTag(lt);
      // The search starts at lt+2, so in "<?>" the "?" cannot close its own instruction.
      case u'?': return Skip(lt, u"?>", 2, "Processing instruction");
      case u'!': return Bang(lt);
      default: return StartTag(lt);
    }
  }

  // Skips a construct that ends at the first `terminator` after `from`.
  size_t Skip(size_t lt, std::u16string_view terminator, size_t from, const char* kind) {
    const size_t end = text_.find(terminator, lt + from);
    if (end == std::u16string_view::npos) return Unterminated(kind, lt);
    return end + terminator.size();
  }

  size_t Bang(size_t lt) {
    const char16_t third = lt + 2 < text_.size() ? text_[lt + 2] : u'\0';
    std::u16string_view keyword;
    const char* kind = "Element tag";
    if (third == u'-') {
      keyword = u"<!--";
      kind = "Comment";
    } else if (third == u'[') {
      keyword = u"<![CDATA[";
      kind = "CDATA Section";
    } else if (third == u'D') {
      keyword = u"<!DOCTYPE";
      kind = "Doctype";
    }
    // The whole keyword must match; "<!-x" or "<!DOCTYP" falls through to the checks below.
    if (!keyword.empty() && StartsAt(text_, lt, keyword)) {
      // Comments are searched after the 4-unit opener, so "<!-->" does not end itself; CDATA is
      // searched after the 9-unit opener.
      if (third == u'-') return Skip(lt, u"-->", 4, kind);
      if (third == u'[') return Skip(lt, u"]]>", 9, kind);
      if (!stack_.empty()) return Incorrect(kind, lt, lt + 2);  // only before the root
      return Doctype(lt);
    }
    // "<!-" or "<![CDA" at the very end is the start of a construct cut off.
    const std::u16string_view rest = text_.substr(lt);
    // With no known third unit, only "<!" at the very end counts as cut off. With a known one, the
    // rest must be a prefix of the keyword: "<![CD" at the end is cut off, while "<![CX" is
    // incorrect.
    const bool cut_off = keyword.empty() ? rest.size() <= 2
                                         : rest.size() < keyword.size() && keyword.starts_with(rest);
    if (cut_off) return Unterminated(kind, lt);
    return Incorrect(kind, lt, lt + 2);
  }

  // A doctype may hold an internal subset in brackets, quoted literals and
  // comments, any of which may contain ">".
  size_t Doctype(size_t lt) {
    // subset is true while inside "[...]"; quote holds the open quote unit, or 0.
    bool subset = false;
    char16_t quote = 0;
    // Scanning starts after the 9 units of "<!DOCTYPE".
    for (size_t i = lt + 9; i < text_.size(); ++i) {
      const char16_t c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == u'"' || c == u'\'') {
        quote = c;
      } else if (subset && StartsAt(text_, i, u"<!--")) {
        const size_t end = text_.find(u"-->", i + 4);
        if (end == std::u16string_view::npos) break;
        i = end + 2;
      } else if (c == u'[' || c == u']') {
        // A "]" leaves the subset; while inside it, ">" does not end the doctype.
        subset = c == u'[';
      } else if (c == u'>' && !subset) {
        return i + 1;
      }
    }
    return Unterminated("Doctype", lt);
  }

  size_t StartTag(size_t lt) {
    const size_t name_len = NameLength(text_, lt + 1);
    if (name_len == 0) return Incorrect("Element tag", lt, lt + 1);
    size_t pos = lt + 1 + name_len;
    for (;;) {
      const size_t at = SkipSpaces(text_, pos);
      if (at >= text_.size()) return Unterminated("Element tag", lt);
      const char16_t c = text_[at];
      // tag_len counts from "<" through ">".
      if (c == u'>') return OpenElement(lt, at + 1 - lt, name_len, false);
      if (c == u'/') {
        if (at + 1 >= text_.size()) return Unterminated("Element tag", lt);
        if (text_[at + 1] == u'>') return OpenElement(lt, at + 2 - lt, name_len, true);
        return Incorrect("Element tag", lt, at + 1);
      }
      // Each attribute must follow whitespace. In '<a b="1"c="2">' the scan fails at "c" because
      // at equals pos, and a "<" here means another tag began inside this one.
      if (at == pos || c == u'<') return Incorrect("Element tag", lt, at);
      pos = Attribute(lt, at);
      // After an attribute error, scanning resumes where Attribute chose, and this tag gets no
      // index entry.
      if (pos == kNone) return resume_;
    }
  }

  // Checks name="value" at pos; returns the position after it, or kNone
  // with resume_ set after an error.
  size_t Attribute(size_t lt, size_t pos) {
    const size_t name_len = NameLength(text_, pos);
    if (name_len == 0) return Fail(Incorrect("Element tag", lt, pos));
    pos = SkipSpaces(text_, pos + name_len);
    if (pos >= text_.size()) return Fail(Unterminated("Element tag", lt));
    if (text_[pos] != u'=') return Fail(Incorrect("Element tag", lt, pos));
    pos = SkipSpaces(text_, pos + 1);
    if (pos >= text_.size()) return Fail(Unterminated("Element tag", lt));
    const char16_t quote = text_[pos];
    if (quote != u'"' && quote != u'\'') return Fail(Incorrect("Element tag", lt, pos));
    size_t end = pos + 1;
    while (end < text_.size() && text_[end] != quote && text_[end] != u'<') ++end;
    if (end >= text_.size()) return Fail(Unterminated("Element tag", lt));
    if (text_[end] == u'<') return Fail(Incorrect("Element tag", lt, end));
    return end + 1;
  }

  // Stores where scanning should resume and returns kNone, so StartTag can tell an error from a
  // position.
  size_t Fail(size_t resume) {
    resume_ = resume;
    return kNone;
  }

  size_t OpenElement(size_t lt, size_t tag_len, size_t name_len, bool empty) {
    // A second top-level element is reported once. It is still indexed and linked after the root,
    // but Parse then refuses to call the document well formed.
    if (stack_.empty() && !elems_.empty() && !root_has_sibling_) {
      root_has_sibling_ = true;
      Message("Root element has sibling");
    }
    const size_t index = elems_.size();
    XmlElementPos& e = elems_.emplace_back();
    e.start = lt;
    e.start_len = tag_len;
    e.name_len = name_len;
    // For "<a/>" this end is final, since no Close reaches it; for other elements Close replaces
    // it.
    e.end_tag = lt + tag_len;
    Link(index);
    // Only elements with content go on the stack; "<a/>" is complete at once.
    if (!empty) stack_.push_back({index, kNone});
    return lt + tag_len;
  }

  // Top-level elements are chained through top_last_, nested ones through their parent's
  // last_child.
  void Link(size_t index) {
    if (stack_.empty()) {
      if (top_last_ != kNone) elems_[top_last_].next_sibling = index;
      top_last_ = index;
      return;
    }
    Open& parent = stack_.back();
    elems_[index].parent = parent.elem;
    if (parent.last_child == kNone) {
      elems_[parent.elem].first_child = index;
    } else {
      elems_[parent.last_child].next_sibling = index;
    }
    parent.last_child = index;
  }

  size_t EndTag(size_t lt) {
    const size_t name_len = NameLength(text_, lt + 2);
    if (name_len == 0) {
      // "</" at the very end is cut off; "</1" is incorrect, and scanning resumes after "</".
      if (lt + 2 >= text_.size()) return Unterminated("Element end tag", lt);
      return Incorrect("Element end tag", lt, lt + 2);
    }
    const size_t at = SkipSpaces(text_, lt + 2 + name_len);
    if (at >= text_.size()) return Unterminated("Element end tag", lt);
    if (text_[at] != u'>') return Incorrect("Element end tag", lt, at);
    Close(text_.substr(lt + 2, name_len), lt, at + 1 - lt);
    return at + 1;
  }

  void Close(std::u16string_view name, size_t lt, size_t tag_len) {
    if (stack_.empty()) {
      Error("No start tag for end tag '" + NameForMessage(name) + "' at offset " +
            std::to_string(lt));
      return;
    }
    const size_t top = stack_.back().elem;
    // A mismatch is reported but still handled below, unless that message reached the cap.
    if (NameOf(top) != name) {
      Error("End tag '" + NameForMessage(name) + "' at offset " + std::to_string(lt) +
            " does not match start tag '" + NameForMessage(NameOf(top)) + "' at offset " +
            std::to_string(elems_[top].start));
      if (stopped_) return;
    }
    // Close the innermost open element of that name, and whatever is open
    // inside it; an end tag matching nothing open is dropped.
    for (size_t depth = stack_.size(); depth-- > 0;) {
      if (NameOf(stack_[depth].elem) != name) continue;
      // Example: with a, b and c open, "</b>" sets the end of both b and c to lt and pops both.
      // Only b records the end tag length.
      for (size_t i = depth; i < stack_.size(); ++i) elems_[stack_[i].elem].end_tag = lt;
      elems_[stack_[depth].elem].end_len = tag_len;
      stack_.resize(depth);
      return;
    }
  }

  // Names are read back from the text, because the index stores only positions.
  std::u16string_view NameOf(size_t elem) const {
    return text_.substr(elems_[elem].start + 1, elems_[elem].name_len);
  }

  // Returning the text size also ends Run's loop.
  size_t Unterminated(const char* kind, size_t lt) {
    Error(std::string(kind) + " at offset " + std::to_string(lt) + " unterminated");
    stopped_ = true;  // the construct runs to the end of the text
    return text_.size();
  }

  // Returns the position where scanning resumes, so one bad tag does not end the pass.
  size_t Incorrect(const char* kind, size_t lt, size_t resume) {
    Error(std::string("Incorrect ") + kind + " at offset " + std::to_string(lt));
    return resume;
  }

  // Error also sets markup_error_, which makes the document not well formed; a plain Message, such
  // as the root sibling note, does not.
  void Error(const std::string& message) {
    markup_error_ = true;
    Message(message);
  }

  void Message(const std::string& message) {
    // The 100th message is the last one stored and sets stopped_; later calls only set it again.
    if (messages_ >= kMaxMessages) {
      stopped_ = true;
      return;
    }
    if (!result_.empty()) result_ += ", ";
    result_ += message;
    if (++messages_ == kMaxMessages) stopped_ = true;
  }

  std::u16string_view text_;
  std::vector<XmlElementPos>& elems_;
  std::string& result_;
  std::vector<Open> stack_;
  // Last top-level element linked so far, used to chain the next one as its sibling.
  size_t top_last_ = kNone;
  size_t resume_ = 0;
  size_t messages_ = 0;
  bool stopped_ = false;
  bool markup_error_ = false;
  bool root_has_sibling_ = false;
};

// Combines the steady clock, the hashed thread id and a process-wide counter, so concurrent
// writers to the same path pick different temporary names.
std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const size_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return ".~tmp" + std::to_string(now) + "-" + std::to_string(thread % 100000) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // close flushes the stream, so checking fail afterwards also catches errors that only appear on
  // flush.
  return !out.fail();
}

bool ReadBytes(const std::filesystem::path& path, std::string& bytes, std::string& error) {
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  // Opening can succeed for a directory, so that case is rejected explicitly.
  if (!in || std::filesystem::is_directory(path, ec)) {
    error = "Unable to open file";
    return false;
  }
  const auto size = std::filesystem::file_size(path, ec);
  // The size is only a reservation hint; failing to get it does not fail the read.
  if (!ec) bytes.reserve(static_cast<size_t>(size));
  char buffer[65536];
  // A short last block still has gcount above 0 and is appended; the next call reads 0 and ends
  // the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // Reaching end of file sets eof and fail but not bad, so only a real read error fails here.
  if (in.bad()) {
    error = "Unable to read file";
    return false;
  }
  return true;
}

}  // namespace

bool XmlDocument::ReadTextFile(const std::filesystem::path& path, std::u16string& doc,
                               std::string& result) {
  // Outputs are cleared first, so a failed read leaves doc empty and result holding only the
  // error.
  doc.clear();
  result.clear();
  std::string bytes;
  if (!ReadBytes(path, bytes, result)) return false;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = std::string_view(bytes).starts_with(kBom);
  doc = DecodeUtf8Lenient(std::string_view(bytes).substr(bom ? kBom.size() : 0));
  // Example: a BOM plus seven ASCII characters reports "UTF-8 BOM 10 bytes to 7 wide chars".
  result = std::string(bom ? "UTF-8 BOM " : "UTF-8 ") + std::to_string(bytes.size()) +
           " bytes to " + std::to_string(doc.size()) + " wide chars";
  return true;
}

bool XmlDocument::WriteTextFile(const std::filesystem::path& path, std::u16string_view doc,
                                std::string& result) {
  // Writes to a temporary file next to the target and renames it over the target, so a failed
  // write leaves the target as it was. The temporary file is removed on either failure.
  const std::string bytes = EncodeUtf8Lenient(doc);
  std::filesystem::path temp = path;
  temp += TempSuffix();
  std::error_code ec;
  if (!WriteBytes(temp, bytes)) {
    std::filesystem::remove(temp, ec);
    result = "Unable to write file";
    return false;
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    result = "Unable to write file";
    return false;
  }
  result = std::to_string(doc.size()) + " wide chars to UTF-8 " + std::to_string(bytes.size()) +
           " bytes";
  return true;
}

bool XmlDocument::Load(const std::filesystem::path& path) {
  std::u16string text;
  std::string read_result;
  const bool read = ReadTextFile(path, text, read_result);
  // The read text replaces doc_ even on failure; the index, cursor and flags are then reset
  // without calling Parse.
  doc_ = std::move(text);
  result_ = std::move(read_result);
  if (!read) {
    elems_.clear();
    ResetPos();
    well_formed_ = false;
    markup_error_ = false;
    return false;
  }
  return Parse();
}

// result_ is overwritten with the write outcome, replacing any parse messages.
bool XmlDocument::Save(const std::filesystem::path& path) {
  return WriteTextFile(path, doc_, result_);
}

bool XmlDocument::SetDoc(std::u16string_view doc) {
  doc_.assign(doc);
  // Messages from an earlier load or parse are cleared; Parse then appends its own.
  result_.clear();
  return Parse();
}

bool XmlDocument::SetDoc(std::string_view utf8_doc) {
  doc_ = DecodeUtf8Lenient(utf8_doc);
  result_.clear();
  return Parse();
}

bool XmlDocument::Parse() {
  // Index, cursor and flags are reset before every run, so navigation after a reparse starts from
  // the top.
  elems_.clear();
  ResetPos();
  well_formed_ = false;
  markup_error_ = false;
  // Appends with the same ", " separator Parser uses, so all messages read as one list.
  auto note = [this](const char* message) {
    if (!result_.empty()) result_ += ", ";
    result_ += message;
  };
  // Empty text leaves elems_ empty and markup_error_ false, which CanBuild accepts for building a
  // document from scratch.
  if (doc_.empty()) {
    note("Empty document");
    return false;
  }
  Parser parser(doc_, elems_, result_);
  parser.Run();
  markup_error_ = parser.markup_error();
  if (elems_.empty()) note("No root element");
  // Well formed needs at least one element, a single root and no markup error. Messages alone are
  // not enough to fail it.
  well_formed_ = !elems_.empty() && !parser.root_has_sibling() && !markup_error_;
  return well_formed_;
}

std::string XmlDocument::GetDocUtf8() const { return EncodeUtf8Lenient(doc_); }

void XmlDocument::ResetPos() {
  parent_ = kNone;
  current_ = kNone;
  child_ = kNone;
}

std::u16string_view XmlDocument::NameOf(size_t elem) const {
  return std::u16string_view(doc_).substr(elems_[elem].start + 1, elems_[elem].name_len);
}

// kNone as parent means the top level, which is reached from entry 0 through next_sibling.
size_t XmlDocument::FirstChildOf(size_t parent) const {
  if (parent != kNone) return elems_[parent].first_child;
  return elems_.empty() ? kNone : 0;  // the root is always the first entry
}

bool XmlDocument::FindAmong(size_t first, size_t after, std::u16string_view name,
                            size_t& found) const {
  // Searching resumes after `after` when one is given, so repeated calls step through same-named
  // siblings in order. An empty name matches any element.
  size_t e = after == kNone ? first : elems_[after].next_sibling;
  for (; e != kNone; e = elems_[e].next_sibling) {
    if (name.empty() || NameOf(e) == name) {
      found = e;
      return true;
    }
  }
  return false;
}

bool XmlDocument::FindElem(std::string_view name) {
  if (!well_formed_) return false;
  size_t found = kNone;
  if (!FindAmong(FirstChildOf(parent_), current_, DecodeUtf8Lenient(name), found)) return false;
  current_ = found;
  // The previous child belonged to another element, so it is dropped.
  child_ = kNone;
  return true;
}

bool XmlDocument::FindElem(const char* name) {
  // A null name means any element.
  return FindElem(name == nullptr ? std::string_view() : std::string_view(name));
}

bool XmlDocument::FindChildElem(std::string_view name) {
  if (!well_formed_) return false;
  // With nothing current, the first element at the parent level is selected before its children
  // are searched.
  if (current_ == kNone && !FindElem()) return false;
  size_t found = kNone;
  if (!FindAmong(elems_[current_].first_child, child_, DecodeUtf8Lenient(name), found)) {
    return false;
  }
  child_ = found;
  return true;
}

bool XmlDocument::FindChildElem(const char* name) {
  return FindChildElem(name == nullptr ? std::string_view() : std::string_view(name));
}

// The selected child becomes current and the old current becomes parent_. With no child selected,
// current_ becomes kNone, so the next FindElem starts at the first child.
bool XmlDocument::IntoElem() {
  if (current_ == kNone) return false;
  parent_ = current_;
  current_ = child_;
  child_ = kNone;
  return true;
}

bool XmlDocument::OutOfElem() {
  if (parent_ == kNone) return false;
  // The element being left becomes child_, so a following FindChildElem continues after it.
  child_ = current_;
  current_ = parent_;
  parent_ = elems_[parent_].parent;
  return true;
}

std::string XmlDocument::GetTagName() const {
  return current_ == kNone ? std::string() : EncodeUtf8Lenient(NameOf(current_));
}

std::string XmlDocument::GetData() const {
  return current_ == kNone ? std::string() : DataOf(current_);
}

std::string XmlDocument::GetChildData() const {
  return child_ == kNone ? std::string() : DataOf(child_);
}

// The element's own character data: CDATA literally, comments and PIs
// dropped, child elements skipped over by their index entries.
std::string XmlDocument::DataOf(size_t elem) const {
  const std::u16string_view text(doc_);
  const XmlElementPos& e = elems_[elem];
  const size_t end = e.end_tag;
  size_t pos = e.start + e.start_len;
  size_t child = e.first_child;
  std::u16string data;
  while (pos < end) {
    size_t lt = text.find(u'<', pos);
    // Text up to the next markup, or to the end tag, is decoded. "a&amp;b<x/>c" yields "a&b", then
    // "c" after x is skipped.
    if (lt == std::u16string_view::npos || lt > end) lt = end;
    DecodeEntities(text.substr(pos, lt - pos), data);
    if (lt >= end) break;
    size_t next = kNone;
    if (StartsAt(text, lt, u"<![CDATA[")) {
      const size_t close = text.find(u"]]>", lt + 9);
      // An unterminated CDATA section contributes nothing and stops the scan.
      if (close != std::u16string_view::npos) data.append(text.substr(lt + 9, close - lt - 9));
      next = close == std::u16string_view::npos ? kNone : close + 3;
    } else if (StartsAt(text, lt, u"<!--")) {
      const size_t close = text.find(u"-->", lt + 4);
      next = close == std::u16string_view::npos ? kNone : close + 3;
    } else if (StartsAt(text, lt, u"<?")) {
      const size_t close = text.find(u"?>", lt + 2);
      next = close == std::u16string_view::npos ? kNone : close + 2;
    } else {
      while (child != kNone && elems_[child].start < lt) child = elems_[child].next_sibling;
      if (child == kNone || elems_[child].start != lt) break;  // index and text disagree
      // Jumps past the child's end tag; for "<x/>" end_len is 0 and end_tag already lies after the
      // tag.
      next = elems_[child].end_tag + elems_[child].end_len;
      child = elems_[child].next_sibling;
    }
    // next must move forward, or the loop stops instead of spinning.
    if (next == kNone || next <= pos) break;
    pos = next;
  }
  return EncodeUtf8Lenient(data);
}

// The first attribute with exactly this name wins and has its entities decoded; a missing
// attribute gives "".
std::string XmlDocument::GetAttrib(std::string_view name) const {
  if (current_ == kNone) return {};
  const std::u16string wanted = DecodeUtf8Lenient(name);
  std::string found;
  ForEachAttrib([&](std::u16string_view attr, std::u16string_view raw) {
    if (attr != wanted) return true;
    std::u16string value;
    DecodeEntities(raw, value);
    found = EncodeUtf8Lenient(value);
    return false;
  });
  return found;
}

// Pairs come out in tag order with entities decoded; nothing current gives an empty list.
std::vector<std::pair<std::string, std::string>> XmlDocument::GetAttribs() const {
  std::vector<std::pair<std::string, std::string>> attribs;
  if (current_ == kNone) return attribs;
  ForEachAttrib([&](std::u16string_view attr, std::u16string_view raw) {
    std::u16string value;
    DecodeEntities(raw, value);
    attribs.emplace_back(EncodeUtf8Lenient(std::u16string(attr)), EncodeUtf8Lenient(value));
    return true;
  });
  return attribs;
}

// Walks the current element's attributes (name, raw value) in order until
// `fn` returns false or the start tag ends.
void XmlDocument::ForEachAttrib(
    const std::function<bool(std::u16string_view name, std::u16string_view raw_value)>& fn) const {
  const std::u16string_view text(doc_);
  const XmlElementPos& e = elems_[current_];
  const size_t end = e.start + e.start_len;
  size_t pos = e.start + 1 + e.name_len;
  for (;;) {
    pos = SkipSpaces(text, pos);
    const size_t name_len = NameLength(text, pos);
    // Stops at the end of the start tag or at the first unit that cannot start a name, such as the
    // "/" in '<a x="1"/>'.
    if (pos >= end || name_len == 0) return;
    const std::u16string_view attr = text.substr(pos, name_len);
    pos = SkipSpaces(text, pos + name_len);
    if (pos >= end || text[pos] != u'=') return;
    pos = SkipSpaces(text, pos + 1);
    if (pos >= end) return;
    // Parser indexes only tags whose values are quoted, so text[pos] is the opening quote and the
    // same unit closes the value.
    const size_t close = text.find(text[pos], pos + 1);
    if (close == std::u16string_view::npos || close >= end) return;
    if (!fn(attr, text.substr(pos + 1, close - pos - 1))) return;
    pos = close + 1;
  }
}

// Building is allowed on a well-formed document, or on one with no elements and no markup error,
// such as after an empty SetDoc.
bool XmlDocument::CanBuild() const { return well_formed_ || (elems_.empty() && !markup_error_); }

bool XmlDocument::AddElem(std::string_view name, std::string_view value) {
  if (!CanBuild()) return false;
  if (parent_ == kNone && !elems_.empty()) return false;  // one root only
  size_t added = kNone;
  // Inserts after current_, or as the last child of parent_ when nothing is current.
  if (!Insert(parent_, current_, name, value, added)) return false;
  current_ = added;
  child_ = kNone;
  // The first element added to an empty document makes it well formed.
  well_formed_ = true;
  return true;
}

// Needs a current element. The new child goes after child_, or at the end, and becomes child_, so
// the next call appends after it.
bool XmlDocument::AddChildElem(std::string_view name, std::string_view value) {
  if (!well_formed_ || current_ == kNone) return false;
  size_t added = kNone;
  if (!Insert(current_, child_, name, value, added)) return false;
  child_ = added;
  return true;
}

bool XmlDocument::Insert(size_t parent, size_t after, std::string_view name,
                         std::string_view value, size_t& added) {
  // An invalid name is refused before doc_ or the index changes.
  const std::u16string wide_name = WideFromUtf8(name);
  if (!IsValidName(wide_name)) return false;
  const std::u16string content = EscapeText(DecodeUtf8Lenient(value));
  std::u16string markup = u"<" + wide_name;
  // Example: name "id" and value "a<b" give "<id>a&lt;b</id>", while an empty value gives "<id/>".
  markup += content.empty() ? u"/>" : u">" + content + u"</" + wide_name + u">";

  if (after == kNone) {
    // With no anchor, the new element goes after the parent's last child; at the top level the
    // walk starts at entry 0.
    for (size_t e = FirstChildOf(parent); e != kNone; e = elems_[e].next_sibling) after = e;
  }
  size_t at = doc_.size();
  if (after != kNone) {
    // Just after the anchor's end tag; for "<x/>" end_len is 0 and end_tag already lies past the
    // tag.
    at = elems_[after].end_tag + elems_[after].end_len;
  } else if (parent != kNone) {
    // A childless "<p/>" parent is expanded first, so that it has an end tag to insert before.
    if (elems_[parent].end_len == 0) ExpandEmpty(parent);
    at = elems_[parent].end_tag;
  }
  // Shifting before inserting moves every entry at or after `at`, including the parent's end tag,
  // past the new markup.
  ShiftFrom(at, markup.size());
  doc_.insert(at, markup);

  XmlElementPos e;
  e.start = at;
  e.name_len = wide_name.size();
  // "<" plus name plus "/>" is name+3 units; "<" plus name plus ">" is name+2.
  e.start_len = wide_name.size() + (content.empty() ? 3 : 2);
  // Example: "<id>a&lt;b</id>" inserted at 0 has start_len 4, content 6, end_tag 10 and end_len 5.
  e.end_tag = at + e.start_len + content.size();
  e.end_len = content.empty() ? 0 : wide_name.size() + 3;
  e.parent = parent;
  added = elems_.size();
  if (after != kNone) {
    e.next_sibling = elems_[after].next_sibling;
    elems_[after].next_sibling = added;
  } else if (parent != kNone) {
    // No anchor means the parent had no children, so the new entry becomes its first_child. At the
    // top level it means the document was empty, and the new entry becomes entry 0.
    elems_[parent].first_child = added;
  }
  elems_.push_back(e);
  return true;
}

// <a x="1"/> becomes <a x="1"></a> so that children can go inside.
void XmlDocument::ExpandEmpty(size_t elem) {
  const size_t tag_end = elems_[elem].start + elems_[elem].start_len;
  const std::u16string name(NameOf(elem));
  const std::u16string replacement = u"></" + name + u">";
  // "/>" (2 units) becomes "></" plus name plus ">" (name+4 units), a growth of name+2; for "a"
  // that is 3.
  ShiftFrom(tag_end, replacement.size() - 2);
  doc_.replace(tag_end - 2, 2, replacement);
  XmlElementPos& e = elems_[elem];
  // The start tag loses its "/", so it is one unit shorter, and the new end tag starts right after
  // it.
  e.start_len -= 1;
  e.end_tag = e.start + e.start_len;
  e.end_len = name.size() + 3;
}

// Moves every index offset at or after `offset` by `delta` units; an
// empty-element tag's end follows its start.
void XmlDocument::ShiftFrom(size_t offset, size_t delta) {
  for (XmlElementPos& e : elems_) {
    if (e.start >= offset) e.start += delta;
    // An element with end_len 0 has no separate end tag, so its end is recomputed from the shifted
    // start.
    if (e.end_len == 0) {
      e.end_tag = e.start + e.start_len;
    } else if (e.end_tag >= offset) {
      e.end_tag += delta;
    }
  }
}

}  // namespace oru
