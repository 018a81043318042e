// Whole installations by the real programs: `oru` in console mode on the
// headless backend, the product server with the demo product, and the demo
// packages, which install into the sandbox, register in its file registry
// and start the demo product. Each test reads the installer's log, its
// run-state file, the registry, the product's record and what the product
// server stored.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "common/json.h"
#include "e2e/console_run_fixture.h"
#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"
#include "platform/window_port.h"
#include "probes/installed_products.h"
#include "support/child_process.h"
#include "support/demo_package_fixture.h"
#include "support/tmpfs_fixture.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::WaitUntil;
using std::chrono::seconds;

constexpr char kRunState[] = "ORU_DOWNTASK_1001.xml";

class InstallE2eTest : public testing::ConsoleRunE2eTest {
 protected:
  void SetUp() override {
    ConsoleRunE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Follow-up pages are visited, not opened in a browser of the machine.
    std::string xml = testing::DemoProductXmlForPort(port_);
    xml = std::regex_replace(xml, std::regex("<isSilentJumpSuccess>0<"), "<isSilentJumpSuccess>1<");
    xml_ = xml;
    WriteProductXml();
  }

  void WriteProductXml() { ConsoleRunE2eTest::WriteProductXml(xml_); }

  // `oru Console=1 args...`; with `terminal` its standard input is a
  // terminal the test types into, else it answers every dialog by default.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, bool terminal = false,
                                      std::map<std::string, std::string> env = {}) {
    ChildOptions o = ConsoleOptions(args, std::move(env));
    o.stdin_terminal = terminal;
    return std::make_unique<ChildProcess>(o);
  }

  bool RunStateExists() const { return !FindRunState().empty(); }
  std::string FindRunState() const { return FindFile(sandbox_->dir(), kRunState); }

  int Requests(const std::string& endpoint) const {
    httplib::Client admin("127.0.0.1", port_);
    auto answer = admin.Get("/__admin/requests?endpoint=" + endpoint + "&limit=1");
    return answer ? std::atoi(answer->get_header_value("X-Total-Count").c_str()) : -1;
  }
  // Package downloads (GET; preparation asks the size with HEAD).
  int PackageDownloads() const {
    const std::string rows = Admin("/__admin/requests?endpoint=package&limit=100");
    int count = 0;
    for (size_t at = rows.find("\"method\":\"GET\""); at != std::string::npos;
         at = rows.find("\"method\":\"GET\"", at + 1)) {
      ++count;
    }
    return count;
  }

  // Installs the product by its own package, as an earlier run would have
  // (into <base>/Quorvane/Quorvane Studio/, as the installer lays it out).
  void PreinstallProduct(const std::string& base = "programs") {
    ChildOptions o;
    o.argv = {sandbox_->Path("packages/QuorvaneStudioSetup_x64.exe"), "/VERYSILENT",
              "/DIR=" + sandbox_->Path(base + "/Quorvane/Quorvane Studio") + "/"};
    o.output_dir = sandbox_->dir();
    ChildProcess setup(o);
    ASSERT_EQ(setup.Wait(), 0) << setup.Stderr();
    ASSERT_TRUE(IsProductInstalled("Quorvane", 1001));
  }

  // The number the console gave the choice labelled `label`, once printed.
  std::string ChoiceNumber(ChildProcess& oru, const std::string& label) {
    std::smatch m;
    std::string out;
    const std::regex choice("  (\\d+)\\) " + label + "\n");
    WaitUntil([&] {
      out = oru.Stdout();
      return std::regex_search(out, m, choice);
    }, seconds(30));
    return m.empty() ? std::string("0") : m[1].str();
  }

  // The properties of every stored `name` event, in arrival order, each
  // printed as one JSON object.
  std::vector<std::string> Events(const std::string& name) const {
    std::vector<std::string> properties;
    std::optional<JsonDocument> answer = JsonDocument::Parse(Admin("/__admin/events?event=" + name));
    if (!answer) return properties;
    const JsonView data = answer->root().Get("data");
    for (int i = 0; i < data.Size(); ++i) properties.push_back(data.At(i).Get("record").Get("properties").Print());
    return properties;
  }
  // How many stored `name` events hold every one of `parts`.
  int EventsWith(const std::string& name, const std::vector<std::string>& parts) const {
    int count = 0;
    for (const std::string& properties : Events(name)) {
      bool all = true;
      for (const std::string& part : parts) all = all && properties.find(part) != std::string::npos;
      if (all) ++count;
    }
    return count;
  }
  std::string AllEvents(const std::string& name) const {
    std::string all;
    for (const std::string& properties : Events(name)) all += properties + "\n";
    return all;
  }

  std::string xml_;
};

