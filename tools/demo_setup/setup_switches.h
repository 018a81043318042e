#pragma once
// The command line of a package installer, as the installer builds it:
//   /VERYSILENT /NOPAGE /LANG=<code> /LOG="<file>" /installpath: "<dir>"
//   /DIR="<dir>" /ORUWIN=<hex window id> /PID=<id> /SCENE_CODE=<code>
//   /POP_PRIVACY /TOKEN_PRODUCTINSTALL_ARG=<args> /NOTRUN
//   /HOSTINFOPATH="<file>" <clipboard token>
// plus the demo's own /DEMO_EXIT=<behaviour>. Switch names are matched
// without regard to case. A value may be quoted; a quoted value with blanks
// that reached us split over several arguments (a command line split at
// blanks) is joined again. "/installpath:" takes its value from the same
// argument or, when nothing follows the colon, from the next one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oru::demo {

struct SetupSwitches {
  bool very_silent = false;
  bool no_page = false;
  bool not_run = false;
  bool pop_privacy = false;
  std::string lang;
  std::string log_path;
  std::string install_path;  // /installpath:
  std::string dir;           // /DIR=
  std::string window_hex;    // /ORUWIN=, as written
  std::optional<int32_t> pid;
  std::string scene_code;
  std::string token_install_arg;
  std::string host_info_path;
  std::string demo_exit;  // /DEMO_EXIT=
  // Arguments that are no switch (the clipboard token), in order.
  std::vector<std::string> extra;
  // Switches this program does not know, as written (ignored, logged).
  std::vector<std::string> unknown;
};

SetupSwitches ParseSetupSwitches(const std::vector<std::string>& arguments);

}  // namespace oru::demo
