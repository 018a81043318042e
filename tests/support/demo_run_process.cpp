/*
 * Prepares this process for a full orchestrator run against a sandbox: it points locations and
 * services at test settings and resets every cache and singleton a run touches. The helpers below
 * then give the product server config, load a product XML into the orchestrator, and swap the
 * orchestrator's fork target for a shell script. ResetProcessForDemoRun must run before
 * LoadProductXml, since the XML is written into the resources folder it sets up.
 */
#include "support/demo_run_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "probes/installed_products.h"
#include "server_api/service_endpoints.h"
#include "server_api/strategy_services.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru::testing {

void ResetProcessForDemoRun(const DemoSandbox& sandbox) {
  Locations loc = ProcessLocations();
  // The resources folder lives inside the sandbox, so product XML written by LoadProductXml goes
  // there.
  loc.resource_dir = WithTrailingSeparator(sandbox.Path("resources"));
  CreateDirectoryLevels(loc.resource_dir);
  SetProcessLocationsForTesting(loc);
  SetMachineFactsForTesting(MachineFacts());  // a 64-bit x64 machine
  SetServiceEndpoints(DefaultServiceEndpoints());
  ResetStrategyCachesForTesting();
  ReportStore::Instance().ResetForTesting();
  ResetAnalyticsForTesting();
  // Each product id maps to a relation list holding only itself.
  SetRelationIdsProviderForTesting([](int32_t id) { return std::vector<int32_t>{id}; });
  OruMgr::Instance().ResetForTesting();
}

product_server::ServerConfig DemoServerConfig(DemoSandbox& sandbox) {
  product_server::ServerConfig config = product_server::DemoConfig(sandbox.Packages());
  // Port 0 makes the server take a free port.
  config.port = 0;
  return config;
}

void LoadProductXml(const std::string& xml) {
  // ASSERT_* only returns from this function, which is why callers need ASSERT_NO_FATAL_FAILURE to
  // stop the test itself.
  ASSERT_TRUE(WriteFileAtomically(ProcessLocations().resource_dir + "XML_106", xml));
  ASSERT_TRUE(OruMgr::Instance().LoadLocalXml());
}

void UseForkScript(const DemoSandbox& sandbox, const std::string& body) {
  const std::string fork = sandbox.Path("oru_fork");
  ASSERT_TRUE(WriteFileAtomically(fork, "#!/bin/sh\n" + body + "\n"));
  // The script must be executable, or starting it as the fork target would fail.
  ASSERT_EQ(::chmod(fork.c_str(), 0755), 0);
  OruMgr::Instance().SetSelfPathForTesting(fork);
}

}  // namespace oru::testing
