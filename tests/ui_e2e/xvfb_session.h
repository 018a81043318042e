#pragma once
// A private X display for tests of real GTK windows: Xvfb on a free display,
// a session bus with the accessibility bus activated on it, and the
// environment that points GTK, AT-SPI and the X tools at them. GTK opens its
// display once per process, so one session serves every test of a binary.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"

namespace oru::testing {

// The path of `name` on PATH, or empty.
std::string FindProgram(const std::string& name);
// Debian's python3-pyatspi belongs to the system's Python, which a
// developer's PATH may hide behind another one.
std::string SystemPython();

class XvfbSession {
 public:
  XvfbSession() = default;
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  // Empty when everything runs; otherwise why the test cannot run here.
  std::string Start(const ScopedTempDir& dir);
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::string address_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ScopedEnv> env_;
};

// The one session of a test binary: started by the first test that asks,
// stopped when the binary's tests are done (GTK opens its display once per
// process, so every test of the binary must share it).
class SessionEnvironment : public ::testing::Environment {
 public:
  // Empty when the session runs; otherwise why it cannot.
  static const std::string& Start();
  // A folder that lives as long as the session.
  static const ScopedTempDir& dir();
  void TearDown() override;
};

}  // namespace oru::testing
