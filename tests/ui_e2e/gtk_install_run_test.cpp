// A whole installation in the real GTK window under Xvfb, driven the way a
// user drives it: real mouse clicks (xdotool) on the controls that AT-SPI
// shows, against the product server with the demo packages, down to the
// started demo product. On the way the folder turns out to be too small (a
// real size-limited tmpfs), so the install confirmation dialog comes up; the
// user runs the disk clean-up, is told the space figures in a message box,
// frees the space and goes on. Screenshots of each step are written in four
// interface languages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/language_table.h"
#include "orchestrator/oru_mgr.h"
#include "orchestrator/storage_folder.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "platform/window_port.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "product_server/product_server.h"
#include "product_server/server_config.h"
#include "server_api/service_endpoints.h"
#include "server_api/strategy_services.h"
#include "support/child_process.h"
#include "support/demo_package_fixture.h"
#include "support/demo_run_process.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"
#include "support/tmpfs_fixture.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"
#include "ui/oru_mgr_wnd_services.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit_dialog_presenter.h"
#include "gtk_run_support.h"
#include "xvfb_session.h"

namespace oru::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kDesktopUid[] = "65534";  // the product starts as this user, not as root

// The interface language of a run and the product language chosen in it.
struct RunLanguage {
  const char* code;         // screenshot names and the texts files
  const char* select_lang;  // the run state's SelectLang
  const char* lang_code;    // what the package installer is told
};

const RunLanguage kLanguages[] = {
    {"en", "English", "ENG"},
    {"de", "Deutsch", "DEU"},
    {"ja", "\u65E5\u672C\u8A9E", "JPN"},
    {"ar", "\u0627\u0644\u0639\u0631\u0628\u064A\u0629", "ARA"},
};

// The <item> elements of a language XML.
std::string Items(const std::string& xml) {
  const auto begin = xml.find("<Lang>");
  const auto end = xml.rfind("</Lang>");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  return xml.substr(begin + 6, end - begin - 6);
}

// The English texts with a translation read over them; a later item
// replaces an earlier one, so a key without translation stays English.
std::string InterfaceTexts(const std::string& code) {
  std::string xml = ReadFileForTesting(ORU_LANG_XML);
  if (code == "en") return xml;
  std::string translated = Items(ReadFileForTesting(std::string(ORU_PREVIEW_TEXTS_DIR) + "/" + code + ".xml")) +
                           Items(ReadFileForTesting(std::string(ORU_RUN_TEXTS_DIR) + "/" + code + ".xml"));
  xml.insert(xml.rfind("</Lang>"), translated);
  return xml;
}

// Texts that do not fit their controls in a window: each shown label,
// button or check box whose text needs more room than the control gives it
// (wider on one line, or taller when it wraps). UI thread.
std::vector<std::string> TextsThatDoNotFit(const ui::Window& window) {
  std::vector<std::string> out;
  std::function<void(const ui::Control&)> visit = [&](const ui::Control& c) {
    for (const auto& child : c.children()) visit(*child);
    const ui::ControlType t = c.type();
    const bool texty = t == ui::ControlType::kLabel || t == ui::ControlType::kText || t == ui::ControlType::kButton ||
                       t == ui::ControlType::kCheckBox || t == ui::ControlType::kOption;
    // Tagged texts ("{f 1}...") are measured by their own layout code.
    if (!texty || !c.IsShown() || c.text().empty() || c.text().find('{') != std::string::npos) return;
    const ui::Insets& p = c.style().text_padding;
    const int width = c.rect().width() - p.left - p.right;
    const int height = c.rect().height() - p.top - p.bottom;
    const bool wraps = c.style().word_break || t == ui::ControlType::kText;
    const ui::Size need = wraps ? c.MeasureTextWrapped(c.text(), width) : c.MeasureText(c.text());
    if ((!wraps && need.width > width) || need.height > height) {
      out.push_back(window.params().class_name + "/" + c.name() + " [" + c.text() + "] needs " + std::to_string(need.width) +
                    "x" + std::to_string(need.height) + ", has " + std::to_string(width) + "x" +
                    std::to_string(height));
    }
  };
  if (window.root() != nullptr) visit(*window.root());
  return out;
}

