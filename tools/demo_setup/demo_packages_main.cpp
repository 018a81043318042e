// oru-demo-packages: writes the demo package set into a folder.
//   oru-demo-packages OUT_DIR [SETUP_PROGRAM PRODUCT_PROGRAM]
// Without the two programs it takes oru-demo-setup and
// quorvane-demo-product from its own folder.

#include <cstdio>
#include <string>

#include "demo_setup/demo_packages.h"
#include "platform/process_util.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: oru-demo-packages OUT_DIR [SETUP_PROGRAM PRODUCT_PROGRAM]\n");
    return 2;
  }
  std::string own = oru::OwnExecutablePath();
  std::string folder = own.substr(0, own.find_last_of('/') + 1);
  std::string setup = argc == 4 ? argv[2] : folder + "oru-demo-setup";
  std::string product = argc == 4 ? argv[3] : folder + "quorvane-demo-product";
  std::string error;
  if (!oru::demo::WriteDemoPackageSet(setup, product, argv[1], &error)) {
    std::fprintf(stderr, "oru-demo-packages: %s\n", error.c_str());
    return 1;
  }
  for (const auto& p : oru::demo::DemoPackages()) std::printf("%s/%s\n", argv[1], p.file_name.c_str());
  return 0;
}
