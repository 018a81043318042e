/*
 * Tests how the manager singleton turns the loaded product XML and the server runtime values into
 * download tasks. Each test sets the machine facts and reloads through LoadOn, edits the config or
 * server fields, calls BuildProductAndDepentTask, then checks the task list, the report store and
 * the log lines. The order matters: LoadOn resets the manager, so every edit must come after it
 * and before the build call. The cases cover package width, local versus server addresses, the
 * folder used when the size is unknown, startup and fork-install dependents, server download
 * strategy, and removal of a stale partial download.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "orchestrator/orchestrator_test_fixture.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "probes/system_registry.h"

namespace oru::testing {
namespace {

// Helpers shared by every test below: machine setup, server package fields, clearing the XML's own
// addresses, and finding the product task.
class BuildTasksTest : public OrchestratorTest {
 protected:
  // A machine of the given kind, then the product XML loaded on it.
  void LoadOn(CpuArchitecture arch, bool wow64) {
    MachineFacts facts;
    facts.native = arch;
    facts.wow64 = wow64;
    SetMachineFactsForTesting(facts);
    // The reset discards every earlier edit to config, server runtime and tasks, so each loop
    // iteration in the tests starts again from the product XML.
    OruMgr::Instance().ResetForTesting();
    OruMgr::Instance().SetClock(&clock_);
    ASSERT_TRUE(OruMgr::Instance().LoadLocalXml());
  }

  // Package files live in the fixture's primary folder; the size check in the width test expects
  // each one to hold "package " followed by its file name.
  std::string Package(const std::string& name) const { return Primary() + "/packages/" + name; }

  // Server runtime values for the three packages.
  void ServerPackages(bool x86, bool x64, bool arm64) {
    // Version and file size are set for every call; each width's address, digest and history
    // digest are filled only when its flag is true, so a case can leave that width empty on the
    // server.
    ServerRuntime& rt = OruMgr::Instance().server_runtime();
    rt.version = "13.2.0";
    rt.filesize = "4096";
    if (x86) {
      rt.download_url = Package("QuorvaneStudioSetup_x86.exe");
      rt.md5 = "md5x86";
      rt.history_md5_32 = "hist86";
    }
    if (x64) {
      rt.download_url_x64 = Package("QuorvaneStudioSetup_x64.exe");
      rt.md5_64 = "md5x64";
      rt.history_md5_64 = "hist64";
    }
    if (arm64) {
      rt.download_url_arm64 = Package("QuorvaneStudioSetup_arm64.exe");
      rt.md5_arm64 = "md5arm";
      rt.history_md5_arm64 = "histarm";
    }
  }

  // Empties the product XML's addresses for all three widths, so only server addresses remain to
  // choose from unless a test sets one back.
  void ClearLocalAddresses() {
    ProductConfig& config = OruMgr::Instance().product_config();
    config.Downurl.Url_Down.clear();
    config.Downurl_x64.Url_Down.clear();
    config.Downurl_arm64.Url_Down.clear();
  }

  // The first task of type PT_PRODUCT, or null when the build made none, as in fork mode.
  DownTask* Product() {
    for (auto& task : OruMgr::Instance().tasks()) {
      if (task->type == PT_PRODUCT) return task.get();
    }
    return nullptr;
  }
};

// The chosen width shows in three places: the "bit=[..]" log line, the "downpackagebits" report
// value, and the product task's address and digests.
TEST_F(BuildTasksTest, PackageWidthFollowsMachineAndAvailableAddresses) {
  struct Case {
    const char* name;
    CpuArchitecture arch;
    bool wow64;
    bool x86, x64, arm64;      // server addresses
    bool drop_dependent_x64;   // one dependent without a 64-bit address
    const char* bits;
    const char* package;
    const char* digests;
  };
  // Example: "arm64 with x64 only" is an Arm64 machine whose server gives x86 and x64 but no arm64
  // address, so the product takes the 64-bit x64 package with "md5x64,hist64". In "dependent
  // without x64" one dependent lacking a 64-bit address pulls the whole build down to the x86
  // package.
  const Case cases[] = {
      {"x64 machine", CpuArchitecture::kX64, true, true, true, true, false, "64", "QuorvaneStudioSetup_x64.exe",
       "md5x64,hist64"},
      {"dependent without x64", CpuArchitecture::kX64, true, true, true, true, true, "32",
       "QuorvaneStudioSetup_x86.exe", "md5x86,hist86"},
      {"arm64 with arm64 only", CpuArchitecture::kArm64, true, true, false, true, false, "64",
       "QuorvaneStudioSetup_arm64.exe", "md5arm,histarm"},
      {"arm64 with x64 only", CpuArchitecture::kArm64, true, true, true, false, false, "64",
       "QuorvaneStudioSetup_x64.exe", "md5x64,hist64"},
      {"32-bit windows", CpuArchitecture::kX86, false, true, true, true, false, "32", "QuorvaneStudioSetup_x86.exe",
       "md5x86,hist86"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    LoadOn(c.arch, c.wow64);
    ClearLocalAddresses();
    ServerPackages(c.x86, c.x64, c.arm64);
    ProductConfig& config = OruMgr::Instance().product_config();
    // Each width its own address, so the chosen one shows in the task.
    for (auto& dependent : config.Dependents) {
      // Strips from the last ".exe" onward; without one, rfind gives npos and the whole address is
      // kept, so "a/b.exe" becomes "a/b" and then "a/b_x86.exe".
      const std::string base = dependent.Url_Down.substr(0, dependent.Url_Down.rfind(".exe"));
      dependent.Url_Down = base + "_x86.exe";
      dependent.Url_Downx64 = base + "_x64.exe";
      dependent.Url_Down_arm64 = base + "_arm64.exe";
    }
    // back() requires the XML to list at least one dependent.
    if (c.drop_dependent_x64) config.Dependents.back().Url_Downx64.clear();
    // Cleared so the counts below see only this build's lines.
    log_.Clear();
    OruMgr::Instance().BuildProductAndDepentTask();
    EXPECT_EQ(log_.Count(std::string("[INFO] BuildProductAndDepentTask, bit=[") + c.bits + "] package."), 1);
    EXPECT_EQ(ReportStore::Instance().Get("downpackagebits"), c.bits);
    DownTask* product = Product();
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->url, Package(c.package));
    // The expected digest is the chosen width's digest and history digest joined by a comma.
    EXPECT_EQ(product->expected_md5, c.digests);
    // The size query asked the server: the stand-in package's length.
    EXPECT_EQ(OruMgr::Instance().package_size(), std::string("package ").size() + std::string(c.package).size());
    for (auto& task : OruMgr::Instance().tasks()) {
      if (task->type != PT_DEPENDENT) continue;
      const std::string url = task->url;
      // Every dependent follows the product's width: "_x64" in its address for 64-bit builds,
      // "_x86" otherwise, and never "_arm64" even when the product takes the Arm64 package.
      EXPECT_NE(url.find(std::string(c.bits) == "64" ? "_x64" : "_x86"), std::string::npos) << url;
    }
  }
}

// On an Arm64 machine the product XML's own Arm64 address serves when the
// server gives none or the product insists on its local address.
TEST_F(BuildTasksTest, LocalArm64AddressWhenTheServerGivesNoneOrLocalIsForced) {
  // The query suffix makes the local address differ from the server's address for the same file,
  // so the check can tell which one was used.
  const std::string local = Package("QuorvaneStudioSetup_arm64.exe") + "?from=product-xml";
  struct Case {
    const char* name;
    bool server_arm64;
    const char* only_local;
    bool local_used;
  };
  // The server address is used only when present and local use is not forced; OnlyUseLocalUrl "1"
  // picks the local address even when the server gives one.
  const Case cases[] = {
      {"server address wins", true, "", false},
      {"no server address", false, "", true},
      {"local address forced", true, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOn(CpuArchitecture::kArm64, true);
    ClearLocalAddresses();
    ServerPackages(true, false, c.server_arm64);
    ProductConfig& config = OruMgr::Instance().product_config();
    config.Downurl_arm64.Url_Down = local;
    config.Downurl_arm64.OnlyUseLocalUrl = c.only_local;
    log_.Clear();
    OruMgr::Instance().BuildProductAndDepentTask();
    DownTask* product = Product();
    ASSERT_NE(product, nullptr);
    // All three cases build a 64-bit package; only the address source changes.
    EXPECT_EQ(log_.Count("[INFO] BuildProductAndDepentTask, bit=[64] package."), 1);
    EXPECT_EQ(product->url, c.local_used ? local : Package("QuorvaneStudioSetup_arm64.exe"));
    EXPECT_EQ(log_.Count("[INFO] BuildProductAndDepentTask, use local arm64 down url."), c.local_used ? 1 : 0);
  }
}

// Without the package's size (the size query fails) the package goes to
// the default folder of the disk with the most free space, unchecked.
TEST_F(BuildTasksTest, UnknownSizeStoresThePackageOnTheMaxFreeDisk) {
  LoadOn(CpuArchitecture::kX64, true);
  ClearLocalAddresses();
  ServerPackages(true, true, false);
  // No such file exists in the packages folder, so the size query fails and package_size stays 0.
  OruMgr::Instance().server_runtime().download_url_x64 = Package("NoSuchSetup.exe");
  OruMgr::Instance().product_config().InstallerStorageDirectory = "0";
  OruMgr::Instance().BuildProductAndDepentTask();
  EXPECT_EQ(OruMgr::Instance().package_size(), 0u);
  EXPECT_EQ(log_.Count("[INFO] save the package on the max free disk."), 1) << log_.All();
  // The expected folder is the fixture's "disk_d" plus "Quorvane/Download/"; the test expects it
  // to be created.
  const std::string folder = Folder("disk_d") + "Quorvane/Download/";
  ASSERT_NE(Product(), nullptr);
  EXPECT_EQ(Product()->save_folder, folder);
  EXPECT_TRUE(DirectoryExists(folder));
  // Dependents share the product's folder, so the whole set is stored together.
  for (const auto& task : OruMgr::Instance().tasks()) EXPECT_EQ(task->save_folder, folder) << task->product_id;
  // The folder is taken as it is: no free-space move before downloading.
  EXPECT_EQ(log_.Count("download folder selected"), 0) << log_.All();
}

TEST_F(BuildTasksTest, LocalOnlyX64WithoutAddressFallsBackToServerX86) {
  LoadOn(CpuArchitecture::kX64, true);
  ClearLocalAddresses();
  ServerPackages(true, true, false);
  // Forces the local x64 address, which ClearLocalAddresses has just emptied; with no usable x64
  // address the build warns and takes the server's x86 package.
  OruMgr::Instance().product_config().Downurl_x64.OnlyUseLocalUrl = "1";
  OruMgr::Instance().BuildProductAndDepentTask();
  DownTask* product = Product();
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->url, Package("QuorvaneStudioSetup_x86.exe"));
  // Digest and 32-bit history accepted; the history field stays the 64-bit one.
  EXPECT_EQ(product->expected_md5, "md5x86,hist86,hist64");
  EXPECT_EQ(product->history_md5, "hist64");
  EXPECT_EQ(log_.Count("[INFO] BuildProductAndDepentTask, use local x64 down url."), 1);
  EXPECT_EQ(log_.Count("[WARN] BuildProductAndDepentTask, x64 url empty, back to x86."), 1);
}

TEST_F(BuildTasksTest, StartupProductDependentsAndForkMode) {
  LoadOn(CpuArchitecture::kX64, true);
  ServerPackages(true, true, false);
  ProductConfig& config = OruMgr::Instance().product_config();
  // An empty startup product makes the build choose one; the checks expect product 1001, also
  // written to the report store.
  config.StartupProduct = "";
  // Index 1 and back() are used below, so at least two dependents are needed.
  ASSERT_GE(config.Dependents.size(), 2u);
  // The companion product, installed already.
  DependentItem companion = config.Dependents.back();
  companion.ProductID = "10819";
  companion.ForkInstall = "";
  config.Dependents.push_back(companion);
  std::string deck = Folder("programs/deck") + "launchdeck";
  ASSERT_TRUE(WriteFileAtomically(deck, "x"));
  RegKey key;
  // The entry goes in the 64-bit registry view of the local machine hive.
  ASSERT_EQ(ProcessRegistry().CreateKey(RegHive::kLocalMachine, "Software\\Quorvane\\Quorvane Launch Deck", kKeyAllAccess,
                                        RegView::k64Key, &key),
            kErrorSuccess);
  ASSERT_EQ(key.SetString("InstallName", deck), kErrorSuccess);
  // The second dependent, expected below as task 1003, is marked not forced, and its task must
  // carry forced=false.
  config.Dependents[1].ForceInstall = "false";

  OruMgr& mgr = OruMgr::Instance();
  mgr.BuildProductAndDepentTask();
  EXPECT_EQ(mgr.product_config().StartupProduct, "1001");
  EXPECT_EQ(ReportStore::Instance().Get("startupproduct"), "1001");
  EXPECT_EQ(log_.Count("[INFO] already install ldk."), 1);
  // 1002 is a fork-install item: not in a normal run.
  ASSERT_EQ(mgr.tasks().size(), 2u);
  EXPECT_EQ(mgr.tasks()[0]->product_id, 1001);
  EXPECT_TRUE(mgr.tasks()[0]->is_startup_product);
  EXPECT_EQ(mgr.tasks()[0]->version, "13.2.0");
  EXPECT_EQ(mgr.tasks()[0]->host, config.ServerHost);
  EXPECT_EQ(mgr.tasks()[1]->product_id, 1003);
  EXPECT_FALSE(mgr.tasks()[1]->forced);
  // Dependents download into the product's folder.
  EXPECT_EQ(mgr.tasks()[1]->save_folder, mgr.tasks()[0]->save_folder);
  EXPECT_TRUE(mgr.has_fork_install_dependent());
  EXPECT_EQ(mgr.GetStartupProductName(), "Quorvane Studio");

  // The fork copy: only with the user's agreement, and once per run.
  mgr.SetSelfPathForTesting("/bin/true");
  mgr.run_state().AgreeExtInstall = "";
  // Without AgreeExtInstall "1" nothing starts; with it the first call starts the fork and a
  // second call starts none.
  EXPECT_FALSE(mgr.ForkInstallDependent());
  mgr.run_state().AgreeExtInstall = "1";
  EXPECT_TRUE(mgr.ForkInstallDependent());
  EXPECT_FALSE(mgr.ForkInstallDependent());
  // The logged command line is the quoted self path followed by OnlyForkInstallDependent=1 and the
  // host language.
  EXPECT_EQ(log_.Count("[INFO] Fork install dependent: \n \"/bin/true\" OnlyForkInstallDependent=1 HostLang="), 1)
      << log_.All();

  // Fork mode: only the fork-install dependent, no product task.
  LoadOn(CpuArchitecture::kX64, true);
  ServerPackages(true, true, false);
  // In fork mode the build makes only the fork-install dependent's task, here 1002, and no product
  // task.
  OruMgr::Instance().SetForkMode(true);
  OruMgr::Instance().SetSelfPathForTesting("/bin/true");
  OruMgr::Instance().BuildProductAndDepentTask();
  EXPECT_FALSE(OruMgr::Instance().ForkInstallDependent());  // a fork copy starts none
  ASSERT_EQ(OruMgr::Instance().tasks().size(), 1u);
  EXPECT_EQ(OruMgr::Instance().tasks()[0]->product_id, 1002);
  EXPECT_EQ(OruMgr::Instance().tasks()[0]->type, PT_DEPENDENT);
}

TEST_F(BuildTasksTest, StartupNameAndX86Refusal) {
  LoadOn(CpuArchitecture::kX64, true);
  OruMgr& mgr = OruMgr::Instance();
  // A hand-made dependent marked as startup product: its name is used instead of the product's,
  // and that choice is logged.
  auto dependent = std::make_unique<DownTask>();
  dependent->type = PT_DEPENDENT;
  dependent->product_name = "Quorvane Helper";
  dependent->is_startup_product = true;
  mgr.tasks().push_back(std::move(dependent));
  EXPECT_EQ(mgr.GetStartupProductName(), "Quorvane Helper");
  EXPECT_EQ(log_.Count("[INFO] GetStartupProductName, found startup PT_DEPENDENT, use dependent product=[Quorvane Helper]."), 1);
  mgr.tasks().clear();
  // With no tasks the name falls back to "Quorvane Studio".
  EXPECT_EQ(mgr.GetStartupProductName(), "Quorvane Studio");

  struct Case {
    const char* local;
    const char* server;
    bool refused;
  };
  // A non-empty server value decides: server "0" allows x86 even when the XML says "1", and server
  // "1" refuses it even when the XML says "0". With an empty server value the XML's "1" refuses,
  // and both empty allows.
  for (const Case& c : {Case{"1", "", true}, Case{"1", "0", false}, Case{"0", "1", true}, Case{"", "", false}}) {
    mgr.product_config().NotSupportWin32 = c.local;
    mgr.server_runtime().not_support_win32 = c.server;
    EXPECT_EQ(mgr.IsNotSupportX86(), c.refused) << c.local << "/" << c.server;
  }
}

TEST_F(BuildTasksTest, DownloadStrategyFromTheServer) {
  struct Case {
    const char* enable;
    const char* basis;
    const char* hit_line;
  };
  // Basis "1" gives the full strategy line, basis "2" the country form, and a disabled strategy
  // the default line with zero fields.
  const Case cases[] = {
      {"1", "1", "[INFO] BuildProductAndDepentTask, slice strategy hit, pid=[1001], slice_count=[8], concurrency=[4], "
                 "target_slice_size=[4], network_tier=[loopback], package_tier_min_mb=[0], package_tier_max_mb=[4096]"},
      {"1", "2", "[INFO] BuildProductAndDepentTask, slice strategy hit (country), pid=[1001], slice_count=[8]"},
      {"0", "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basis);
    // Cleared before each case so a strategy found in an earlier case is not reused.
    ResetStrategyCachesForTesting();
    LoadOn(CpuArchitecture::kX64, true);
    ServerPackages(true, true, false);
    ProductConfig& config = OruMgr::Instance().product_config();
    config.EnableCustomStrategy = c.enable;
    config.NetworkTierBasis = c.basis;
    log_.Clear();
    OruMgr::Instance().BuildProductAndDepentTask();
    DownTask* product = Product();
    ASSERT_NE(product, nullptr);
    // The disabled case ends here; the hit and preheat checks apply only to enabled cases.
    if (c.hit_line == nullptr) {
      EXPECT_EQ(log_.Count("[INFO] BuildProductAndDepentTask, custom strategy disabled, use default."), 1);
      EXPECT_EQ(product->strategy_flag, 0);
      EXPECT_EQ(product->slice_count, 0);
      continue;
    }
    EXPECT_EQ(log_.Count(c.hit_line), 1) << log_.All();
    EXPECT_EQ(product->strategy_flag, 1);
    EXPECT_EQ(product->slice_count, 8);
    EXPECT_EQ(product->concurrency, 4);
    EXPECT_EQ(product->target_slice_size, 4);
    EXPECT_EQ(product->strategy_version, "demo-1");
    EXPECT_EQ(product->network_tier, "loopback");
    EXPECT_EQ(product->package_tier_max, "4096");
    // The country basis skips the preheat step; the other basis logs one preheat hit with its file
    // size, probe time and version.
    bool country = std::string(c.basis) == "2";
    EXPECT_EQ(log_.Count("[INFO] BuildProductAndDepentTask, country mode, skip preheat."), country ? 1 : 0);
    EXPECT_EQ(log_.Count("[INFO] BuildProductAndDepentTask, preheat hit, pid=[1001], preheat_file_size_mb=[1], "
                         "max_probe_time_s=[3], version=[demo-1]"),
              country ? 0 : 1)
        << log_.All();
    // Dependents keep the engine's defaults.
    for (auto& task : OruMgr::Instance().tasks()) {
      if (task->type == PT_DEPENDENT) {
        EXPECT_EQ(task->strategy_flag, 0);
      }
    }
  }
}

TEST_F(BuildTasksTest, StalePartialDownloadIsDeletedOnlyWhenItIsOurs) {
  LoadOn(CpuArchitecture::kX64, true);
  ServerPackages(true, true, false);
  OruMgr& mgr = OruMgr::Instance();
  // The manager's config folder serves as the save folder here; it must exist before the partial
  // file is written.
  std::string save = mgr.config_folder();
  ASSERT_FALSE(save.empty());
  CreateDirectoryLevels(save);
  // A partial file named after the x64 package with the ".~P2S" suffix, inside the save folder.
  std::string small = save + "QuorvaneStudioSetup_x64.exe.~P2S";
  ASSERT_TRUE(WriteFileAtomically(small, "1"));
  // A resumed run whose run state names that file, so the build treats it as an old temp package
  // and deletes it.
  mgr.run_state().resume = true;
  mgr.run_state().TmpPackagePath = small;
  mgr.BuildProductAndDepentTask();
  EXPECT_FALSE(PathExists(small));
  EXPECT_EQ(log_.Count("[INFO] delete old temp package."), 1);

  // A link in the save folder, a file elsewhere and a file without the
  // suffix all stay, whatever the run-state file says.
  std::string victim = Folder("elsewhere") + "important.~P2S";
  ASSERT_TRUE(WriteFileAtomically(victim, "1"));
  std::string link = save + "link.~P2S";
  std::error_code ec;
  // A link inside the save folder that points at a file outside it.
  std::filesystem::create_symlink(victim, link, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string plain = save + "notes.txt";
  ASSERT_TRUE(WriteFileAtomically(plain, "1"));
  // Four paths that must survive: the link, the outside file, a file without the suffix, and a
  // "../" path that begins with the save folder but leads outside it. Each pass reloads the
  // manager so only the named path differs.
  for (const std::string& path : {link, victim, plain, save + "../" + "elsewhere/important.~P2S"}) {
    LoadOn(CpuArchitecture::kX64, true);
    ServerPackages(true, true, false);
    OruMgr::Instance().run_state().resume = true;
    OruMgr::Instance().run_state().TmpPackagePath = path;
    log_.Clear();
    OruMgr::Instance().BuildProductAndDepentTask();
    EXPECT_EQ(log_.Count("[INFO] delete old temp package."), 0) << path;
  }
  // The outside file survives every pass, including those through the link and the "../" path.
  EXPECT_TRUE(PathExists(victim));
  EXPECT_TRUE(PathExists(plain));
}

}  // namespace
}  // namespace oru::testing
