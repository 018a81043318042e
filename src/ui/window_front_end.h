#pragma once
// The front end of the real program: the main window OruWnd on a toolkit
// backend (gtk on a desktop; headless with the console presenter in console
// mode and in the hidden fork copy), bound to the orchestrator, with its
// dialogs through ToolkitDialogPresenter and its window port open under the
// id that package installers are given.
//
// Threads: UI thread only, except loop() (see MessageLoop).

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "ui/console_presenter.h"
#include "ui/front_end.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/toolkit.h"

namespace oru::ui {

class WindowFrontEnd final : public FrontEnd {
 public:
  // `clock` must outlive the front end. With `console` set, `backend` must
  // be the headless one: the console presenter answers its dialogs.
  // Refusal boxes go to `err`.
  WindowFrontEnd(Clock& clock, std::unique_ptr<Backend> backend, std::optional<ConsoleOptions> console,
                 std::FILE* err = stderr);
  ~WindowFrontEnd() override;

  MessageLoop& loop() override { return loop_; }
  int RunLoop() override;
  // Loads the skin (resource ZIPRES 133) and builds OruWnd; nullptr when the
  // skin is missing or unreadable.
  std::unique_ptr<MainWindow> ConstructMainWindow(LanguageTable& languages) override;
  int ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxIcon icon) override;

  const char* backend_name() const;

 private:
  class Main;

  Clock& clock_;
  MessageLoop loop_;
  std::unique_ptr<Backend> backend_;  // until the toolkit takes it
  std::optional<ConsoleOptions> console_;
  std::FILE* err_;
  std::unique_ptr<Toolkit> toolkit_;
};

}  // namespace oru::ui
