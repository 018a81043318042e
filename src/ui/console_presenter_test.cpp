#include "ui/console_presenter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "support/test_data.h"
#include "ui/message_box_wnd.h"
#include "ui/privacy_box_wnd.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"

namespace oru::ui {
namespace {

using std::chrono::milliseconds;

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

class NoLinks final : public PrivacyBoxHost {
 public:
  std::string PrivacyPolicyUrl() const override { return ""; }
  std::string UserAgreementUrl() const override { return ""; }
  void OpenInBrowser(const std::string&) override {}
};

// A stand-in for the main window's Install flow, on the installer's own
// skin: Install asks for consent in the consent dialog unless the box is
// ticked, and a close request is recorded. The presenter sees only the
// controls, as it does with OruWnd.
class InstallFlow final : public WindowDelegate {
 public:
  InstallFlow(Toolkit& toolkit, const LanguageTable& texts) : toolkit_(toolkit), texts_(texts) {}
  void OnNotify(Window& w, const Notification& n) override {
    // The failure page's form: a visible contact enables the report.
    if (n.type == kNotifyTextChanged && n.sender->name() == "edit_contact") {
      w.FindControl("btn_send_report")->SetEnabled(n.sender->text().find_first_not_of(' ') != std::string::npos);
      return;
    }
    if (n.type == kNotifyClick && n.sender->name() == "btn_send_report") {
      reports.push_back(w.FindControl("edit_contact")->text() + "|" + w.FindControl("edit_remark")->text());
      return;
    }
    if (n.type == kNotifyClick && (n.sender->name() == "btn_help" || n.sender->name() == "btn_download_pkg")) {
      links.push_back(n.sender->name());
      return;
    }
    if (n.type != kNotifyClick || n.sender->name() != "btn_install") return;
    Control* agree = w.FindControl("cbx_agree");
    if (!agree->selected()) {
      CPrivacyBoxWnd box(toolkit_, texts_, links_, &w, CPrivacyBoxWnd::StandardTexts(texts_), reporter_);
      ASSERT_TRUE(box.Create());
      if (box.RunModal() != kPrivacyAgree) return;
      agree->SetSelected(true);
    }
    installs++;
  }
  bool OnCloseRequest(Window& w, int) override {
    closes++;
    if (ask_on_close) {
      // The cancel flow's box: primary goes on installing, gray leaves.
      MessageBoxParams p;
      p.content = "Installation not started.";
      p.primary = "Continue to install";
      p.gray = "Exit";
      p.layout = MessageBoxLayout::kWide;
      CMessageBoxWnd box(toolkit_, texts_, &w, std::move(p));
      EXPECT_TRUE(box.Create());
      close_answer = box.RunModal();
    }
    return false;
  }
  int installs = 0;
  int closes = 0;
  std::vector<std::string> reports;  // contact|description of each report sent
  std::vector<std::string> links;
  bool ask_on_close = false;
  int close_answer = 0;

 private:
  class Quiet final : public DialogReporter {
    void Pop(const std::string&) override {}
    void Click(const std::string&, const std::string&) override {}
  };
  Toolkit& toolkit_;
  const LanguageTable& texts_;
  NoLinks links_;
  Quiet reporter_;
};

class ConsolePresenterTest : public ::testing::Test {
 protected:
  ConsolePresenterTest() {
    auto backend = std::make_unique<HeadlessBackend>();
    backend_ = backend.get();
    toolkit_ = std::make_unique<Toolkit>(loop_, std::move(backend), Skin::FromFolder(ORU_SKIN_DIR));
    EXPECT_TRUE(texts_.loadLangXMLData(oru::testing::ReadFileForTesting(ORU_LANG_XML), "Quorvane"));
    toolkit_->SetTextProvider([this](std::string_view key) { return texts_.GetText(key); });
    EXPECT_TRUE(loop_.AttachToCurrentThread());
    out_ = std::tmpfile();
    flow_ = std::make_unique<InstallFlow>(*toolkit_, texts_);
  }
  ~ConsolePresenterTest() override {
    presenter_.reset();
    main_.reset();
    std::fclose(out_);
  }

