// The window's services on a sandboxed machine: folders as disks, the file
// registry, window ports and real programs started, so that what the window
// asks for reaches the orchestrator and the system.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/down_task.h"
#include "orchestrator/storage_folder.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/window_port.h"
#include "probes/system_registry.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "telemetry/report_store.h"
#include "ui/oru_mgr_wnd_services.h"

namespace oru::ui {
namespace {

using oru::testing::LogCapture;
using oru::testing::ScopedTempDir;

// The brand goes into the product configuration, and BrandFolderOnRoot also uses it to name the
// package store folder on each fake disk.
constexpr char kBrand[] = "Quorvane";

// Each test runs with process locations inside a temporary directory, where the folders disk_C and
// disk_D act as two disks. The singleton orchestrator and the report store are reset on entry and
// on exit, and the saved locations are restored last.
class SandboxedServicesTest : public ::testing::Test {
 protected:
  SandboxedServicesTest() : saved_(ProcessLocations()) {
    // The lookup lambda answers every name with no value. Every folder the tests rely on is then
    // set explicitly below.
    Locations l = BuildLocations([](const char*) { return std::optional<std::string>(); }, DesktopUser());
    l.temp_dir = dir_.Child("temp/");
    l.registry_dir = dir_.Child("registry/");
    l.lock_dir = dir_.Child("locks/");
    l.common_documents = dir_.Child("common/");
    l.desktop_user.uid = oru::testing::CurrentUserId();
    l.desktop_user.home = dir_.Child("home");
    l.disk_roots = {Disk("C"), Disk("D")};
    l.windows_dir = Disk("C") + "Windows/";
    // These folders are created up front because the file registry, the lock files and the storage
    // code write into them.
    for (const std::string& folder : {l.temp_dir, l.registry_dir, l.lock_dir, l.common_documents, l.windows_dir}) {
      CreateDirectoryLevels(folder);
    }
    SetProcessLocationsForTesting(l);
    // OruMgr is a process-wide singleton. Resetting it keeps tasks and configuration from leaking
    // between tests.
    mgr_.ResetForTesting();
    mgr_.product_config().ProductBrand = kBrand;
    mgr_.product_config().ProductID = "1001";
    ReportStore::Instance().ResetForTesting();
  }
  ~SandboxedServicesTest() override {
    mgr_.ResetForTesting();
    ReportStore::Instance().ResetForTesting();
    SetProcessLocationsForTesting(saved_);
  }

  // Calling this again with the same name returns the same path, so Disk("C") used in several
  // places means one folder.
  std::string Disk(const std::string& name) {
    const std::string root = dir_.Child("disk_" + name + "/");
    CreateDirectoryLevels(root);
    return root;
  }

  // The orchestrator's task list owns the task. The returned reference stays valid while the entry
  // lives, because the unique_ptr keeps the DownTask in place when the vector grows. Clearing the
  // list leaves it dangling.
  DownTask& AddTask(int32_t id, int32_t type, const std::string& save_folder) {
    auto task = std::make_unique<DownTask>();
    task->product_id = id;
    task->type = type;
    task->save_folder = save_folder;
    DownTask& ref = *task;
    mgr_.tasks().push_back(std::move(task));
    return ref;
  }

