/*
 * Drives a headless window from a terminal. A repeating watch timer looks at the main window and
 * its modal dialogs and prints what changed: the page, a progress bar, or a dialog's text. Dialogs
 * are then either answered by default, when unattended or while our own close runs, or turned into
 * numbered questions. Typed lines come from a line reader and are posted to the UI loop; a line
 * that arrives with nothing to answer waits in typed_ahead_ until the next Ask. Dialogs form a
 * stack of ids with their last printed views, and only the top one is looked at.
 */
#include "ui/console_presenter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "common/log.h"
#include "platform/terminal.h"

namespace oru::ui {
namespace {

// Width of the printed progress bar in characters.
constexpr int kBarWidth = 30;

// A missing or hidden control gives an empty string, which callers treat as nothing to show.
std::string TextOf(const Window& window, std::string_view name) {
  const Control* c = window.FindControl(name);
  return c != nullptr && c->IsShown() ? c->text() : std::string();
}

bool Shown(const Window& window, std::string_view name) {
  const Control* c = window.FindControl(name);
  return c != nullptr && c->IsShown();
}

bool Usable(const Control& c) { return c.IsShown() && c.enabled(); }

std::string Lower(std::string text) {
  // The cast to unsigned char keeps negative chars out of tolower, where they are undefined.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Strips spaces and tabs at both ends only; an all-blank line becomes empty.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The page as the window shows it.
std::string PageOf(const Window& main) {
  // The order decides when several layouts show at once: failure beats download, which beats
  // welcome.
  if (!main.visible()) return "hidden";
  if (Shown(main, "lay_failed")) return "failure";
  if (Shown(main, "lay_download")) return "download";
  if (Shown(main, "lay_before")) return "welcome";
  return "none";
}

// What a dialog shows, as lines: the title, then every shown text in skin
// order. Links and the countdown's button text are left out, so a dialog is
// printed again only when what it says changes.
std::string DescribeDialog(const Window& dialog) {
  // The title comes first, and the loop skips lbl_title so it is not repeated.
  std::string view = TextOf(dialog, "lbl_title");
  dialog.ForEachControl([&](Control& c) {
    if (!c.IsShown() || c.text().empty() || c.name() == "lbl_title") return;
    // Only text-bearing types count, so button texts such as a countdown never change the view.
    switch (c.type()) {
      case ControlType::kLabel:
      case ControlType::kText:
      case ControlType::kEdit:
      case ControlType::kRichEdit:
        view += "\n  " + c.text();
        break;
      default:
        break;
    }
  });
  return view;
}

// rfind starting at position 0 works as a prefix test.
bool IsLink(const Control& c) { return c.name().rfind("box_btn_", 0) == 0; }

// A button's text as a choice: the page numbers its tips ("3. Download
// ..."), which would read oddly after the choice's own number.
std::string ChoiceLabel(const Control& c) {
  const std::string& text = c.text();
  // Worked example: "3. Download" becomes "Download", while "30%" keeps its text because no ". "
  // follows the digits.
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
  if (i > 0 && text.compare(i, 2, ". ") == 0) return text.substr(i + 2);
  return text;
}

}  // namespace

ConsolePresenter::ConsolePresenter(Toolkit& toolkit, HeadlessBackend& backend, ConsoleOptions options)
    : toolkit_(toolkit), backend_(backend), options_(options) {
  backend_.SetModalResponder([this](Window& dialog) { OnDialog(dialog); });
  // Hands picked_folder_ over once; the exchange empties it, so a later request gets nullopt.
  backend_.SetFolderResponder([this](const std::string&, const std::string&) -> std::optional<std::string> {
    if (picked_folder_.empty()) return std::nullopt;
    return std::exchange(picked_folder_, std::string());
  });
  if (!options_.interactive) return;
  // Each read line is posted to the UI loop, so Answer runs on the loop's thread.
  reader_ = std::make_unique<LineReader>(
      options_.input_fd, [this](std::string line) { PostTask([this, line] { Answer(line); }); }, [] {});
}

void ConsolePresenter::PostTask(std::function<void()> task) {
  // Tasks posted before destruction find alive_ gone and are dropped.
  std::weak_ptr<int> alive = alive_;
  toolkit_.loop().Post([alive, task = std::move(task)] {
    if (alive.lock()) task();
  });
}

ConsolePresenter::~ConsolePresenter() {
  // The reader goes first so no new lines are posted, then the timer and responders so nothing
  // calls back into this object.
  reader_.reset();
  toolkit_.loop().KillTimer(0, kWatchTimer);
  backend_.SetModalResponder(nullptr);
  backend_.SetFolderResponder(nullptr);
}

void ConsolePresenter::Watch(Window& main) {
  main_ = main.id();
  // Timer key (0, kWatchTimer) matches the KillTimer in the destructor.
  toolkit_.loop().SetTimer(0, kWatchTimer, kWatchInterval, [this](TimerId) { Look(); });
}

Window* ConsolePresenter::Live(WindowId id) const {
  // Id 0 means no window; a closed window counts as gone as well.
  Window* w = id != 0 ? toolkit_.FindWindow(id) : nullptr;
  return w != nullptr && !w->closed() ? w : nullptr;
}

void ConsolePresenter::Print(const std::string& text) {
  if (options_.out == nullptr) return;
  std::fprintf(options_.out, "%s\n", text.c_str());
  std::fflush(options_.out);
}

// ---------------------------------------------------------------------------
// Looking

void ConsolePresenter::Look() {
  // Dialogs that closed (by their countdown, or answered) leave the stack.
  for (size_t i = dialogs_.size(); i-- > 0;) {
    // Walking backwards keeps unvisited indices valid while erasing, and dialog_views_ stays
    // parallel to dialogs_. A question or folder prompt tied to the gone dialog is dropped with
    // it.
    if (Live(dialogs_[i]) != nullptr) continue;
    if (question_.dialog == dialogs_[i]) question_ = {};
    if (folder_dialog_ == dialogs_[i]) folder_dialog_ = 0;
    dialogs_.erase(dialogs_.begin() + static_cast<long>(i));
    dialog_views_.erase(dialog_views_.begin() + static_cast<long>(i));
  }
  // While any dialog is open, the main window is not looked at.
  if (!dialogs_.empty()) {
    LookAtDialog(*Live(dialogs_.back()));
    return;
  }
  if (Window* main = Live(main_)) LookAtMainWindow(*main);
}

void ConsolePresenter::OnDialog(Window& dialog) {
  dialogs_.push_back(dialog.id());
  // An empty view guarantees the first look prints the dialog.
  dialog_views_.emplace_back();
  LookAtDialog(dialog);
}

void ConsolePresenter::LookAtDialog(Window& dialog) {
  const size_t index = dialogs_.size() - 1;
  const std::string view = DescribeDialog(dialog);
  const bool confirm = dialog.params().class_name == "oru_installconfirm";
  // The confirmation dialog says nothing until its folder is validated.
  const Control* install = dialog.FindControl("btn_install");
  // Validated means Install is enabled or a disk or permission tip shows.
  const bool validated = !confirm || (install != nullptr && install->enabled()) || Shown(dialog, "lbl_tip_disk") ||
                         Shown(dialog, "lbl_tip_perm");
  // An unchanged view prints and asks nothing, so a question is asked once per distinct view.
  if (!validated || view == dialog_views_[index]) return;
  dialog_views_[index] = view;
  Print("\n== " + view);

  // A close of ours (Ctrl-C, a run that cannot go on) is not asked about
  // again: the close flow's boxes are left the leaving way.
  if (!options_.interactive || closing_) {
    AnswerByDefault(dialog);
    return;
  }
  Question q;
  q.dialog = dialog.id();
  q.consent = dialog.params().class_name == "oru_privacybox";
  const WindowId id = dialog.id();
  dialog.ForEachControl([&](Control& c) {
    // Only usable buttons that are not links become choices.
    if (c.type() != ControlType::kButton || !Usable(c) || IsLink(c)) return;
    const std::string name = c.name();
    std::string label = c.text();
    if (name == "btn_browse") label = "Choose another folder";
    if (name == "btn_close" && label.empty()) label = "Close";
    if (label.empty()) return;
    // The action looks the dialog up by id again, since it may have closed before the answer came.
    q.choices.push_back({label, name, [this, id, name] {
                           Window* w = Live(id);
                           if (w == nullptr) return;
                           Log(kLogInfo, "[INFO] console: answered [%s] with [%s].", w->params().window_name.c_str(),
                               name.c_str());
                           if (name != "btn_browse") {
                             w->Click(name);
                             return;
                           }
                           // The next typed line is taken as the folder; see Handle.
                           folder_dialog_ = id;
                           Print("Folder:");
                         }});
  });
  // A confirmation dialog with no usable button still gets one way forward, which requests close
  // with 1.
  if (confirm && q.choices.empty()) {
    q.choices.push_back({"Install anyway", "", [this, id] {
                           if (Window* w = Live(id)) w->RequestClose(1);
                         }});
  }
  Ask(std::move(q));
}

void ConsolePresenter::AnswerByDefault(Window& dialog) {
  const std::string& kind = dialog.params().class_name;
  std::string button;
  if (kind == "oru_messagebox") {
    static constexpr const char* kStaying[] = {"btn_ok", "btn_cancel", "btn_gray", "btn_close"};
    static constexpr const char* kLeaving[] = {"btn_gray", "btn_cancel", "btn_close", "btn_ok"};
    // Preference order: with OK and Cancel both usable, staying clicks btn_ok and closing clicks
    // btn_cancel.
    for (const char* name : closing_ ? kLeaving : kStaying) {
      if (const Control* c = dialog.FindControl(name); c != nullptr && Usable(*c)) {
        button = name;
        break;
      }
    }
  } else if (kind == "oru_privacybox") {
    button = options_.accept_terms ? "btn_agree_install" : "btn_not_agree";
  } else if (kind == "oru_installconfirm") {
    // A usable folder confirms by the dialog's own countdown.
    const Control* install = dialog.FindControl("btn_install");
    // An enabled Install is left to the countdown with no click; otherwise the button stays empty
    // and the dialog is closed below.
    if (install != nullptr && install->enabled()) {
      Print("(unattended: the dialog confirms by itself when its countdown ends)");
      return;
    }
  } else {
    // Other kinds are cancelled when Cancel is usable, else closed.
    const Control* give_up = dialog.FindControl("btn_cancel");
    if (give_up != nullptr && Usable(*give_up)) button = "btn_cancel";
  }
  const char* how = closing_ ? "closing" : "unattended";
  Log(kLogInfo, "[INFO] console: %s, answered [%s] with [%s].", how, dialog.params().window_name.c_str(),
      button.empty() ? "close" : button.c_str());
  Print(std::string("(") + how + ": " + (button.empty() ? std::string("closed") : TextOf(dialog, button)) + ")");
  if (button.empty()) {
    // Closing the confirmation dialog confirms it, deliberately.
    dialog.RequestClose(0);
    if (!dialog.closed()) dialog.Close(0);
    return;
  }
  dialog.Click(button);
}

void ConsolePresenter::LookAtMainWindow(Window& main) {
  const std::string page = PageOf(main);
  // Page headings print once per page change, and clearing progress_line_ lets the new page's
  // first bar print.
  if (page != page_) {
    page_ = page;
    progress_line_.clear();
    if (page == "welcome") {
      OnWelcomePage(main);
    } else if (page == "download") {
      Print("\n== Downloading and installing");
    } else if (page == "failure") {
      std::string text = "\n== The installation failed";
      for (const char* name : {"lbl_title", "lbl_install_failed", "lbl_tip1", "lbl_tip2", "lbl_tip3", "lbl_tip4"}) {
        if (const std::string t = TextOf(main, name); !t.empty()) text += "\n  " + t;
      }
      Print(text);
      OnFailurePage(main);
    }
  }
  if (page == "download") PrintProgress(main);
}

void ConsolePresenter::PrintProgress(Window& main) {
  const Control* bar = main.FindControl("progress_download");
  // A missing bar reads as 0, and any value is held within 0..100.
  const int value = std::clamp(bar != nullptr ? bar->value() : 0, 0, 100);
  std::string percent = TextOf(main, "lbl_progress_value");
  // The window's own percent text is preferred over the computed one.
  if (percent.empty()) percent = std::to_string(value) + "%";
  // Worked example: 40 gives 40 * 30 / 100 = 12 '#' and 18 '-'.
  const int filled = value * kBarWidth / 100;
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kBarWidth - filled), '-') + "] " + percent;
  for (const char* name : {"lbl_progress_speed", "lbl_wait_for_time_tip", "lbl_progress_tip"}) {
    if (const std::string t = TextOf(main, name); !t.empty()) line += "  " + t;
  }
  // Only changed lines are printed, so each look costs nothing while nothing moves.
  if (line == progress_line_) return;
  progress_line_ = line;
  Print(line);
}

