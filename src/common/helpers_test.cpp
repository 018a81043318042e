// The small shared helpers: URL host, installer version text, MD5 hex.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/md5.h"
#include "common/url.h"
#include "common/version_text.h"

namespace oru {
namespace {

TEST(UrlHostTest, IsTheTextBetweenTheSchemeAndThePath) {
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
  Md5Digest pieces;
  pieces.Update("a", 1);
  pieces.Update("bc", 2);
  EXPECT_EQ(pieces.FinishHex(HexCase::kLower), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(pieces.FinishHex(HexCase::kLower), "") << "a finished digest gives nothing more";
}

}  // namespace
}  // namespace oru
