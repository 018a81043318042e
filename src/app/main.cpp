// oru: the online installer.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/installer_mark.h"
#include "app/startup.h"
#include "common/cli.h"
#include "platform/locations.h"
#include "platform/process_util.h"
#include "platform/program_arguments.h"
#include "platform/security.h"
#include "platform/terminal.h"
#include "app/window_backend.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/window_front_end.h"

ORU_DEFINE_INSTALLER_MARK();

namespace {

// The one place the backend is chosen: the window (gtk on a display); the headless one
// with the console presenter for Console=1, without a display, and for the
// hidden fork copy (which prints nothing and is never asked anything).
std::unique_ptr<oru::ui::WindowFrontEnd> MakeFrontEnd(const oru::ArgumentMap& args) {
  auto value = [&args](const char* key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
  };
  const bool fork = value("OnlyForkInstallDependent") == "1";
  std::unique_ptr<oru::ui::Backend> backend;
  if (!fork && value("Console") != "1") backend = oru::CreateWindowBackend();
  if (backend) return std::make_unique<oru::ui::WindowFrontEnd>(oru::SystemClock(), std::move(backend), std::nullopt);
  oru::ui::ConsoleOptions console;
  console.out = fork ? nullptr : stdout;
  console.input_fd = 0;
  console.interactive = !fork && oru::IsTerminal(0);
  console.accept_terms = value("AcceptTerms") == "1";
  console.report_contact = value("ReportContact");
  console.report_remark = value("ReportRemark");
  // Nothing shows pages here: the banner ends at once instead of being
  // waited for until the run ends.
  auto headless = std::make_unique<oru::ui::HeadlessBackend>();
  headless->SetPagesUnreachable(true);
  return std::make_unique<oru::ui::WindowFrontEnd>(oru::SystemClock(), std::move(headless), console);
}

}  // namespace

int main(int argc, char** argv) {
  // The program path comes first, as the Windows splitter yields it.
  std::vector<std::string> arguments = oru::ProgramArguments(argc, argv);
  argc = static_cast<int>(arguments.size());
  // Answered before any start-up work: no server, no registry, no lock.
  const std::vector<std::string> options(arguments.begin() + (argc > 0 ? 1 : 0), arguments.end());
  if (auto code = oru::cli::AnswerHelpOrVersion("oru", options, oru::InstallerHelpText())) return *code;
  // The helper run of crash capture needs none of the installer.
  if (auto code = oru::RunCrashReportHelper(arguments)) return *code;
  std::unique_ptr<oru::ui::WindowFrontEnd> front_end = MakeFrontEnd(oru::BuildArgumentMap(arguments));
  oru::StartupServices services;
  services.front_end = front_end.get();
  services.clock = &oru::SystemClock();
  // Checked before the locations are built: building them makes the
  // installer's own folder in the temporary folder.
  services.location_problems = oru::CheckLocationOverrides(&oru::GetEnvironmentVariable);
  const bool temp_usable = std::none_of(services.location_problems.begin(), services.location_problems.end(),
                                        [](const oru::LocationProblem& p) { return p.variable == "ORU_TEMP_DIR"; });
  if (temp_usable) services.locations = oru::ProcessLocations();
  services.is_administrator = &oru::IsAdministrator;
  services.capture_crashes = true;
  services.report_analytics = true;
  return oru::RunInstaller(arguments, services);
}