// ---------------------------------------------------------------------------
// The welcome page: consent, then Install.

void ConsolePresenter::OnWelcomePage(Window& main) {
  std::string text = "\n== " + main.title() + ": welcome";
  // The folder field sits in the settings area, which may be folded away.
  const Control* edit = main.FindControl("edit_install_dir");
  if (const std::string folder = edit != nullptr ? edit->text() : ""; !folder.empty()) {
    text += "\n  install folder: " + folder;
  }
  if (const Control* combo = main.FindControl("cmb_language")) {
    const int i = combo->selected_index();
    // The index is bounds-checked, so -1 or a stale index prints no language.
    if (i >= 0 && i < static_cast<int>(combo->items().size())) text += "\n  language: " + combo->items()[i].text;
  }
  Print(text);
  // Returning to the welcome page after Install was clicked is handled as a stopped run, not a
  // fresh start.
  if (install_pressed_) {
    // Back on the welcome page after Install: a check stopped the run.
    AfterInstallClick();
    return;
  }
  install_pressed_ = true;
  if (options_.accept_terms) {
    Control* agree = main.FindControl("cbx_agree");
    // Clicked only when unselected, so a box already set is left alone.
    if (agree != nullptr && !agree->selected()) main.Click(*agree);
    Log(kLogInfo, "[INFO] console: terms accepted on the command line (AcceptTerms=1).");
    Print("  terms accepted (AcceptTerms=1)");
  }
  // Without consent the window asks for it in its consent dialog.
  const WindowId id = main.id();
  // Posted so the click does not run inside the watch timer's look.
  PostTask([this, id] {
    Window* w = Live(id);
    if (w == nullptr) return;
    w->Click("btn_install");
    // The download page comes with a message the Install flow posted; look
    // once that has been handled.
    PostTask([this] { AfterInstallClick(); });
  });
}