class GtkInstallRunTest : public ::testing::TestWithParam<RunLanguage> {
 protected:
  void SetUp() override {
    const std::string why = SessionEnvironment::Start();
    if (!why.empty()) GTEST_SKIP() << "the window run needs a virtual X server here: " << why;
    // "Clean Disk" opens an installed disk usage analyser and waits for
    // it; the run plays the machine without one, where a message box tells
    // the space figures instead.
    for (const char* analyser : {"/usr/bin/baobab", "/usr/bin/filelight", "/usr/bin/qdirstat"}) {
      if (PathExists(analyser)) GTEST_SKIP() << analyser << " is installed; the run expects the space message box";
    }
    desktop_user_.emplace("SUDO_UID", kDesktopUid);
    run_.SetUp();
    if (HasFatalFailure()) return;
    // Room for the install and its packages, and no more: the test fills
    // it before Install so that the folder is too small.
    std::string package;
    ASSERT_TRUE(ReadWholeFile(run_.sandbox().Packages() + "/QuorvaneStudioSetup_x64.exe", package));
    disk_ = std::make_unique<TmpfsMount>(8 * package.size() + (32u << 20));
    if (!disk_->mounted()) GTEST_SKIP() << "the run needs a small disk: " << disk_->skip_reason();

    OruMgr& mgr = OruMgr::Instance();
    // The product is offered in every language of the runs.
    mgr.product_config().Languages = "English,Deutsch,\u65E5\u672C\u8A9E,\u0627\u0644\u0639\u0631\u0628\u064A\u0629";
    mgr.run_state().InstallPath = disk_->path() + "/";
    mgr.run_state().SelectLang = GetParam().select_lang;
    // The fork-install copy started when the downloads end records its
    // command line instead of running.
    ASSERT_NO_FATAL_FAILURE(UseForkScript(run_.sandbox(), "echo \"$*\" > \"" + run_.sandbox().Path("fork_command") + "\""));
  }

  void TearDown() override {
    run_.TearDown();
    disk_.reset();
    run_.RemoveSandbox();
    desktop_user_.reset();
  }