  void StartPresenter(bool interactive, bool accept_terms, int input_fd = -1, const std::string& contact = "",
                      const std::string& remark = "") {
    ConsoleOptions options;
    options.report_contact = contact;
    options.report_remark = remark;
    options.out = out_;
    options.input_fd = input_fd;
    options.interactive = interactive;
    options.accept_terms = accept_terms;
    presenter_ = std::make_unique<ConsolePresenter>(*toolkit_, *backend_, options);
  }
  void OpenMain() {
    main_ = Window::Create(*toolkit_, "skin.xml", flow_.get(), WindowParams{"ORU", "oru", nullptr, {}});
    ASSERT_NE(main_, nullptr);
    main_->SetTitle("Quorvane Studio");
    main_->Show(true);
  }
  void ShowPage(const char* shown) {
    for (const char* page : {"lay_before", "lay_download", "lay_failed"}) {
      main_->FindControl(page)->SetVisible(std::string(page) == shown);
    }
  }
  int AskBox(MessageBoxParams params) {
    CMessageBoxWnd box(*toolkit_, texts_, main_.get(), std::move(params));
    EXPECT_TRUE(box.Create());
    return box.RunModal();
  }
  // Runs what is queued and what falls due within `span` of test time.
  void RunFor(milliseconds span) {
    for (milliseconds t{0}; t < span; t += milliseconds(50)) {
      clock_.Advance(milliseconds(50));
      loop_.DispatchPending();
    }
  }

  oru::testing::TestClock clock_;
  MessageLoop loop_{clock_};
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<Toolkit> toolkit_;
  LanguageTable texts_;
  std::unique_ptr<InstallFlow> flow_;
  std::unique_ptr<Window> main_;
  std::unique_ptr<ConsolePresenter> presenter_;
  std::FILE* out_ = nullptr;
};

MessageBoxParams ThreeButtons() {
  MessageBoxParams p;
  p.content = "Quorvane Studio is running.";
  p.primary = "Close it";
  p.secondary = "It is closed";
  p.gray = "Cancel";
  p.layout = MessageBoxLayout::kWide;
  return p;
}

// Unattended (standard input not a terminal): every box takes its primary
// button, and says so.
TEST_F(ConsolePresenterTest, UnattendedBoxesTakeTheirPrimaryButton) {
  OpenMain();
  StartPresenter(false, false);
  oru::testing::LogCapture log;
  EXPECT_EQ(AskBox(ThreeButtons()), kMessageBoxOk);
  MessageBoxParams only_close;
  only_close.content = "Nothing to choose.";
  only_close.close_button = true;
  EXPECT_EQ(AskBox(only_close), kMessageBoxClose);
  const std::string out = ReadAll(out_);
  EXPECT_NE(out.find("Quorvane Studio is running."), std::string::npos) << out;
  EXPECT_NE(out.find("(unattended: Close it)"), std::string::npos) << out;
  EXPECT_EQ(log.Count("[INFO] console: unattended, answered [messagebox] with [btn_ok]."), 1) << log.All();
}

// A close of the console's own (Ctrl-C, or a run that cannot go on) that
// the window answers with a box: on a terminal or not, the box is not asked
// but left the way that leaves, not by its primary "go on" button.
TEST_F(ConsolePresenterTest, CloseLeavesTheCloseFlowsBoxTheLeavingWay) {
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "terminal" : "unattended");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    flow_->ask_on_close = true;
    flow_->closes = 0;
    OpenMain();
    ShowPage("lay_before");
    StartPresenter(interactive, false, slave);
    presenter_->Watch(*main_);
    presenter_->RequestClose("signal");
    RunFor(milliseconds(100));
    EXPECT_EQ(flow_->closes, 1);
    EXPECT_EQ(flow_->close_answer, kMessageBoxGray);
    presenter_.reset();
    close(master);
    close(slave);
  }
  // A box of the run itself still takes its primary button.
  StartPresenter(false, false);
  EXPECT_EQ(AskBox(ThreeButtons()), kMessageBoxOk);
}

// On a terminal the box is printed with numbered choices and answered by
// the number typed; a word that is no number is asked again.
TEST_F(ConsolePresenterTest, TerminalAnswersPickTheNumberedButton) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  OpenMain();
  StartPresenter(true, false, slave);
  const std::string typed = "maybe\n2\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(AskBox(ThreeButtons()), kMessageBoxCancel);
  presenter_.reset();
  close(master);
  close(slave);
  const std::string out = ReadAll(out_);
  for (const char* line : {"1) Close it", "2) It is closed", "3) Cancel", "Please answer with one of the numbers."}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// Consent is never assumed: the Install button is pressed, and the consent
// dialog is declined unless the command line accepted the terms or "yes"
// is typed. Declined, the run stops through the window's close.
TEST_F(ConsolePresenterTest, ConsentDecidesWhetherTheRunGoesOn) {
  struct Case {
    const char* name;
    bool interactive;
    bool accept_terms;
    const char* typed;
    int installs;
    int closes;
  };
  const Case cases[] = {
      {"unattended without AcceptTerms", false, false, "", 0, 1},
      {"unattended with AcceptTerms", false, true, "", 1, 0},
      {"terminal, yes", true, false, "yes\n", 1, 0},
      {"terminal, no", true, false, "no\n", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.typed, strlen(c.typed)), static_cast<ssize_t>(strlen(c.typed)));
    flow_->installs = flow_->closes = 0;
    OpenMain();
    ShowPage("lay_before");
    oru::testing::LogCapture log;
    StartPresenter(c.interactive, c.accept_terms, fds[0]);
    presenter_->Watch(*main_);
    // The pipe's answer arrives on the reader's thread: give it real time.
    for (int i = 0; i < 200 && flow_->installs + flow_->closes == 0; ++i) {
      RunFor(milliseconds(250));
      usleep(5000);
    }
    EXPECT_EQ(flow_->installs, c.installs);
    EXPECT_EQ(flow_->closes, c.closes);
    EXPECT_EQ(log.Count("nothing is downloaded"), c.closes) << log.All();
    presenter_.reset();
    main_.reset();
    close(fds[0]);
    close(fds[1]);
  }
}

