/*
 * File helpers for tests that record a non-fatal failure instead of throwing, so a test keeps
 * running and reports every problem it finds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scoped_temp_dir.h"

namespace oru::testing {

std::string ReadFileForTesting(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file still returns, with empty content, after the expectation failure has been
  // recorded.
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

std::string MakeSymlinkForTesting(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  // These two errors mean the system or the file system has no symbolic links; the returned text
  // is meant as a skip reason rather than a failure.
  if (ec == std::errc::function_not_supported || ec == std::errc::operation_not_supported) {
    return "no symbolic links on this system (" + ec.message() + "): the link cases run on Linux";
  }
  EXPECT_FALSE(ec) << "cannot link " << link << " to " << target << ": " << ec.message();
  // Empty means the link was made, or that some other error was already recorded as a failure.
  return {};
}

}  // namespace oru::testing
