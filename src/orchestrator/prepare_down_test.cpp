/*
 * Tests for OruMgr::PrepareDown and LoadServerXml against the fixture's fake product server: the
 * runtime request's query, the switch to a static document, retries and their waits on the test
 * clock, how server and local values combine, the installed-version probe, and aborting a slow
 * package query. Each test loads the local product XML first; SetRuntime edits the demo product
 * 1001's runtime values on the server before PrepareDown reads them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "common/url.h"
#include "orchestrator/orchestrator_test_fixture.h"
#include "orchestrator/oru_mgr.h"
#include "probes/platform_facts.h"
#include "probes/system_registry.h"
#include "support/child_process.h"

namespace oru::testing {
namespace {

using product_server::Fault;

// Splits "a=1&b" into {a: "1", b: ""}; values stay URL-encoded, a repeated key keeps its last
// value, "&&" adds an empty key, and an empty query gives an empty map.
std::map<std::string, std::string> QueryOf(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    size_t eq = pair.find('=');
    // With no '=', substr(0, npos) takes the whole pair as the key and the value is empty.
    out[pair.substr(0, eq)] = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    start = amp + 1;
  }
  return out;
}

class PrepareDownTest : public OrchestratorTest {
 protected:
  void Load() { ASSERT_TRUE(OruMgr::Instance().LoadLocalXml()); }

  // Replaces one runtime value of the demo product on the server.
  void SetRuntime(const std::string& name, const std::string& value) {
    // at() throws when 1001 is missing; the entry is copied, edited, then written back.
    product_server::ProductEntry product = server_config_products_.at(1001);
    bool replaced = false;
    // Every entry with this name is replaced; the name is appended only when none exists.
    for (auto& [key, text] : product.runtime) {
      if (key == name) {
        text = value;
        replaced = true;
      }
    }
    if (!replaced) product.runtime.emplace_back(name, value);
    // Kept in the map so the next SetRuntime starts from this edited entry, not from the demo one.
    server_config_products_[1001] = product;
    server_.SetProduct(product);
  }

  void SetUp() override {
    OrchestratorTest::SetUp();
    // A fresh demo configuration for each test keeps one test's server edits out of the next.
    server_config_products_ = product_server::DemoConfig("").products;
  }

  std::map<int32_t, product_server::ProductEntry> server_config_products_;
};

TEST_F(PrepareDownTest, RuntimeServiceFormCarriesTheMachineAndMergesBoundProducts) {
  Load();
  OruMgr& mgr = OruMgr::Instance();
  mgr.PrepareDown();
  auto runtime = server_.Requests("runtime");
  // Exactly one runtime request: the first attempt succeeds, so no retry is sent.
  ASSERT_EQ(runtime.size(), 1u);
  std::map<std::string, std::string> q = QueryOf(runtime[0].query);
  EXPECT_EQ(runtime[0].path, "/rest/v2/downloader/runtime/");
  EXPECT_EQ(q["client_sign"], UrlEncode(GetClientSign("Quorvane")));
  EXPECT_EQ(q["product_id"], "1001");
  EXPECT_EQ(q["oru"], "4.6.4");
  EXPECT_EQ(q["scene_code"], "demo");
  EXPECT_EQ(q["platform"], "win_x64");
  EXPECT_EQ(log_.Count("[INFO] PrepareDown, LoadServerXml ok, attempt=[1/3]."), 1);

  // The bound items replace the local dependents and move to the end.
  const auto& deps = mgr.product_config().Dependents;
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].ProductID, "1002");
  EXPECT_EQ(deps[1].ProductID, "1003");
  // A non-empty md5 shows the dependent came from the server's entry, not the local one.
  EXPECT_FALSE(deps[0].md5.empty()) << "the server's entry, with its digests";
  EXPECT_EQ(ReportStore::Instance().BindRecords().at(1002).server_digest.empty(), false);
  EXPECT_EQ(ReportStore::Instance().Get("xmlprodcutver"), mgr.server_runtime().version);
  EXPECT_FALSE(ReportStore::Instance().Get("serverxmlmd5").value_or("").empty());
}

TEST_F(PrepareDownTest, DeferredConsentAsksWithoutTheClientSign) {
  SetElement(xml_, "PrivacyPost", "1");
  WriteProductXml();
  Load();
  OruMgr::Instance().PrepareDown();
  auto runtime = server_.Requests("runtime");
  ASSERT_FALSE(runtime.empty());
  // The key is still sent, only empty, and it comes right before product_id.
  EXPECT_NE(runtime[0].query.find("client_sign=&product_id=1001"), std::string::npos) << runtime[0].query;
}

TEST_F(PrepareDownTest, StaticDocumentBesideThePackageWhenAppIdAndChannelAreSet) {
  SetElement(xml_, "AppID", "QuorvaneStudio");
  SetElement(xml_, "Channel", "demo");
  WriteProductXml();
  Load();
  OruMgr::Instance().PrepareDown();
  // With AppID and Channel set, the runtime service is never asked; the document
  // "<AppID>_<Channel>.xml" is fetched instead.
  EXPECT_TRUE(server_.Requests("runtime").empty());
  auto doc = server_.Requests("runtime_static");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0].path, "/packages/xml/QuorvaneStudio_demo.xml");
  EXPECT_EQ(log_.Count("[INFO] PrepareDown, LoadServerXml ok, attempt=[1/3]."), 1);
}

TEST_F(PrepareDownTest, ThreeAttemptsWaitHalfASecondThenASecond) {
  Load();
  // Status 500 on every runtime request makes all three attempts fail.
  ASSERT_TRUE(server_.SetFault("runtime", Fault::Status(500)));
  OruMgr::Instance().PrepareDown();
  EXPECT_EQ(server_.Requests("runtime").size(), 3u);
  // The test clock records the waits instead of sleeping, so the test checks the 500 ms and 1000
  // ms sequence without waiting for it.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                                   std::chrono::milliseconds(1000)}));
  for (const char* line : {"[WARN] PrepareDown, LoadServerXml failed, attempt=[1/3].",
                           "[WARN] PrepareDown, LoadServerXml failed, attempt=[2/3].",
                           "[WARN] PrepareDown, LoadServerXml failed, attempt=[3/3]."}) {
    EXPECT_EQ(log_.Count(line), 1) << line;
  }
  // The run goes on with the local values.
  EXPECT_EQ(OruMgr::Instance().effective().license_page, OruMgr::Instance().product_config().Url_License);

  // A second attempt that succeeds ends the tries.
  server_.ClearFaults();
  // Garbage for one reply: the first attempt cannot parse it, the second gets a valid document
  // after one wait.
  ASSERT_TRUE(server_.SetFault("runtime", Fault::Garbage().Times(1)));
  clock_.sleeps.clear();
  log_.Clear();
  OruMgr::Instance().PrepareDown();
  EXPECT_EQ(log_.Count("[INFO] PrepareDown, LoadServerXml ok, attempt=[2/3]."), 1);
  EXPECT_EQ(clock_.sleeps.size(), 1u);
}

TEST_F(PrepareDownTest, EffectiveValuesCombineLocalAndServerPages) {
  // Each case sets the local OnlyUseLocalUrl flag and the server's install_url. With the flag "1"
  // the local page wins, unless the server URL carries a back_url, whose value is replaced by the
  // encoded local page; with "0" the server URL is used.
  struct Case {
    const char* only_local;
    const char* server_install_url;
    std::string expected;  // with {local} for the local page
  } cases[] = {
      {"1", "", "{local}"},
      {"1", "http://s/thanks", "{local}"},
      {"0", "http://s/thanks", "http://s/thanks"},
      {"1", "http://s/go?back_url=http://old", "http://s/go?back_url={local_encoded}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_install_url);
    // State from the previous case is dropped, and the test clock is set again after each reset.
    OruMgr::Instance().ResetForTesting();
    OruMgr::Instance().SetClock(&clock_);
    std::string xml = xml_;
    size_t group = xml.find("<Installurl>");
    // Searches from <Installurl> so that only the OnlyUseLocalUrl inside that group is rewritten.
    size_t open = xml.find("<OnlyUseLocalUrl>", group) + std::string("<OnlyUseLocalUrl>").size();
    xml.replace(open, xml.find("</OnlyUseLocalUrl>", open) - open, c.only_local);
    // The fixture's local product XML is rewritten directly under the resource folder.
    ASSERT_TRUE(WriteFileAtomically(locations_.resource_dir + "XML_106", xml));
    SetRuntime("install_url", c.server_install_url);
    Load();
    OruMgr::Instance().PrepareDown();
    std::string local = OruMgr::Instance().product_config().Installurl.Url_Install;
    std::string expected = c.expected;
    ReplaceAllIn(expected, "{local_encoded}", UrlEncode(local));
    ReplaceAllIn(expected, "{local}", local);
    EXPECT_EQ(OruMgr::Instance().effective().thank_you_page, expected);
  }
}

TEST_F(PrepareDownTest, BannerLicenceLanguagesAndInstallTime) {
  SetRuntime("banner_url", "http://s/banner?x=1");
  SetRuntime("oiap_url", "http://s/oiap");
  SetRuntime("languages", "English,Deutsch");
  SetElement(xml_, "InstallTime", "90");
  WriteProductXml();
  Load();
  OruMgr::Instance().PrepareDown();
  const EffectiveValues& e = OruMgr::Instance().effective();
  // The server banner gets the cache buster from the test clock, appended with '&' because the URL
  // already has a query.
  EXPECT_EQ(e.banner_url, "http://s/banner?x=1&_t=1767225600");
  EXPECT_EQ(e.license_page, "http://s/oiap");
  EXPECT_EQ(e.languages, "English,Deutsch");
  // An InstallTime of 90 is expected to come back as 240 s, while 600 below stays 600 s.
  EXPECT_EQ(e.install_duration, std::chrono::seconds(240));
  EXPECT_EQ(log_.Count("[INFO] PrepareDown, use server banner url."), 1);

  // A local banner wins at once; the server's is not used.
  OruMgr::Instance().ResetForTesting();
  OruMgr::Instance().SetClock(&clock_);
  SetElement(xml_, "BannerImg", "http://local/banner");
  SetElement(xml_, "InstallTime", "600");
  WriteProductXml();
  Load();
  OruMgr::Instance().PrepareDown();
  // The local banner is used as given, without a cache buster.
  EXPECT_EQ(OruMgr::Instance().effective().banner_url, "http://local/banner");
  EXPECT_EQ(OruMgr::Instance().effective().install_duration, std::chrono::seconds(600));
  EXPECT_EQ(log_.Count("[INFO] PrepareDown, use local banner url immediately."), 1);
}

TEST_F(PrepareDownTest, InstalledVersionClearsTheFirstInstallFlag) {
  // The server relates 1001 to itself so the registration counts.
  product_server::ProductEntry product = server_config_products_.at(1001);
  // Without this relation the registry entry would not count for product 1001.
  product.relation_ids = {1001};
  server_.SetProduct(product);
  RegKey key;
  // Written to the 64-bit registry view under HKLM, with PID, InstallDate and Version values.
  ASSERT_EQ(ProcessRegistry().CreateKey(RegHive::kLocalMachine, "Software\\Quorvane\\Studio", kKeyAllAccess,
                                        RegView::k64Key, &key),
            kErrorSuccess);
  ASSERT_EQ(key.SetDword("PID", 1001), kErrorSuccess);
  ASSERT_EQ(key.SetString("InstallDate", "20261201"), kErrorSuccess);
  ASSERT_EQ(key.SetString("Version", "13.1.2.1234"), kErrorSuccess);
  Load();
  // Loading alone leaves the flag set; only PrepareDown's probe clears it.
  ASSERT_TRUE(ReportStore::Instance().first_install());
  OruMgr::Instance().PrepareDown();
  EXPECT_EQ(log_.Count("[INFO] pid=[1001] already install version=[13.1.2.1234]."), 1);
  EXPECT_FALSE(ReportStore::Instance().first_install());
}

// The exit aborts a preparation that waits for a slow package server: the
// size query in flight ends within about a second, not when the server
// answers, and nothing more is asked.
TEST_F(PrepareDownTest, AbortEndsTheSizeQueryInFlight) {
  Load();
  // Every package request is held for 30 s, far longer than the abort bound checked below.
  ASSERT_TRUE(server_.SetFault("package", Fault::Delay(30000)));
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread preparation([&] {
    OruMgr::Instance().PrepareDown();
    done.set_value();
  });
  // Waits until the package query reaches the server, so the abort hits it while it is in flight.
  const bool asked = WaitUntil([&] { return !server_.Requests("package").empty(); }, std::chrono::seconds(30));
  // Timing starts at the abort, not at the start of the preparation.
  const auto aborted_at = std::chrono::steady_clock::now();
  OruMgr::Instance().AbortPreparation();
  const bool ended = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - aborted_at;
  // If the preparation did not end, clearing the fault lets the held request finish, so join does
  // not wait the whole delay.
  if (!ended) server_.ClearFaults();
  preparation.join();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(ended);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The aborted size query leaves package_size at 0, and no second package request follows.
  EXPECT_EQ(OruMgr::Instance().package_size(), 0u);
  EXPECT_EQ(server_.Requests("package").size(), 1u);
}

}  // namespace
}  // namespace oru::testing