void ConsolePresenter::AfterInstallClick() {
  Window* main = Live(main_);
  // Leaving the welcome page means the install went ahead, and a stop already under way is not
  // repeated.
  if (main == nullptr || PageOf(*main) != "welcome" || stopping_) return;
  const Control* agree = main->FindControl("cbx_agree");
  if (agree == nullptr || !agree->selected()) {
    Log(kLogInfo, "[INFO] console: no consent to the privacy policy and licence, nothing is downloaded.");
    Print("The privacy policy and the licence agreement were not accepted: nothing is downloaded.\n"
          "Start again with AcceptTerms=1, or answer yes at the consent question.");
    StopRun("no consent");
    return;
  }
  // Unattended, with consent, but still on the welcome page: there is nobody to ask, so the run
  // ends.
  if (!options_.interactive) {
    StopRun("the installation did not start");
    return;
  }
  Question q;
  const WindowId id = main->id();
  // Retrying schedules another check, so a second stop is handled the same way.
  q.choices.push_back({"Install", "btn_install", [this, id] {
                         if (Window* w = Live(id)) w->Click("btn_install");
                         PostTask([this] { AfterInstallClick(); });
                       }});
  q.choices.push_back({"Close", "btn_close", [this] { StopRun("closed by the user"); }});
  Ask(std::move(q));
}

