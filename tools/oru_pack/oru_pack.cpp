/*
 * Writes a branded copy of a built installer: the installer's bytes with any overlay it already
 * carries cut off, followed by a new overlay of product XML, language XML, skin and icon
 * resources. RunOruPack answers --help and --version, ParsePackArguments fills PackOptions, and
 * PackInstaller runs in a fixed order: CheckPaths, ReadEntries validating every input,
 * PlainInstaller, the ELF mark check, merging of earlier overlay entries not replaced, then
 * WriteExecutable and CopyWebModule. Refusals of the command line or an input end with exit code
 * 2, reading or writing failures with 1. Every input check runs before the output is written.
 */
#include "oru_pack.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <system_error>

#include "app/installer_mark.h"
#include "common/cli.h"
#include "config/xml_document.h"
#include "platform/file_util.h"
#include "platform/resources.h"

namespace oru {
namespace {

namespace fs = std::filesystem;

// Magic bytes of the zip, PNG and ICO formats. StartsWith is always given their length, because
// the PNG and ICO ones hold zero or high bytes that a C-string comparison would cut short.
constexpr char kZipSignature[] = "PK\x03\x04";
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr char kIcoSignature[] = {0, 0, 1, 0};

// kRefused means bad command line or input (exit 2), kFailed a reading or writing failure (exit
// 1); both carry no entries, kept list or module path.
PackResult Refused(std::string error) { return {PackStatus::kRefused, std::move(error), 0, {}, {}}; }
PackResult Failed(std::string error) { return {PackStatus::kFailed, std::move(error), 0, {}, {}}; }

// False for data shorter than the prefix; the explicit size lets embedded zero bytes take part in
// the comparison.
bool StartsWith(const std::string& data, const char* prefix, size_t size) {
  return data.size() >= size && data.compare(0, size, prefix, size) == 0;
}

// The error_code overload makes a missing or unreachable path give false instead of throwing.
bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Reads an input file that must be a plain, readable file.
std::optional<std::string> ReadInput(const std::string& path, std::string& error, const char* what) {
  // Folders, devices and missing paths are refused before any read; the error reads "<what>
  // <path>: cannot be read".
  std::string data;
  if (!IsRegularFile(path) || !ReadWholeFile(path, data)) {
    error = std::string(what) + " " + path + ": cannot be read";
    return std::nullopt;
  }
  return data;
}

// Between one and ten ASCII digits, with no sign or spaces: "0042" passes, "" and "12345678901" do
// not.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Parses the bytes the installer will parse, the way it parses them; the
// root element must be `root`. The error names the file.
bool ParseWithRoot(const std::string& path, const std::string& data, const char* what, const char* root,
                   XmlDocument& doc, std::string& error) {
  // A parse failure reports the parser's own result text; ResetPos makes FindElem start at the
  // top, so the first element must be `root`, e.g. "the root element is <Products>, not
  // <Product>".
  if (!doc.SetDoc(std::string_view(data))) {
    error = std::string(what) + " " + path + " does not parse: " + doc.GetResult();
    return false;
  }
  doc.ResetPos();
  if (!doc.FindElem() || doc.GetTagName() != root) {
    error = std::string(what) + " " + path + ": the root element is <" + doc.GetTagName() + ">, not <" + root + ">";
    return false;
  }
  return true;
}

// Empty both when root or child is missing and when the child is empty, so callers treat the two
// alike; the reset makes the order of calls irrelevant.
std::string ChildText(XmlDocument& doc, const char* root, const char* name) {
  doc.ResetPos();
  if (!doc.FindElem(root) || !doc.FindChildElem(name)) return {};
  return doc.GetChildData();
}

std::optional<std::string> ReadProductXml(const std::string& path, std::string& error) {
  // When ReadInput fails, the || short-circuits, so ParseWithRoot never sees an empty optional and
  // ReadInput's error is kept.
  std::optional<std::string> data = ReadInput(path, error, "product XML");
  XmlDocument doc;
  if (!data || !ParseWithRoot(path, *data, "product XML", "Product", doc, error)) return std::nullopt;
  // The id names the run-state file and goes into every request.
  const std::string id = ChildText(doc, "Product", "ProductID");
  // "12a", "-5" and an empty or missing id are all refused here.
  if (!AllDigits(id)) {
    error = "product XML " + path + ": <ProductID> must be a decimal number, found \"" + id + "\"";
    return std::nullopt;
  }
  if (ChildText(doc, "Product", "ProductName").empty()) {
    error = "product XML " + path + ": <ProductName> is missing or empty";
    return std::nullopt;
  }
  return data;
}

std::optional<std::string> ReadLangXml(const std::string& path, std::string& error) {
  std::optional<std::string> data = ReadInput(path, error, "language XML");
  XmlDocument doc;
  if (!data || !ParseWithRoot(path, *data, "language XML", "Lang", doc, error)) return std::nullopt;
  return data;
}

std::optional<std::string> ReadSkin(const std::string& path, std::string& error) {
  std::optional<std::string> data = ReadInput(path, error, "skin");
  // Only the first four bytes are checked; the archive's contents are not examined.
  if (data && !StartsWith(*data, kZipSignature, 4)) {
    error = "skin " + path + ": not a zip archive";
    return std::nullopt;
  }
  return data;
}

// The installer reads its icon as a PNG image. An .ico holds one when its
// images are stored as PNG (as large icons are): the largest of them is
// packed. An .ico of bitmaps only would pack without error and then show
// no icon, so it is refused.
std::optional<std::string> PngOfIco(const std::string& ico, std::string& why) {
  // Little-endian readers; each byte goes through unsigned char so high bytes do not sign-extend.
  // The 6-byte header holds the image count at offset 4, and 16-byte directory entries follow it.
  auto byte = [&ico](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(ico[at])); };
  auto u16 = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  constexpr size_t kHeader = 6, kEntry = 16;
  // A file shorter than the header counts as zero images. The size check puts every directory
  // entry in bounds before the loop reads them: three images need at least 6 + 48 = 54 bytes.
  const size_t count = ico.size() >= kHeader ? u16(4) : 0;
  if (count == 0 || ico.size() < kHeader + kEntry * count) {
    why = "its image directory is empty or cut short";
    return std::nullopt;
  }
  std::optional<std::string> largest;
  uint32_t largest_area = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kHeader + kEntry * i;
    // A width or height byte of 0 stands for 256 in the ICO format.
    const uint32_t width = byte(entry) == 0 ? 256 : byte(entry);
    const uint32_t height = byte(entry + 1) == 0 ? 256 : byte(entry + 1);
    const uint32_t size = u32(entry + 8), offset = u32(entry + 12);
    // Offset is checked first so the subtraction cannot wrap, and the size is compared against the
    // remainder so offset + size cannot overflow. One entry outside the file refuses the whole
    // icon.
    if (offset > ico.size() || size > ico.size() - offset) {
      why = "image " + std::to_string(i + 1) + " lies outside the file";
      return std::nullopt;
    }
    std::string image = ico.substr(offset, size);
    // Bitmap entries are skipped; a PNG replaces the current pick only with a strictly larger
    // area, so ties keep the earlier one. A 32x32 PNG followed by a 256x256 one (bytes 0, 0) packs
    // the 65536-pixel image.
    if (!StartsWith(image, kPngSignature, 8) || (largest && width * height <= largest_area)) continue;
    largest = std::move(image);
    largest_area = width * height;
  }
  if (!largest) {
    why = "it holds bitmap images only, and the installer shows PNG icons (give a .png, or an .ico with PNG images)";
  }
  return largest;
}

