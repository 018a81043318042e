/*
 * Tests ParseSetupSwitches in several cases: the installer's full switch set with quotes already
 * removed, and quoted values kept in one argument or split at blanks across several. It also
 * covers lower- and mixed-case names, an unclosed quote, and which arguments land in unknown and
 * which in extra.
 */
#include "demo_setup/setup_switches.h"

#include <gtest/gtest.h>

namespace oru::demo {
namespace {

// The product's switches as the installer passes them: one argument each,
// quotes already taken off as a command-line split would.
TEST(SetupSwitches, ReadsTheInstallersArguments) {
  // "/installpath:" is followed by a separate argument, and the token switch's value itself
  // contains '='.
  SetupSwitches s = ParseSetupSwitches(
      {"/VERYSILENT", "/NOPAGE", "/LANG=de", "/LOG=/tmp/a b/ORU-1001.log", "/installpath:", "/opt/Q Studio/",
       "/DIR=/opt/Q Studio/", "/ORUWIN=1A2B", "/PID=1001", "/SCENE_CODE=demo", "/POP_PRIVACY",
       "/TOKEN_PRODUCTINSTALL_ARG=--x=1 --y", "/NOTRUN", "/HOSTINFOPATH=/tmp/oru_fork_ldk_1.txt", "clip token"});
  EXPECT_TRUE(s.very_silent);
  EXPECT_TRUE(s.no_page);
  EXPECT_TRUE(s.pop_privacy);
  EXPECT_TRUE(s.not_run);
  EXPECT_EQ(s.lang, "de");
  EXPECT_EQ(s.log_path, "/tmp/a b/ORU-1001.log");
  EXPECT_EQ(s.install_path, "/opt/Q Studio/");
  EXPECT_EQ(s.dir, "/opt/Q Studio/");
  EXPECT_EQ(s.window_hex, "1A2B");
  EXPECT_EQ(s.pid, 1001);
  EXPECT_EQ(s.scene_code, "demo");
  EXPECT_EQ(s.token_install_arg, "--x=1 --y");
  EXPECT_EQ(s.host_info_path, "/tmp/oru_fork_ldk_1.txt");
  EXPECT_EQ(s.extra, std::vector<std::string>{"clip token"});
  EXPECT_TRUE(s.unknown.empty());
}

// The same switches written as in the Part's command line, quotes and all,
// also when a blank split a quoted path over several arguments.
TEST(SetupSwitches, TakesQuotedValuesWhateverTheSplit) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string install_path;
    std::string log;
  };
  const Case cases[] = {
      {{"/DIR=\"/opt/Q Studio\"", "/installpath:\"/opt/Q Studio\"", "/LOG=\"/tmp/l.log\""},
       "/opt/Q Studio", "/opt/Q Studio", "/tmp/l.log"},
      {{"/DIR=\"/opt/My", "Q", "Studio\"", "/installpath:", "\"/opt/My", "Q\"", "/LOG=\"/tmp/x", "y.log\""},
       "/opt/My Q Studio", "/opt/My Q", "/tmp/x y.log"},
      {{"/dir=/opt/q", "/InstallPath:/opt/r", "/log=l"}, "/opt/q", "/opt/r", "l"},
      {{"/DIR=\"/opt/never closed", "/LOG=x"}, "\"/opt/never closed /LOG=x", "", ""},
  };
  for (const Case& c : cases) {
    SetupSwitches s = ParseSetupSwitches(c.args);
    EXPECT_EQ(s.dir, c.dir) << c.args[0];
    EXPECT_EQ(s.install_path, c.install_path) << c.args[0];
    EXPECT_EQ(s.log_path, c.log) << c.args[0];
  }
}

TEST(SetupSwitches, KeepsWhatItDoesNotKnowApart) {
  // "/PID=12x" is not a whole number and "/SILENT" is not "/VERYSILENT". "/FOO=1" is an unknown
  // valued switch. The empty argument counts as extra because it does not start with '/'.
  SetupSwitches s = ParseSetupSwitches({"/PID=12x", "/SILENT", "/FOO=1", "token", "", "/DEMO_EXIT=3+installed"});
  EXPECT_FALSE(s.pid.has_value());
  EXPECT_EQ(s.unknown, (std::vector<std::string>{"/SILENT", "/FOO=1"}));
  EXPECT_EQ(s.extra, (std::vector<std::string>{"token", ""}));
  EXPECT_EQ(s.demo_exit, "3+installed");
}

}  // namespace
}  // namespace oru::demo