// Consent is never assumed: unattended without AcceptTerms=1, or with "no"
// typed at the consent question, nothing is downloaded and the run ends.
TEST_F(InstallE2eTest, WithoutConsentNothingIsDownloaded) {
  struct Case {
    const char* name;
    bool terminal;
  };
  for (const Case& c : {Case{"unattended", false}, Case{"typed no", true}}) {
    SCOPED_TRACE(c.name);
    auto oru = Start({}, c.terminal);
    if (c.terminal) {
      ASSERT_TRUE(WaitUntil([&] { return oru->Stdout().find("Type yes or no") != std::string::npos; }, seconds(30)))
          << oru->Stdout() << Log();
      oru->Type("no\n");
    }
    ASSERT_EQ(oru->Wait(seconds(60)), 0) << Log();
    EXPECT_TRUE(LogHas("[INFO] OnClick install. user not agree privacy and eula")) << Log();
    EXPECT_TRUE(LogHas("[INFO] console: no consent to the privacy policy and licence, nothing is downloaded.")) << Log();
    EXPECT_NE(oru->Stdout().find("were not accepted: nothing is downloaded"), std::string::npos) << oru->Stdout();
    EXPECT_FALSE(LogHas("[INFO] OruWnd Download")) << Log();
    EXPECT_EQ(PackageDownloads(), 0);
    EXPECT_FALSE(RunStateExists());
  }
}

// The plain run: consent on the command line, the packages downloaded and
// installed, the product started, the thank-you page visited, and the
// server told everything on the way.
TEST_F(InstallE2eTest, PlainRunInstallsAndStartsTheProduct) {
  auto oru = Start({"AcceptTerms=1"});
  ASSERT_EQ(oru->Wait(seconds(90)), 0) << Log() << oru->Stdout() << oru->Stderr();
  const std::string log = Log();
  size_t pos = 0;
  for (const char* line : {"[INFO] console: terms accepted on the command line (AcceptTerms=1).",
                           "[INFO] OruWnd Download, call oru mgr.", "[INFO] Install success: delete",
                           "[INFO] ExecuteRunProduct: starting product execution.", "[INFO] MessageLoop end",
                           "[INFO] exit!"}) {
    const size_t found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << log;
    pos = found;
  }
  EXPECT_NE(oru->Stdout().find("== Downloading and installing"), std::string::npos) << oru->Stdout();
  EXPECT_TRUE(std::regex_search(oru->Stdout(), std::regex(R"(\[[#-]{30}\] \d+%)"))) << oru->Stdout();
  // Installed, registered, started; the run-state file is gone.
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  EXPECT_TRUE(WaitUntil([&] { return sandbox_->ProductRecord().find("args=[--from-installer]") != std::string::npos; }))
      << sandbox_->ProductRecord();
  EXPECT_FALSE(RunStateExists());
  // What the server received.
  EXPECT_GE(Requests("token"), 1);
  EXPECT_GE(Requests("runtime"), 1);
  EXPECT_NE(Admin("/__admin/requests?endpoint=page").find("/pages/thankyou"), std::string::npos);
  EXPECT_NE(Admin("/__admin/events?event=downloader_pop").find("install_init"), std::string::npos);
  const std::string reports = Admin("/__admin/reports");
  EXPECT_NE(reports.find("closetype"), std::string::npos) << reports;
}