std::optional<std::string> ReadIcon(const std::string& path, std::string& error) {
  std::optional<std::string> data = ReadInput(path, error, "icon");
  // A PNG passes through unchanged, and a failed read returns nullopt with ReadInput's error
  // already set.
  if (!data || StartsWith(*data, kPngSignature, 8)) return data;
  if (!StartsWith(*data, kIcoSignature, 4)) {
    error = "icon " + path + ": neither an .ico nor a .png image";
    return std::nullopt;
  }
  std::string why;
  std::optional<std::string> png = PngOfIco(*data, why);
  if (!png) error = "icon " + path + ": " + why;
  return png;
}

// The overlay entries of the given inputs, in resource order.
std::optional<std::vector<OverlayEntry>> ReadEntries(const PackOptions& options, std::string& error) {
  // The order of `inputs` is the order of entries in the overlay. Empty paths are skipped, and the
  // first reader that fails ends the loop, leaving its message in `error`.
  struct Input {
    const std::string& path;
    const char* type;
    int id;
    std::optional<std::string> (*read)(const std::string&, std::string&);
  };
  const Input inputs[] = {{options.product_xml, "XML", 106, &ReadProductXml},
                          {options.lang_xml, "XML", 131, &ReadLangXml},
                          {options.skin, "ZIPRES", 133, &ReadSkin},
                          {options.icon, "ICON", 101, &ReadIcon}};
  std::vector<OverlayEntry> entries;
  for (const Input& input : inputs) {
    if (input.path.empty()) continue;
    std::optional<std::string> data = input.read(input.path, error);
    if (!data) return std::nullopt;
    entries.push_back({input.type, input.id, std::move(*data)});
  }
  if (entries.empty()) {
    error = "nothing to pack: give --product-xml, --lang-xml, --skin or --icon";
    return std::nullopt;
  }
  return entries;
}

