// oru-demo-packages: writes the demo package set into a folder.
//   oru-demo-packages [--setup FILE] [--product FILE] OUT_DIR
//   oru-demo-packages OUT_DIR SETUP_PROGRAM PRODUCT_PROGRAM
// Without them it takes oru-demo-setup and quorvane-demo-product from its
// own folder. The programs may be Windows ones (oru-demo-setup.exe and
// quorvane-demo-product.exe of the Windows build): the package format is the
// same, so this Linux tool writes the Windows package set too.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/cli.h"
#include "demo_setup/demo_packages.h"
#include "platform/process_util.h"

namespace {

// Program name used for help, version and every usage or error line on stderr.
constexpr char kProgram[] = "oru-demo-packages";

constexpr char kHelp[] = R"(oru-demo-packages - write the demo's package set (the packages the demo product server serves)

Usage:
  oru-demo-packages [--setup FILE] [--product FILE] OUT_DIR
  oru-demo-packages OUT_DIR SETUP_PROGRAM PRODUCT_PROGRAM
  oru-demo-packages --help | --version

Writes one package per demo product and architecture into OUT_DIR (created
when missing) and prints each file's path. A package is the setup program
(oru-demo-setup) with the product program (quorvane-demo-product) and a note
appended; both are taken from this program's own folder unless named.

Options:
  --setup FILE    the setup program every package starts with
  --product FILE  the product program the packages install

Named programs may be those of the Windows build: the package format is the
same, so the Windows package set is written here too.

Exit codes:
  0  written
  1  a program could not be read or OUT_DIR could not be written
  2  bad command line (one line on stderr says why)

Examples:
  oru-demo-packages build/demo/packages
  oru-demo-packages --setup build-win/tools/demo_setup/oru-demo-setup.exe \
    --product build-win/tools/demo_setup/quorvane-demo-product.exe build-win/demo/packages
)";

}  // namespace

// Exit codes: whatever AnswerHelpOrVersion or UsageError return for those cases, 1 when writing
// fails, 0 after all paths are printed.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help and version are checked before any option parsing, so they answer even when other
  // arguments would be rejected.
  if (auto code = oru::cli::AnswerHelpOrVersion(kProgram, args, kHelp)) return *code;
  std::optional<std::string> setup;
  std::optional<std::string> product;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // slot points at the optional the option fills, or is null for any other word; a repeated
    // option overwrites its earlier value.
    std::optional<std::string>* slot = arg == "--setup" ? &setup : arg == "--product" ? &product : nullptr;
    if (slot != nullptr) {
      // A missing and an empty following word are both rejected, e.g. "--setup" as the last
      // argument or "--setup ''".
      if (i + 1 >= args.size() || args[i + 1].empty()) return oru::cli::UsageError(kProgram, arg + " needs a file");
      *slot = args[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has size 1, so it falls through to the positional branch instead of being an
      // unknown option.
      return oru::cli::UsageError(kProgram, "unknown option \"" + arg + "\"");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) return oru::cli::UsageError(kProgram, "missing OUT_DIR, the folder to write the packages into");
  // The three-positional form counts only when neither option was given; e.g. --setup plus three
  // positionals reaches the count error below.
  if (positional.size() == 3 && !setup && !product) {
    setup = positional[1];
    product = positional[2];
  } else if (positional.size() != 1) {
    return oru::cli::UsageError(kProgram, "OUT_DIR and optionally SETUP_PROGRAM PRODUCT_PROGRAM, not " +
                                              std::to_string(positional.size()) + " arguments");
  }
  // folder keeps its trailing slash; with no slash, find_last_of returns npos, npos + 1 wraps to 0
  // and folder is empty, so the defaults become bare names.
  std::string own = oru::OwnExecutablePath();
  std::string folder = own.substr(0, own.find_last_of('/') + 1);
  const std::string& out_dir = positional[0];
  std::string error;
  // value_or picks the named program or the default in this program's folder; the defaults carry
  // no .exe suffix.
  if (!oru::demo::WriteDemoPackageSet(setup.value_or(folder + "oru-demo-setup"),
                                      product.value_or(folder + "quorvane-demo-product"), out_dir, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  // Printed only after every package was written; each path is joined with a plain '/' as out_dir
  // was given, not through JoinPath.
  for (const auto& p : oru::demo::DemoPackages()) std::printf("%s/%s\n", out_dir.c_str(), p.file_name.c_str());
  return 0;
}
