/*
 * Writes and reads demo packages. A package is the setup program's bytes, then the payload
 * program's bytes, then a text note, then a fixed 80-byte footer giving the payload and note spans
 * as hexadecimal offsets and sizes. FormatNote turns a note into key=value lines padded to a
 * 256-byte multiple, and ParseNote reads them back, rejecting unknown keys and out-of-range
 * values. WritePackage joins the parts and writes the result atomically before marking it
 * executable; ReadPackage checks the footer and its bounds before slicing out the note and the
 * payload.
 */
#include "demo_setup/package_file.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/file_util.h"
#include "platform/package_file.h"

namespace oru::demo {
namespace {

// Footer: the magic text, then payload offset, payload size, note offset and
// note size as 16 hexadecimal digits each, then a newline: 80 bytes.
constexpr char kFooterMagic[] = "ORUDEMOPACKAGE1\n";
// sizeof counts the terminating NUL, hence the - 1: 16 magic bytes plus 64 digits gives an 80-byte
// footer.
constexpr size_t kMagicSize = sizeof kFooterMagic - 1;
constexpr size_t kFooterSize = kMagicSize + 4 * 16;

// Assembled at run time: the marker must not sit in the setup program's own
// bytes, or the version lookup would find it before the note.
std::string VersionMarker() { return std::string("ORU-FILE-") + "VERSION="; }

// Lower-case and zero-padded to 16 digits, e.g. 300 gives 000000000000012c, which is exactly the
// form ParseHex16 accepts.
std::string Hex16(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Accepts only exactly 16 lower-case hex digits; upper case or any other character gives nullopt.
// 16 digits always fit in 64 bits.
std::optional<uint64_t> ParseHex16(const std::string& text) {
  if (text.size() != 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// Adds a message naming the path when ReadWholeFile fails.
bool ReadFile(const std::string& path, std::string* data, std::string* error) {
  if (ReadWholeFile(path, *data)) return true;
  *error = path + ": cannot be read";
  return false;
}

}  // namespace

// Lines come in a fixed order, ending with the marker line and then the pad line.
std::string FormatNote(const PackageNote& note) {
  std::string text;
  text += "kind=" + note.kind + "\n";
  text += "product_id=" + std::to_string(note.product_id) + "\n";
  text += "brand=" + note.brand + "\n";
  text += "product_name=" + note.product_name + "\n";
  text += "exe_name=" + note.exe_name + "\n";
  text += "version=" + note.version + "\n";
  text += "arch=" + note.arch + "\n";
  text += std::string("launch_after_install=") + (note.launch_after_install ? "1" : "0") + "\n";
  text += VersionMarker() + note.version + "\n";
  // Padded to a whole block, so that packages that differ only in short
  // values (the architecture) have one size, as the runtime document
  // announces one size for all of them.
  const size_t kBlock = 256;
  // bare counts the pad line with zero dots; e.g. 190 bytes of text gives bare 195, so 61 dots and
  // a 256-byte note. When bare is already a multiple of 256, the outer % yields 0 dots.
  const size_t bare = text.size() + std::string("pad=\n").size();
  text += "pad=" + std::string((kBlock - bare % kBlock) % kBlock, '.') + "\n";
  return text;
}

// Starts from a default note: missing keys keep their defaults, blank lines are skipped, and a
// repeated key overwrites the earlier value.
std::optional<PackageNote> ParseNote(const std::string& text) {
  PackageNote note;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // A kind, arch or launch value outside its allowed set falls through to the final branch and
    // fails the whole parse.
    if (key == "kind" && (value == "product" || value == "dotnet")) {
      note.kind = value;
    } else if (key == "product_id") {
      char* end = nullptr;
      // The value must be non-empty and fully consumed by strtol; e.g. "1001" gives 1001, while
      // "10x" leaves end on 'x' and fails.
      long id = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return std::nullopt;
      note.product_id = static_cast<int32_t>(id);
    } else if (key == "brand") {
      note.brand = value;
    } else if (key == "product_name") {
      note.product_name = value;
    } else if (key == "exe_name") {
      note.exe_name = value;
    } else if (key == "version") {
      note.version = value;
    } else if (key == "arch" && (value == "x86" || value == "x64" || value == "arm64")) {
      note.arch = value;
    } else if (key == "launch_after_install" && (value == "0" || value == "1")) {
      note.launch_after_install = value == "1";
    } else if (key != "pad" && key + "=" != VersionMarker()) {
      return std::nullopt;
    }
  }
  return note;
}

// Returns false with *error naming the unreadable input or the unwritable output path.
bool WritePackage(const std::string& setup_program, const std::string& payload_program, const PackageNote& note,
                  const std::string& out_path, std::string* error) {
  std::string setup;
  std::string payload;
  if (!ReadFile(setup_program, &setup, error) || !ReadFile(payload_program, &payload, error)) return false;
  std::string text = FormatNote(note);
  // The setup sits at offset 0, the payload at setup.size(), and the note directly after the
  // payload.
  std::string data = setup + payload + text;
  data += kFooterMagic;
  // Payload offset, payload size, note offset, note size; e.g. a 1000-byte setup and a 500-byte
  // payload give offsets 1000 and 1500.
  data += Hex16(setup.size()) + Hex16(payload.size()) + Hex16(setup.size() + payload.size()) + Hex16(text.size());
  // MakePackageExecutable runs only if the atomic write succeeded; either failure gives the same
  // message.
  if (!WriteFileAtomically(out_path, data) || !MakePackageExecutable(out_path)) {
    *error = out_path + ": cannot be written";
    return false;
  }
  return true;
}

std::optional<PackageContents> ReadPackage(const std::string& path, std::string* error) {
  std::string data;
  if (!ReadFile(path, &data, error)) return std::nullopt;
  auto fail = [&](const std::string& why) -> std::optional<PackageContents> {
    *error = path + ": " + why;
    return std::nullopt;
  };
  // Anything shorter than 80 bytes cannot hold a footer.
  if (data.size() < kFooterSize) return fail("too short for a demo package");
  std::string footer = data.substr(data.size() - kFooterSize);
  if (footer.compare(0, kMagicSize, kFooterMagic) != 0) return fail("no demo package footer");
  std::optional<uint64_t> numbers[4];
  for (size_t i = 0; i < 4; ++i) numbers[i] = ParseHex16(footer.substr(kMagicSize + i * 16, 16));
  for (const auto& n : numbers) {
    if (!n) return fail("malformed footer");
  }
  uint64_t body = data.size() - kFooterSize;
  // Each size is compared with what remains after its offset, written as a subtraction, so offset
  // + size is never computed and cannot wrap.
  if (*numbers[0] > body || *numbers[1] > body - *numbers[0] || *numbers[2] > body || *numbers[3] > body - *numbers[2]) {
    return fail("footer points outside the file");
  }
  // The note span comes from the footer, not from where the payload ends; the setup bytes are not
  // returned.
  std::optional<PackageNote> note = ParseNote(data.substr(*numbers[2], *numbers[3]));
  if (!note) return fail("malformed note");
  return PackageContents{*note, data.substr(*numbers[0], *numbers[1])};
}

}  // namespace oru::demo