// The download page is printed as a bar with the window's percent, speed
// and time-left labels, again only when one of them changes.
TEST_F(ConsolePresenterTest, DownloadPageShowsTheWindowsProgress) {
  OpenMain();
  ShowPage("lay_download");
  StartPresenter(false, false);
  presenter_->Watch(*main_);
  main_->FindControl("progress_download")->SetValue(50);
  main_->FindControl("lbl_progress_value")->SetText("50%");
  main_->FindControl("lbl_progress_speed")->SetText("1.20 MB/s");
  presenter_->Look();
  presenter_->Look();
  main_->FindControl("progress_download")->SetValue(100);
  main_->FindControl("lbl_progress_value")->SetText("100%");
  presenter_->Look();
  const std::string out = ReadAll(out_);
  const std::string half = "[" + std::string(15, '#') + std::string(15, '-') + "] 50%  1.20 MB/s\n";
  const std::string full = "[" + std::string(30, '#') + "] 100%  1.20 MB/s\n";
  EXPECT_NE(out.find("== Downloading and installing\n" + half + full), std::string::npos) << out;
}

// The failure page on a terminal: the form is filled line by line, the
// report cannot go without a contact, a link keeps the page, and the send
// button sends what was typed.
TEST_F(ConsolePresenterTest, FailurePageFormIsFilledAndSentFromTheTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string typed = "3\n1\nme@example.test\n2\nIt stopped at 80%.\n5\n3\n";
  ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  OpenMain();
  ShowPage("lay_failed");
  main_->FindControl("lay_caption")->SetVisible(true);
  StartPresenter(true, false, fds[0]);
  presenter_->Watch(*main_);
  for (int i = 0; i < 200 && flow_->reports.empty(); ++i) {
    RunFor(milliseconds(250));
    usleep(5000);
  }
  presenter_.reset();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(flow_->reports, std::vector<std::string>{"me@example.test|It stopped at 80%."});
  EXPECT_EQ(flow_->links, std::vector<std::string>{"btn_help"});
  EXPECT_EQ(flow_->closes, 0);
  const std::string out = ReadAll(out_);
  for (const char* line : {"== The installation failed", "1) Contact information (email/mobile number): -",
                           "2) Problem description (optional): -", "3) Send an error report",
                           "4) Download the installation program", "5) Get help", "6) Close",
                           "Enter a contact first.", "1) Contact information (email/mobile number): me@example.test"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// Unattended, the failure page closes the window as before, unless the
// command line gave a contact: then the report is sent with it.
TEST_F(ConsolePresenterTest, UnattendedFailurePageSendsOnlyWithAContact) {
  struct Case {
    const char* name;
    const char* contact;
    const char* remark;
    std::vector<std::string> reports;
    int closes;
  };
  const Case cases[] = {
      {"no contact", "", "", {}, 1},
      {"blank contact", "   ", "Broken", {}, 1},
      {"contact and description", "+1 555 0100", "Broken", {"+1 555 0100|Broken"}, 0},
      {"contact only", "me@example.test", "", {"me@example.test|"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flow_->reports.clear();
    flow_->closes = 0;
    OpenMain();
    ShowPage("lay_failed");
    StartPresenter(false, false, -1, c.contact, c.remark);
    presenter_->Watch(*main_);
    RunFor(milliseconds(500));
    EXPECT_EQ(flow_->reports, c.reports);
    EXPECT_EQ(flow_->closes, c.closes);
    presenter_.reset();
    main_.reset();
  }
}

}  // namespace
}  // namespace oru::ui
