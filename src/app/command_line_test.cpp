/*
 * Tests the command-line helpers against tables of inputs: SplitCommandLine on quoting,
 * backslashes and blanks, BuildArgumentMap on how "key=value" arguments are cut and repeated,
 * ReadStartupArguments on the fork flag and the host facts, and ParseDecimalHandle on which texts
 * count as a signed 32-bit number.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace oru {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

// Lets gtest print a failing parameter as its raw line rather than as the struct's bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.line; }

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, FollowsTheShellRules) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().args) << GetParam().line;
}

// Shows the backslash rules: backslashes are literal unless a quote follows, then each pair gives
// one backslash and an odd one escapes the quote, so `a\\\"b` gives `a\"b` and `a\\"b c"` gives
// `a\b c`; inside quotes a doubled quote gives one quote; an unclosed quote runs to the end. Each
// case is named by testing::CaseName from its index and line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(
        SplitCase{"", {}},
        SplitCase{"oru.exe", {"oru.exe"}},
        SplitCase{R"("C:\Program Files\a\oru.exe" OnlyForkInstallDependent=1 HostLang=English)",
                  {R"(C:\Program Files\a\oru.exe)", "OnlyForkInstallDependent=1", "HostLang=English"}},
        // Backslashes in the program name are never escapes.
        SplitCase{R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},
        SplitCase{"p  a\t\tb   ", {"p", "a", "b"}},
        SplitCase{R"(p "HostVersion=1.2 beta" HostHwnd=12)", {"p", "HostVersion=1.2 beta", "HostHwnd=12"}},
        SplitCase{R"(p Host"Lang=Simplified Chinese")", {"p", "HostLang=Simplified Chinese"}},
        SplitCase{R"(p a\\\"b)", {"p", R"(a\"b)"}},
        SplitCase{R"(p a\\"b c")", {"p", R"(a\b c)"}},
        SplitCase{R"(p a\\b)", {"p", R"(a\\b)"}},
        SplitCase{R"(p "a""b")", {"p", R"(a"b)"}},
        SplitCase{R"(p "" x)", {"p", "", "x"}},
        SplitCase{R"(p "unterminated arg)", {"p", "unterminated arg"}}),
    [](const ::testing::TestParamInfo<SplitCase>& p) { return testing::CaseName(p.index, p.param.line); });

// "HostLang=a=b" keeps "a=b" until the later "HostLang=c" overwrites it; an argument without '=',
// the program path included, maps to an empty value.
TEST(ArgumentMapTest, CutsAtFirstEqualsAndLaterKeysWin) {
  ArgumentMap map = BuildArgumentMap({"/opt/oru", "HostLang=a=b", "Flag", "HostLang=c", "hostlang=lower"});
  EXPECT_EQ(map.at("/opt/oru"), "");
  EXPECT_EQ(map.at("Flag"), "");
  EXPECT_EQ(map.at("HostLang"), "c");
  EXPECT_EQ(map.at("hostlang"), "lower");  // keys are case-sensitive
}

// Only an exact "1" sets the flag; the key is case-sensitive and the last copy of a repeated key
// decides.
TEST(StartupArgumentsTest, ForkOnlyWithValueOne) {
  struct Case {
    std::vector<std::string> args;
    bool fork;
  };
  const Case cases[] = {
      {{"oru"}, false},
      {{"oru", "OnlyForkInstallDependent=1"}, true},
      {{"oru", "OnlyForkInstallDependent=2"}, false},
      {{"oru", "OnlyForkInstallDependent"}, false},
      {{"oru", "OnlyForkInstallDependent="}, false},
      {{"oru", "onlyforkinstalldependent=1"}, false},
      {{"oru", "OnlyForkInstallDependent=1", "OnlyForkInstallDependent=0"}, false},
  };
  // The last argument is printed to name a failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(ReadStartupArguments(BuildArgumentMap(c.args)).fork, c.fork) << c.args.back();
  }
}

TEST(StartupArgumentsTest, ReadsHostFacts) {
  StartupArguments a = ReadStartupArguments(
      BuildArgumentMap({"oru", "OnlyForkInstallDependent=1", "HostLang=Deutsch", "HostVersion=13.1.2", "HostHwnd=4660"}));
  EXPECT_EQ(a.host_lang, "Deutsch");
  EXPECT_EQ(a.host_version, "13.1.2");
  EXPECT_EQ(a.host_hwnd, "4660");
}

// Only a whole decimal text with an optional leading '-' inside INT32_MIN..INT32_MAX passes; a
// '+', spaces, hex digits, trailing letters or one step past either end give nullopt.
TEST(ParseDecimalHandleTest, AcceptsOnlyWholeSigned32BitNumbers) {
  EXPECT_EQ(ParseDecimalHandle("4660"), 4660);
  EXPECT_EQ(ParseDecimalHandle("0"), 0);
  EXPECT_EQ(ParseDecimalHandle("2147483647"), 2147483647);
  EXPECT_EQ(ParseDecimalHandle("-2147483648"), INT32_MIN);
  for (const char* bad : {"", "2147483648", "-2147483649", "0x1234", "12ab", " 12", "12 ", "+12", "abc"}) {
    EXPECT_EQ(ParseDecimalHandle(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace oru
