// Every program of the project as a user first meets it: --help, --version,
// no arguments, a wrong option; and the installer's refusal of ORU_*
// variables that name nothing usable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_sandbox.h"
#include "platform/private_folder.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ScopedTempDir;

// Text before the first newline, or the whole text when there is none, since npos as the length
// takes the rest.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Counts newline characters only: "a\n" gives 1, and a last line without a newline is not counted.
size_t LineCount(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// The line that says what the program is: the first one, or the one under
// a manual page's NAME heading.
std::string SummaryLine(const std::string& help) {
  // A plain help text has its summary on the first line.
  std::string first = FirstLine(help);
  if (first != "NAME") return first;
  // Manual-page form: the line after "NAME" with its leading blanks dropped, so "NAME\n
  // oru-fetch - ..." gives "oru-fetch - ...".
  std::string second = FirstLine(help.substr(help.find('\n') + 1));
  return second.substr(second.find_first_not_of(' '));
}

// A program under test: the name its help and version lines must begin with, and the path of its
// binary.
struct Program {
  const char* name;
  std::string path;
};

// The installer's path is built from ORU_BIN_DIR; every other entry is given as a whole path.
const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"oru", std::string(ORU_BIN_DIR) + "/oru"},
      {"oru-fetch", ORU_FETCH_BIN},
      {"oru-pack", ORU_PACK_BIN},
      {"oru-product-server", ORU_PRODUCT_SERVER_BIN},
      {"oru-skin", ORU_SKIN_BIN},
      {"oru-skin-images", ORU_SKIN_IMAGES_BIN},
      {"oru-demo-setup", ORU_DEMO_SETUP_BIN},
      {"quorvane-demo-product", ORU_DEMO_PRODUCT_BIN},
      {"oru-demo-packages", ORU_DEMO_PACKAGES_BIN},
  };
  return programs;
}

class CliE2eTest : public ::testing::Test {
 protected:
  // Runs one program with the given arguments and environment, its output kept under the temporary
  // folder. It waits up to 30 seconds; a run still going fails the test, yet the child is still
  // returned so the later checks can show what it printed.
  std::unique_ptr<ChildProcess> Run(const std::string& path, const std::vector<std::string>& args,
                                    std::map<std::string, std::string> env = {}) {
    ChildOptions o;
    o.argv = {path};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.output_dir = dir_.Child("out");
    std::filesystem::create_directories(o.output_dir);
    auto child = std::make_unique<ChildProcess>(o);
    EXPECT_TRUE(child->Wait(std::chrono::seconds(30)).has_value()) << path << " did not end";
    return child;
  }

  ScopedTempDir dir_;
};

TEST_F(CliE2eTest, EveryProgramExplainsItselfAndItsVersion) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    auto help = Run(p.path, {"--help"});
    EXPECT_EQ(help->Wait(), 0);
    const std::string text = help->Stdout();
    // Accepts either help form, since SummaryLine reads past a "NAME" heading; the line must read
    // "<name> - ...".
    EXPECT_THAT(SummaryLine(text), StartsWith(std::string(p.name) + " - "));
    // What a user looks for; the whole text only when something is missing.
    const auto has = [&text](const char* pattern) {
      // Case-insensitive, so "Exit codes", "EXIT STATUS" and "Examples" all match.
      return std::regex_search(text, std::regex(pattern, std::regex::icase));
    };
    EXPECT_TRUE(has("--version") && has("exit (codes|status)") && has("example")) << text;
    EXPECT_EQ(help->Stderr(), "");

    auto version = Run(p.path, {"--version"});
    EXPECT_EQ(version->Wait(), 0);
    // MatchesRegex must match the whole output: the name, four dot-separated numbers, and exactly
    // one trailing newline.
    EXPECT_THAT(version->Stdout(), ::testing::MatchesRegex(std::string(p.name) + " [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n"));
  }
}

