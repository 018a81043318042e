// quorvane-demo-product: the program the demo packages install. Started by
// the installer at the end of a run, it appends one line to its record file
// telling where it runs from, in which folder, as which user and with which
// arguments, so tests and the demo can check the start:
//   exe=<path> cwd=<folder> uid=<n> gid=<n> user=<USER> home=<HOME> args=[a][b]
// (on Windows: ... user=<USERNAME> home=<USERPROFILE> admin=<0|1> args=...).
// The record file is $ORU_DEMO_PRODUCT_RECORD, else
// <ORU_TEMP_DIR or the temporary folder>/quorvane-demo-product-<user>.log.
// With ORU_DEMO_PRODUCT_STAY=1 it keeps running until it is ended (a running
// copy of the product). Besides --help and --version every argument is the
// installer's and is recorded, whatever it is.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cli.h"
#include "demo_setup/demo_os.h"
#include "platform/file_util.h"
#include "platform/process_util.h"
#include "platform/program_arguments.h"

namespace {

constexpr char kHelp[] = R"(quorvane-demo-product - the program the demo packages install

Usage:
  quorvane-demo-product [ARGUMENT ...]
  quorvane-demo-product --help | --version

Appends one line to its record file telling where it runs from, in which
folder, as which user and with which arguments (all of them are recorded):
  exe=<path> cwd=<folder> uid=<n> gid=<n> user=<USER> home=<HOME> args=[a][b]
(on Windows: user=<USERNAME> home=<USERPROFILE> admin=<0|1> instead of the
ids). The record file is $ORU_DEMO_PRODUCT_RECORD, else
<ORU_TEMP_DIR or the temporary folder>/quorvane-demo-product-<user>.log.
With ORU_DEMO_PRODUCT_STAY=1 it keeps running until it is ended.

Exit codes:
  0  recorded
  1  the record file could not be written

Example:
  ORU_DEMO_PRODUCT_RECORD=/tmp/record.log quorvane-demo-product --from-setup
)";

std::string WorkingFolder() {
  std::error_code error;
  const std::u8string text = std::filesystem::current_path(error).u8string();
  if (error) return {};
  return std::string(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> all = oru::ProgramArguments(argc, argv);
  const std::vector<std::string> args(all.empty() ? all.end() : all.begin() + 1, all.end());
  if (auto code = oru::cli::AnswerHelpOrVersion("quorvane-demo-product", args, kHelp)) return *code;
  std::string line = "exe=" + oru::OwnExecutablePath() + " cwd=" + WorkingFolder() + " " +
                     oru::demo::ProductUserText() + " args=";
  for (const std::string& arg : args) line += "[" + arg + "]";
  line += "\n";
  std::string record = oru::GetEnvironmentVariable("ORU_DEMO_PRODUCT_RECORD").value_or("");
  if (record.empty()) record = oru::demo::DefaultRecordPath();
  const bool recorded = oru::AppendToFileNoFollow(record, line);
  if (oru::GetEnvironmentVariable("ORU_DEMO_PRODUCT_STAY").value_or("") == "1") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return recorded ? 0 : 1;
}
