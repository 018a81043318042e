// The small shared helpers: URL host, installer version text, MD5 hex.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/md5.h"
#include "common/text.h"
#include "common/url.h"
#include "common/version_text.h"

namespace oru {
namespace {

TEST(UrlHostTest, IsTheTextBetweenTheSchemeAndThePath) {
  // User information and port stay in the host; without "://" there is no host at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://dl.example/a/b.exe", "dl.example"},
      {"http://user@host:8080/x", "user@host:8080"},
      {"https://[::1]:443", "[::1]:443"},
      {"https://host", "host"},
      {"host/path", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(UrlHost(url), host) << url;
}

TEST(FirstUtf8CharsTest, CountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  // The limit counts characters, not bytes, and a multi-byte character is kept whole or left out.
  const std::vector<Case> cases = {
      {"Deck Installer", 4, "Deck"},
      {"Deck", 4, "Deck"},
      {"Deck", 10, "Deck"},
      {"Deck", 0, ""},
      {"", 3, ""},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},  // two-byte characters
      {"\xE4\xB8\xAD\xE6\x96\x87", 1, "\xE4\xB8\xAD"},  // three-byte
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},  // four-byte
  };
  for (const Case& c : cases) EXPECT_EQ(FirstUtf8Chars(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

TEST(InstallerVersionTextTest, DropsAZeroFourthPartAndFallsBackWhenUnknown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"4.7.1.2", "4.7.1.2"}, {"4.7.1.0", "4.7.1"},   {"10.0.12.0", "10.0.12"}, {"007.1.2.3", "7.1.2.3"},
      {"0.0.0.0", "4.6.4"},   {"", "4.6.4"},          {"4.7", "4.6.4"},         {"4.7.1.2x", "4.6.4"},
      {"1.2.3.4.5", "4.6.4"}, {"a.b.c.d", "4.6.4"},   {"-1.2.3.4", "4.6.4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(InstallerVersionText(in), out) << in;
}

TEST(Md5Test, HexOfKnownDigestsInEitherCase) {
  EXPECT_EQ(Md5Hex("", HexCase::kLower), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc", HexCase::kUpper), "900150983CD24FB0D6963F7D28E17F72");
  // Feeding "abc" in two pieces must match the one-shot digest of "abc" above, in lower case.
  Md5Digest pieces;
  pieces.Update("a", 1);
  pieces.Update("bc", 2);
  EXPECT_EQ(pieces.FinishHex(HexCase::kLower), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(pieces.FinishHex(HexCase::kLower), "") << "a finished digest gives nothing more";
}

TEST(Sha256Test, HexOfKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A 1000-byte input, longer than a single block of the hash.
  EXPECT_EQ(Sha256Hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
}  // namespace oru
