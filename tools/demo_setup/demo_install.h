#pragma once
// What the demo setup program does with its switches: it installs the demo
// product from its own package file into /DIR (or /installpath:, or its
// default folder), registers it in the registry (the file-backed store on
// Linux, the real one on Windows) as the installer's product probes read
// it, writes its log to /LOG=, reports progress and a few events to the
// window /ORUWIN=, honours /NOTRUN and /HOSTINFOPATH=, and exits with the
// code a test asked for. docs/package_protocol.md has the whole protocol.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::demo {

// The exit a test asks for, read from (first found wins):
//   ORU_DEMO_SETUP_EXIT_<product id>, ORU_DEMO_SETUP_EXIT, /DEMO_EXIT=
// Values: "0".."255" (a code other than 0 exits before installing
// anything), "<code>+installed" (install and register, then exit with the
// code), "crash" (dies by SIGSEGV; an access violation on Windows), "hang"
// (waits until killed).
inline constexpr char kExitVariable[] = "ORU_DEMO_SETUP_EXIT";
// ORU_DEMO_SETUP_EXIT_ONCE=<marker file>: the asked exit applies to the one
// run that creates the marker; later runs ignore it (a failure that a
// retry overcomes).
inline constexpr char kExitOnceVariable[] = "ORU_DEMO_SETUP_EXIT_ONCE";
// ORU_DEMO_SETUP_VERSION_<product id>: the version to register instead of
// the package's own (a product that installs another version than asked).
inline constexpr char kVersionVariable[] = "ORU_DEMO_SETUP_VERSION";

struct ExitBehaviour {
  enum class Kind { kCode, kCrash, kHang };
  Kind kind = Kind::kCode;
  int code = 0;
  bool install_anyway = true;  // false for a plain failure code
};

// nullopt for text that is none of the forms above.
std::optional<ExitBehaviour> ParseExitBehaviour(std::string_view text);

// The copy-data text of an event, as the tracking report takes it:
// {"pid":<id>,"event":"<event>","time":"<unix seconds>","data":"<data>"}.
std::string EventText(int product_id, const std::string& event, long long unix_seconds, const std::string& data);

// Runs the setup with `arguments` (without the program name), reading the
// package from `package_path`. Returns the exit code; does not return for
// "crash" and "hang".
int RunSetup(const std::vector<std::string>& arguments, const std::string& package_path);

}  // namespace oru::demo
