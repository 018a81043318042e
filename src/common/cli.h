#pragma once
// The plumbing every program of the project shares on its command line:
// --help and --version answered before anything else, and one line on
// stderr with exit code 2 for a command line the program cannot use.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::cli {

// Exit codes shared by the programs.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// The project's version as built ("4.6.4.0").
std::string_view ProjectVersion();

// "<program> <version>", one line.
std::string VersionLine(std::string_view program);

// When `args` (program name excluded) holds "--help"/"-h" or "--version",
// prints `help` or the version line to `out` and returns kExitOk; nullopt
// otherwise. --help wins when both are given.
std::optional<int> AnswerHelpOrVersion(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view help, std::FILE* out = stdout);

// "<program>: <reason> (see <program> --help)" and a line end.
std::string UsageErrorLine(std::string_view program, std::string_view reason);

// Prints UsageErrorLine to `err` and returns kExitUsage.
int UsageError(std::string_view program, std::string_view reason, std::FILE* err = stderr);

// A whole decimal number in [min, max]; nullopt for anything else
// (signs other than a leading "-", blanks, trailing text, overflow).
std::optional<long long> ParseWholeNumber(std::string_view text, long long min, long long max);

}  // namespace oru::cli