  ScopedTempDir dir_;
  Locations saved_;
  // Members are initialized in declaration order, so mgr_ and clock_ must come before services_,
  // which binds to both.
  OruMgr& mgr_ = OruMgr::Instance();
  oru::testing::TestClock clock_;
  OruMgrWndServices services_{mgr_, clock_};
  LogCapture log_;
};

// A new install folder moves the package store to its disk under storage
// rule "3": every task that has not begun downloading goes, the .NET
// Framework task too; one under way keeps the folder its partial file is in.
TEST_F(SandboxedServicesTest, NewInstallFolderMovesThePackageStoreUnderRuleThree) {
  const std::string c_store = BrandFolderOnRoot(Disk("C"), kBrand);
  const std::string d_store = BrandFolderOnRoot(Disk("D"), kBrand);
  struct Case {
    const char* name;
    const char* rule;
    std::string moved_to;
  };
  // Only rule "3" moves tasks to disk D. Rules "0" and "1" leave every task in the C store.
  const Case cases[] = {{"rule 3", "3", d_store}, {"rule 0", "0", c_store}, {"rule 1", "1", c_store}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_.tasks().clear();
    mgr_.product_config().InstallerStorageDirectory = c.rule;
    // The install folder is on disk D, so rule "3" picks D's brand folder.
    mgr_.run_state().InstallPath = Disk("D") + "Apps/";
    DownTask& dotnet = AddTask(kDotNetProductId, PT_DOTNET, c_store);
    DownTask& product = AddTask(1001, PT_PRODUCT, c_store);
    DownTask& running = AddTask(1003, PT_DEPENDENT, c_store);
    // This task is under way, so in every case it must keep c_store.
    running.down_state = kDownDownloading;
    log_.Clear();

    services_.ReevaluateStorage();
    EXPECT_EQ(product.save_folder, c.moved_to);
    EXPECT_EQ(dotnet.save_folder, c.moved_to);
    EXPECT_EQ(running.save_folder, c_store);
    // moved is true only for rule "3", so the move log line and the keep log line are expected
    // once there and never otherwise.
    const bool moved = c.moved_to != c_store;
    EXPECT_EQ(log_.Count("[INFO] UpdateInstallerStorageFolder: old=[" + c_store + "], new=[" + d_store + "]."),
              moved ? 1 : 0)
        << log_.All();
    EXPECT_EQ(log_.Count("task_id=[1003] already downloading, keeps folder=[" + c_store + "]."), moved ? 1 : 0)
        << log_.All();
    EXPECT_TRUE(!moved || DirectoryExists(d_store));
  }
}

// The fork copy has just installed the companion product: it starts it
// ("-startmodel:floatmode") unless the host installer's window still exists
// to do so.
TEST_F(SandboxedServicesTest, ForkRunStartsTheCompanionWhenTheHostWindowIsGone) {
  // The companion's InstallName points at a real program, so starting it actually runs a process.
  RegKey key;
  ASSERT_EQ(ProcessRegistry().CreateKey(RegHive::kLocalMachine, "Software\\Quorvane\\Quorvane Launch Deck",
                                        kKeyAllAccess, RegView::k64Key, &key),
            kErrorSuccess);
  ASSERT_EQ(key.SetString("InstallName", "/bin/true"), kErrorSuccess);
  // An open port makes this id count as an existing host window. open_window + 1 is taken as a
  // window that is gone.
  const int64_t open_window = NewWindowId();
  std::unique_ptr<WindowPort> port = OpenWindowPort(open_window, WindowPortHandlers{});
  ASSERT_NE(port, nullptr);
  struct Case {
    const char* name;
    bool listed;  // the dependent list holds the companion for the fork install
    int64_t host;
    bool starts;
  };
  // The companion starts only when it is listed and no open host window is given. The last case
  // shows that an unlisted companion is neither started nor reported as waiting.
  const Case cases[] = {
      {"no host window given", true, 0, true},
      {"the host window is gone", true, open_window + 1, true},
      {"the host window is open", true, open_window, false},
      {"no companion in the list", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_.product_config().Dependents.clear();
    DependentItem companion;
    // Here only the id 10819 makes the companion listed, and 1002 does not.
    companion.ProductID = c.listed ? "10819" : "1002";
    companion.ForkInstall = "1";
    mgr_.product_config().Dependents.push_back(companion);
    mgr_.SetForkMode(true);
    // The host id is narrowed to 32 bits before it reaches the orchestrator.
    mgr_.SetHostHwnd(static_cast<int32_t>(c.host));
    ReportStore::Instance().ResetForTesting();
    log_.Clear();

    services_.StartCompanionIfHostGone();
    EXPECT_EQ(log_.Count("[INFO] startup ldk ret=[42]:\n product=[/bin/true] \n arg=[-startmodel:floatmode]"),
              c.starts ? 1 : 0)
        << log_.All();
    EXPECT_EQ(ReportStore::Instance().Get("prodstartcode").value_or(""), c.starts ? "42" : "");
    // The "still open" line appears only when the companion is listed but was not started.
    EXPECT_EQ(log_.Count("still open, it starts ldk."), c.listed && !c.starts ? 1 : 0) << log_.All();
  }
}

}  // namespace
}  // namespace oru::ui
