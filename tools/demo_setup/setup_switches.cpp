/*
 * Turns the installer's argument list into SetupSwitches in one pass. An argument starting with
 * '/' is matched by its upper-cased name: flags match exactly, and valued switches match on the
 * part before the first '=' or on the "/INSTALLPATH:" prefix. Values keep their original case.
 * TakeValue may consume later arguments to close a quote, so it moves the loop index itself. A
 * later repeat of a switch overwrites the earlier value.
 */
#include "demo_setup/setup_switches.h"

#include <cstdlib>

namespace oru::demo {
namespace {

// Handles ASCII only; any byte outside 'a' to 'z' passes through unchanged.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// Drops one pair of surrounding double quotes.
std::string Unquote(const std::string& value) {
  // A lone '"' is shorter than two characters and is returned as it is.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

// True for "\"/opt/My" and for a bare "\"", false for "\"/opt\"" and for any value that does not
// start with a quote.
bool OpensUnclosedQuote(const std::string& value) {
  return !value.empty() && value.front() == '"' && (value.size() == 1 || value.back() != '"');
}

// The value starting in arguments[*i] after `offset`; a quote opened there
// and closed in a later argument takes those arguments along (joined by a
// blank) and moves *i past them.
std::string TakeValue(const std::vector<std::string>& arguments, size_t* i, size_t offset) {
  std::string value = arguments[*i].substr(offset);
  // When no later argument closes the quote, every remaining argument is appended, later switches
  // included, and Unquote then leaves the opening quote in place.
  while (OpensUnclosedQuote(value) && *i + 1 < arguments.size()) {
    ++*i;
    value += " " + arguments[*i];
  }
  return Unquote(value);
}

}  // namespace

SetupSwitches ParseSetupSwitches(const std::vector<std::string>& arguments) {
  SetupSwitches s;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg.empty() || arg[0] != '/') {
      s.extra.push_back(arg);
      continue;
    }
    std::string upper = Upper(arg);
    if (upper == "/VERYSILENT") {
      s.very_silent = true;
    } else if (upper == "/NOPAGE") {
      s.no_page = true;
    } else if (upper == "/NOTRUN") {
      s.not_run = true;
    } else if (upper == "/POP_PRIVACY") {
      s.pop_privacy = true;
    } else if (upper.rfind("/INSTALLPATH:", 0) == 0) {
      const size_t offset = std::string("/INSTALLPATH:").size();
      // An empty "/installpath:" takes the next argument whole, whatever it looks like. With no
      // next argument, the value stays empty.
      if (arg.size() == offset && i + 1 < arguments.size()) {
        ++i;
        s.install_path = TakeValue(arguments, &i, 0);
      } else {
        s.install_path = TakeValue(arguments, &i, offset);
      }
    } else if (size_t eq = arg.find('='); eq != std::string::npos) {
      // The name is cut from the upper-cased copy at the first '='. So "/dir=/opt/q" gives name
      // "/DIR" and value "/opt/q", and "/TOKEN_PRODUCTINSTALL_ARG=--x=1" keeps "--x=1" whole.
      std::string name = upper.substr(0, eq);
      std::string value = TakeValue(arguments, &i, eq + 1);
      if (name == "/LANG") {
        s.lang = value;
      } else if (name == "/LOG") {
        s.log_path = value;
      } else if (name == "/DIR") {
        s.dir = value;
      } else if (name == "/ORUWIN") {
        s.window_hex = value;
      } else if (name == "/PID") {
        char* end = nullptr;
        long id = std::strtol(value.c_str(), &end, 10);
        // The value is accepted only when strtol consumed all of a non-empty value, so "12x"
        // leaves pid unset.
        if (!value.empty() && *end == '\0') s.pid = static_cast<int32_t>(id);
      } else if (name == "/SCENE_CODE") {
        s.scene_code = value;
      } else if (name == "/TOKEN_PRODUCTINSTALL_ARG") {
        s.token_install_arg = value;
      } else if (name == "/HOSTINFOPATH") {
        s.host_info_path = value;
      } else if (name == "/DEMO_EXIT") {
        s.demo_exit = value;
      } else {
        s.unknown.push_back(arg);
      }
    } else {
      s.unknown.push_back(arg);
    }
  }
  return s;
}

}  // namespace oru::demo
