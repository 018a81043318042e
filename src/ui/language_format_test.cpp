#include "ui/language_format.h"

#include <gtest/gtest.h>

namespace oru {
namespace {

TEST(FormatLanguageTextTest, FillsCheckedDirectives) {
  struct Case {
    const char* pattern;
    std::string expected;
  };
  const Case cases[] = {
      {"Downloading (Time remaining:  %02d:%02d:%02d)", "Downloading (Time remaining:  00:04:07)"},
      {"%s is still installing,%d%s finished.", "Oru is still installing,42% finished."},
      {"100%% done", "100% done"},
      {"%d then %d then %d", "0 then 4 then 7"},
  };
  EXPECT_EQ(FormatLanguageText(cases[0].pattern, {int64_t{0}, int64_t{4}, int64_t{7}}), cases[0].expected);
  EXPECT_EQ(FormatLanguageText(cases[1].pattern, {std::string("Oru"), int64_t{42}, std::string("%")}),
            cases[1].expected);
  EXPECT_EQ(FormatLanguageText(cases[2].pattern, {}), cases[2].expected);
  EXPECT_EQ(FormatLanguageText(cases[3].pattern, {int64_t{0}, int64_t{4}, int64_t{7}}), cases[3].expected);
  EXPECT_EQ(FormatLanguageText("%.2f%%", {99.985}), "99.98%");
}

// A translated text is data: a directive that does not match its argument, a
// missing argument or a conversion we do not fill is left as written, and
// nothing reads memory that was not passed.
TEST(FormatLanguageTextTest, LeavesMismatchedDirectivesAsWritten) {
  EXPECT_EQ(FormatLanguageText("%s and %n and %p", {int64_t{3}}), "%s and %n and %p");
  EXPECT_EQ(FormatLanguageText("%d of %d", {int64_t{1}}), "1 of %d");
  EXPECT_EQ(FormatLanguageText("%123d", {int64_t{1}}), "%123d");
  EXPECT_EQ(FormatLanguageText("%d", {std::string("x")}), "%d");
  EXPECT_EQ(FormatLanguageText("ends with %", {int64_t{1}}), "ends with %");
}

}  // namespace
}  // namespace oru