// The inputs by flag; `out` must be none of them.
std::vector<std::pair<const char*, const std::string*>> Inputs(const PackOptions& options) {
  // The installer is listed too, so --out cannot name it either.
  return {{"--installer", &options.installer}, {"--product-xml", &options.product_xml},
          {"--lang-xml", &options.lang_xml},   {"--skin", &options.skin},
          {"--icon", &options.icon}};
}

// Compared by device and inode, so another spelling, a symbolic link or a
// hard link to an input is caught too.
std::optional<std::string> OutIsAnInput(const PackOptions& options) {
  // An output that does not exist yet has no identity and cannot clash; an input that is missing
  // yields no identity and never compares equal to it.
  const std::optional<FileIdentity> out = GetFileIdentity(options.out);
  if (!out) return std::nullopt;
  for (const auto& [flag, path] : Inputs(options)) {
    if (path->empty() || GetFileIdentity(*path) != out) continue;
    if (path == &options.installer) return "--out " + options.out + " is the installer itself";
    return "--out " + options.out + " is the " + flag + " input " + *path + " itself";
  }
  return std::nullopt;
}

std::optional<std::string> CheckPaths(const PackOptions& options) {
  // Checks run in this order, so a clash with an input is reported even when --force is given.
  // symlink_status judges the link at --out itself, so a dangling link counts as existing and
  // needs --force.
  if (options.installer.empty() || options.out.empty()) return "--installer and --out are both required";
  if (!IsRegularFile(options.installer)) return "installer " + options.installer + ": not a readable file";
  if (std::optional<std::string> refusal = OutIsAnInput(options)) return refusal;
  std::error_code ec;
  const fs::file_status out_status = fs::symlink_status(options.out, ec);
  if (!fs::exists(out_status)) return std::nullopt;
  if (!options.force) return "--out " + options.out + " exists already (use --force to replace it)";
  // A folder is refused even with --force.
  if (fs::is_directory(out_status)) return "--out " + options.out + " is a folder";
  return std::nullopt;
}

// No bounds check: callers must make sure at + sizeof(T) fits in `data`. Bytes 0x40 0x00 read as
// uint16_t give 64.
template <typename T>
T LittleEndian(const std::string& data, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  return value;
}

