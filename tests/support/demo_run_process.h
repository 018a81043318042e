#pragma once
// The process set up for a whole run in this process: the orchestrator and
// its services reset, the product server with the demo product and the demo
// packages of a sandbox.

#include <string>

#include "product_server/product_server.h"
#include "product_server/server_config.h"
#include "support/demo_package_fixture.h"

namespace oru::testing {

// Points the process at `sandbox` (its resources folder included) and
// resets it for a run: a 64-bit x64 machine, the default service
// endpoints, no cached strategies, reports or analytics, each product its
// own relation, and a fresh orchestrator.
void ResetProcessForDemoRun(const DemoSandbox& sandbox);

// The demo product with the packages of `sandbox`, on a free port.
product_server::ServerConfig DemoServerConfig(DemoSandbox& sandbox);

// Writes `xml` as the product XML (XML_106) of the process's resources
// folder and loads it into the orchestrator. Fails the test (fatally; wrap
// in ASSERT_NO_FATAL_FAILURE) when either step fails.
void LoadProductXml(const std::string& xml);

// Makes the orchestrator's fork copy a shell script of `body` in the
// sandbox: a run in this process would otherwise start this test binary,
// which would run every test again. Fails the test (fatally) when the
// script cannot be made.
void UseForkScript(const DemoSandbox& sandbox, const std::string& body);

}  // namespace oru::testing
