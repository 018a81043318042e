/*
 * Tests the preview tool end to end. The cases cover rendering the shipped skin in English and
 * Japanese and checking each picture's size and colours, and comparing folder and zip renders byte
 * for byte. Others check that a broken window is reported while the rest are rendered, the command
 * line's exit codes and messages, and a vendor's texts file. Pictures are read back with
 * DecodePng; the skin folder, screenshot folder and embedded archive come from ORU_SKIN_DIR,
 * ORU_SCREENSHOT_DIR and resource ZIPRES 133.
 */
#include "oru_skin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/resources.h"
#include "support/scoped_temp_dir.h"
#include "ui/toolkit/skin.h"

namespace oru::tools {
namespace {

// This is the write order RenderAll follows: the five main window states, the four dialogs in
// their loop order, then the mask.
const std::vector<std::string> kPreviewFiles = {
    "skin.png",           "skin_settings.png",  "skin_download.png", "skin_download_privacy.png",
    "skin_failed.png",    "installconfirm.png", "messagebox.png",    "privacybox.png",
    "redeembox.png",      "mask.png"};

std::optional<ui::ImageData> ReadPng(const std::string& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return std::nullopt;
  return ui::DecodePng(bytes);
}

// Opaque colours that cover at least 0.5 % of the picture: a finished
// window has its background, text, buttons and pictures; a blank or
// half-drawn one has one or two.
size_t MainColours(const ui::ImageData& image) {
  std::map<uint32_t, size_t> counts;
  for (uint32_t p : image.pixels) {
    // Only opaque pixels count. Alpha is dropped and each colour channel keeps only its top four
    // bits, so shades that differ slightly count as one colour.
    if ((p >> 24) == 0xff) ++counts[p & 0xf0f0f0];
  }
  size_t n = 0;
  // count * 200 >= total means at least 0.5 %: in a 600 by 400 picture, a colour needs 1200
  // pixels.
  for (const auto& [colour, count] : counts) n += count * 200 >= image.pixels.size() ? 1 : 0;
  return n;
}

// Pixels are stored row by row, with width pixels per row.
uint32_t PixelAt(const ui::ImageData& image, int x, int y) {
  return image.pixels[static_cast<size_t>(y) * image.width + x];
}

// The shipped skin in English and Japanese, from the folder and from the
// archive the build embeds; the pictures stay in build/screenshots.
class ShippedSkinPreview : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedSkinPreview, RendersEveryWindowFinished) {
  const std::string lang = GetParam();
  const std::string out = std::string(ORU_SCREENSHOT_DIR) + "/skin-" + lang;
  std::vector<SkinPreview> written;
  std::vector<std::string> errors;
  // The options are given in field order: skin, lang, texts_file, out_dir.
  ASSERT_TRUE(RenderSkinPreviews({ORU_SKIN_DIR, lang, "", out}, &written, &errors));
  // gtest streams the message only when the check fails, so errors.front() is read only when there
  // is an error.
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::vector<std::string> files;
  for (const SkinPreview& p : written) files.push_back(p.file);
  EXPECT_EQ(files, kPreviewFiles);

  for (const std::string& file : kPreviewFiles) {
    std::optional<ui::ImageData> image = ReadPng(out + "/" + file);
    ASSERT_TRUE(image) << file;
    // Requires at least three main colours, so a blank or half-drawn picture fails.
    EXPECT_GE(MainColours(*image), 3u) << file << " looks blank";
  }
  std::optional<ui::ImageData> welcome = ReadPng(out + "/skin.png");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->width, 600);
  EXPECT_EQ(welcome->height, 400);
  // The Install button's face is the skin's blue (opaque; a light sheen
  // at the top).
  const uint32_t face = PixelAt(*welcome, 210, 270);
  EXPECT_EQ(face >> 24, 0xffu);
  EXPECT_LT((face >> 16) & 0xff, 0x40u) << std::hex << face;
  EXPECT_GT(face & 0xff, 0xe0u) << std::hex << face;
  // The deferred-consent state sets the client height to 456, and the picture must show it.
  std::optional<ui::ImageData> privacy = ReadPng(out + "/skin_download_privacy.png");
  ASSERT_TRUE(privacy);
  EXPECT_EQ(privacy->height, 456);
  std::optional<ui::ImageData> mask = ReadPng(out + "/mask.png");
  ASSERT_TRUE(mask);
  // Composite takes the larger width of the mask and the download page under it, and that width
  // must come to 640.
  EXPECT_EQ(mask->width, 640);
}