// A 64-bit little-endian ELF executable with the installer's mark section
// (app/installer_mark.h). Every offset is checked against the file's size.
bool IsOurInstaller(const std::string& data) {
  constexpr size_t kHeaderSize = 64;
  constexpr size_t kSectionHeaderSize = 64;
  // Class byte 2 is 64-bit and data byte 1 little-endian; with at least 64 bytes present, the
  // header reads at 16 through 0x3F stay in bounds.
  if (data.size() < kHeaderSize || data.compare(0, 4, "\x7f" "ELF") != 0 || data[4] != 2 || data[5] != 1) return false;
  const uint16_t type = LittleEndian<uint16_t>(data, 16);
  if (type != 2 && type != 3) return false;  // ET_EXEC, ET_DYN
  const uint64_t table = LittleEndian<uint64_t>(data, 0x28);
  const uint16_t entry_size = LittleEndian<uint16_t>(data, 0x3A);
  const uint16_t count = LittleEndian<uint16_t>(data, 0x3C);
  const uint16_t names_index = LittleEndian<uint16_t>(data, 0x3E);
  // The division form keeps table + count * 64 from overflowing while proving the whole section
  // table lies in the file.
  if (entry_size != kSectionHeaderSize || names_index >= count || table > data.size() ||
      (data.size() - table) / kSectionHeaderSize < count) {
    return false;
  }
  // The string-table header lies inside the checked table, and its reads at +0x18 and +0x20 end at
  // +0x28, within its 64 bytes.
  const size_t names_header = table + names_index * kSectionHeaderSize;
  const uint64_t names = LittleEndian<uint64_t>(data, names_header + 0x18);
  const uint64_t names_size = LittleEndian<uint64_t>(data, names_header + 0x20);
  if (names > data.size() || names_size > data.size() - names) return false;
  const std::string_view name_table(data.data() + names, names_size);
  const std::string_view wanted(ORU_INSTALLER_SECTION);
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t name = LittleEndian<uint32_t>(data, table + i * kSectionHeaderSize);
    // The name must match including its terminating zero, so a longer name with the same start
    // fails; substr clamps at the table's end, so a name cut off there fails too.
    if (name < name_table.size() && name_table.substr(name, wanted.size() + 1) == std::string(wanted) + '\0') {
      return true;
    }
  }
  return false;
}

// The installer without any overlay it carries.
std::optional<std::string> PlainInstaller(const std::string& path, std::string& error) {
  std::string data;
  // A negative size signals failure; a plain size beyond what was read means the file and its
  // overlay length disagree, and is reported as unreadable. The resize drops the trailing overlay.
  const long long plain = SizeWithoutOverlay(path);
  if (plain < 0 || !ReadWholeFile(path, data) || static_cast<unsigned long long>(plain) > data.size()) {
    error = "installer " + path + ": cannot be read";
    return std::nullopt;
  }
  data.resize(static_cast<size_t>(plain));
  return data;
}

// Temporary file beside `out`, made executable and renamed over it.
bool WriteExecutable(const std::string& out, const std::string& data, std::string& error) {
  // The temporary file sits in the target's folder and starts with a dot, so the rename stays on
  // one file system and the target appears complete or not at all.
  const fs::path target(out);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::optional<std::string> tmp = CreateUniqueTempFile(dir, "." + target.filename().string() + ".tmp-", data);
  if (!tmp) {
    error = "cannot write a temporary file in " + dir;
    return false;
  }
  std::error_code ec;
  // Mode 0755 replaces whatever the creation left; on any failure the temporary file is removed so
  // nothing half-written stays beside the target.
  fs::permissions(*tmp, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec || !RenameFile(*tmp, out)) {
    RemoveFile(*tmp);
    error = "cannot create " + out + (ec ? ": " + ec.message() : std::string());
    return false;
  }
  return true;
}

// The Linux installer's web views live in a module beside it (the name the
// gtk backend loads); a branded copy written elsewhere needs one too.
constexpr char kWebModuleName[] = "oru_web_gtk.so";

