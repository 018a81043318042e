// oru-demo-packages: writes the demo package set into a folder.
//   oru-demo-packages OUT_DIR [SETUP_PROGRAM PRODUCT_PROGRAM]
// Without the two programs it takes oru-demo-setup and
// quorvane-demo-product from its own folder.

#include <cstdio>
#include <string>
#include <vector>

#include "common/cli.h"
#include "demo_setup/demo_packages.h"
#include "platform/process_util.h"

namespace {

constexpr char kProgram[] = "oru-demo-packages";

constexpr char kHelp[] = R"(oru-demo-packages - write the demo's package set (the packages the demo product server serves)

Usage:
  oru-demo-packages OUT_DIR [SETUP_PROGRAM PRODUCT_PROGRAM]
  oru-demo-packages --help | --version

Writes one package per demo product and architecture into OUT_DIR (created
when missing) and prints each file's path. A package is SETUP_PROGRAM
(oru-demo-setup) with PRODUCT_PROGRAM (quorvane-demo-product) and a note
appended; without the two, both are taken from this program's own folder.

Exit codes:
  0  written
  1  a program could not be read or OUT_DIR could not be written
  2  bad command line (one line on stderr says why)

Example:
  oru-demo-packages build/demo/packages
)";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = oru::cli::AnswerHelpOrVersion(kProgram, args, kHelp)) return *code;
  for (const std::string& arg : args) {
    if (arg.size() > 1 && arg[0] == '-') return oru::cli::UsageError(kProgram, "unknown option \"" + arg + "\"");
  }
  if (args.empty()) return oru::cli::UsageError(kProgram, "missing OUT_DIR, the folder to write the packages into");
  if (args.size() != 1 && args.size() != 3) {
    return oru::cli::UsageError(kProgram, "OUT_DIR and optionally SETUP_PROGRAM PRODUCT_PROGRAM, not " +
                                              std::to_string(args.size()) + " arguments");
  }
  std::string own = oru::OwnExecutablePath();
  std::string folder = own.substr(0, own.find_last_of('/') + 1);
  std::string setup = args.size() == 3 ? args[1] : folder + "oru-demo-setup";
  std::string product = args.size() == 3 ? args[2] : folder + "quorvane-demo-product";
  std::string error;
  if (!oru::demo::WriteDemoPackageSet(setup, product, args[0], &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  for (const auto& p : oru::demo::DemoPackages()) std::printf("%s/%s\n", args[0].c_str(), p.file_name.c_str());
  return 0;
}