// The generator names each test by its language code.
INSTANTIATE_TEST_SUITE_P(Languages, ShippedSkinPreview, ::testing::Values("en", "ja"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(OruSkinTest, ArchiveAndFolderGiveTheSamePictures) {
  // The embedded archive is written to disk because RenderSkinPreviews takes a path.
  std::optional<std::string> zip = LoadResource("ZIPRES", 133, "");
  ASSERT_TRUE(zip) << "the skin archive is not embedded in the test";
  testing::ScopedTempDir dir;
  const std::string zip_path = dir.path() + "/skin.zip";
  ASSERT_TRUE(WriteFileAtomically(zip_path, *zip));
  std::vector<SkinPreview> from_zip, from_folder;
  // One error list serves both runs, so an error from either run fails the check.
  std::vector<std::string> errors;
  ASSERT_TRUE(RenderSkinPreviews({zip_path, "en", "", dir.path() + "/zip"}, &from_zip, &errors));
  ASSERT_TRUE(RenderSkinPreviews({ORU_SKIN_DIR, "en", "", dir.path() + "/folder"}, &from_folder, &errors));
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(from_zip.size(), from_folder.size());
  for (const SkinPreview& p : from_zip) {
    std::string a, b;
    ASSERT_TRUE(ReadWholeFile(dir.path() + "/zip/" + p.file, a));
    ASSERT_TRUE(ReadWholeFile(dir.path() + "/folder/" + p.file, b));
    // The same skin must encode to byte-identical PNGs from either source.
    EXPECT_TRUE(a == b) << p.file;
  }
}

// A skin whose message box does not parse still previews its other windows
// and names the broken file and element.
TEST(OruSkinTest, BrokenWindowIsReportedAndTheOthersAreRendered) {
  testing::ScopedTempDir dir;
  const std::string skin = dir.path() + "/skin";
  ASSERT_TRUE(CreateDirectoryLevels(skin));
  // Copies each listed file of the shipped skin, so that only messagebox.xml differs.
  for (const FileEntry& entry : ListFiles(ORU_SKIN_DIR)) {
    std::string data;
    ASSERT_TRUE(ReadWholeFile(std::string(ORU_SKIN_DIR) + "/" + entry.name, data));
    ASSERT_TRUE(WriteFileAtomically(skin + "/" + entry.name, data));
  }
  // The misspelled element Buton makes messagebox.xml fail to build. The run must still exit 1,
  // name the file and the element on stderr, write no messagebox.png and write the other pictures.
  ASSERT_TRUE(WriteFileAtomically(skin + "/messagebox.xml",
                                  "<Window size=\"248,248\"><Layout name=\"lay_main\"><Buton name=\"btn_ok\"/>"
                                  "</Layout></Window>"));
  std::string out, err;
  EXPECT_EQ(RunOruSkin({"--skin", skin, "--lang", "de", "--out", dir.path() + "/out"}, out, err), 1);
  EXPECT_NE(err.find("messagebox.xml"), std::string::npos) << err;
  EXPECT_NE(err.find("Buton"), std::string::npos) << err;
  EXPECT_FALSE(PathExists(dir.path() + "/out/messagebox.png"));
  EXPECT_TRUE(PathExists(dir.path() + "/out/privacybox.png"));
  EXPECT_TRUE(PathExists(dir.path() + "/out/skin.png"));
}

TEST(OruSkinTest, CommandLineErrors) {
  testing::ScopedTempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{}, 2, "--skin and --out are required"},
      {{"--skin", ORU_SKIN_DIR}, 2, "--skin and --out are required"},
      {{"--skin"}, 2, "--skin needs a value"},
      {{"--colour", "red"}, 2, "unknown argument --colour"},
      {{"--skin", dir.path() + "/none", "--out", dir.path() + "/o"}, 1, "/none"},
      {{"--skin", ORU_SKIN_DIR, "--out", dir.path() + "/o", "--lang", "xx"}, 1, "no built-in texts for language \"xx\""},
      {{"--skin", ORU_SKIN_DIR, "--out", dir.path() + "/o", "--texts", dir.path() + "/missing.xml"}, 1,
       "cannot read the texts file"},
  };
  // Code 2 cases are usage errors. Code 1 cases fail before any window is rendered, and their
  // message may appear anywhere in err.
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(RunOruSkin(c.args, out, err), c.code) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// A vendor's own texts file replaces the built-in texts.
TEST(OruSkinTest, TextsFileGivesTheWindowsTheirTexts) {
  testing::ScopedTempDir dir;
  const std::string texts = dir.path() + "/fi.xml";
  // Only Btn_Install is given. fi has no built-in texts, but the texts file is used instead, so
  // the run reports no error.
  ASSERT_TRUE(WriteFileAtomically(texts, "<Lang><item name=\"Btn_Install\">Asenna</item></Lang>"));
  std::vector<SkinPreview> fi, en;
  std::vector<std::string> errors;
  ASSERT_TRUE(RenderSkinPreviews({ORU_SKIN_DIR, "fi", texts, dir.path() + "/fi"}, &fi, &errors));
  ASSERT_TRUE(RenderSkinPreviews({ORU_SKIN_DIR, "en", "", dir.path() + "/en"}, &en, &errors));
  std::string a, b;
  ASSERT_TRUE(ReadWholeFile(dir.path() + "/fi/skin.png", a));
  ASSERT_TRUE(ReadWholeFile(dir.path() + "/en/skin.png", b));
  EXPECT_NE(a, b);  // "Asenna" on the button instead of "Install"
  ASSERT_TRUE(ReadWholeFile(dir.path() + "/fi/skin_failed.png", a));
  ASSERT_TRUE(ReadWholeFile(dir.path() + "/en/skin_failed.png", b));
  EXPECT_EQ(a, b);  // every other text falls back to English
}

}  // namespace
}  // namespace oru::tools
