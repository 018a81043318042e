// A fresh folder under the user's temporary folder (%TEMP%), named with
// forward slashes like every path the tests build from it.

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include <gtest/gtest.h>

#include "support/scoped_temp_dir.h"

namespace oru::testing {

ScopedTempDir::ScopedTempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    ADD_FAILURE() << "no temporary folder: " << ec.message();
    return;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "oru-test-%08x", static_cast<unsigned>(random()));
    const fs::path candidate = base / name;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.generic_string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a folder under " << base.generic_string() << ": " << ec.message();
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace oru::testing
