#include "ui/window_front_end.h"

#include <csignal>
#include <cstdint>
#include <utility>

#include "common/log.h"
#include "orchestrator/oru_mgr.h"
#include "platform/resources.h"
#include "platform/termination_signal.h"
#include "platform/window_port.h"
#include "ui/oru_mgr_wnd_services.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/window.h"
#include "ui/toolkit_dialog_presenter.h"

namespace oru::ui {
namespace {

constexpr int kSkinResourceId = 133;

}  // namespace

// The main window as start-up drives it: OruWnd with its services, dialogs,
// window port and (console mode) the console presenter.
class WindowFrontEnd::Main final : public MainWindow {
 public:
  Main(Toolkit& toolkit, LanguageTable& languages, Clock& clock, const std::optional<ConsoleOptions>& console)
      : toolkit_(toolkit),
        services_(OruMgr::Instance(), clock),
        dialogs_(toolkit, languages, OruMgr::Instance()),
        wnd_(toolkit, languages, services_, dialogs_, clock) {
    if (console) {
      auto* headless = dynamic_cast<HeadlessBackend*>(&toolkit.backend());
      if (headless != nullptr) presenter_ = std::make_unique<ConsolePresenter>(toolkit, *headless, *console);
    }
  }

  ~Main() override {
    Shutdown();
    presenter_.reset();
  }

  WindowId Create(const WindowSpec& spec) override {
    std::string error;
    if (!wnd_.Create(&error)) {
      Log(kLogError, "[ERROR] main window skin: %s", error.c_str());
      return 0;
    }
    Window& w = *wnd_.window();
    w.SetTitle(spec.title);
    // Package installers and a fork copy reach the window through its
    // port, under an id no other live process uses.
    const WindowId port_id = NewWindowId();
    std::string port_error;
    port_ = OpenWindowPort(port_id, wnd_.PortHandlers(), &port_error);
    if (!port_) {
      Log(kLogError, "[ERROR] window port failed, err=[%s].", port_error.c_str());
      return 0;
    }
    OruMgr::Instance().SetNotifyHandler(&wnd_);
    MessageLoop& loop = toolkit_.loop();
    signals_ = std::make_unique<TerminationSignalWatcher>([this, &loop](int signo) {
      loop.Post([this, signo] { OnSignal(signo); });
    });
    if (presenter_) presenter_->Watch(w);
    return port_id;
  }

  void CenterOnScreen() override { wnd_.window()->Center(); }

  // SIGINT is the close button of a console: the window's close flow, as
  // its close button. While the window is hidden (in the tray, or the fork
  // copy), and for SIGTERM (the session ends), the run ends at once through
  // the window's one exit sequence.
  void OnSignal(int signo) {
    Window* window = wnd_.window();
    if (window == nullptr) return;
    if (signo == SIGINT && window->visible()) {
      Log(kLogInfo, "[INFO] close requested by signal [%d].", signo);
      if (presenter_) {
        presenter_->RequestClose("signal");
      } else {
        window->RequestClose(0);
      }
      return;
    }
    Log(kLogInfo, "[INFO] exit requested by signal [%d].", signo);
    toolkit_.loop().PostMessage(window->id(), WM_EXIT_APP, 0, 0);
  }

  void Show(bool visible) override { wnd_.window()->Show(visible); }

  void Activate() override { wnd_.window()->Activate(); }

  // The message loop has ended: no port frame, signal or notification may
  // reach the window any more, and its workers are joined.
  void Shutdown() override {
    signals_.reset();
    if (port_) port_->Close();
    port_.reset();
    wnd_.Shutdown();
  }


 private:
  Toolkit& toolkit_;
  OruMgrWndServices services_;
  ToolkitDialogPresenter dialogs_;
  OruWnd wnd_;
  std::unique_ptr<ConsolePresenter> presenter_;
  std::unique_ptr<WindowPort> port_;
  std::unique_ptr<TerminationSignalWatcher> signals_;
};

WindowFrontEnd::WindowFrontEnd(Clock& clock, std::unique_ptr<Backend> backend, std::optional<ConsoleOptions> console,
                               std::FILE* err)
    : clock_(clock), loop_(clock), backend_(std::move(backend)), console_(console), err_(err) {}

WindowFrontEnd::~WindowFrontEnd() = default;

const char* WindowFrontEnd::backend_name() const {
  if (toolkit_) return toolkit_->backend().name();
  return backend_ ? backend_->name() : "";
}

int WindowFrontEnd::RunLoop() {
  if (!toolkit_) return loop_.RunUntilQuit();
  return toolkit_->Run();
}

std::unique_ptr<MainWindow> WindowFrontEnd::ConstructMainWindow(LanguageTable& languages) {
  if (!toolkit_) {
    std::optional<std::string> zip = LoadResource("ZIPRES", kSkinResourceId);
    std::string error = "resource ZIPRES 133 missing";
    std::unique_ptr<Skin> skin = zip ? Skin::FromZip(std::move(*zip), &error) : nullptr;
    if (!skin) {
      Log(kLogError, "[ERROR] skin not loaded, err=[%s].", error.c_str());
      return nullptr;
    }
    toolkit_ = std::make_unique<Toolkit>(loop_, std::move(backend_), std::move(skin));
  }
  toolkit_->SetTextProvider([&languages](std::string_view key) { return languages.GetText(key); });
  Log(kLogInfo, "[INFO] front end=[%s], console=[%d].", toolkit_->backend().name(), console_ ? 1 : 0);
  return std::make_unique<Main>(*toolkit_, languages, clock_, console_);
}

// Refusals come before any window exists; they are told on the console.
int WindowFrontEnd::ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxIcon icon) {
  return PrintMessageBox(err_, text, caption, icon);
}

}  // namespace oru::ui