// The analytics events of a plain run, as the collector stored them: the
// downloads (begin once, finish when installing), each package run, the
// installing page, the product's start, the thank-you page and the name
// resolution the engine reported.
TEST_F(InstallE2eTest, PlainRunReportsItsAnalyticsEvents) {
  auto oru = Start({"AcceptTerms=1"});
  ASSERT_EQ(oru->Wait(seconds(90)), 0) << Log() << oru->Stdout() << oru->Stderr();
  // The fork copy installs the launcher and sends its own events: the
  // helper's and the launcher's make two of each "depend" event.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string fork_log = FindFile(sandbox_->Path("tmp"), "qvForkORU.log");
    return !fork_log.empty() && ReadFileForTesting(fork_log).find("[INFO] exit!") != std::string::npos;
  }, seconds(60)));
  // The collector keeps each event's properties sorted by name.
  const std::string product = R"("type":"product")";
  const std::string helper = R"("type":"depend")";
  const std::string host = R"("domain":"127.0.0.1:)" + std::to_string(port_) + "\"";
  const std::string downloads = AllEvents("downloader_download");
  const std::string installs = AllEvents("downloader_install");
  struct Type {
    std::string type;
    int tasks;
  };
  for (const Type& t : {Type{product, 1}, Type{helper, 2}}) {
    SCOPED_TRACE(t.type);
    EXPECT_EQ(EventsWith("downloader_download", {t.type, R"("state":"begin")", host}), t.tasks) << downloads;
    EXPECT_EQ(EventsWith("downloader_download",
                         {t.type, R"("state":"finish")", host, R"("times":1,)", R"("error_code":0,"error_msg":"")"}),
              t.tasks)
        << downloads;
    EXPECT_EQ(EventsWith("downloader_install", {t.type, R"("state":"begin")", R"("times":1,)"}), t.tasks) << installs;
    EXPECT_EQ(EventsWith("downloader_install", {t.type, R"("state":"finish")", R"("times":1,)", R"("error_code":0,)",
                                                R"("is_first_install":1,)"}),
              t.tasks)
        << installs;
  }
  EXPECT_EQ(EventsWith("downloader_download", {product, R"("state":"begin")", R"("resumedown":0,)"}), 1) << downloads;
  // A finished download knows how it went.
  EXPECT_EQ(EventsWith("downloader_download", {product, R"("state":"finish")", R"("thread":0,)"}), 0) << downloads;
  EXPECT_EQ(EventsWith("downloader_pop", {R"("pop_name":"installing")"}), 3) << AllEvents("downloader_pop");
  EXPECT_EQ(EventsWith("start_product", {R"("error_code":42,"error_msg":"")"}), 1) << AllEvents("start_product");
  EXPECT_EQ(EventsWith("downloader_web", {R"("page":"thank_you_page")"}), 1) << AllEvents("downloader_web");
  EXPECT_GE(EventsWith("downloader_dns", {host, R"("ip":"127.0.0.1")"}), 1) << AllEvents("downloader_dns");
  EXPECT_EQ(EventsWith("downloader_click", {R"("pop_name":"downloader_finish")", R"("button":"start_product")"}), 1)
      << AllEvents("downloader_click");
}

// A second run over an installed product: the installed folder is where
// the product goes again (its brand and product levels are not added a
// second time), and the "already installed" answer carries the version.
TEST_F(InstallE2eTest, SecondRunInstallsIntoTheInstalledProductsFolder) {
  PreinstallProduct("apps");
  const std::string base = sandbox_->Path("apps") + "/";
  const std::string folder = base + "Quorvane/Quorvane Studio/";
  auto oru = Start({"AcceptTerms=1"});
  ASSERT_EQ(oru->Wait(seconds(90)), 0) << Log() << oru->Stdout() << oru->Stderr();
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] setEditInstallFolder, base=[" + base + "], brand=[Quorvane], startup_product=[Quorvane "
                     "Studio], display=[" + folder + "]."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] [disk] before install: pid=[1001], install_dir=[" + folder + "]"), std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(folder + "Quorvane")) << "nested install folder";
  EXPECT_EQ(WithTrailingSeparator(GetProductInstallPath("Quorvane", 1001)), folder);
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  EXPECT_TRUE(WaitUntil([&] {
    return sandbox_->ProductRecord().find("exe=" + folder) != std::string::npos;
  })) << sandbox_->ProductRecord();
  EXPECT_EQ(EventsWith("downloader_click", {R"("pop_name":"downloader_cover")", R"("cover_version":"5.2.0.0")",
                                            R"("button":"downloader_cover_yes")"}),
            1)
      << AllEvents("downloader_click");
}

// The byte ranges the GETs of the product's package asked for (the x64
// package: the sandbox is a 64-bit machine), as (first, last).
std::vector<std::pair<long long, long long>> Ranges(const std::string& requests) {
  static const std::regex ranged(
      R"re("method":"GET","path":"/packages/QuorvaneStudioSetup_x64\.exe"(?:(?!"id":).)*?"Range","bytes=(\d+)-(\d+))re");
  std::vector<std::pair<long long, long long>> ranges;
  for (auto it = std::sregex_iterator(requests.begin(), requests.end(), ranged); it != std::sregex_iterator(); ++it) {
    ranges.emplace_back(std::stoll((*it)[1].str()), std::stoll((*it)[2].str()));
  }
  return ranges;
}

