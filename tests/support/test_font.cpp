/*
 * Builds a minimal TrueType file in memory. Each table is written big-endian through Bytes and
 * paired with its tag. The tables are sorted by tag, then written after a directory that gives
 * each one's checksum, offset and length, and each is padded to four bytes. Characters map to
 * glyphs 1..n in map order, with advances in hmtx in that same order after glyph 0, and every
 * glyph has an empty outline.
 */
#include "support/test_font.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace oru::testing {
namespace {

// Appends big-endian integers to a growing byte string.
class Bytes {
 public:
  void U8(unsigned v) { data_.push_back(static_cast<char>(v & 0xff)); }
  void U16(unsigned v) {
    U8(v >> 8);
    U8(v);
  }
  // Goes through int16 so negatives become two's complement: -200 is written as 0xFF38.
  void I16(int v) { U16(static_cast<unsigned>(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)))); }
  void U32(std::uint32_t v) {
    U16(v >> 16);
    U16(v & 0xffff);
  }
  void Zeros(size_t n) { data_.append(n, '\0'); }
  void Append(const std::string& s) { data_ += s; }
  const std::string& str() const { return data_; }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

std::uint32_t Checksum(const std::string& table) {
  std::string padded = table;
  // Zero-pads to a multiple of 4 (a 6-byte table gains 2 bytes), then sums big-endian 32-bit
  // words, wrapping modulo 2^32.
  padded.append((4 - padded.size() % 4) % 4, '\0');
  std::uint32_t sum = 0;
  for (size_t i = 0; i < padded.size(); i += 4) {
    std::uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) word = (word << 8) | static_cast<unsigned char>(padded[i + k]);
    sum += word;
  }
  return sum;
}

// Only right for ASCII: each byte gets a zero high byte.
std::string Utf16Be(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

std::string NameTable(const std::string& family) {
  const std::vector<std::pair<int, std::string>> names = {
      {1, family}, {2, "Regular"}, {3, family + " Regular"}, {4, family}, {6, family}};
  Bytes table;
  table.U16(0);
  table.U16(static_cast<unsigned>(names.size()));
  // Offset of the string storage: a 6-byte header plus one 12-byte record per name, so 66 for the
  // five names here.
  table.U16(static_cast<unsigned>(6 + 12 * names.size()));
  std::string strings;
  for (const auto& [id, text] : names) {
    const std::string encoded = Utf16Be(text);
    table.U16(3);
    table.U16(1);
    table.U16(0x409);
    table.U16(static_cast<unsigned>(id));
    table.U16(static_cast<unsigned>(encoded.size()));
    table.U16(static_cast<unsigned>(strings.size()));
    strings += encoded;
  }
  table.Append(strings);
  return table.str();
}

// Format 4, one segment per character.
std::string CmapTable(const std::vector<char16_t>& chars) {
  // One extra segment ends at 0xffff and closes the table. For MetricsTestFont's four characters
  // this gives 5 segments, search 4 and selector 2, so the header stores 10, 8, 2 and 2.
  const unsigned segments = static_cast<unsigned>(chars.size()) + 1;
  Bytes sub;
  sub.U16(4);
  // Length: a 14-byte header, a 2-byte pad and four 2-byte arrays per segment, so 16 + 8 bytes per
  // segment.
  sub.U16(16 + 8 * segments);
  sub.U16(0);
  sub.U16(segments * 2);
  unsigned search = 1;
  unsigned selector = 0;
  while (search * 2 <= segments) {
    search *= 2;
    ++selector;
  }
  sub.U16(search * 2);
  sub.U16(selector);
  sub.U16(segments * 2 - search * 2);
  for (char16_t c : chars) sub.U16(c);
  sub.U16(0xffff);
  sub.U16(0);
  for (char16_t c : chars) sub.U16(c);
  sub.U16(0xffff);
  // delta = i + 1 - c modulo 65536, so c + delta lands on glyph i + 1; ' ' (0x20) as the first
  // character gets delta 0xFFE1.
  for (size_t i = 0; i < chars.size(); ++i) sub.U16((static_cast<unsigned>(i) + 1 - chars[i]) & 0xffff);
  sub.U16(1);
  for (unsigned i = 0; i < segments; ++i) sub.U16(0);
  Bytes table;
  table.U16(0);
  table.U16(1);
  table.U16(3);
  table.U16(1);
  table.U32(12);
  table.Append(sub.str());
  return table.str();
}

}  // namespace

