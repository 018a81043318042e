/*
 * Tests the skin layer from the outside. The first group covers the parsers of the skin's value
 * forms: colours, rects, sizes, booleans and image descriptions. A separate test covers the path
 * check that keeps every skin read inside the skin. The Skin tests open skins from an in-memory
 * zip, from a folder, and through Open with a path of either kind. Zip skins are built on the fly
 * with libzip in a temporary folder, and images go through EncodePng so that decoding sees real
 * PNG bytes.
 */
#include "ui/toolkit/skin.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "ui/toolkit/geometry.h"

namespace oru::ui {
namespace {

using oru::testing::ScopedTempDir;
using oru::testing::WriteFileForTesting;

// Builds a width×height image in one colour; Solid(4, 3, c) holds 12 pixels, all equal to c.
ImageData Solid(int width, int height, std::uint32_t argb) {
  return ImageData{width, height, std::vector<std::uint32_t>(static_cast<size_t>(width * height), argb)};
}

// A zip file of (name, bytes) entries, made with libzip as the build does
// with cmake -E tar.
std::string MakeZip(const ScopedTempDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string path = dir.Child("skin.zip");
  int err = 0;
  // ZIP_TRUNCATE lets a second call in the same folder replace the earlier skin.zip instead of
  // adding to it.
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(zip, nullptr);
  for (const auto& [name, bytes] : files) {
    // With 0 as the last argument libzip does not free the buffer, so the bytes stay owned by
    // `files` until zip_close has read them.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(zip), 0);  // reads the buffers, which outlive it
  return oru::testing::ReadFileForTesting(path);
}

TEST(SkinValuesTest, ParsesTheSkinsValueForms) {
  EXPECT_EQ(ParseColor("#ff1398F0"), (Color{0xff1398f0}));
  EXPECT_EQ(ParseColor("#7a7b7f"), (Color{0xff7a7b7f}));  // six digits are opaque
  EXPECT_EQ(ParseColor(" #00000000 "), (Color{0}));
  // Refused in turn: empty, no '#', seven digits, a non-hex digit, and text after the colour.
  for (const char* bad : {"", "ff1398f0", "#ff1398f", "#gg000000", "#ff1398f0 x"}) {
    EXPECT_EQ(ParseColor(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(FormatColor(Color{0xff1398f0}), "#ff1398f0");
  // A colour with alpha 0x0a survives formatting and parsing, so FormatColor always writes the
  // alpha digits.
  EXPECT_EQ(ParseColor(FormatColor(Color{0x0a0b0c0d})), (Color{0x0a0b0c0d}));
  EXPECT_EQ(ParseRect("106,22,496,46"), (Rect{106, 22, 496, 46}));
  EXPECT_EQ(ParseRect("-4, 0, 10 ,20"), (Rect{-4, 0, 10, 20}));
  // Exactly four integers are needed: too few, too many, an empty field, letters and fractions all
  // fail.
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "1,,3,4", "a,b,c,d", "1.5,2,3,4"}) {
    EXPECT_EQ(ParseRect(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseSize("600,400"), (Size{600, 400}));
  EXPECT_EQ(ParseBool("true"), true);
  EXPECT_EQ(ParseBool("1"), std::nullopt);
}

TEST(SkinValuesTest, ParsesImageDescriptions) {
  EXPECT_EQ(ParseImageRef("warn.png"), (ImageRef{"warn.png", {}, {}, {}}));
  // An empty description is an empty ImageRef, not a failure.
  EXPECT_EQ(ParseImageRef(""), ImageRef{});
  EXPECT_EQ(ParseImageRef("file='folder_bk.png' corner='5,5,5,5'"),
            (ImageRef{"folder_bk.png", {}, Insets{5, 5, 5, 5}, {}}));
  EXPECT_EQ(ParseImageRef("file='btn.png' source='0,0,92,28' dest='2,2,30,30'"),
            (ImageRef{"btn.png", Rect{0, 0, 92, 28}, {}, Rect{2, 2, 30, 30}}));
  // Values must be quoted and the quote closed, unknown keys such as fade are refused, and corner
  // needs four numbers.
  for (const char* bad : {"file='a.png", "file=a.png", "file='a.png' fade='100'", "file='a.png' corner='5,5'"}) {
    EXPECT_EQ(ParseImageRef(bad), std::nullopt) << bad;
  }
}

TEST(SkinValuesTest, OnlyRelativePathsInsideTheSkinAreSafe) {
  for (const char* ok : {"skin.xml", "images/warn.png", "a/b/c.png"}) EXPECT_TRUE(IsSafeSkinPath(ok)) << ok;
  // Refused: empty, absolute, any '..' step, empty or '.' segments, backslashes and a trailing
  // slash.
  for (const char* bad : {"", "/etc/passwd", "../x.png", "images/../../x", "a//b", "a/./b", "images\\warn.png",
                          "dir/"}) {
    EXPECT_FALSE(IsSafeSkinPath(bad)) << bad;
  }
}

TEST(SkinTest, ReadsFilesAndImagesFromAZipInMemory) {
  ScopedTempDir dir;
  const std::string png = EncodePng(Solid(4, 3, 0xff1398f0));
  ASSERT_FALSE(png.empty());
  // bad.png is a readable file that does not decode, which tests Image's failure apart from a
  // missing file.
  std::string zip = MakeZip(dir, {{"skin.xml", "<Window/>"}, {"images/blue.png", png}, {"bad.png", "not a png"}});
  std::string error;
  std::unique_ptr<Skin> skin = Skin::FromZip(zip, &error);
  ASSERT_NE(skin, nullptr) << error;
  EXPECT_EQ(skin->ReadFile("skin.xml"), "<Window/>");
  EXPECT_EQ(skin->ReadFile("missing.xml"), std::nullopt);
  // ReadFile applies the same path check, so a '..' path gives nothing even when the target could
  // exist.
  EXPECT_EQ(skin->ReadFile("../skin.xml"), std::nullopt);

  std::shared_ptr<const ImageData> blue = skin->Image("images/blue.png");
  ASSERT_NE(blue, nullptr);
  EXPECT_EQ(blue->width, 4);
  EXPECT_EQ(blue->height, 3);
  EXPECT_EQ(blue->pixels.front(), 0xff1398f0u);
  // The second lookup returns the same shared_ptr, so the image is cached after the first decode.
  EXPECT_EQ(skin->Image("images/blue.png"), blue);  // decoded once
  EXPECT_EQ(skin->Image("bad.png"), nullptr);
  EXPECT_EQ(skin->Image("missing.png"), nullptr);

  // A run-time image comes before a file of the same name.
  skin->AddImage("images/blue.png", Solid(1, 1, 0xffff0000));
  EXPECT_EQ(skin->Image("images/blue.png")->pixels.front(), 0xffff0000u);
}

TEST(SkinTest, AZipOfTheSkinFolderReadsAsItsContents) {
  ScopedTempDir dir;
  // Every entry sits under the single folder skin/, yet names are looked up without it; FromZip is
  // also called here without an error pointer.
  std::unique_ptr<Skin> skin = Skin::FromZip(MakeZip(dir, {{"skin/skin.xml", "<Window/>"}, {"skin/a/b.txt", "b"}}));
  ASSERT_NE(skin, nullptr);
  EXPECT_EQ(skin->ReadFile("skin.xml"), "<Window/>");
  EXPECT_EQ(skin->ReadFile("a/b.txt"), "b");
}

TEST(SkinTest, RefusesWhatIsNotASkin) {
  std::string error;
  // Bytes that start like an archive but break off are refused, and the error names the skin
  // archive.
  EXPECT_EQ(Skin::FromZip("PK\x03\x04 broken", &error), nullptr);
  EXPECT_NE(error.find("skin archive"), std::string::npos) << error;
  ScopedTempDir dir;
  // A missing folder and a missing zip path both give nullptr.
  EXPECT_EQ(Skin::FromFolder(dir.Child("nothing"), &error), nullptr);
  EXPECT_EQ(Skin::Open(dir.Child("nothing.zip"), &error), nullptr);
}

TEST(SkinTest, ReadsAFolderSkinAndOpensEitherForm) {
  ScopedTempDir dir;
  WriteFileForTesting(dir.Child("skin.xml"), "<Window/>");
  // Open on a folder path yields a folder skin whose folder() is that path.
  std::unique_ptr<Skin> folder = Skin::Open(dir.path());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->folder(), dir.path());
  EXPECT_EQ(folder->ReadFile("skin.xml"), "<Window/>");
  // Absolute paths are refused on folder skins too, not only in zips.
  EXPECT_EQ(folder->ReadFile("/etc/hostname"), std::nullopt);

  const std::string zip_path = dir.Child("copy.zip");
  WriteFileForTesting(zip_path, MakeZip(dir, {{"skin.xml", "<Window size='1,1'/>"}}));
  std::unique_ptr<Skin> zip = Skin::Open(zip_path);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->ReadFile("skin.xml"), "<Window size='1,1'/>");
}

}  // namespace
}  // namespace oru::ui
