/*
 * Answers --help and --version, formats usage errors and parses bounded whole numbers for the
 * project's programs; the version text comes from the ORU_PROJECT_VERSION build definition.
 */
#include "common/cli.h"

#include <charconv>

#ifndef ORU_PROJECT_VERSION
// Builds that do not set the definition report this version.
#define ORU_PROJECT_VERSION "0.0.0.0"
#endif

namespace oru::cli {

std::string_view ProjectVersion() { return ORU_PROJECT_VERSION; }

std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + std::string(ProjectVersion());
}

std::optional<int> AnswerHelpOrVersion(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view help, std::FILE* out) {
  bool help_asked = false;
  bool version_asked = false;
  // Every argument is looked at, so "--version --help" still prints the help, which is checked
  // first.
  for (const std::string& arg : args) {
    help_asked = help_asked || arg == "--help" || arg == "-h";
    version_asked = version_asked || arg == "--version";
  }
  if (help_asked) {
    std::fwrite(help.data(), 1, help.size(), out);
    // Help without a final line end gets one; empty help prints nothing.
    if (!help.empty() && help.back() != '\n') std::fputc('\n', out);
    return kExitOk;
  }
  if (!version_asked) return std::nullopt;
  std::fprintf(out, "%s\n", VersionLine(program).c_str());
  return kExitOk;
}

std::string UsageErrorLine(std::string_view program, std::string_view reason) {
  const std::string name(program);
  return name + ": " + std::string(reason) + " (see " + name + " --help)\n";
}

int UsageError(std::string_view program, std::string_view reason, std::FILE* err) {
  std::fputs(UsageErrorLine(program, reason).c_str(), err);
  return kExitUsage;
}

std::optional<long long> ParseWholeNumber(std::string_view text, long long min, long long max) {
  long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars in base 10 rejects a leading plus or blank and reports overflow through ec.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // ptr stops before trailing text, so "12x" fails; with min 0 and max 255, "300" parses but is
  // out of range and also gives nullopt.
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace oru::cli
