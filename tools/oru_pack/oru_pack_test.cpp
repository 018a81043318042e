/*
 * Tests oru-pack three ways: PackInstaller called directly, RunOruPack with captured streams, and
 * the built tool run as a child process. The fixture copies a real installer and writes small
 * resource files into in/, leaving out/ for outputs so a test can show what was or was not written
 * there. Packed files are checked with ReadOverlay and SizeWithoutOverlay against the installer's
 * original bytes. A parameterized suite sets up one bad input per case, then checks the status,
 * exit code and message, and checks that no file was created or changed.
 */
#include "oru_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "config/xml_document.h"
#include "platform/resources.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::ScopedTempDir;
using testing::WriteFileForTesting;

// A well-formed product file with a numeric ProductID and a non-empty ProductName, the fields the
// refusal cases below break one at a time.
constexpr char kProductXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Product><ProductID>1001</ProductID>"
    "<ProductName>Quorvane Studio</ProductName><ProductBrand>Quorvane</ProductBrand></Product>";
constexpr char kLangXml[] = "<?xml version=\"1.0\"?><Lang><en><Install>Install</Install></en></Lang>";
// Only the first bytes carry a format signature (zip here, PNG below); the rest is arbitrary text,
// so the refusal cases can tell which check looks at which bytes.
const std::string kSkinZip = std::string("PK\x03\x04", 4) + "skin.xml-and-more";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bits";

// One image of an .ico built by Ico(); size goes into the one-byte width and height fields of the
// directory entry.
struct IcoImage {
  int size;  // width and height; 256 is written as 0
  std::string data;
};

// An .ico file: the header, the image directory, then the images.
std::string Ico(const std::vector<IcoImage>& images) {
  // Little-endian encoder: emits the low `bytes` bytes of v, lowest first, so le(0x1234, 2) yields
  // 0x34 then 0x12.
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // Six-byte header: reserved 0, type 1, then the image count; body collects the image data in the
  // same order as the directory entries.
  std::string head = le(0, 2) + le(1, 2) + le(static_cast<uint32_t>(images.size()), 2), body;
  // Images start after the header and one 16-byte entry per image. For kIco's three images the
  // first lies at 6 + 48 = 54, the 40-byte bitmap ends at 94, the 16-byte PNG ends at 110, and the
  // 13-byte PNG ends the 123-byte file.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const IcoImage& image : images) {
    // A side of 256 or more does not fit the one-byte field and is written as 0, so the 256-pixel
    // PNG in kIco gets 0 here.
    const uint32_t side = image.size >= 256 ? 0 : static_cast<uint32_t>(image.size);
    // Directory entry: width, height, two zero bytes, 1 plane, 32 bits per pixel, then the image's
    // byte length and its offset from the start of the file.
    head += le(side, 1) + le(side, 1) + le(0, 2) + le(1, 2) + le(32, 2) +
            le(static_cast<uint32_t>(image.data.size()), 4) + le(offset, 4);
    offset += static_cast<uint32_t>(image.data.size());
    body += image.data;
  }
  return head + body;
}

// 40 copies of one byte; the IcoOfBitmapsOnly case uses it to give an .ico that holds no PNG
// image.
const std::string kBmp = std::string(40, '\x28');  // a bitmap image's header, as an .ico stores it
// Bitmaps and a small PNG besides: the 256-pixel PNG is what gets packed.
const std::string kIco = Ico({{32, kBmp}, {256, kPng}, {16, std::string("\x89PNG\r\n\x1a\n", 8) + "small"}});

// Lists only the direct children of dir, so comparing it before and after a call shows whether a
// temporary or partial file was left next to the output.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Where one test's files live: inputs in in/, outputs in out/ (so a refusal
// can be shown to leave out/ alone).
struct Paths {
  explicit Paths(const ScopedTempDir& dir)
      : in_dir(dir.Child("in")),
        out_dir(dir.Child("out")),
        installer(in_dir + "/oru"),
        product(in_dir + "/product.xml"),
        lang(in_dir + "/lang.xml"),
        skin(in_dir + "/skin.zip"),
        icon(in_dir + "/app.ico"),
        out(out_dir + "/branded") {}
  std::string in_dir, out_dir, installer, product, lang, skin, icon, out;
};

class OruPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths only names the folders; they must exist before any file is written into them.
    fs::create_directories(p_.in_dir);
    fs::create_directories(p_.out_dir);
    // A real executable with the installer's mark: the packed copy must still run.
    fs::copy_file(ORU_PACK_TEST_INSTALLER, p_.installer);
    // Kept to compare with each output's leading bytes and to show that a refusal leaves the
    // installer unchanged.
    installer_bytes_ = ReadFileForTesting(p_.installer);
    WriteFileForTesting(p_.product, kProductXml);
    WriteFileForTesting(p_.lang, kLangXml);
    WriteFileForTesting(p_.skin, kSkinZip);
    WriteFileForTesting(p_.icon, kIco);
  }

  // Options that give every resource; each test or refusal case then changes only what it needs.
  PackOptions AllInputs(const std::string& out) const {
    PackOptions o;
    o.installer = p_.installer;
    o.out = out;
    o.product_xml = p_.product;
    o.lang_xml = p_.lang;
    o.skin = p_.skin;
    o.icon = p_.icon;
    return o;
  }

  // Compares in order, so the order of the overlay's entries is part of what is checked. The
  // ASSERT ends only this helper, not the calling test.
  static void ExpectOverlay(const std::string& file, const std::vector<OverlayEntry>& expected) {
    std::vector<OverlayEntry> got = ReadOverlay(file);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, expected[i].type) << i;
      EXPECT_EQ(got[i].id, expected[i].id) << i;
      EXPECT_EQ(got[i].data, expected[i].data) << i;
    }
  }

  // dir_ is declared before p_ and so is built first; p_'s initializer reads it.
  ScopedTempDir dir_;
  const Paths p_{dir_};
  std::string installer_bytes_;
};