// A bare name such as "MyInstaller" gives ".", so the folder can still be joined with a file name.
std::string FolderOf(const std::string& path) {
  const fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// Copies the module beside the input installer to beside `out`, as the
// output itself is written: a temporary file renamed over the target.
// Returns the copy's path, empty when there is nothing to copy.
std::optional<std::string> CopyWebModule(const std::string& installer, const std::string& out, std::string& error) {
  // An empty string is success with nothing copied: no module beside the installer, or both in one
  // folder. fs::equivalent with an error code gives false when a folder cannot be resolved. An
  // existing module at the target is replaced without asking for --force.
  const std::string module = (fs::path(FolderOf(installer)) / kWebModuleName).string();
  if (!IsRegularFile(module)) return std::string();
  std::error_code ec;
  if (fs::equivalent(FolderOf(installer), FolderOf(out), ec)) return std::string();
  std::optional<std::string> data = ReadInput(module, error, "web engine module");
  if (!data) return std::nullopt;
  const std::string target = (fs::path(FolderOf(out)) / kWebModuleName).string();
  if (!WriteExecutable(target, *data, error)) return std::nullopt;
  return target;
}

// Advances `i` past the value so the caller's loop skips it. The value is taken as given, so
// "--out --force" names an output called "--force"; "--out" as the last argument gives "--out
// needs a value".
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string& slot, std::string& error) {
  const std::string& flag = args[i];
  if (i + 1 >= args.size()) {
    error = flag + " needs a value";
    return false;
  }
  if (!slot.empty()) {
    error = flag + " is given twice";
    return false;
  }
  slot = args[++i];
  if (slot.empty()) error = flag + " needs a non-empty value";
  return !slot.empty();
}

}  // namespace

int PackExitCode(PackStatus status) {
  switch (status) {
    case PackStatus::kPacked:
      return 0;
    case PackStatus::kRefused:
      return 2;
    case PackStatus::kFailed:
      return 1;
  }
  // Reached only for a value outside the enumerators.
  return 1;
}

// Refusals come first and cost no read of the installer body. The earlier overlay is read from the
// original installer file, not from the stripped copy.
PackResult PackInstaller(const PackOptions& options) {
  if (std::optional<std::string> refusal = CheckPaths(options)) return Refused(*refusal);
  std::string error;
  std::optional<std::vector<OverlayEntry>> entries = ReadEntries(options, error);
  if (!entries) return Refused(error);
  std::optional<std::string> data = PlainInstaller(options.installer, error);
  if (!data) return Failed(error);
  if (!IsOurInstaller(*data)) {
    return Refused("installer " + options.installer + ": not an oru installer executable");
  }
  PackResult result;
  // What an earlier branding carried and this call does not replace stays.
  for (OverlayEntry& earlier : ReadOverlay(options.installer)) {
    // Matched by type and id: a new XML 106 drops the old XML 106, while an old ICON 101 is kept
    // and appended after the new entries, listed in `kept` as "ICON 101".
    const auto replaced = [&](const OverlayEntry& e) { return e.type == earlier.type && e.id == earlier.id; };
    if (std::any_of(entries->begin(), entries->end(), replaced)) continue;
    result.kept.push_back(earlier.type + " " + std::to_string(earlier.id));
    entries->push_back(std::move(earlier));
  }
  *data += BuildOverlay(*entries);
  if (!WriteExecutable(options.out, *data, error)) return Failed(error);
  // Counts the new entries and the kept ones together.
  result.overlay_entries = entries->size();
  // The module is copied after the output is written, so a failed copy returns kFailed with the
  // branded installer already in place.
  std::optional<std::string> module = CopyWebModule(options.installer, options.out, error);
  if (!module) return Failed(error);
  result.web_module = *module;
  return result;
}

