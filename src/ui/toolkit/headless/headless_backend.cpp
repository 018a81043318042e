/*
 * Implements a backend that draws nothing and answers desktop requests from responders the caller
 * sets. Each window gets a View that records navigations, script calls and zoom changes in the
 * backend's web_calls_ list. In unreachable mode, the View also posts an error and a completion
 * for each real navigation. Script calls go through AnswerScript, which asks the script responder
 * and either calls back at once or holds the call until ReleaseHeldScripts. Tray icons write what
 * they are told into their own state; the backend points at the latest one and copies its state
 * when it is destroyed.
 */
#include "ui/toolkit/headless/headless_backend.h"

#include <cstdio>
#include <utility>

#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

// Nothing to realise: the model is the window. Web requests are recorded.
class HeadlessBackend::View final : public WindowView {
 public:
  View(HeadlessBackend& backend, Window& window) : backend_(backend), window_(window) {}

  // The skin's start pages are loaded now, as a real view would.
  void Realize() override {
    // Every web control with a start address is navigated, so its web_calls_ entry, and any
    // unreachable-mode error, appears as soon as the window is realised.
    window_.ForEachControl([this](Control& c) {
      if (c.type() == ControlType::kWebBrowser && !c.url().empty()) Navigate(c, c.url());
    });
  }
  void ControlChanged(Control&, unsigned) override {}
  void WindowChanged(unsigned) override {}

  void Navigate(Control& web, const std::string& url) override {
    backend_.web_calls_.push_back(
        {HeadlessWebCall::Kind::kNavigate, web.name(), url, {}, web.navigation_user_data()});
    // The call is recorded in every mode; only real addresses fail, and only when pages are
    // unreachable.
    if (!backend_.pages_unreachable_ || url.empty() || url == "about:blank") return;
    Toolkit& toolkit = window_.toolkit();
    // The task captures the window id and the control name rather than references, and looks both
    // up again when it runs, so a window or control removed in between makes it do nothing. The
    // error, with status -1, comes before the completion.
    toolkit.loop().Post([&toolkit, id = window_.id(), name = web.name(), url] {
      Window* window = toolkit.FindWindow(id);
      Control* control = window ? window->FindControl(name) : nullptr;
      WebEvents* events = control ? control->web_events() : nullptr;
      if (!events) return;
      events->OnNavigateError(*control, url, -1, control->navigation_user_data());
      events->OnDocumentComplete(*control, url, control->navigation_user_data());
    });
  }
  void CallScript(Control& web, const std::string& function, const std::vector<std::string>& args,
                  ScriptDone done) override {
    Script({HeadlessWebCall::Kind::kCallScript, web.name(), function, args, {}}, std::move(done));
  }
  void RunScript(Control& web, const std::string& script, ScriptDone done) override {
    Script({HeadlessWebCall::Kind::kRunScript, web.name(), script, {}, {}}, std::move(done));
  }
  bool SetPageZoom(Control& web, double factor) override {
    char text[32];
    // %g gives the shortest form: 1.5 is recorded as "1.5" and 2.0 as "2".
    std::snprintf(text, sizeof text, "%g", factor);
    backend_.web_calls_.push_back({HeadlessWebCall::Kind::kSetZoom, web.name(), text, {}, {}});
    return true;
  }

 private:
  void Script(HeadlessWebCall call, ScriptDone done) {
    // The call is recorded before it is answered, so a held call is already visible in web_calls_.
    backend_.web_calls_.push_back(call);
    backend_.AnswerScript(std::move(call), std::move(done));
  }

  HeadlessBackend& backend_;
  Window& window_;
};

class HeadlessBackend::Tray final : public TrayIcon {
 public:
  Tray(HeadlessBackend& backend, TrayHandler handler) : backend_(backend), handler_(std::move(handler)) {}
  ~Tray() override {
    // Only the latest icon leaves its state behind; an older icon already replaced by a newer one
    // is dropped without a trace.
    if (backend_.tray_ != this) return;
    backend_.dead_tray_ = state_;
    backend_.tray_ = nullptr;
  }