// Killed in the middle of the download, the next start goes straight to
// the download page (no consent asked again) and fetches only the rest.
TEST_F(InstallE2eTest, ResumeAfterKillFetchesOnlyWhatWasMissing) {
  httplib::Client admin("127.0.0.1", port_);
  // Every package answer waits, sends a part and breaks off: less than one
  // segment's share, so each segment keeps a part and asks for the rest.
  ASSERT_TRUE(admin.Post("/__admin/faults",
                         R"({"endpoint":"package","delay_ms":2000,"drop_after_bytes":4000,"times":-1})",
                         "application/json"));
  auto first = Start({"AcceptTerms=1"});
  // Killed once the product's first parts have arrived and a checkpoint has
  // recorded them: a record is written behind its log line, and the next
  // checkpoint's line comes only once the one before it is on the disk.
  ASSERT_TRUE(WaitUntil([&] {
    if (!RunStateExists() || Ranges(Admin("/__admin/requests?endpoint=package&limit=100")).size() < 2) return false;
    const std::string log = Log();
    const std::string line = "[INFO] multi, checkpoint, id=[1001], missing=[";
    const size_t first_line = log.find(line);
    return first_line != std::string::npos && log.find(line, first_line + 1) != std::string::npos;
  }, seconds(60))) << Log();
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(), -SIGKILL);
  const int before = Requests("package");
  admin.Delete("/__admin/faults");

  // No AcceptTerms now: the earlier run's consent stands.
  auto second = Start({});
  ASSERT_EQ(second->Wait(seconds(90)), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("[INFO] OnClick install."), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] OruWnd Download"), std::string::npos) << log;
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  // What the second run asked for is less than the whole package.
  const auto size = static_cast<long long>(fs::file_size(sandbox_->Path("packages/QuorvaneStudioSetup_x64.exe")));
  long long asked = 0;
  for (const auto& [first_byte, last_byte] :
       Ranges(Admin("/__admin/requests?endpoint=package&limit=100&offset=" + std::to_string(before)))) {
    asked += last_byte - first_byte + 1;
  }
  EXPECT_GT(asked, 0);
  EXPECT_LT(asked, size) << "the second run fetched the whole package again";
}

// The product is installed already: "tipmsg_installed" asks; the default
// (and "OK") goes on to download, "Cancel" stops the Install flow.
TEST_F(InstallE2eTest, InstalledProductAsksBeforeInstallingAgain) {
  PreinstallProduct();
  {
    SCOPED_TRACE("cancel");
    auto oru = Start({"AcceptTerms=1"}, true);
    oru->Type(ChoiceNumber(*oru, "Cancel") + "\n");
    oru->Type(ChoiceNumber(*oru, "Close") + "\n");
    ASSERT_EQ(oru->Wait(seconds(60)), 0) << Log() << oru->Stdout();
    EXPECT_TRUE(LogHas("[INFO] installed tipmsg btn_cancel.")) << Log();
    EXPECT_FALSE(LogHas("[INFO] OruWnd Download")) << Log();
  }
  {
    SCOPED_TRACE("default");
    auto oru = Start({"AcceptTerms=1"});
    ASSERT_TRUE(WaitUntil([&] { return LogHas("[INFO] OruWnd Download"); }, seconds(60))) << Log();
    EXPECT_TRUE(LogHas("[INFO] installed tipmsg btn_ok.")) << Log();
    oru->Signal(SIGTERM);
    EXPECT_EQ(oru->Wait(seconds(60)), 0) << Log();
  }
}

// The installed product runs: "close it" ends its processes and goes on;
// "it is closed" re-checks at the next Install, which finds it running.
TEST_F(InstallE2eTest, RunningProductIsClosedOrCheckedAgain) {
  PreinstallProduct();
  ChildOptions product_options;
  product_options.argv = {GetProductInstallName("Quorvane", 1001)};
  product_options.env = {{"ORU_DEMO_PRODUCT_STAY", "1"}};
  product_options.output_dir = sandbox_->dir();
  {
    SCOPED_TRACE("user says it is closed");
    ChildProcess product(product_options);
    ASSERT_TRUE(WaitUntil([&] { return !sandbox_->ProductRecord().empty(); })) << sandbox_->ProductRecord();
    auto oru = Start({"AcceptTerms=1"}, true);
    const std::string continue_text = ChoiceNumber(*oru, "[^\n]*(continue|Continue)[^\n]*");
    oru->Type(continue_text + "\n");
    oru->Type(ChoiceNumber(*oru, "Close") + "\n");
    ASSERT_EQ(oru->Wait(seconds(60)), 0) << Log() << oru->Stdout();
    EXPECT_TRUE(LogHas("[INFO] CheckRunning: user claimed process closed, will re-check.")) << Log();
    EXPECT_FALSE(product.Wait(std::chrono::milliseconds(100))) << "the product keeps running";
  }
  {
    SCOPED_TRACE("close it (the default)");
    ChildProcess product(product_options);
    auto oru = Start({"AcceptTerms=1"});
    ASSERT_TRUE(WaitUntil([&] { return LogHas("[INFO] OruWnd Download"); }, seconds(60))) << Log();
    EXPECT_TRUE(LogHas("[INFO] CheckRunning: terminating [")) << Log();
    EXPECT_TRUE(product.Wait(seconds(20)).has_value()) << "the product was ended";
    oru->Signal(SIGTERM);
    EXPECT_EQ(oru->Wait(seconds(60)), 0) << Log();
  }
}