// Ends the run through the window's own close button, as a user would.
void ConsolePresenter::StopRun(const std::string& why) {
  Window* main = Live(main_);
  // stopping_ blocks a second close until the posted close has run.
  if (main == nullptr || stopping_) return;
  stopping_ = true;
  RequestClose(why);
}

// ---------------------------------------------------------------------------
// The failure page: the error report's form, the links, or close.

void ConsolePresenter::OnFailurePage(Window& main) {
  if (options_.interactive) {
    AskOnFailurePage();
    return;
  }
  // Unattended with no contact there is no report to send, so the run ends.
  if (options_.report_contact.empty()) {
    StopRun("failure page");
    return;
  }
  SendReportUnattended(main);
}

void ConsolePresenter::AskOnFailurePage() {
  Window* main = Live(main_);
  if (main == nullptr || PageOf(*main) != "failure" || stopping_) return;
  const WindowId id = main->id();
  Question q;
  // Each usable field becomes a choice showing its text, or "-" when empty; choosing it makes the
  // next line that field's value.
  for (const char* field : {"edit_contact", "edit_remark"}) {
    const Control* edit = main->FindControl(field);
    if (edit == nullptr || !Usable(*edit)) continue;
    // The placeholder serves as the label; without one, the control's name does.
    const std::string label = edit->style().placeholder.empty() ? field : edit->style().placeholder;
    q.choices.push_back({label + ": " + (edit->text().empty() ? std::string("-") : edit->text()), field,
                         [this, field, label] {
                           pending_field_ = field;
                           Print(label + ":");
                         }});
  }
  for (const char* button : {"btn_send_report", "btn_download_pkg", "btn_help"}) {
    const Control* c = main->FindControl(button);
    // Hidden or textless buttons are not offered.
    if (c == nullptr || !c->IsShown() || c->text().empty()) continue;
    q.choices.push_back({ChoiceLabel(*c), button, [this, id, button] { PressOnFailurePage(id, button); }});
  }
  q.choices.push_back({"Close", "btn_close", [this] { StopRun("closed by the user"); }});
  Ask(std::move(q));
}