std::string PackUsage() {
  return "oru-pack - write a branded copy of a built oru installer, without compiling\n"
         "\n"
         "usage: oru-pack --installer FILE --out FILE [--product-xml FILE] [--lang-xml FILE]\n"
         "                [--skin FILE.zip] [--icon FILE.ico|FILE.png] [--force]\n"
         "\n"
         "Writes a branded copy of a built installer: the plain executable (an overlay it\n"
         "already carries is replaced, not stacked) followed by the given resources, which\n"
         "take precedence over the ones built in.\n"
         "\n"
         "  --installer FILE    the built oru (packed or not); resources of an earlier\n"
         "                      overlay that this call does not replace are kept\n"
         "  --out FILE          the branded installer to write (mode 0755); must be none\n"
         "                      of the input files\n"
         "  --product-xml FILE  product configuration, resource XML 106: root <Product>\n"
         "                      with a decimal <ProductID> and a non-empty <ProductName>\n"
         "  --lang-xml FILE     interface texts, resource XML 131: root <Lang>\n"
         "  --skin FILE.zip     skin archive, resource ZIPRES 133\n"
         "  --icon FILE         .png image, or .ico with PNG images (the largest is packed), resource ICON 101\n"
         "  --force             replace an existing --out\n"
         "  --help              this text\n"
         "  --version           the version\n"
         "\n"
         "At least one resource is required. Every input is checked before anything is\n"
         "written; the output appears complete or not at all.\n"
         "Exit codes: 0 packed (and --help, --version), 1 reading or writing failed,\n"
         "2 refused (bad command line or input; one line on stderr says why).\n"
         "\n"
         "Example:\n"
         "  oru-pack --installer build/src/app/oru --out MyInstaller \\\n"
         "           --product-xml my_product.xml --icon my_icon.png\n";
}

// Flags match exactly, with no --flag=value form; --force may repeat, while a repeated valued flag
// is refused. --version is unknown here because RunOruPack answers it first. On --help the result
// is nullopt with `help` set and `error` untouched.
std::optional<PackOptions> ParsePackArguments(const std::vector<std::string>& args, bool& help, std::string& error) {
  PackOptions options;
  help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string* slot = nullptr;
    if (arg == "--help" || arg == "-h") {
      help = true;
      return std::nullopt;
    }
    if (arg == "--force") {
      options.force = true;
      continue;
    }
    if (arg == "--installer") slot = &options.installer;
    if (arg == "--out") slot = &options.out;
    if (arg == "--product-xml") slot = &options.product_xml;
    if (arg == "--lang-xml") slot = &options.lang_xml;
    if (arg == "--skin") slot = &options.skin;
    if (arg == "--icon") slot = &options.icon;
    if (slot == nullptr) {
      error = "unknown argument " + arg;
      return std::nullopt;
    }
    if (!TakeValue(args, i, *slot, error)) return std::nullopt;
  }
  if (options.installer.empty() || options.out.empty()) {
    error = "--installer and --out are both required";
    return std::nullopt;
  }
  return options;
}

int RunOruPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // --help and --version win over everything else on the line.
  const bool help_asked = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
  if (!help_asked && std::find(args.begin(), args.end(), "--version") != args.end()) {
    out << cli::VersionLine("oru-pack") << "\n";
    return 0;
  }
  if (help_asked) {
    out << PackUsage();
    return 0;
  }
  bool help = false;
  std::string error;
  std::optional<PackOptions> options = ParsePackArguments(args, help, error);
  if (help) {
    out << PackUsage();
    return 0;
  }
  if (!options) {
    err << cli::UsageErrorLine("oru-pack", error);
    return PackExitCode(PackStatus::kRefused);
  }
  const PackResult result = PackInstaller(*options);
  // A failed pack writes exactly one line to `err` and maps its status to 1 or 2.
  if (result.status != PackStatus::kPacked) {
    err << "oru-pack: " << result.error << "\n";
    return PackExitCode(result.status);
  }
  out << "packed " << options->out << " with " << result.overlay_entries << " resource(s)\n";
  if (!result.web_module.empty()) out << "copied the web engine module beside it: " << result.web_module << "\n";
  for (const std::string& kept : result.kept) {
    out << "kept " << kept << " from the earlier overlay of " << options->installer << "\n";
  }
  return 0;
}

}  // namespace oru