// A folder on a full disk: the confirmation dialog shows the need and the
// free space; unattended, closing it confirms (it has no way to decline).
TEST_F(InstallE2eTest, FolderWithoutSpaceAsksForConfirmation) {
  testing::TmpfsMount small(1 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
  auto oru = Start({"AcceptTerms=1"}, false, {{"ORU_PROGRAM_FILES", small.path()}});
  ASSERT_TRUE(WaitUntil([&] { return LogHas("[INFO] ShowInstallConfirmationDlg: end"); }, seconds(60))) << Log();
  oru->Signal(SIGTERM);
  EXPECT_EQ(oru->Wait(seconds(60)), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] show not enough disk space tip."), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] ShowInstallConfirmationDlg: begin, type=[1]."), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(CInstallConfirmWnd validate done: state=[24])"))) << log;
  EXPECT_NE(oru->Stdout().find("Disk Space required"), std::string::npos) << oru->Stdout();
}

// Cancel on the welcome page (the console's close is Ctrl-C, which asks
// nothing more): the demo's value offer is given up, and without one (the
// offer service fails) the cancel box is left with Exit; closetype 3
// reaches the server.
TEST_F(InstallE2eTest, CancelOnTheWelcomePageReportsCloseType3) {
  struct Case {
    const char* name;
    bool offer;
    const char* leave;
  };
  for (const Case& c : {Case{"value offer", true, "Give up"}, Case{"no offer", false, "Exit"}}) {
    SCOPED_TRACE(c.name);
    httplib::Client admin("127.0.0.1", port_);
    admin.Delete("/__admin/faults");
    if (!c.offer) {
      ASSERT_TRUE(admin.Post("/__admin/faults", R"({"endpoint":"offer","status":500,"times":-1})", "application/json"));
    }
    const size_t reports_before = Admin("/__admin/reports").size();
    auto oru = Start({}, true);
    ASSERT_TRUE(WaitUntil([&] { return oru->Stdout().find("Type yes or no") != std::string::npos; }, seconds(30)))
        << oru->Stdout() << Log();
    oru->Signal(SIGINT);
    ASSERT_EQ(oru->Wait(seconds(60)), 0) << Log() << oru->Stdout();
    EXPECT_NE(oru->Stdout().find(std::string("(closing: ") + c.leave + ")"), std::string::npos) << oru->Stdout();
    EXPECT_TRUE(LogHas("[INFO] close requested by signal [2].")) << Log();
    EXPECT_EQ(PackageDownloads(), 0);
    EXPECT_TRUE(WaitUntil([&] {
      const std::string reports = Admin("/__admin/reports");
      return reports.size() > reports_before && reports.find("\"closetype\":\"3\"") != std::string::npos;
    }, seconds(10))) << Admin("/__admin/reports") << Log();
  }
}

// The package fails with a retryable exit code once; the retry installs.
TEST_F(InstallE2eTest, InstallExitCodeThatSucceedsOnRetry) {
  auto oru = Start({"AcceptTerms=1"}, false,
                   {{"ORU_DEMO_SETUP_EXIT_1001", "8"}, {"ORU_DEMO_SETUP_EXIT_ONCE", sandbox_->Path("exit-once")}});
  ASSERT_EQ(oru->Wait(seconds(90)), 0) << Log() << oru->Stdout() << oru->Stderr();
  EXPECT_TRUE(fs::exists(sandbox_->Path("exit-once")));
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  EXPECT_TRUE(WaitUntil([&] { return sandbox_->ProductRecord().find("args=[--from-installer]") != std::string::npos; }))
      << Log();
}

