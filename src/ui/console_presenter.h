#pragma once
// The console front end's user: it follows the main window on the headless
// backend by reading the window's own controls and acts through them, as a
// user would. It prints the page shown, a progress bar with the percent
// label, speed and time left, and each dialog (message boxes, the consent
// dialog, the install confirmation) with numbered choices. On a terminal it
// asks; otherwise it answers every dialog with its default. Consent is never
// assumed: the Install button is pressed with the consent box ticked only
// under AcceptTerms=1 or after a "yes" at the consent dialog; without it the
// run stops before anything is downloaded.
//
// Defaults when unattended: a message box takes its primary button (the
// leaving one while the presenter closes the window); the
// consent dialog is declined unless AcceptTerms=1; the install confirmation
// confirms by its own countdown, or is closed (which confirms) when the
// folder is not usable; any other dialog is given up.
//
// The failure page: on a terminal it offers numbered choices to type the
// contact and the description, send the error report (once a contact is
// given), open the download or help page, or close. Unattended it closes
// the window there, unless the command line gave a contact
// (ReportContact=, with ReportRemark= for the description): then the form
// is filled with them and the report is sent, which ends the run.
//
// Threads: constructed, used and destroyed on the UI thread. Input lines are
// read on the LineReader's thread and carried to the UI thread through the
// message loop. Destroy it after the message loop has ended.

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/toolkit/headless/headless_backend.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru {
class LineReader;
}

namespace oru::ui {

struct ConsoleOptions {
  std::FILE* out = stdout;  // nullptr: print nothing (the hidden fork copy)
  int input_fd = 0;         // where answers are read when interactive
  bool interactive = false;  // input is a terminal: ask instead of defaults
  bool accept_terms = false;  // AcceptTerms=1 on the command line
  // Unattended: the error report the failure page sends (ReportContact=,
  // ReportRemark=); no contact, no report.
  std::string report_contact;
  std::string report_remark;
};

class ConsolePresenter {
 public:
  // How often the main window and open dialogs are read.
  static constexpr std::chrono::milliseconds kWatchInterval{200};
  static constexpr TimerId kWatchTimer = 0x7C01;

  // Takes the backend's modal and folder responders. `toolkit` and
  // `backend` must outlive the presenter.
  ConsolePresenter(Toolkit& toolkit, HeadlessBackend& backend, ConsoleOptions options);
  ~ConsolePresenter();
  ConsolePresenter(const ConsolePresenter&) = delete;
  ConsolePresenter& operator=(const ConsolePresenter&) = delete;

  // Starts following the main window (found by its id on every look, so
  // it may go away first).
  void Watch(Window& main);

  // One look at the main window and the open dialogs (what the watch timer
  // does); tests call it to avoid waiting for the timer.
  void Look();
  // An input line, as if read from the terminal.
  void Answer(const std::string& line);
  // Closes the main window through its close request (the console's close:
  // Ctrl-C, or a run that cannot go on). The boxes that close opens are not
  // asked: they take the answer that leaves (the gray or secondary button)
  // rather than their primary one, which in the cancel flow means "go on".
  void RequestClose(const std::string& why);

 private:
  struct Choice {
    std::string label;
    std::string control;  // the button it presses, if any
    std::function<void()> act;
  };
  struct Question {
    WindowId dialog = 0;  // 0: a question about the main window
    bool consent = false;  // "yes" and "no" are answers too
    std::vector<Choice> choices;
  };

  void OnDialog(Window& dialog);
  void LookAtDialog(Window& dialog);
  void AnswerByDefault(Window& dialog);
  void LookAtMainWindow(Window& main);
  void OnWelcomePage(Window& main);
  void AfterInstallClick();
  void OnFailurePage(Window& main);
  void AskOnFailurePage();
  void PressOnFailurePage(WindowId id, const std::string& button);
  void SendReportUnattended(Window& main);
  void StopRun(const std::string& why);
  void PrintProgress(Window& main);
  void Ask(Question question);
  void Handle(const std::string& line);
  void Print(const std::string& text);
  Window* Live(WindowId id) const;
  // Posts `task` to the UI thread; it is dropped when the presenter has
  // gone by the time it would run.
  void PostTask(std::function<void()> task);

  Toolkit& toolkit_;
  HeadlessBackend& backend_;
  ConsoleOptions options_;
  std::unique_ptr<LineReader> reader_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  WindowId main_ = 0;
  std::string page_;           // the page last printed
  std::string progress_line_;  // the progress line last printed
  bool install_pressed_ = false;
  bool stopping_ = false;
  bool closing_ = false;  // a close request of ours is running
  std::vector<WindowId> dialogs_;  // open dialogs, innermost last
  std::vector<std::string> dialog_views_;  // what was printed for each
  Question question_;
  WindowId folder_dialog_ = 0;  // the next line is a folder for this dialog
  std::string picked_folder_;
  std::string pending_field_;  // the next line is the text of this edit
  std::deque<std::string> typed_ahead_;  // lines typed before their question
};

}  // namespace oru::ui
