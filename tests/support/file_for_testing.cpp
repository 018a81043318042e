#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scoped_temp_dir.h"

namespace oru::testing {

std::string ReadFileForTesting(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileForTesting(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace oru::testing