// Every download of the package fails: after the last retry the failure
// page shows, and the run ends through the window's close.
TEST_F(InstallE2eTest, DownloadThatFailsItsLastRetryShowsTheFailurePage) {
  httplib::Client admin("127.0.0.1", port_);
  ASSERT_TRUE(admin.Post("/__admin/faults", R"({"endpoint":"package","status":503,"times":-1})", "application/json"));
  auto oru = Start({"AcceptTerms=1"});
  ASSERT_EQ(oru->Wait(seconds(100)), 0) << Log() << oru->Stdout();
  EXPECT_NE(oru->Stdout().find("== The installation failed"), std::string::npos) << oru->Stdout();
  EXPECT_TRUE(LogHas("[INFO] console: closing the window, reason=[failure page].")) << Log();
  EXPECT_FALSE(IsProductInstalled("Quorvane", 1001));
  EXPECT_TRUE(WaitUntil([&] { return Admin("/__admin/reports").find("closetype") != std::string::npos; }, seconds(10)))
      << Admin("/__admin/reports");
}

// The fork copy installing the companion product starts it when its host
// installer's window has gone, and leaves it to the host while that window
// exists.
TEST_F(InstallE2eTest, ForkRunStartsTheCompanionOnlyWhenTheHostWindowIsGone) {
  xml_ = std::regex_replace(xml_, std::regex("<ProductID>1002</ProductID>"), "<ProductID>10819</ProductID>");
  WriteProductXml();
  const int64_t host = NewWindowId();
  struct Case {
    const char* name;
    bool window_open;
  };
  for (const Case& c : {Case{"window open", true}, Case{"window gone", false}}) {
    SCOPED_TRACE(c.name);
    // Not installed yet, or the fork copy would skip it.
    if (const std::string deck = GetLaunchDeckInstallName(); !deck.empty()) fs::remove(deck);
    ASSERT_FALSE(IsLaunchDeckInstalled());
    std::unique_ptr<WindowPort> port;
    if (c.window_open) {
      port = OpenWindowPort(host, WindowPortHandlers{});
      ASSERT_NE(port, nullptr);
    }
    fs::remove(FindFile(sandbox_->Path("tmp"), "qvForkORU.log"));
    auto oru = Start({"OnlyForkInstallDependent=1", "HostLang=English", "HostVersion=5.2.0.0",
                      "HostHwnd=" + std::to_string(host)});
    ASSERT_EQ(oru->Wait(seconds(90)), 0) << oru->Stdout();
    const std::string path = FindFile(sandbox_->Path("tmp"), "qvForkORU.log");
    ASSERT_FALSE(path.empty());
    const std::string log = ReadFileForTesting(path);
    // (The server's dependents add the launcher as 1002 as well: both
    // install the same package, whichever registers last.)
    EXPECT_TRUE(IsLaunchDeckInstalled()) << log;
    const std::string started = "[INFO] startup ldk ret=[42]:\n product=[" + GetLaunchDeckInstallName() +
                                "] \n arg=[-startmodel:floatmode]";
    EXPECT_EQ(log.find(started) != std::string::npos, !c.window_open) << log;
    if (!c.window_open) {
      EXPECT_TRUE(WaitUntil([&] {
        return sandbox_->ProductRecord().find("args=[-startmodel:floatmode]") != std::string::npos;
      })) << sandbox_->ProductRecord();
    }
  }
}

// The fork copy a host installer starts: hidden and silent, it installs
// only the dependent marked for a fork install and never starts a product.
TEST_F(InstallE2eTest, ForkRunInstallsTheDependentOnly) {
  auto oru = Start({"OnlyForkInstallDependent=1", "HostLang=English", "HostVersion=5.2.0.0", "HostHwnd=0"});
  ASSERT_EQ(oru->Wait(seconds(90)), 0) << oru->Stdout();
  EXPECT_EQ(oru->Stdout(), "");
  const std::string path = FindFile(sandbox_->Path("tmp"), "qvForkORU.log");
  ASSERT_FALSE(path.empty());
  const std::string log = ReadFileForTesting(path);
  EXPECT_NE(log.find("[INFO] start, fork=[1]."), std::string::npos) << log;
  EXPECT_TRUE(IsProductInstalled("Quorvane", 1002)) << log;
  EXPECT_FALSE(IsProductInstalled("Quorvane", 1001)) << log;
}

}  // namespace
}  // namespace oru