// Each misuse must exit with 2, print nothing on stdout, and write one stderr line that starts
// with "<program>: " and contains the case's reason.
TEST_F(CliE2eTest, MisuseEndsWithOneLineSayingWhatIsWrong) {
  const std::string file = dir_.Child("a-file");
  testing::WriteFileForTesting(file, "x");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string reason;
  };
  // Reasons are substrings of that line, so each case fixes only the part that names the fault.
  // The 33-character --md5 list shows that one bad digest in a comma-separated list is enough to
  // refuse it.
  const std::vector<Case> cases = {
      {"oru-fetch", {}, "missing the URL and the FOLDER"},
      {"oru-fetch", {"--bogus"}, "unknown option \"--bogus\""},
      {"oru-fetch", {"http://127.0.0.1:1/x"}, "missing the FOLDER"},
      {"oru-fetch", {"--segments", "abc", "http://127.0.0.1:1/x", "d"}, "--segments needs a whole number from 1 to 1024, not \"abc\""},
      {"oru-fetch", {"--tries", "0", "http://127.0.0.1:1/x", "d"}, "--tries needs a whole number from 1 to 100"},
      {"oru-fetch", {"http://127.0.0.1:1/x", "d", "--tries"}, "--tries needs a value"},
      {"oru-fetch", {"--md5", "zz", "http://127.0.0.1:1/x", "d"}, "--md5 needs digests of 32 hexadecimal digits"},
      {"oru-fetch", {"--md5", "0123456789abcdef0123456789abcdef,abc", "http://127.0.0.1:1/x", "d"},
       "--md5 needs digests of 32 hexadecimal digits"},
      {"oru-fetch", {"example.com/x", "d"}, "\"example.com/x\" is not an http:// or https:// URL"},
      {"oru-fetch", {"http://127.0.0.1:1/x", file}, "is a file, not a folder"},
      {"oru-pack", {}, "--installer and --out are both required"},
      {"oru-pack", {"--bogus"}, "unknown argument --bogus"},
      {"oru-product-server", {}, "--config FILE or --demo is needed"},
      {"oru-product-server", {"--bogus"}, "unknown option \"--bogus\""},
      {"oru-skin", {}, "--skin and --out are required"},
      {"oru-skin", {"--bogus"}, "unknown argument --bogus"},
      {"oru-skin-images", {}, "needs OUT_SKIN_DIR"},
      {"oru-skin-images", {"--bogus"}, "unknown option \"--bogus\""},
      {"oru-demo-setup", {}, "no install switches given"},
      {"oru-demo-setup", {"--bogus"}, "unknown option \"--bogus\""},
      {"oru-demo-packages", {}, "missing OUT_DIR"},
      {"oru-demo-packages", {"--bogus"}, "unknown option \"--bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.args));
    // A name missing from Programs() fails the case instead of running nothing.
    auto program = std::find_if(Programs().begin(), Programs().end(),
                                [&](const Program& p) { return std::string(p.name) == c.program; });
    ASSERT_NE(program, Programs().end());
    auto run = Run(program->path, c.args);
    EXPECT_EQ(run->Wait(), 2);
    EXPECT_THAT(FirstLine(run->Stderr()), StartsWith(std::string(c.program) + ": "));
    EXPECT_THAT(FirstLine(run->Stderr()), HasSubstr(c.reason));
    // Exactly one newline on stderr, so the reason line is the whole error output.
    EXPECT_EQ(LineCount(run->Stderr()), 1u) << run->Stderr();
    EXPECT_EQ(run->Stdout(), "");
  }
}

// --help and --version come before every step of start-up: nothing is
// checked, written or locked, even with locations that would be refused.
TEST_F(CliE2eTest, InstallerAnswersHelpWithoutStartingUp) {
  const std::string sandbox = dir_.Child("sandbox");
  std::filesystem::create_directories(sandbox);
  std::map<std::string, std::string> env = testing::SandboxEnvironment(sandbox);
  // A lock folder that does not exist; the later test shows an ordinary start refuses it, so a
  // help or version run that got as far as start-up would not exit with 0.
  env["ORU_LOCK_DIR"] = dir_.Child("no-such-folder");
  // The entry count of the sandbox before the runs; an unchanged count afterwards shows nothing
  // was added there.
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(sandbox), {});
  // Help and version are answered first even after installer settings such as Console=1 or
  // OnlyForkInstallDependent=1.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--version"}, {"Console=1", "--help"}, {"OnlyForkInstallDependent=1", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = Run(std::string(ORU_BIN_DIR) + "/oru", args, env);
    EXPECT_EQ(run->Wait(), 0);
    EXPECT_THAT(FirstLine(run->Stdout()), StartsWith("oru "));
    EXPECT_EQ(run->Stderr(), "");
  }
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(sandbox), {}), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.Child("no-such-folder")));
}