void ConsolePresenter::PressOnFailurePage(WindowId id, const std::string& button) {
  Window* main = Live(id);
  if (main == nullptr) return;
  const Control* c = main->FindControl(button);
  // A missing or disabled button prints the contact hint and asks again.
  if (c == nullptr || !c->enabled()) {
    Print("Enter a contact first.");
    AskOnFailurePage();
    return;
  }
  Log(kLogInfo, "[INFO] console: pressed [%s] on the failure page.", button.c_str());
  main->Click(button);
  // The links keep the page; the report hides the window and ends the run.
  if (button != "btn_send_report") AskOnFailurePage();
}

void ConsolePresenter::SendReportUnattended(Window& main) {
  Control* contact = main.FindControl("edit_contact");
  Control* remark = main.FindControl("edit_remark");
  const Control* send = main.FindControl("btn_send_report");
  // The contact is always filled from the options; the remark only when one was given.
  if (contact != nullptr) main.UserEdits(*contact, options_.report_contact);
  if (remark != nullptr && !options_.report_remark.empty()) main.UserEdits(*remark, options_.report_remark);
  // Sending is judged after the edits, so a disabled Send here means the contact left it unusable.
  if (send == nullptr || !send->enabled()) {
    Log(kLogWarn, "[WARN] console: the contact given for the error report is blank, nothing is sent.");
    StopRun("failure page");
    return;
  }
  Log(kLogInfo, "[INFO] console: unattended, sending the error report.");
  Print("(unattended: " + send->text() + ")");
  // Not from inside the look: the report may open its confirmation box.
  const WindowId id = main.id();
  PostTask([this, id] {
    if (Window* w = Live(id)) w->Click("btn_send_report");
  });
}

void ConsolePresenter::RequestClose(const std::string& why) {
  Log(kLogInfo, "[INFO] console: closing the window, reason=[%s].", why.c_str());
  // Posted: the close flow may open dialogs, which must not nest inside the
  // watch timer's look.
  PostTask([this] {
    // The window manager's close: the window's close flow on every page.
    if (Window* w = Live(main_)) {
      // closing_ holds only while RequestClose runs, so dialogs the close flow opens synchronously
      // are answered the leaving way.
      closing_ = true;
      w->RequestClose(0);
      closing_ = false;
    }
    // A close that did not end the run (the close flow kept the window) may
    // be tried again later.
    stopping_ = false;
  });
}

