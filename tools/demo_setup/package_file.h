#pragma once
// The demo package file: the setup program itself, then the demo product it
// installs (the payload), then a text note describing the package, then a
// fixed-size footer that locates payload and note. The setup program reads
// its own file to find what it installs, so one built setup program makes
// every package of the demo by appending a different payload and note.
//
// The note is "key=value" lines. It carries the version note other code
// reads from package files ("ORU-FILE-VERSION=" and the dotted version), so
// the installer's file-version lookup finds the package's version.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace oru::demo {

// What a package installs. Keys of the note in brackets.
struct PackageNote {
  std::string kind = "product";  // [kind] "product" or "dotnet" (the .NET stand-in)
  int32_t product_id = 0;        // [product_id] used when no /PID= switch is given
  std::string brand;             // [brand] registry brand key, e.g. "Quorvane"
  std::string product_name;      // [product_name] registration subkey and default folder name
  std::string exe_name;          // [exe_name] file name of the installed program
  std::string version;           // [version] dotted, four components
  std::string arch;              // [arch] "x86", "x64" or "arm64"; x86 registers in the 32-bit view
  bool launch_after_install = false;  // [launch_after_install] start the product unless /NOTRUN
};

// The note's text (ends with a newline).
std::string FormatNote(const PackageNote& note);
// Parses a note; nullopt when a key is unknown or a value malformed.
std::optional<PackageNote> ParseNote(const std::string& text);

// Writes the package `out_path` from the setup program, the payload and the
// note (mode 0755). False with *error on failure.
bool WritePackage(const std::string& setup_program, const std::string& payload_program, const PackageNote& note,
                  const std::string& out_path, std::string* error);

struct PackageContents {
  PackageNote note;
  std::string payload;
};

// Reads the payload and note of the package file at `path` (the running
// setup program opens "/proc/self/exe"). nullopt with *error when the file
// carries no valid footer.
std::optional<PackageContents> ReadPackage(const std::string& path, std::string* error);

}  // namespace oru::demo
