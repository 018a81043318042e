// oru-demo-setup: the demo's package installer. Run by the installer with
// the install switches; see docs/package_protocol.md.

#include <string>
#include <vector>

#include "common/cli.h"
#include "demo_setup/demo_install.h"
#include "demo_setup/demo_os.h"
#include "platform/program_arguments.h"

namespace {

// The name the cli helpers put before help, version and usage-error output.
constexpr char kProgram[] = "oru-demo-setup";

constexpr char kHelp[] = R"(oru-demo-setup - the demo's package installer: installs the demo product it carries

Usage:
  <package> /VERYSILENT /LANG=<code> /DIR="<dir>" [/LOG="<file>"] [/ORUWIN=<hex id>]
            [/PID=<id>] [/NOTRUN] [/HOSTINFOPATH="<file>"] [/DEMO_EXIT=<exit>] ...
  oru-demo-setup --help | --version

A demo package is this program with the demo product appended
(oru-demo-packages writes them). The installer runs it with the install
switches: it installs the product into /DIR= (or /installpath:), registers it
in the registry (on Linux the store folder ORU_REGISTRY_DIR), writes its log
to /LOG=, reports progress to the installer's window /ORUWIN= and starts the
product unless /NOTRUN. Unknown /switches are ignored and logged. docs/package_protocol.md
describes every switch.

Exit codes (the package protocol's):
  0    installed
  1    the package cannot be read (this program without a product appended)
  2    bad command line (no switches, an unknown --option)
  4    the files or the registry cannot be written
  any  the code asked for with ORU_DEMO_SETUP_EXIT[_<pid>] or /DEMO_EXIT=
       ("<code>", "<code>+installed", "crash", "hang")

Example:
  build/demo/packages/Setup_x64.exe /VERYSILENT /LANG=en /DIR=/tmp/studio /NOTRUN
)";

}  // namespace

// The order matters. argv[0] is dropped so that only the switches are checked, and --help and
// --version are answered before any other check. Only then do an empty command line and any "--"
// argument end in a usage error. Everything else reaches RunSetup, including single-dash words and
// unknown /switches.
int main(int argc, char** argv) {
  std::vector<std::string> arguments = oru::ProgramArguments(argc, argv);
  if (!arguments.empty()) arguments.erase(arguments.begin());
  if (auto code = oru::cli::AnswerHelpOrVersion(kProgram, arguments, kHelp)) return *code;
  if (arguments.empty()) return oru::cli::UsageError(kProgram, "no install switches given; the installer runs it with them");
  for (const std::string& argument : arguments) {
    // This is checked on every argument, so a stray "--x" after valid switches still refuses the
    // whole run, which per the help text exits with 2.
    if (argument.rfind("--", 0) == 0) return oru::cli::UsageError(kProgram, "unknown option \"" + argument + "\"");
  }
  // The package is this very file, whichever name or descriptor it was
  // started from.
  return oru::demo::RunSetup(arguments, oru::demo::OwnPackageFile());
}