  // Fills the install disk until it has half of what the install needs.
  bool FillDisk(std::string* why) {
    OruMgr& mgr = OruMgr::Instance();
    DownTask* product = mgr.FindTask(1001);
    const std::string install = mgr.run_state().InstallPath;
    const uint64_t need = GetInstallSpaceNeed(install, product ? product->save_folder : install, mgr.package_size());
    const uint64_t free = GetFreeDiskBytes(install);
    if (need == 0 || free < need) {
      *why = "the disk cannot be filled: need " + std::to_string(need) + ", free " + std::to_string(free);
      return false;
    }
    std::ofstream filler(Filler(), std::ios::binary);
    const std::string block(1 << 20, '\0');
    for (uint64_t left = free - need / 2; left > 0 && filler;) {
      const uint64_t n = std::min<uint64_t>(left, block.size());
      filler.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    filler.close();
    if (GetFreeDiskBytes(install) >= need) {
      *why = "the disk still has room after filling it";
      return false;
    }
    return true;
  }
  std::string Filler() const { return disk_->path() + "/filler.bin"; }

  std::optional<ScopedEnv> desktop_user_;
  DemoRunSetUp run_;
  std::unique_ptr<TmpfsMount> disk_;
  LogCapture log_;
};

TEST_P(GtkInstallRunTest, WholeInstallationByClicks) {
  const RunLanguage& language = GetParam();
  OruMgr& mgr = OruMgr::Instance();
  GtkRunWindow window;
  if (std::string error; !window.StartBackend(&error)) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
  ASSERT_NO_FATAL_FAILURE(window.Open(InterfaceTexts(language.code)));
  ui::MessageLoop& loop = window.loop();
  ui::Toolkit& toolkit = window.toolkit();
  ui::OruWnd& wnd = window.wnd();
  CreateDirectoryLevels(ScreenshotDir());

  // What the UI thread shows, read there.
  auto on_ui = [&loop](const std::function<void()>& fn) { return loop.Invoke(fn); };
  UserDriver user(SessionEnvironment::dir().path(), language.code);
  std::vector<std::string> unfit, sizes;
  // Checks the window of `class_name` as it is shown now: the real window
  // has the size of the model's, and its texts fit their controls.
  auto check = [&](const char* class_name, const std::map<std::string, Extents>& found) {
    if (!user.ok()) return;
    on_ui([&] {
      const ui::Window* w = toolkit.FindWindowByClass(class_name);
      if (w == nullptr) return sizes.push_back(std::string(class_name) + " is gone");
      const Extents& frame = found.at("frame");
      const ui::Size model = w->client_size();
      if (frame.width != model.width || frame.height != model.height) {
        sizes.push_back(std::string(class_name) + " is " + std::to_string(frame.width) + "x" +
                        std::to_string(frame.height) + " on the screen, " + std::to_string(model.width) + "x" +
                        std::to_string(model.height) + " in the model");
      }
      for (std::string& text : TextsThatDoNotFit(*w)) unfit.push_back(std::move(text));
    });
  };
  const int code = window.Run(user, [&] {
    if (!WaitUntil([&] { return wnd.prepared(); }, 60s)) user.Fail("the preparation did not end");
    on_ui([] {});  // what the preparation queued for the window has run

    auto welcome = user.WaitFor({"btn_install", "cbx_agree", "btn_privacy", "btn_eula", "btn_settings",
                                 "-edit_install_dir", "-progress_download"},
                                "the welcome page");
    user.Screenshot(welcome, "welcome");
    check("ORU", welcome);

    user.Click(welcome, "btn_settings");
    auto settings = user.WaitFor({"edit_install_dir", "btn_select_dir", "cbx_agree", "btn_install"}, "the settings area");
    user.Screenshot(settings, "settings");
    check("ORU", settings);

    // The folder becomes too small; the package downloads are held a
    // moment, so that the download page is still up for its picture.
    if (std::string why; user.ok() && !FillDisk(&why)) user.Fail(why);
    product_server::Fault hold = product_server::Fault::Delay(3000);
    if (std::string why; user.ok() && !run_.server().SetFault("package", hold, &why)) user.Fail(why);

    user.Click(settings, "cbx_agree");
    bool agreed = false;
    WaitUntil([&] {
      on_ui([&] { agreed = wnd.window()->FindControl("cbx_agree")->selected(); });
      return agreed || !user.ok();
    }, 30s);
    if (!agreed) user.Fail("the click on the consent box did not select it");
    user.Click(settings, "btn_install");

    auto confirm = user.WaitFor({"lbl_title", "lbl_tip_disk", "edit_path", "btn_clean_disk", "btn_install"},
                                "the install confirmation dialog for a full disk");
    user.Screenshot(confirm, "install_confirm");
    check("oru_installconfirm", confirm);
    user.Click(confirm, "btn_clean_disk");
    // No disk usage analyser here: a message box tells the figures.
    auto box = user.WaitFor({"btn_ok", "lab_icon", "-btn_clean_disk"}, "the message box with the space figures");
    user.Screenshot(box, "message_box");
    check("oru_messagebox", box);
    // The user frees the space before going on.
    if (user.ok() && std::remove(Filler().c_str()) != 0) user.Fail("the filler cannot be removed");
    user.Click(box, "btn_ok");

    auto download = user.WaitFor({"progress_download", "-btn_install", "-btn_ok"}, "the download page");
    user.Screenshot(download, "download");
    check("ORU", download);
    bool still_downloading = false;
    on_ui([&] { still_downloading = wnd.page() == ui::Page::kDownload && wnd.window()->visible(); });
    if (user.ok() && !still_downloading) user.Fail("the download page went before its screenshot was taken");

    if (user.ok() && !WaitUntil([&] { return run_.sandbox().ProductRecord().find("args=") != std::string::npos; }, 120s)) {
      user.Fail("the demo product was not started");
    }
  });

  EXPECT_TRUE(sizes.empty()) << ::testing::PrintToString(sizes);
  EXPECT_TRUE(unfit.empty()) << ::testing::PrintToString(unfit);
  ASSERT_TRUE(user.ok()) << user.failure() << "\n" << log_.All();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(user.screenshots().size(), 5u);

  // The full disk went through the confirmation dialog, which closed by
  // itself once the user had made room.
  EXPECT_EQ(log_.Count("[INFO] ShowInstallConfirmationDlg: begin, type=[1]."), 1) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] CInstallConfirmWnd: issue fixed by user in non-privacy mode, close immediately."), 1);
  EXPECT_EQ(log_.Count("[INFO] ShowInstallConfirmationDlg: end, confirmed=[1]."), 1);

  // Installed on that disk in the chosen language, and started.
  DownTask* product = mgr.FindTask(1001);
  ASSERT_NE(product, nullptr);
  EXPECT_NE(product->install_params.find("/LANG=" + std::string(language.lang_code)), std::string::npos)
      << product->install_params;
  const std::string installed_exe = GetProductInstallName("Quorvane", 1001);
  EXPECT_EQ(installed_exe.rfind(disk_->path() + "/", 0), 0u) << installed_exe;
  const std::string record = run_.sandbox().ProductRecord();
  EXPECT_NE(record.find("exe=" + installed_exe), std::string::npos) << record;
  EXPECT_NE(record.find("uid=" + std::string(kDesktopUid)), std::string::npos) << record;
  EXPECT_EQ(ReportStore::Instance().Get("closetype"), "0");
  EXPECT_FALSE(run_.server().Requests("page").empty());
}

std::string LanguageName(const ::testing::TestParamInfo<RunLanguage>& language) { return language.param.code; }

INSTANTIATE_TEST_SUITE_P(Languages, GtkInstallRunTest, ::testing::ValuesIn(kLanguages), LanguageName);

}  // namespace
}  // namespace oru::testing
