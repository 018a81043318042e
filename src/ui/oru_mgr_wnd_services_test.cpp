#include "ui/oru_mgr_wnd_services.h"

#include <gtest/gtest.h>

#include "support/test_clock.h"

namespace oru::ui {
namespace {

class OruMgrWndServicesTest : public ::testing::Test {
 protected:
  OruMgrWndServicesTest() { OruMgr::Instance().ResetForTesting(); }
  ~OruMgrWndServicesTest() override { OruMgr::Instance().ResetForTesting(); }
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
  EXPECT_EQ(services_.ProductValue("NoSuchValue"), "");
  // No companion in the dependent list: nothing to offer.
  EXPECT_FALSE(services_.CompanionApplies());
  // A fork copy never offers the companion.
  mgr_.SetForkMode(true);
  EXPECT_FALSE(services_.CompanionOffered());
}

}  // namespace
}  // namespace oru::ui
