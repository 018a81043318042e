// A run that ends on the failure page, by the real programs: `oru` in
// console mode on the headless backend, the product server with the demo
// product and the demo packages. The user (typing at the console's
// terminal, or a script through ReportContact=) sends the error report;
// the product server receives the support ticket with its uploads.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "e2e/console_run_fixture.h"
#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/demo_package_fixture.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::WaitUntil;
using std::chrono::seconds;

class FailurePageE2eTest : public testing::ConsoleRunE2eTest {
 protected:
  void SetUp() override {
    ConsoleRunE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteProductXml(testing::DemoProductXmlForPort(port_));
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, bool terminal,
                                      std::map<std::string, std::string> env) {
    args.insert(args.begin(), "AcceptTerms=1");
    ChildOptions o = ConsoleOptions(args, std::move(env));
    o.stdin_terminal = terminal;
    return std::make_unique<ChildProcess>(o);
  }

  // The "data" array of an admin listing of the product server.
  std::optional<JsonDocument> Listing(const std::string& path) const {
    httplib::Client admin("127.0.0.1", port_);
    auto answer = admin.Get(path);
    if (!answer) return std::nullopt;
    return JsonDocument::Parse(answer->body);
  }

  // Tracking reports whose run ended by sending the error report.
  int ReportsEndedBySending() const {
    httplib::Client admin("127.0.0.1", port_);
    auto answer = admin.Get("/__admin/reports");
    if (!answer) return -1;
    int count = 0;
    const std::string mark = "\"closetype\":\"10\"";
    for (size_t at = answer->body.find(mark); at != std::string::npos; at = answer->body.find(mark, at + 1)) ++count;
    return count;
  }

  // The number the console gave the choice whose label matches `label`,
  // once printed after `after` (a position in the output).
  std::string ChoiceNumber(ChildProcess& oru, const std::string& label, size_t after = 0) {
    std::smatch m;
    std::string out;
    const std::regex choice("  (\\d+)\\) " + label + "\n");
    WaitUntil([&] {
      out = oru.Stdout();
      if (out.size() < after) return false;
      out = out.substr(after);
      return std::regex_search(out, m, choice);
    }, seconds(60));
    return m.empty() ? std::string("0") : m[1].str();
  }

};

// How a run fails and how the user sends the report.
struct ReportCase {
  const char* name;
  bool download_fails;  // every package request answers 503
  bool terminal;        // typed at the console, else ReportContact=
  const char* contact;
  const char* remark;
  const char* content;  // a regular expression
  const char* contact_type;
  bool package_log;
};

const ReportCase kReportCases[] = {
    // The package's exit code 2 is retried once after half a second.
    {"PackageFailsTypedAtTheTerminal", false, true, "me@example.test", "It stopped at 80%.",
     R"(download error_code=\[ 0 \];install  error_code=\[ 2 \]\.\r\n\r\nIt stopped at 80%\.\r\n\r\n)", "email", true},
    // The engine's own waits on each of the nine attempts make this the
    // slow one (about 50 s).
    {"EveryDownloadFailsUnattended", true, false, "+1 555 0100", "",
     R"(download error_code=\[ [1-9]\d* \];install  error_code=\[ 0 \]\.\r\n\r\n\r\n\r\n)", "mobile", false},
};

class FailurePageReportE2eTest : public FailurePageE2eTest, public ::testing::WithParamInterface<ReportCase> {};

// After the last retry the failure page shows; the report filed from it
// reaches the product server as a ticket with the fixed title, the run's
// codes and the user's words, carrying the package installer's log only
// when a package ran and failed. The run then ends as a sent report.
TEST_P(FailurePageReportE2eTest, ReportFromTheFailurePageReachesTheServer) {
  const ReportCase& c = GetParam();
  if (c.download_fails) {
    httplib::Client admin("127.0.0.1", port_);
    ASSERT_TRUE(
        admin.Post("/__admin/faults", R"({"endpoint":"package","status":503,"times":-1})", "application/json"));
  }

  std::map<std::string, std::string> env;
  if (!c.download_fails) env["ORU_DEMO_SETUP_EXIT_1001"] = "2";
  std::vector<std::string> args;
  if (!c.terminal) args = {std::string("ReportContact=") + c.contact};
  auto oru = Start(args, c.terminal, env);
  if (c.terminal) {
    ASSERT_TRUE(WaitUntil([&] { return oru->Stdout().find("== The installation failed") != std::string::npos; },
                          seconds(90)))
        << oru->Stdout() << Log();
    const std::string contact = ChoiceNumber(*oru, "Contact information[^\n]*");
    const std::string remark = ChoiceNumber(*oru, "Problem description[^\n]*");
    const std::string send = ChoiceNumber(*oru, "Send an error report");
    oru->Type(contact + "\n" + c.contact + "\n" + remark + "\n" + c.remark + "\n" + send + "\n");
    // The confirmation box after the upload.
    const size_t at = oru->Stdout().size();
    oru->Type(ChoiceNumber(*oru, "OK", at) + "\n");
  }
  ASSERT_EQ(oru->Wait(seconds(120)), 0) << Log() << oru->Stdout();
  const std::string log = Log();
  EXPECT_NE(oru->Stdout().find("== The installation failed"), std::string::npos) << oru->Stdout();
  for (const char* line : {"[INFO] on send report", "[INFO] report support.", "[INFO] OruWnd CloseORU"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("[ERROR] report error log failed!"), std::string::npos) << log;

  auto tickets = Listing("/__admin/tickets");
  ASSERT_TRUE(tickets);
  ASSERT_EQ(tickets->root().Get("data").Size(), 1);
  const JsonView ticket = tickets->root().Get("data").At(0).Get("body");
  EXPECT_EQ(ticket.Get("title").String(), "ORU Install Failed");
  const std::string contents = ticket.Get("contents").String().value_or("");
  EXPECT_TRUE(std::regex_match(contents, std::regex(c.content))) << contents;
  EXPECT_EQ(ticket.Get("contact_type").String(), c.contact_type);
  EXPECT_EQ(ticket.Get(c.contact_type).String(), c.contact);
  EXPECT_EQ(ticket.Get("product_id").Integer(), 1001);

  // The report's uploads: the installer's own log always, the package's
  // log when a package failed.
  auto uploads = Listing("/__admin/uploads?kind=ticket");
  ASSERT_TRUE(uploads);
  std::vector<std::string> names;
  const JsonView rows = uploads->root().Get("data");
  for (int i = 0; i < rows.Size(); ++i) {
    names.push_back(rows.At(i).Get("file_name").String().value_or(""));
  }
  EXPECT_EQ(ticket.Get("attachment").Size(), static_cast<int>(names.size()));
  EXPECT_NE(std::find(names.begin(), names.end(), "qvORU.log"), names.end()) << ::testing::PrintToString(names);
  EXPECT_EQ(std::find(names.begin(), names.end(), "ORU-1001.log") != names.end(), c.package_log)
      << ::testing::PrintToString(names);

  // The run ended as a sent report.
  EXPECT_TRUE(WaitUntil([&] { return ReportsEndedBySending() == 1; }, seconds(10)));
}

std::string CaseName(const ::testing::TestParamInfo<ReportCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Failures, FailurePageReportE2eTest, ::testing::ValuesIn(kReportCases), CaseName);

}  // namespace
}  // namespace oru