  bool Add(const ImageData&, const std::string& tooltip) override {
    state_.added = true;
    state_.tooltip = tooltip;
    return true;
  }
  void Remove() override { state_.added = false; }
  bool added() const override { return state_.added; }
  void SetTooltip(const std::string& tooltip) override { state_.tooltip = tooltip; }
  void ShowBalloon(const std::string& title, const std::string& text, std::chrono::milliseconds timeout) override {
    state_.balloons.push_back({title, text, timeout});
  }
  void SetMenu(std::vector<TrayMenuItem> items) override { state_.menu = std::move(items); }

  const HeadlessTrayState& state() const { return state_; }
  void Fire(TrayEvent event, int command) {
    if (handler_) handler_(event, command);
  }

 private:
  HeadlessBackend& backend_;
  TrayHandler handler_;
  HeadlessTrayState state_;
};

HeadlessBackend::HeadlessBackend(Rect work_area) : work_area_(work_area) {}

HeadlessBackend::~HeadlessBackend() = default;

int HeadlessBackend::Run(MessageLoop& loop) { return loop.RunUntilQuit(); }

std::unique_ptr<WindowView> HeadlessBackend::CreateView(Window& window) {
  return std::make_unique<View>(*this, window);
}

void HeadlessBackend::RunModal(Window& dialog) {
  if (modal_responder_) modal_responder_(dialog);
  // When the responder has already closed the dialog, no nested loop is started.
  if (dialog.closed()) return;
  dialog.loop().RunNestedUntil([&dialog] { return dialog.closed(); });
}

void HeadlessBackend::EndModal(Window&) {}  // the nested loop checks closed()

std::optional<std::string> HeadlessBackend::PickFolder(Window*, const std::string& title,
                                                       const std::string& start_folder) {
  if (!folder_responder_) return std::nullopt;
  return folder_responder_(title, start_folder);
}

std::unique_ptr<TrayIcon> HeadlessBackend::CreateTrayIcon(Window&, TrayHandler handler) {
  auto tray = std::make_unique<Tray>(*this, std::move(handler));
  tray_ = tray.get();
  return tray;
}

std::string HeadlessBackend::ClipboardText() {
  std::lock_guard lock(clipboard_mutex_);
  return clipboard_;
}

void HeadlessBackend::SetClipboardText(std::string text) {
  std::lock_guard lock(clipboard_mutex_);
  clipboard_ = std::move(text);
}

const HeadlessTrayState& HeadlessBackend::tray() const { return tray_ ? tray_->state() : dead_tray_; }

bool HeadlessBackend::FireTrayEvent(TrayEvent event, int command) {
  if (!tray_ || !tray_->added()) return false;
  tray_->Fire(event, command);
  return true;
}

void HeadlessBackend::AnswerScript(HeadlessWebCall call, ScriptDone done) {
  HeadlessScriptAnswer answer;
  // Without a responder the answer stays the default: not ok, with an empty result.
  if (script_responder_) answer = script_responder_(call);
  if (answer.held) {
    held_scripts_.emplace_back(std::move(call), std::move(done));
    return;
  }
  if (done) done(answer.ok, answer.result);
}

void HeadlessBackend::ReleaseHeldScripts() {
  // The list is moved out first, so calls held again during the loop go into a fresh list and wait
  // for the next release instead of being answered twice in this one. clear() puts the moved-from
  // vector in a known empty state.
  std::vector<std::pair<HeadlessWebCall, ScriptDone>> held = std::move(held_scripts_);
  held_scripts_.clear();
  for (auto& [call, done] : held) AnswerScript(std::move(call), std::move(done));
}

void HeadlessBackend::CompleteNavigation(Control& web) {
  // The address reported is the control's current url, whatever it was navigated to.
  if (WebEvents* events = web.web_events()) events->OnDocumentComplete(web, web.url(), web.navigation_user_data());
}

void HeadlessBackend::FailNavigation(Control& web, int status) {
  if (WebEvents* events = web.web_events()) {
    events->OnNavigateError(web, web.url(), status, web.navigation_user_data());
  }
}

std::string HeadlessBackend::CallExternal(Control& web, const std::string& method, const std::string& argument) {
  WebEvents* events = web.web_events();
  return events ? events->OnExternalCall(web, method, argument) : std::string();
}

}  // namespace oru::ui