// Each ORU_* location set to a path that does not exist, and to a file
// where a folder belongs (a folder where a file belongs): the installer
// refuses to start, naming the variable and the path on stderr and, when
// the temporary folder is usable, in the log.
TEST_F(CliE2eTest, InstallerRefusesEveryUnusableLocationVariable) {
  const std::string sandbox = dir_.Child("sandbox");
  std::filesystem::create_directories(sandbox);
  // Gives the sandbox the mode of a shared temporary folder: everyone may write, and only the
  // owner of an entry may remove it.
  ASSERT_EQ(chmod(sandbox.c_str(), 01777), 0);
  const std::string missing = dir_.Child("missing/folder");
  const std::string file = dir_.Child("plain-file");
  testing::WriteFileForTesting(file, "not a folder");
  const std::string folder = dir_.Child("a-folder");
  std::filesystem::create_directories(folder);
  const char* kFolders[] = {"ORU_TEMP_DIR",         "ORU_REGISTRY_DIR",   "ORU_LOCK_DIR", "ORU_PROGRAM_FILES",
                            "ORU_PROGRAM_FILES_X86", "ORU_COMMON_DOCUMENTS", "ORU_LOCAL_APP_DATA", "ORU_DESKTOP",
                            "ORU_RESOURCE_DIR",     "ORU_DISK_ROOTS"};
  struct Case {
    std::string variable;
    std::string value;
    std::string path;  // the one the refusal names
    std::string reason;
  };
  std::vector<Case> cases;
  // Every folder variable gets two cases: a missing path and a plain file.
  for (const char* variable : kFolders) {
    cases.push_back({variable, missing, missing, "no such folder"});
    cases.push_back({variable, file, file, "a file, not a folder"});
  }
  // ORU_DISK_ROOTS is a colon-separated list: a usable first entry does not hide a missing second,
  // and the refusal names only the missing path.
  cases.push_back({"ORU_DISK_ROOTS", folder + ":" + missing, missing, "no such folder"});
  // ORU_CA_BUNDLE is the one file variable, so the reasons are the file forms: no such file, and a
  // folder that is not a regular file.
  cases.push_back({"ORU_CA_BUNDLE", missing, missing, "no such file"});
  cases.push_back({"ORU_CA_BUNDLE", folder, folder, "not a regular file"});

  // The log sits in the private folder named for this user inside the sandbox.
  const std::string log = sandbox + "/" + PrivateFolderName(geteuid()) + "/Quorvane/ORU/qvORU.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    std::map<std::string, std::string> env = testing::SandboxEnvironment(sandbox);
    env[c.variable] = c.value;
    std::filesystem::remove(log);
    auto run = Run(std::string(ORU_BIN_DIR) + "/oru", {"Console=1"}, env);
    // A refused location ends the run with 255, unlike the 2 of a command-line misuse.
    EXPECT_EQ(run->Wait(), 255);
    const std::string line = c.variable + "=" + c.path + " cannot be used: " + c.reason;
    EXPECT_EQ(FirstLine(run->Stderr()), "oru: " + line + ".") << run->Stderr();
    EXPECT_EQ(run->Stdout(), "");
    // With ORU_TEMP_DIR refused no log file may appear; for every other variable the refusal line
    // must be in the log as an [ERROR] entry.
    if (c.variable == "ORU_TEMP_DIR") {
      EXPECT_FALSE(std::filesystem::exists(log));
    } else {
      ASSERT_TRUE(std::filesystem::exists(log));
      EXPECT_THAT(testing::ReadFileForTesting(log), HasSubstr("[ERROR] " + line + ".\n"));
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a refused start creates nothing";
  }
}

}  // namespace
}  // namespace oru
