/*
 * Tests the install switches, the package runs and the package clean-up against a fixture that
 * gives a temporary folder tree, a registry, a log capture and a report server. Each test adds its
 * own tasks to the manager's list. It calls BuildInstallPara before InstallTask, and most packages
 * are copies of /bin/true or /bin/false, so the exit code is 0 or 1. Results are read back from
 * task fields, log lines, registry keys, report records and the files left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "download_engine/file_store.h"
#include "orchestrator/install_codes.h"
#include "orchestrator/orchestrator_test_fixture.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "probes/system_registry.h"

namespace oru::testing {
namespace {

std::string LowerMd5(const std::string& path) {
  std::string digest = ns_PEM::ComputeFileMd5(path);
  // The digest is lowercased so the expected value has the same spelling whatever case the helper
  // returns.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digest;
}

class InstallTaskTest : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    // Loading the local settings gives the product configuration (brand, name, id) that the
    // folders and the host info use.
    ASSERT_TRUE(OruMgr::Instance().LoadLocalXml());
    ASSERT_TRUE(WriteFileAtomically(Folder("tmp/Quorvane/ORU") + "qvORU.log", "[INFO] start, fork=[0].\n"));
    OruMgr& mgr = OruMgr::Instance();
    mgr.SetNotifyHandler(&notify_);
    // The window 0x1A2B becomes "/ORUWIN=1A2B". The install path has a blank in it, to show how
    // quoting behaves.
    mgr.SetMainWindow(0x1A2B);
    mgr.run_state().InstallPath = "/opt/My Apps";
    // Each product counts as related only to itself. TearDown clears this provider before the
    // fixture goes away.
    SetRelationIdsProviderForTesting([](int32_t id) { return std::vector<int32_t>{id}; });
  }
  void TearDown() override {
    SetRelationIdsProviderForTesting(nullptr);
    OrchestratorTest::TearDown();
  }

  // The reference points into a task owned by the manager's list. It stays valid while that
  // unique_ptr lives, even if the vector grows.
  DownTask& AddTask(int32_t id, int32_t type, bool startup = false) {
    auto task = std::make_unique<DownTask>();
    task->product_id = id;
    task->type = type;
    task->is_startup_product = startup;
    task->save_folder = Folder("save");
    DownTask& ref = *task;
    OruMgr::Instance().tasks().push_back(std::move(task));
    return ref;
  }

  // A downloaded package: a copy of a real program (true: exit 0, false:
  // exit 1), with its digest expected.
  void Downloaded(DownTask& task, const char* program) {
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(program, bytes));
    task.package_path = task.save_folder + "pkg" + std::to_string(task.product_id);
    ASSERT_TRUE(WriteFileAtomically(task.package_path, bytes));
    ASSERT_EQ(chmod(task.package_path.c_str(), 0755), 0);
    // The trailing comma gives an empty entry, so runs also show that DigestsForRun drops it.
    task.expected_md5 = LowerMd5(task.package_path) + ",";
    task.down_state = kDownDownloaded;
    task.total_bytes = static_cast<int64_t>(bytes.size());
  }

  // Writes the key that the installed-product probes read: the id, an install flag and a version,
  // under the brand's key.
  void RegisterInstalled(int32_t pid, const std::string& version) {
    RegKey key;
    std::string path = "Software\\Quorvane\\Product" + std::to_string(pid);
    ASSERT_EQ(ProcessRegistry().CreateKey(RegHive::kLocalMachine, path, kKeyAllAccess, RegView::k64Key, &key),
              kErrorSuccess);
    ASSERT_EQ(key.SetDword("PID", static_cast<uint32_t>(pid)), kErrorSuccess);
    ASSERT_EQ(key.SetString("InstallInfo", "1"), kErrorSuccess);
    ASSERT_EQ(key.SetString("Version", version), kErrorSuccess);
  }

  RecordingNotify notify_;
};

// The tasks cover a startup product, a startup dependent, another dependent and the .NET task. The
// install path gains its separator and each folder is built from it.
TEST_F(InstallTaskTest, SwitchesForEachKindOfTask) {
  OruMgr& mgr = OruMgr::Instance();
  std::string temp = locations_.temp_dir;
  DownTask& product = AddTask(1001, PT_PRODUCT, true);
  product.scene_code = "demo";
  product.install_args = "tok en";
  DownTask& helper = AddTask(1003, PT_DEPENDENT, true);
  helper.product_name = "Quorvane Helper";
  DownTask& other = AddTask(1004, PT_DEPENDENT, false);
  DownTask& dotnet = AddTask(kDotNetProductId, PT_DOTNET);
  mgr.product_config().PrivacyPost = "0";
  mgr.BuildInstallPara("de");

  EXPECT_EQ(mgr.run_state().InstallPath, "/opt/My Apps/");
  EXPECT_EQ(product.install_dir, "/opt/My Apps/Quorvane/Quorvane Studio/");
  EXPECT_EQ(product.install_params,
            "/VERYSILENT /NOPAGE /LANG=de /LOG=\"" + temp + "ORU-1001.log\" /installpath:\"/opt/My Apps/Quorvane/Quorvane Studio/\" "
            "/DIR=\"/opt/My Apps/Quorvane/Quorvane Studio/\" /ORUWIN=1A2B /PID=1001 /SCENE_CODE=demo "
            "/TOKEN_PRODUCTINSTALL_ARG=tok en");
  // Each switch reaches the package as one argument, blanks and all.
  std::vector<std::string> argv = {"/VERYSILENT", "/NOPAGE", "/LANG=de", "/LOG=" + temp + "ORU-1001.log",
                                   "/installpath:/opt/My Apps/Quorvane/Quorvane Studio/",
                                   "/DIR=/opt/My Apps/Quorvane/Quorvane Studio/", "/ORUWIN=1A2B", "/PID=1001",
                                   "/SCENE_CODE=demo", "/TOKEN_PRODUCTINSTALL_ARG=tok en"};
  // "tok en" keeps its blank inside one argument, even though the line shows it bare.
  EXPECT_EQ(product.install_argv, argv);
  EXPECT_EQ(mgr.package_log_path(), temp + "ORU-1001.log");
  EXPECT_EQ(ReportStore::Instance().Get("token"), "tok en");

  EXPECT_EQ(helper.install_dir, "/opt/My Apps/Quorvane/Quorvane Helper/");
  EXPECT_EQ(helper.install_params, "/VERYSILENT /NOPAGE /LANG=de /LOG=\"" + temp +
                                       "ORU-1003.log\" /ORUWIN=1A2B /PID=1003 /installpath: \"/opt/My Apps/Quorvane/Quorvane "
                                       "Helper/\" /DIR=\"/opt/My Apps/Quorvane/Quorvane Helper/\"");
  // Index 6 comes after the four head switches and the window and id switches. Here the folder
  // switch and its path are two separate arguments.
  EXPECT_EQ(helper.install_argv[6], "/installpath:");
  EXPECT_EQ(helper.install_argv[7], "/opt/My Apps/Quorvane/Quorvane Helper/");
  // A dependent that is not started gets no folder switches.
  EXPECT_EQ(other.install_params, "/VERYSILENT /NOPAGE /LANG=de /LOG=\"" + temp + "ORU-1004.log\" /ORUWIN=1A2B /PID=1004");
  // The trailing blank is part of the .NET line.
  EXPECT_EQ(dotnet.install_params, "/VERYSILENT /NOPAGE ");
  EXPECT_EQ(dotnet.install_argv, (std::vector<std::string>{"/VERYSILENT", "/NOPAGE"}));
}

TEST_F(InstallTaskTest, DeferredConsentCompanionAndClipboardSwitches) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = AddTask(1001, PT_PRODUCT, true);
  mgr.product_config().PrivacyPost = "1";
  mgr.BuildInstallPara("en");
  // The consent switch follows the id switch. After a rebuild with "0", it is gone, because each
  // build overwrites the switches.
  EXPECT_NE(product.install_params.find(" /PID=1001 /POP_PRIVACY"), std::string::npos) << product.install_params;
  mgr.product_config().PrivacyPost = "0";
  mgr.BuildInstallPara("en");
  EXPECT_EQ(product.install_params.find("/POP_PRIVACY"), std::string::npos);

  // Fork mode: the companion product does not start and gets the host facts.
  mgr.SetForkMode(true);
  mgr.SetHostVersion("13.2.0.7");
  mgr.run_state().SelectLang = "Deutsch";
  DownTask& deck = AddTask(kLaunchDeckProductId, PT_DEPENDENT);
  mgr.BuildInstallPara("de");
  std::vector<std::string> lines = log_.Matching("[INFO] host info path=[");
  ASSERT_EQ(lines.size(), 1u);
  // The path is the log line with its prefix and the closing "]" removed.
  std::string path = lines[0].substr(std::string("[INFO] host info path=[").size());
  path.pop_back();
  EXPECT_EQ(path.rfind(locations_.temp_dir + "oru_fork_ldk_", 0), 0u);
  // The stamp always has 14 digits, so the length is fixed whatever the clock shows.
  EXPECT_EQ(path.size(), locations_.temp_dir.size() + std::string("oru_fork_ldk_20260101000000.txt").size());
  std::string suffix = " /NOTRUN /HOSTINFOPATH=\"" + path + "\"";
  ASSERT_GE(deck.install_params.size(), suffix.size());
  EXPECT_EQ(deck.install_params.substr(deck.install_params.size() - suffix.size()), suffix);
  std::string text = std::string("{\"product_id\":\"1001\",\"prodcutver\":\"13.2.0.7\",\"oruversion\":\"") +
                     GetSelfVersion() + "\",\"selectlang\":\"Deutsch\"}";
  EXPECT_EQ(log_.Count("[INFO] host info=[" + text + "]"), 1);
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, bytes));
  // UTF-16LE, no byte-order mark, no terminating zero.
  ASSERT_EQ(bytes.size(), text.size() * 2);
  // Every character of the JSON here is ASCII, so each high byte is zero.
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(bytes[2 * i], text[i]);
    EXPECT_EQ(bytes[2 * i + 1], '\0');
  }
}

TEST_F(InstallTaskTest, SuccessfulRunDeletesThePackage) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = AddTask(1001, PT_PRODUCT, true);
  Downloaded(product, "/bin/true");
  // The layers are stored in the registry under the package's path, as read back below.
  product.compat_layers = "~ RUNASADMIN";
  mgr.BuildInstallPara("en");
  int done = -1;
  EXPECT_TRUE(mgr.InstallTask(PT_PRODUCT, &done));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(product.install_state.load(), kInstalled);
  // The package ran with the product's compatibility layers recorded for it.
  RegKey layers;
  ASSERT_EQ(ProcessRegistry().OpenKey(RegHive::kLocalMachine,
                                      "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers",
                                      kKeyRead, RegView::k64Key, &layers),
            kErrorSuccess);
  std::string recorded;
  EXPECT_EQ(layers.QueryString(product.package_path, 256, &recorded), kErrorSuccess);
  EXPECT_EQ(recorded, "~ RUNASADMIN");
  EXPECT_EQ(product.install_code, 0);
  EXPECT_FALSE(PathExists(product.package_path));
  ASSERT_EQ(notify_.installed.size(), 1u);
  EXPECT_EQ(notify_.installed[0], std::make_pair(1001, 0));
  EXPECT_EQ(log_.Count("[INFO] OruMgr InstallTask pid: 1001"), 1);
  EXPECT_EQ(log_.Count("[INFO] OruMgr InstallTask res: 0"), 1);
  // The numbers are done, type, forced, download state and install state, in the order the log
  // line prints them.
  EXPECT_EQ(log_.Count("[INFO] OruMgr InstallTask: 1, 2, 1, 3, 3"), 1) << log_.All();
  // On success only the "before install" disk line is written.
  EXPECT_EQ(log_.Count("[disk]"), 1) << log_.All();
  // Nothing is run twice.
  EXPECT_TRUE(mgr.InstallTask(PT_PRODUCT, &done));
  EXPECT_EQ(notify_.installed.size(), 1u);
}

TEST_F(InstallTaskTest, ErrorCodeJudgedByTheInstalledVersion) {
  struct Case {
    const char* installed;  // empty: not installed
    const char* target;
    int32_t state;
    int32_t code;
    const char* line;
  };
  const Case cases[] = {
      {"13.2.0.0", "13.2.0", kInstalled, 0, "found matching version [13.2.0.0] for target [13.2.0] despite error code [1]"},
      // "12.1.0.5" contains "2.1.0" but is another version.
      {"12.1.0.5", "2.1.0", kInstallFailed, 1, "has [1] installed version(s) but none matches target [2.1.0], error code [1]"},
      {"", "13.2.0", kInstallFailed, 1, "[PROCESS_DUMP] ==== begin, pid=[1001], install_code=[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    // Each case starts with no tasks and an empty log, and the registry key is removed at the end,
    // so no case sees the one before it.
    OruMgr::Instance().tasks().clear();
    log_.Clear();
    DownTask& product = AddTask(1001, PT_PRODUCT, true);
    product.version = c.target;
    // /bin/false exits with 1, so each case goes through JudgeInstallFailure.
    Downloaded(product, "/bin/false");
    if (*c.installed != '\0') RegisterInstalled(1001, c.installed);
    OruMgr::Instance().BuildInstallPara("en");
    int done = -1;
    bool all = OruMgr::Instance().InstallTask(PT_PRODUCT, &done);
    EXPECT_EQ(all, c.state == kInstalled);
    EXPECT_EQ(product.install_state.load(), c.state);
    EXPECT_EQ(product.install_code, c.code);
    EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
    EXPECT_EQ(notify_.installed.back(), std::make_pair(1001, c.code));
    RegKey brand;
    if (ProcessRegistry().OpenKey(RegHive::kLocalMachine, "Software\\Quorvane", kKeyAllAccess, RegView::k64Key,
                                  &brand) == kErrorSuccess) {
      brand.DeleteTree("Product1001");
    }
  }
  // Each failure left its remark; the code was reported once.
  EXPECT_EQ(OruMgr::Instance().FailureCount(2001), 2);
  auto reports = server_.LogReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("\"remark\":\"pid=1001, install err=1\""), std::string::npos);
  // The log was cleared per case, so only the last failure's disk line is left.
  EXPECT_EQ(log_.Count("[disk] install failed"), 1) << log_.All();
}

TEST_F(InstallTaskTest, PackageThatCannotStartAndOptionalDependents) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = AddTask(1001, PT_PRODUCT, true);
  Downloaded(product, "/bin/true");
  // Changed after the download's check: the run refuses it.
  ASSERT_TRUE(WriteFileAtomically(product.package_path, "swapped"));
  ASSERT_EQ(chmod(product.package_path.c_str(), 0755), 0);
  mgr.BuildInstallPara("en");
  EXPECT_FALSE(mgr.InstallTask(PT_PRODUCT, nullptr));
  EXPECT_EQ(product.install_code, -1);
  EXPECT_EQ(product.install_state.load(), kInstallFailed);
  EXPECT_EQ(ExitCodeCategory(product.install_code), kExitOther);

  DownTask& optional = AddTask(1003, PT_DEPENDENT);
  optional.forced = false;
  Downloaded(optional, "/bin/false");
  DownTask& not_downloaded = AddTask(1004, PT_DEPENDENT);
  not_downloaded.forced = false;
  not_downloaded.down_state = kDownFailed;
  mgr.BuildInstallPara("en");
  int done = 0;
  // The failed optional dependent and the undownloaded one both count as done. The failed product
  // has another type and is not counted.
  EXPECT_TRUE(mgr.InstallTask(PT_DEPENDENT, &done));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(optional.install_state.load(), kInstallFailed);
  EXPECT_EQ(ReportStore::Instance().BindRecords()[1003].install_fail, 1);
}

// The framework check fails in this environment, so the task is added.
TEST_F(InstallTaskTest, DotNetTaskWhenTheFrameworkIsMissingAndForgivenAfterRetries) {
  OruMgr& mgr = OruMgr::Instance();
  mgr.EffectiveForTesting().dotnet_min_version = "4.8";
  mgr.EffectiveForTesting().dotnet_url = Primary() + "/packages/ndp48.exe";
  mgr.AddDotNetTask();
  ASSERT_EQ(mgr.tasks().size(), 1u);
  DownTask& dotnet = *mgr.tasks()[0];
  EXPECT_EQ(dotnet.product_id, 9876);
  EXPECT_EQ(dotnet.type, PT_DOTNET);
  EXPECT_EQ(dotnet.product_name, ".NET Framework");
  EXPECT_EQ(dotnet.url, Primary() + "/packages/ndp48.exe");
  EXPECT_EQ(dotnet.save_folder, mgr.config_folder());
  EXPECT_EQ(ReportStore::Instance().Get("dotnetver"), "4.8");

  // The save folder is moved before the package is copied, so the copy lands in the test folder.
  dotnet.save_folder = Folder("save");
  Downloaded(dotnet, "/bin/false");
  // With more than one retry, the failing exit code is forgiven.
  dotnet.install_retries = 2;
  mgr.BuildInstallPara("en");
  EXPECT_TRUE(mgr.InstallTask(PT_DOTNET, nullptr));
  EXPECT_EQ(dotnet.install_state.load(), kInstalled);
  EXPECT_EQ(dotnet.install_code, 0);
}

TEST_F(InstallTaskTest, DeleteInstalledPackagesKeepsOthers) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& installed = AddTask(1001, PT_PRODUCT, true);
  installed.package_path = Folder("save") + "a.exe";
  ASSERT_TRUE(WriteFileAtomically(installed.package_path, "a"));
  installed.install_state = kInstalled;
  DownTask& failed = AddTask(1003, PT_DEPENDENT);
  failed.package_path = Folder("save") + "b.exe";
  ASSERT_TRUE(WriteFileAtomically(failed.package_path, "b"));
  failed.install_state = kInstallFailed;
  // A package that cannot be deleted (a folder took its name) is logged
  // with the system's error, and the cleanup goes on.
  DownTask& stuck = AddTask(1002, PT_DEPENDENT);
  stuck.package_path = Folder("save/c.exe");
  stuck.package_path.pop_back();  // the folder's name, as a package path is spelled
  stuck.install_state = kInstalled;
  // The swap puts the stuck task first, so the failed delete comes before the successful one and
  // shows that the cleanup goes on.
  std::swap(mgr.tasks().front(), mgr.tasks().back());
  mgr.DeleteInstalledPackages();
  EXPECT_FALSE(PathExists(installed.package_path));
  EXPECT_TRUE(PathExists(failed.package_path));
  EXPECT_TRUE(PathExists(stuck.package_path));
  EXPECT_EQ(log_.Count("[INFO] Deleted package successfully: pid=[1001], type=[2], path=[" + installed.package_path + "]"), 1);
  // Deleting a folder by the package's name fails with EISDIR, which is logged as the error.
  EXPECT_EQ(log_.Count("[WARN] Failed to delete package: pid=[1002], type=[1], path=[" + stuck.package_path +
                       "], error=[" + std::to_string(EISDIR) + "]"),
            1)
      << log_.All();
  EXPECT_EQ(log_.Count("[INFO] DeleteInstalledPackages: cleanup completed."), 1);
}

}  // namespace
}  // namespace oru::testing
