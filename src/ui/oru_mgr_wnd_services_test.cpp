/*
 * Unit tests of OruMgrWndServices against the process-wide OruMgr, which is reset before and after
 * each test. Each test sets configuration fields or tasks directly on the orchestrator and then
 * checks what the services return or write into ReportStore. The browser test and the
 * running-check test redirect the registry into a temporary folder and restore the saved locations
 * at the end. Each of them skips itself where its setup cannot work.
 */
#include "ui/oru_mgr_wnd_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "orchestrator/down_task.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/package_file.h"
#include "platform/registry.h"
#include "probes/installed_products.h"
#include "probes/system_registry.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "telemetry/report_store.h"

namespace oru::ui {
namespace {

class OruMgrWndServicesTest : public ::testing::Test {
 protected:
  OruMgrWndServicesTest() { OruMgr::Instance().ResetForTesting(); }
  ~OruMgrWndServicesTest() override { OruMgr::Instance().ResetForTesting(); }
  // The declaration order matters: services_ binds to mgr_ and clock_ when it is initialized.
  OruMgr& mgr_ = OruMgr::Instance();
  oru::testing::TestClock clock_;
  OruMgrWndServices services_{mgr_, clock_};
};

TEST_F(OruMgrWndServicesTest, ServerAdminPathRuleWinsOverTheProducts) {
  struct Case {
    const char* product;
    const char* server;
    const char* expected;
  };
  // Each case lists the product rule, the server rule, and the result expected from AdminPathRule.
  const Case cases[] = {{"0", "", "0"}, {"0", "1", "1"}, {"1", "0", "0"}, {"", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + "/" + c.server);
    mgr_.product_config().IsAllowInstallAdminPath = c.product;
    mgr_.server_runtime().is_allow_install_admin_path = c.server;
    EXPECT_EQ(services_.AdminPathRule(), c.expected);
  }
}

TEST_F(OruMgrWndServicesTest, ProductValuesAndCompanionOfferComeFromTheRecords) {
  mgr_.product_config().ProductBrand = "Quorvane";
  mgr_.product_config().FoldBottom = "0";
  EXPECT_EQ(services_.ProductValue("ProductBrand"), "Quorvane");
  EXPECT_EQ(services_.ProductValue("FoldBottom"), "0");
  // An unknown field name yields an empty string, not an error.
  EXPECT_EQ(services_.ProductValue("NoSuchValue"), "");
  // No companion in the dependent list: nothing to offer.
  EXPECT_FALSE(services_.CompanionApplies());
  // A fork copy never offers the companion.
  mgr_.SetForkMode(true);
  EXPECT_FALSE(services_.CompanionOffered());
}

TEST_F(OruMgrWndServicesTest, TaskReportReadsTheRunsTasks) {
  ReportStore& store = ReportStore::Instance();
  store.ResetForTesting();
  // Without tasks no report is due.
  EXPECT_FALSE(services_.CollectTaskReport());

  auto product = std::make_unique<DownTask>();
  product->product_id = 2001;
  product->type = PT_PRODUCT;
  product->version = "2.1.0";
  product->down_state = kDownDownloaded;
  product->install_state = kInstallFailed;
  product->install_code = 1603;
  auto dotnet = std::make_unique<DownTask>();
  dotnet->product_id = 3;
  dotnet->type = PT_DOTNET;
  dotnet->down_state = kDownFailed;
  dotnet->down_code = 7;
  // The .NET task is pushed ahead of the product task, yet the values still land under each type's
  // own keys.
  mgr_.tasks().push_back(std::move(dotnet));
  mgr_.tasks().push_back(std::move(product));
  EXPECT_TRUE(services_.CollectTaskReport());
  EXPECT_EQ(store.Get("downstatus"), "3");
  EXPECT_EQ(store.Get("installstatus"), "2");
  // installcode and prodcutver copy the product task's install_code and version. dotnetdowncode
  // copies the .NET task's down_code.
  EXPECT_EQ(store.Get("installcode"), "1603");
  EXPECT_EQ(store.Get("prodcutver"), "2.1.0");
  EXPECT_EQ(store.Get("dotnetdownstate"), "2");
  EXPECT_EQ(store.Get("dotnetdowncode"), "7");
  store.ResetForTesting();
}

TEST_F(OruMgrWndServicesTest, RetentionOfferIsReadAndItsResultKept) {
  // After the reset, the offer has type 0 and an empty title.
  EXPECT_EQ(services_.OfferType(), 0);
  EXPECT_EQ(services_.OfferTitle(), "");
  mgr_.retention_offer().SetEmail("user@example.test");
  EXPECT_EQ(services_.OfferEmail(), "user@example.test");
  services_.SetApplyResult(366001);
  EXPECT_EQ(services_.ApplyResult(), 366001);
}

// The welcome page's agreement links open the browser as the consent
// dialog's do: the tracking report's page-open time and code stay the
// follow-up page's.
TEST_F(OruMgrWndServicesTest, AgreementLinksLeaveThePageOpenReportAlone) {
  // The browser here is a shell script, so the test needs a '/'-separated system.
  if (kPathSeparator != '/') GTEST_SKIP() << "the stand-in browser is a shell script";
  oru::testing::ScopedTempDir dir;
  const Locations saved = ProcessLocations();
  Locations locations = saved;
  locations.registry_dir = dir.path() + "/registry/";
  ASSERT_TRUE(CreateDirectoryLevels(locations.registry_dir));
  SetProcessLocationsForTesting(locations);
  // The preferred browser writes down the address it was given.
  const std::string opened = dir.path() + "/opened";
  const std::string browser = dir.path() + "/firefox";
  // The script writes to a .tmp file and then renames it. The polling read below therefore only
  // ever sees the complete line.
  ASSERT_TRUE(WriteFileAtomically(
      browser, "#!/bin/sh\necho \"$*\" > \"" + opened + ".tmp\"\nmv \"" + opened + ".tmp\" \"" + opened + "\"\n"));
  ASSERT_TRUE(MakePackageExecutable(browser));
  RegKey key;
  // The services find the preferred browser through the default value of this App Paths key.
  ASSERT_EQ(ProcessRegistry().CreateKey(RegHive::kLocalMachine,
                                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe",
                                        kKeyAllAccess, RegView::k32Key, &key),
            kErrorSuccess);
  ASSERT_EQ(key.SetString("", browser), kErrorSuccess);
  ReportStore& store = ReportStore::Instance();
  store.ResetForTesting();

  EXPECT_TRUE(services_.OpenInBrowser("https://example.test/privacy"));
  std::string line;
  // The browser runs as a separate process, so the test polls until the file appears.
  EXPECT_TRUE(oru::testing::WaitUntil([&] { return ReadWholeFile(opened, line); }));
  EXPECT_EQ(line, "https://example.test/privacy\n");
  // Opening an agreement link must leave the page-open time and code unset.
  EXPECT_EQ(store.Get("installpageopentime"), std::nullopt);
  EXPECT_EQ(store.Get("installpageopencode"), std::nullopt);
  key.Close();
  SetProcessLocationsForTesting(saved);
  store.ResetForTesting();
}

// The running-product check looks for the registered executable, else
// for every program inside the registered install folder.
TEST_F(OruMgrWndServicesTest, RunningCheckFallsBackToTheInstallFolder) {
  // This test needs the file registry. The system registry cannot be redirected.
  if (ORU_SYSTEM_REGISTRY) GTEST_SKIP() << "the file registry of the test sandbox";
  oru::testing::ScopedTempDir dir;
  const Locations saved = ProcessLocations();
  Locations locations = saved;
  locations.registry_dir = dir.Child("registry/");
  SetProcessLocationsForTesting(locations);
  // No related product ids are returned, so only the product's own registry key is searched.
  SetRelationIdsProviderForTesting([](int32_t) { return std::vector<int32_t>(); });
  mgr_.product_config().ProductBrand = "Quorvane";
  mgr_.product_config().ProductID = "1001";
  // With nothing registered yet, the result is empty.
  EXPECT_EQ(services_.InstalledProductExe(), "");

  RegKey key;
  ASSERT_EQ(ProcessRegistry().CreateKey(RegHive::kLocalMachine, "Software\\Quorvane\\Studio", kKeyAllAccess,
                                        RegView::k64Key, &key),
            kErrorSuccess);
  ASSERT_EQ(key.SetDword("PID", 1001), kErrorSuccess);
  ASSERT_EQ(key.SetString("InstallInfo", "1"), kErrorSuccess);
  ASSERT_EQ(key.SetString("InstallPath", "/opt/Quorvane/Studio/"), kErrorSuccess);
  // A key holding only InstallPath gives the folder. Adding InstallName then makes the executable
  // win.
  EXPECT_EQ(services_.InstalledProductExe(), "/opt/Quorvane/Studio/");
  ASSERT_EQ(key.SetString("InstallName", "/opt/Quorvane/Studio/studio"), kErrorSuccess);
  EXPECT_EQ(services_.InstalledProductExe(), "/opt/Quorvane/Studio/studio");

  SetRelationIdsProviderForTesting(nullptr);
  SetProcessLocationsForTesting(saved);
}

}  // namespace
}  // namespace oru::ui