std::string BuildTestFont(const TestFontSpec& spec) {
  std::vector<char16_t> chars;
  for (const auto& [c, advance] : spec.advances) chars.push_back(c);  // std::map: sorted
  const unsigned glyphs = static_cast<unsigned>(chars.size()) + 1;
  // Starts at the .notdef advance, so the maximum covers every hmtx row; it is 10000 for
  // MetricsTestFont.
  int max_advance = spec.units_per_em / 2;
  for (const auto& [c, advance] : spec.advances) max_advance = std::max(max_advance, advance);

  std::vector<std::pair<std::string, std::string>> tables;
  {
    Bytes t;
    t.U16(4);
    t.I16(max_advance / 2);
    t.U16(400);
    t.U16(5);
    t.U16(0);
    t.Zeros(20);
    t.I16(0);
    t.Zeros(10);
    t.Zeros(16);
    t.Append("NONE");
    t.U16(0x40 | 0x80);  // regular, use the typographic metrics
    t.U16(chars.empty() ? 0x20 : chars.front());
    t.U16(chars.empty() ? 0x20 : chars.back());
    t.I16(spec.ascender);
    t.I16(-spec.descender);
    t.I16(spec.line_gap);
    t.U16(static_cast<unsigned>(spec.ascender));
    t.U16(static_cast<unsigned>(spec.descender));
    t.U32(1);
    t.U32(0);
    t.I16(spec.ascender / 2);
    t.I16(spec.ascender);
    t.U16(0);
    t.U16(0x20);
    t.U16(1);
    tables.emplace_back("OS/2", t.str());
  }
  tables.emplace_back("cmap", CmapTable(chars));
  {
    Bytes t;
    t.Zeros(4);
    tables.emplace_back("glyf", t.str());
  }
  {
    Bytes t;
    t.U32(0x00010000);
    t.U32(0x00010000);
    t.U32(0);
    t.U32(0x5F0F3CF5);
    t.U16(0x000B);
    t.U16(static_cast<unsigned>(spec.units_per_em));
    t.Zeros(16);
    t.I16(0);
    t.I16(-spec.descender);
    t.I16(max_advance);
    t.I16(spec.ascender);
    t.U16(0);
    t.U16(8);
    t.I16(2);
    t.I16(0);
    t.I16(0);
    tables.emplace_back("head", t.str());
  }
  {
    Bytes t;
    t.U32(0x00010000);
    t.I16(spec.ascender);
    t.I16(-spec.descender);
    t.I16(spec.line_gap);
    t.U16(static_cast<unsigned>(max_advance));
    t.I16(0);
    t.I16(0);
    t.I16(max_advance);
    t.I16(1);
    t.I16(0);
    t.I16(0);
    t.Zeros(8);
    t.I16(0);
    t.U16(glyphs);
    tables.emplace_back("hhea", t.str());
  }
  {
    Bytes t;
    t.U16(static_cast<unsigned>(spec.units_per_em / 2));  // .notdef
    t.I16(0);
    // Same map order as chars, so row i + 1 holds the advance of the cmap's glyph for chars[i].
    for (const auto& [c, advance] : spec.advances) {
      t.U16(static_cast<unsigned>(advance));
      t.I16(0);
    }
    tables.emplace_back("hmtx", t.str());
  }
  {
    Bytes t;
    // glyphs + 1 zero offsets: every glyph starts and ends at offset 0, so each outline is empty.
    for (unsigned i = 0; i <= glyphs; ++i) t.U16(0);  // every glyph empty
    tables.emplace_back("loca", t.str());
  }
  {
    Bytes t;
    t.U32(0x00010000);
    t.U16(glyphs);
    t.Zeros(8);
    t.U16(2);
    t.Zeros(16);
    tables.emplace_back("maxp", t.str());
  }
  tables.emplace_back("name", NameTable(spec.family));
  {
    Bytes t;
    t.U32(0x00030000);
    t.U32(0);
    t.I16(-100);
    t.I16(50);
    t.Zeros(20);
    tables.emplace_back("post", t.str());
  }
  // Sorts by tag in byte order, so "OS/2", with its capital letter, comes first.
  std::sort(tables.begin(), tables.end());

  const unsigned count = static_cast<unsigned>(tables.size());
  unsigned search = 1;
  unsigned selector = 0;
  // Largest power of two not above count: 10 tables give search 8 and selector 3, so the header
  // stores 128 and a range shift of 32.
  while (search * 2 <= count) {
    search *= 2;
    ++selector;
  }
  Bytes font;
  font.U32(0x00010000);
  font.U16(count);
  font.U16(search * 16);
  font.U16(selector);
  font.U16(count * 16 - search * 16);
  // Table data begins after the 12-byte header and one 16-byte entry per table, at 172 for 10
  // tables; each offset then steps by the padded size.
  size_t offset = 12 + 16 * tables.size();
  for (const auto& [tag, data] : tables) {
    font.Append(tag);
    font.U32(Checksum(data));
    font.U32(static_cast<std::uint32_t>(offset));
    font.U32(static_cast<std::uint32_t>(data.size()));
    offset += (data.size() + 3) / 4 * 4;
  }
  for (const auto& [tag, data] : tables) {
    font.Append(data);
    font.Zeros((4 - data.size() % 4) % 4);
  }
  return font.str();
}

TestFontSpec MetricsTestFont() {
  TestFontSpec spec;
  spec.advances = {{u' ', 500}, {u'i', 100}, {u'm', 1000}, {u'x', 10000}};
  return spec;
}

std::string TextOfWidth(int pixels) {
  // E.g. 479 gives 4 'x' (400), 7 'm' (70) and 9 'i' (9). Expects pixels >= 0.
  std::string text(static_cast<size_t>(pixels / 100), 'x');
  text.append(static_cast<size_t>(pixels % 100 / 10), 'm');
  text.append(static_cast<size_t>(pixels % 10), 'i');
  return text;
}

}  // namespace oru::testing