TEST_F(OruPackTest, OutputIsThePlainExecutableFollowedByEveryResourceAndStillRuns) {
  const PackResult result = PackInstaller(AllInputs(p_.out));
  ASSERT_EQ(result.status, PackStatus::kPacked) << result.error;

  // Entries appear as product, lang, skin, icon. The icon entry holds the 256-pixel PNG taken out
  // of kIco, not the .ico file itself.
  ExpectOverlay(p_.out, {{"XML", 106, kProductXml}, {"XML", 131, kLangXml}, {"ZIPRES", 133, kSkinZip},
                       {"ICON", 101, kPng}});
  EXPECT_EQ(SizeWithoutOverlay(p_.out), static_cast<long long>(installer_bytes_.size()));
  EXPECT_EQ(ReadFileForTesting(p_.out).substr(0, installer_bytes_.size()), installer_bytes_);
  // Masking with perms::all drops the setuid, setgid and sticky bits, leaving the plain 0755 that
  // PackInstaller promises.
  EXPECT_EQ(fs::status(p_.out).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(NamesIn(p_.out_dir), std::set<std::string>{"branded"}) << "no temporary file is left beside the output";

  ChildOptions run;
  run.argv = {p_.out};
  // Runs the packed copy with no arguments and expects exit code 0, showing that the appended
  // overlay did not stop the executable from running.
  ChildProcess packed(run);
  ASSERT_TRUE(packed.started());
  EXPECT_EQ(packed.Wait(), 0);
}

// The installer's web engine module lies beside it: a branded copy written
// to another folder gets the module beside it too, or it would show no page.
TEST_F(OruPackTest, TheWebEngineModuleGoesBesideAnOutputInAnotherFolder) {
  // The literal is split so the hex escape ends after 7f; written as "\x7fELF", the E would be
  // read as another hex digit.
  const std::string module_bytes = "\x7f" "ELF module";
  WriteFileForTesting(p_.in_dir + "/oru_web_gtk.so", module_bytes);

  PackResult result = PackInstaller(AllInputs(p_.out));
  ASSERT_EQ(result.status, PackStatus::kPacked) << result.error;
  EXPECT_EQ(result.web_module, p_.out_dir + "/oru_web_gtk.so");
  EXPECT_EQ(ReadFileForTesting(p_.out_dir + "/oru_web_gtk.so"), module_bytes);
  EXPECT_EQ(fs::status(p_.out_dir + "/oru_web_gtk.so").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(NamesIn(p_.out_dir), (std::set<std::string>{"branded", "oru_web_gtk.so"}));

  // Beside the input already: nothing to copy.
  result = PackInstaller(AllInputs(p_.in_dir + "/branded"));
  ASSERT_EQ(result.status, PackStatus::kPacked) << result.error;
  EXPECT_EQ(result.web_module, "");
  EXPECT_EQ(ReadFileForTesting(p_.in_dir + "/oru_web_gtk.so"), module_bytes);
}

// Re-branding replaces what it is given and keeps the rest of the earlier
// overlay (a new language file alone must not drop the product XML).
TEST_F(OruPackTest, RepackingReplacesTheGivenEntriesAndKeepsTheOthers) {
  const std::string first = p_.out_dir + "/first";
  ASSERT_EQ(PackInstaller(AllInputs(first)).status, PackStatus::kPacked);

  const std::string other_product =
      "<Product><ProductID>2002</ProductID><ProductName>Other</ProductName></Product>";
  WriteFileForTesting(p_.product, other_product);
  // This time the icon is a plain .png file, which is accepted as it stands.
  WriteFileForTesting(p_.icon, kPng);
  PackOptions again;
  // The first packed output is the input here, so its overlay is what gets replaced or kept.
  again.installer = first;
  again.out = p_.out;
  again.product_xml = p_.product;
  again.icon = p_.icon;
  const PackResult result = PackInstaller(again);
  ASSERT_EQ(result.status, PackStatus::kPacked) << result.error;
  // The entries not replaced are reported in their earlier order, in the form "TYPE id".
  EXPECT_EQ(result.kept, (std::vector<std::string>{"XML 131", "ZIPRES 133"}));

  // The entries given in this call come first, in product, icon order, followed by the kept
  // entries.
  const std::vector<OverlayEntry> expected = {
      {"XML", 106, other_product}, {"ICON", 101, kPng}, {"XML", 131, kLangXml}, {"ZIPRES", 133, kSkinZip}};
  ExpectOverlay(p_.out, expected);
  // Equality with the plain installer followed by one overlay shows that the earlier overlay was
  // removed rather than left in front of the new one.
  EXPECT_EQ(ReadFileForTesting(p_.out), installer_bytes_ + BuildOverlay(expected)) << "never stacked";

  // The tool says what it kept.
  const std::string lang_only = p_.out_dir + "/lang_only";
  std::ostringstream out;
  std::ostringstream err;
  // Repacks the second output with a new lang file only: product, icon and skin are kept, giving
  // four entries.
  ASSERT_EQ(RunOruPack({"--installer", p_.out, "--out", lang_only, "--lang-xml", p_.lang}, out, err), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("kept XML 106 from the earlier overlay of " + p_.out));
  EXPECT_EQ(ReadOverlay(lang_only).size(), 4u);
}

TEST_F(OruPackTest, ForceReplacesAnExistingOutputWhole) {
  // The old output is a file that is not an installer. Its full replacement shows the earlier
  // content did not become a prefix of the new one.
  WriteFileForTesting(p_.out, "an older build");
  PackOptions options = AllInputs(p_.out);
  options.force = true;
  ASSERT_EQ(PackInstaller(options).status, PackStatus::kPacked);
  EXPECT_EQ(SizeWithoutOverlay(p_.out), static_cast<long long>(installer_bytes_.size()));
  EXPECT_EQ(ReadOverlay(p_.out).size(), 4u);
}

// One refusal: arrange breaks one input or option, and error_part is a piece of the expected
// message.
struct RefusalCase {
  const char* name;
  std::function<void(const Paths&, PackOptions&)> arrange;
  const char* error_part;
};

// gtest finds this overload by argument-dependent lookup and prints the case's name instead of its
// raw bytes when a case fails.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class OruPackRefusalTest : public OruPackTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OruPackRefusalTest, IsRefusedBeforeAnythingIsWritten) {
  PackOptions options = AllInputs(p_.out);
  // The snapshots below are taken after arrange, so a symlink, hard link or file it creates at out
  // is part of the baseline that must survive.
  GetParam().arrange(p_, options);
  const std::set<std::string> out_before = NamesIn(p_.out_dir);
  // symlink_status does not follow links, so a symlink or folder at out does not count; only a
  // regular file, including a hard link, has its content compared afterwards.
  const bool out_existed = fs::is_regular_file(fs::symlink_status(p_.out));
  const std::string existing = out_existed ? ReadFileForTesting(p_.out) : std::string();

  std::vector<std::string> inputs_before;
  // Reads the fixture's input files even when a case points the options at other paths, so a write
  // through a link or a path spelled another way still shows up.
  for (const std::string* input : {&p_.installer, &p_.product, &p_.lang, &p_.skin, &p_.icon}) {
    inputs_before.push_back(ReadFileForTesting(*input));
  }

  const PackResult result = PackInstaller(options);

  std::vector<std::string> inputs_after;
  for (const std::string* input : {&p_.installer, &p_.product, &p_.lang, &p_.skin, &p_.icon}) {
    inputs_after.push_back(ReadFileForTesting(*input));
  }
  EXPECT_EQ(inputs_after, inputs_before) << "no input is touched";
  EXPECT_EQ(result.status, PackStatus::kRefused);
  EXPECT_EQ(PackExitCode(result.status), 2);
  EXPECT_THAT(result.error, HasSubstr(GetParam().error_part));
  EXPECT_EQ(NamesIn(p_.out_dir), out_before) << "nothing new beside the output";
  if (out_existed) {
    EXPECT_EQ(ReadFileForTesting(p_.out), existing);
  }
  // Compared with the bytes captured in SetUp, not with the snapshot taken after arrange, so the
  // installer must match the original copy.
  EXPECT_EQ(ReadFileForTesting(p_.installer), installer_bytes_);
}

void Write(const std::string& path, const std::string& data) { WriteFileForTesting(path, data); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, OruPackRefusalTest,
    ::testing::Values(
        RefusalCase{"ProductRootIsNotProduct",
                    [](const Paths& p, PackOptions&) {
                      Write(p.product, "<Config><ProductID>1</ProductID><ProductName>x</ProductName></Config>");
                    },
                    "product.xml: the root element is <Config>, not <Product>"},
        RefusalCase{"ProductIdMissing",
                    [](const Paths& p, PackOptions&) { Write(p.product, "<Product><ProductName>x</ProductName></Product>"); },
                    "<ProductID> must be a decimal number"},
        RefusalCase{"ProductIdWithPathCharacters",
                    [](const Paths& p, PackOptions&) {
                      // An ID with a slash and dots is refused because it is not decimal, and the
                      // message quotes the text it found.
                      Write(p.product, "<Product><ProductID>1/../x</ProductID><ProductName>x</ProductName></Product>");
                    },
                    "found \"1/../x\""},
        RefusalCase{"ProductNameEmpty",
                    [](const Paths& p, PackOptions&) {
                      Write(p.product, "<Product><ProductID>1</ProductID><ProductName></ProductName></Product>");
                    },
                    "<ProductName> is missing or empty"},
        RefusalCase{"ProductXmlMissing",
                    [](const Paths& p, PackOptions& o) { o.product_xml = p.in_dir + "/absent.xml"; },
                    "absent.xml: cannot be read"},
        RefusalCase{"LangRootIsNotLang", [](const Paths& p, PackOptions&) { Write(p.lang, "<Language/>"); },
                    "lang.xml: the root element is <Language>, not <Lang>"},
        RefusalCase{"LangNotWellFormed", [](const Paths& p, PackOptions&) { Write(p.lang, "<Lang><en></Lang>"); },
                    "lang.xml does not parse"},
        RefusalCase{"SkinNotAZip", [](const Paths& p, PackOptions&) { Write(p.skin, "<skin/>"); },
                    "skin.zip: not a zip archive"},
        RefusalCase{"IconMissing", [](const Paths& p, PackOptions& o) { o.icon = p.in_dir + "/none.ico"; },
                    "none.ico: cannot be read"},
        RefusalCase{"IconNotAnImage", [](const Paths& p, PackOptions&) { Write(p.icon, "GIF89a"); },
                    "neither an .ico nor a .png"},
        RefusalCase{"IcoOfBitmapsOnly", [](const Paths& p, PackOptions&) { Write(p.icon, Ico({{32, kBmp}})); },
                    "app.ico: it holds bitmap images only, and the installer shows PNG icons"},
        RefusalCase{"IcoDirectoryCutShort",
                    [](const Paths& p, PackOptions&) { Write(p.icon, Ico({{256, kPng}}).substr(0, 12)); },
                    "app.ico: its image directory is empty or cut short"},
        RefusalCase{"IcoImageOutsideTheFile",
                    [](const Paths& p, PackOptions&) {
                      // Two 16-byte images follow a 38-byte header and directory, so the second
                      // ends at byte 70. Dropping the last byte leaves a 69-byte file that the
                      // second image overruns.
                      const std::string ico = Ico({{16, kPng}, {256, kPng}});
                      Write(p.icon, ico.substr(0, ico.size() - 1));
                    },
                    "app.ico: image 2 lies outside the file"},
        RefusalCase{"InstallerMissing", [](const Paths& p, PackOptions& o) { o.installer = p.in_dir + "/no-oru"; },
                    "no-oru: not a readable file"},
        RefusalCase{"OutIsTheInstaller",
                    [](const Paths& p, PackOptions& o) {
                      o.out = p.installer;
                      o.force = true;
                    },
                    "is the installer itself"},
        RefusalCase{"OutIsTheInstallerSpelledOtherwise",
                    [](const Paths& p, PackOptions& o) {
                      // Resolves to in/oru through .. and ., so the check must compare the files
                      // themselves, not the path strings.
                      o.out = p.out_dir + "/../in/./oru";
                      o.force = true;
                    },
                    "is the installer itself"},
        RefusalCase{"OutIsALinkToTheInstaller",
                    [](const Paths& p, PackOptions& o) {
                      fs::create_symlink(p.installer, p.out);
                      o.force = true;
                    },
                    "is the installer itself"},
        RefusalCase{"OutIsAHardLinkToTheInstaller",
                    [](const Paths& p, PackOptions& o) {
                      // A hard link shares the installer's inode under another name; writing it
                      // would change the installer.
                      fs::create_hard_link(p.installer, p.out);
                      o.force = true;
                    },
                    "is the installer itself"},
        RefusalCase{"OutIsTheProductXml",
                    [](const Paths& p, PackOptions& o) {
                      o.out = p.product;
                      o.force = true;
                    },
                    "is the --product-xml input"},
        RefusalCase{"OutIsALinkToTheLangXml",
                    [](const Paths& p, PackOptions& o) {
                      fs::create_symlink(p.lang, p.out);
                      o.force = true;
                    },
                    "is the --lang-xml input"},
        RefusalCase{"OutIsAHardLinkToTheSkin",
                    [](const Paths& p, PackOptions& o) {
                      fs::create_hard_link(p.skin, p.out);
                      o.force = true;
                    },
                    "is the --skin input"},
        RefusalCase{"InstallerIsNotAnExecutable",
                    [](const Paths& p, PackOptions& o) { o.installer = p.product; },
                    "product.xml: not an oru installer executable"},
        RefusalCase{"InstallerIsAnotherProgram",
                    [](const Paths& p, PackOptions& o) {
                      // A real executable without the installer's mark, so the check cannot pass
                      // for any file that merely runs.
                      o.installer = p.in_dir + "/true";
                      fs::copy_file("/bin/true", o.installer);
                    },
                    "/true: not an oru installer executable"},
        RefusalCase{"OutExistsWithoutForce", [](const Paths& p, PackOptions&) { Write(p.out, "an earlier build"); },
                    "exists already (use --force"},
        RefusalCase{"OutIsAFolder",
                    [](const Paths& p, PackOptions& o) {
                      fs::create_directories(p.out);
                      o.force = true;
                    },
                    "is a folder"},
        RefusalCase{"NoResourceGiven",
                    [](const Paths&, PackOptions& o) {
                      // With every resource cleared, only the installer and out remain, and the
                      // call is refused.
                      o.product_xml.clear();
                      o.lang_xml.clear();
                      o.skin.clear();
                      o.icon.clear();
                    },
                    "nothing to pack"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(OruPackTest, ProductXmlThatDoesNotParseIsRefusedWithTheReadersMessageAndFileName) {
  const std::string broken = "<?xml version=\"1.0\"?><Product><ProductName>Broken</Product>";
  WriteFileForTesting(p_.product, broken);
  // Parses the same broken text with the XML reader to learn its exact message, which the refusal
  // must repeat along with the file's path.
  XmlDocument reader;
  ASSERT_FALSE(reader.SetDoc(std::string_view(broken)));
  ASSERT_FALSE(reader.GetResult().empty());

  const PackResult result = PackInstaller(AllInputs(p_.out));

  EXPECT_EQ(result.status, PackStatus::kRefused);
  EXPECT_THAT(result.error, HasSubstr(p_.product));
  EXPECT_THAT(result.error, HasSubstr(reader.GetResult()));
  // out/ must be empty afterwards: no output and no temporary file.
  EXPECT_TRUE(NamesIn(p_.out_dir).empty());
}

TEST_F(OruPackTest, UnwritableDestinationFailsWithoutLeavingAnything) {
  // The parent folder does not exist, so the failure comes while writing. This gives kFailed and
  // exit code 1, not a refusal.
  const PackResult result = PackInstaller(AllInputs(p_.out_dir + "/missing-folder/branded"));
  EXPECT_EQ(result.status, PackStatus::kFailed);
  EXPECT_EQ(PackExitCode(result.status), 1);
  EXPECT_THAT(result.error, HasSubstr("missing-folder"));
  EXPECT_TRUE(NamesIn(p_.out_dir).empty());
}

struct CommandLineCase {
  std::vector<std::string> args;
  int exit_code;
  const char* stderr_part;
};

TEST_F(OruPackTest, CommandLine) {
  // Each case must exit with 2 and never create out. The last case gives its flags in a different
  // order and passes a product file as --lang-xml, so the file's content is checked too.
  const std::vector<CommandLineCase> cases = {
      {{"--installer", p_.installer}, 2, "--installer and --out are both required"},
      {{"--installer", p_.installer, "--out"}, 2, "--out needs a value"},
      {{"--installer", p_.installer, "--out", p_.out, "--skin", p_.skin, "--skin", p_.skin}, 2, "--skin is given twice"},
      {{"--installer", p_.installer, "--out", p_.out, "--colour", "red"}, 2, "unknown argument --colour"},
      {{"--installer", "", "--out", p_.out, "--icon", p_.icon}, 2, "--installer needs a non-empty value"},
      {{"--out", p_.out, "--installer", p_.installer, "--lang-xml", p_.product}, 2, "not <Lang>"},
  };
  for (const CommandLineCase& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunOruPack(c.args, out, err), c.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_THAT(err.str(), HasSubstr(c.stderr_part)) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(fs::exists(p_.out)) << ::testing::PrintToString(c.args);
  }

  std::ostringstream help_out;
  std::ostringstream help_err;
  // --help exits 0 and its text must name every flag.
  EXPECT_EQ(RunOruPack({"--help"}, help_out, help_err), 0);
  for (const char* flag : {"--installer", "--out", "--product-xml", "--lang-xml", "--skin", "--icon", "--force"}) {
    EXPECT_THAT(help_out.str(), HasSubstr(flag));
  }

  std::ostringstream ok_out;
  std::ostringstream ok_err;
  // --force with no existing output is accepted; only the skin is given, so the overlay holds that
  // one entry.
  EXPECT_EQ(RunOruPack({"--installer", p_.installer, "--out", p_.out, "--force", "--skin", p_.skin}, ok_out, ok_err), 0)
      << ok_err.str();
  ExpectOverlay(p_.out, {{"ZIPRES", 133, kSkinZip}});
}

// The misuses reported against the tool, run as a user would.
TEST_F(OruPackTest, TheToolRefusesToWriteOverAnInputOrPackANonInstaller) {
  const std::string built = p_.out_dir + "/built";
  ASSERT_EQ(PackInstaller(AllInputs(built)).status, PackStatus::kPacked);
  struct Case {
    std::vector<std::string> args;
    const char* stderr_part;
  };
  const Case cases[] = {
      {{"--installer", p_.installer, "--out", p_.product, "--product-xml", p_.product, "--force"},
       "is the --product-xml input"},
      {{"--installer", p_.lang, "--out", p_.out, "--lang-xml", p_.lang}, "not an oru installer executable"},
  };
  // Runs the built tool binary itself, so its exit code and streams are checked as a user would
  // see them.
  for (const Case& c : cases) {
    ChildOptions o;
    o.argv = {ORU_PACK_BIN};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.output_dir = dir_.Child("logs");
    fs::create_directories(o.output_dir);
    ChildProcess tool(o);
    EXPECT_EQ(tool.Wait(), 2) << c.stderr_part;
    EXPECT_THAT(tool.Stderr(), HasSubstr(c.stderr_part));
    // A refused run must not print anything containing "packed".
    EXPECT_THAT(tool.Stdout(), ::testing::Not(HasSubstr("packed")));
    EXPECT_EQ(ReadFileForTesting(p_.product), kProductXml);
    EXPECT_EQ(ReadFileForTesting(p_.lang), kLangXml);
    EXPECT_FALSE(fs::exists(p_.out));
  }
}

// Runs the built tool as a child process and checks its exit code and stderr.
TEST_F(OruPackTest, TheToolReportsARefusedProductXmlOnStderrWithExitCode2) {
  WriteFileForTesting(p_.product, "<Product><ProductName>Broken</Product>");
  ChildOptions refused;
  refused.argv = {ORU_PACK_BIN, "--installer", p_.installer, "--out", p_.out, "--product-xml", p_.product};
  refused.output_dir = dir_.Child("logs");
  fs::create_directories(refused.output_dir);
  ChildProcess tool(refused);
  EXPECT_EQ(tool.Wait(), 2);
  EXPECT_THAT(tool.Stderr(), HasSubstr("product.xml does not parse"));
  EXPECT_FALSE(fs::exists(p_.out));

  WriteFileForTesting(p_.product, kProductXml);
  // The same command, once the product file is fixed, packs without --force, showing the refused
  // run left nothing at out.
  ChildProcess packed(refused);
  EXPECT_EQ(packed.Wait(), 0) << packed.Stderr();
  ExpectOverlay(p_.out, {{"XML", 106, kProductXml}});
}

}  // namespace
}  // namespace oru
