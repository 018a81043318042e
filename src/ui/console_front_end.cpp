#include "ui/console_front_end.h"

#include <cstdint>
#include <string>

#include "common/log.h"
#include "platform/termination_signal.h"
#include "platform/window_port.h"
#include "telemetry/report_store.h"

namespace oru::ui {
namespace {

class ConsoleMainWindow final : public MainWindow {
 public:
  ConsoleMainWindow(MessageLoop& loop, std::FILE* out) : loop_(loop), out_(out) {}

  ~ConsoleMainWindow() override {
    // Both join their threads before the window goes.
    signals_.reset();
    port_.reset();
    if (id_ != 0) loop_.UnregisterWindow(id_);
  }

  WindowId Create(const WindowSpec& spec) override {
    title_ = spec.title;
    // Unique among live processes: packages reach the window by this id.
    WindowId id = NewWindowId();
    auto handler = [this](std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
      OnMessage(msg, wparam, lparam);
    };
    if (!loop_.RegisterWindow(id, handler)) return 0;
    id_ = id;
    signals_ = std::make_unique<TerminationSignalWatcher>([this](int signo) { OnSignal(signo); });
    OpenPort();
    return id_;
  }

  void CenterOnScreen() override {}

  void Show(bool visible) override {
    if (!visible) return;
    std::fprintf(out_, "%s: running. Press Ctrl-C to close.\n", title_.empty() ? "ORU" : title_.c_str());
    std::fflush(out_);
  }

  void Activate() override {
    std::fprintf(out_, "%s: brought to the front by another start.\n", title_.empty() ? "ORU" : title_.c_str());
    std::fflush(out_);
  }

 private:
  // On the signal thread: closing the window is the UI thread's business.
  void OnSignal(int signo) {
    loop_.Post([this, signo] { Close(signo); });
  }

  // Other processes (the package installer) post to the window and send it
  // copy-data through its port; both go through the UI thread's queue, in
  // the order they arrived.
  void OpenPort() {
    WindowPortHandlers handlers;
    MessageLoop& loop = loop_;
    WindowId id = id_;
    handlers.on_message = [&loop, id](std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam) {
      loop.PostMessage(id, msg, static_cast<std::intptr_t>(wparam), static_cast<std::intptr_t>(lparam));
    };
    handlers.on_copy_data = [&loop](std::uint64_t, const std::u16string& text) {
      loop.Post([text] { ReportStore::Instance().AddInstallerMessage(text); });
    };
    std::string error;
    port_ = OpenWindowPort(id_, std::move(handlers), &error);
    if (!port_) Log(kLogWarn, "[WARN] window port failed, err=[%s].", error.c_str());
  }

  void OnMessage(std::uint32_t msg, std::intptr_t wparam, std::intptr_t) {
    if (msg != kWmInstallProgress) return;
    int value = static_cast<int>(static_cast<std::int32_t>(wparam));
    Log(kLogInfo, "[INFO] receive install progress = %d.", value);
    // A negative WPARAM is a huge unsigned value on Windows: above 100 too.
    if (value < 0 || value > 100) return;
    package_percent_ = value;
    std::fprintf(out_, "installing: %d%%\n", value);
    std::fflush(out_);
  }

  void Close(int signo) {
    Log(kLogInfo, "[INFO] console close requested, signal=[%d].", signo);
    loop_.Quit(0);
  }

  MessageLoop& loop_;
  std::FILE* out_;
  std::string title_;
  WindowId id_ = 0;
  int package_percent_ = 0;  // last percentage the package reported
  std::unique_ptr<TerminationSignalWatcher> signals_;
  std::unique_ptr<WindowPort> port_;
};

}  // namespace

ConsoleFrontEnd::ConsoleFrontEnd(Clock& clock, std::FILE* out, std::FILE* err) : loop_(clock), out_(out), err_(err) {}

ConsoleFrontEnd::~ConsoleFrontEnd() = default;

std::unique_ptr<MainWindow> ConsoleFrontEnd::ConstructMainWindow(LanguageTable&) {
  return std::make_unique<ConsoleMainWindow>(loop_, out_);
}

int ConsoleFrontEnd::ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxIcon icon) {
  return PrintMessageBox(err_, text, caption, icon);
}

}  // namespace oru::ui