// ---------------------------------------------------------------------------
// Questions and answers

void ConsolePresenter::Ask(Question question) {
  std::string text;
  // Numbered from 1, e.g. "  1) Install", and Handle maps a number n back to choices[n - 1].
  for (size_t i = 0; i < question.choices.size(); ++i) {
    text += "  " + std::to_string(i + 1) + ") " + question.choices[i].label + "\n";
  }
  text += question.consent ? "Accept? Type yes or no (or a number): " : "Choose a number: ";
  question_ = std::move(question);
  if (options_.out != nullptr) {
    std::fputs(text.c_str(), options_.out);
    std::fflush(options_.out);
  }
  // Replays queued lines while something still waits for input; it stops when a line leaves no
  // question, folder prompt or field pending.
  while (!typed_ahead_.empty() && (!question_.choices.empty() || folder_dialog_ != 0 || !pending_field_.empty())) {
    const std::string line = typed_ahead_.front();
    typed_ahead_.pop_front();
    Handle(line);
  }
}

void ConsolePresenter::Answer(const std::string& raw) {
  // With nothing waiting for an answer, the line is kept for the next Ask.
  if (question_.choices.empty() && folder_dialog_ == 0 && pending_field_.empty()) {
    typed_ahead_.push_back(raw);
    return;
  }
  Handle(raw);
}

void ConsolePresenter::Handle(const std::string& raw) {
  // A pending field takes the raw line untrimmed, even an empty one, then the failure page is
  // asked again.
  if (!pending_field_.empty()) {
    const std::string field = std::exchange(pending_field_, std::string());
    Window* main = Live(main_);
    Control* edit = main != nullptr ? main->FindControl(field) : nullptr;
    if (edit != nullptr) main->UserEdits(*edit, raw);
    AskOnFailurePage();
    return;
  }
  const std::string line = Trim(raw);
  if (folder_dialog_ != 0) {
    // The folder prompt is cleared first; an empty line abandons it. picked_folder_ is set only
    // while the browse click runs, so the folder responder sees it just then.
    Window* dialog = Live(std::exchange(folder_dialog_, 0));
    if (dialog == nullptr || line.empty()) return;
    picked_folder_ = line;
    dialog->Click("btn_browse");
    picked_folder_.clear();
    return;
  }
  if (question_.choices.empty()) return;
  size_t pick = 0;
  const std::string word = Lower(line);
  // yes and no count only on consent questions, mapped to the choice whose control matches.
  if (question_.consent && (word == "yes" || word == "no")) {
    const std::string wanted = word == "yes" ? "btn_agree_install" : "btn_not_agree";
    for (size_t i = 0; i < question_.choices.size(); ++i) {
      if (question_.choices[i].control == wanted) pick = i + 1;
    }
  }
  if (pick == 0) {
    char* end = nullptr;
    const long n = std::strtol(line.c_str(), &end, 10);
    // The whole line must be a number within 1..count, so "2x" and "0" are rejected.
    if (end != line.c_str() && *end == '\0' && n >= 1 && n <= static_cast<long>(question_.choices.size())) {
      pick = static_cast<size_t>(n);
    }
  }
  if (pick == 0) {
    Print("Please answer with one of the numbers.");
    return;
  }
  // The action is copied and question_ cleared before the call, because the action may Ask a new
  // question that replaces question_.
  std::function<void()> act = question_.choices[pick - 1].act;
  const WindowId dialog = question_.dialog;
  question_ = {};
  act();
  // A dialog that stays open after a choice (a folder picked, the disk
  // cleaned) is printed again when it changes.
  if (dialog != 0 && Live(dialog) != nullptr && folder_dialog_ == 0) {
    // Clearing the stored view makes the next look print the dialog again and ask anew.
    for (size_t i = 0; i < dialogs_.size(); ++i) {
      if (dialogs_[i] == dialog) dialog_views_[i].clear();
    }
  }
}

}  // namespace oru::ui
