// oru-demo-setup: the demo's package installer. Run by the installer with
// the install switches; see docs/package_protocol.md.

#include <string>
#include <vector>

#include "demo_setup/demo_install.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The package is this very file, whichever name or descriptor it was
  // started from.
  return oru::demo::RunSetup(arguments, "/proc/self/exe");
}
