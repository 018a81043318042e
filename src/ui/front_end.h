#pragma once
// What start-up needs of a front end: the UI thread's message loop, the main
// window and message boxes. WindowFrontEnd (window_front_end.h) is the real
// one: OruWnd on the toolkit, gtk or headless with the console presenter.

#include <cstdio>
#include <memory>
#include <string>

#include "config/language_table.h"
#include "ui/toolkit/message_loop.h"

namespace oru::ui {

struct WindowSpec {
  std::string title;
  std::string class_name = "ORU";
  int x = 0;
  int y = 0;
  int width = 500;
  int height = 400;
};

enum class MessageBoxIcon { kError, kWarning, kInformation, kQuestion };

// A message box where no window can show one: a single line
// "[icon] caption: text" on `err`, flushed. Returns 1, the OK button.
int PrintMessageBox(std::FILE* err, const std::string& text, const std::string& caption, MessageBoxIcon icon);

// The main window as start-up drives it. Used on the UI thread only.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Creates the window; returns its id, 0 when no window came into being.
  virtual WindowId Create(const WindowSpec& spec) = 0;
  virtual void CenterOnScreen() = 0;
  // Shows it normally and activated, or hides it (fork mode).
  virtual void Show(bool visible) = 0;
  // What a second start asks for: restore when minimised, else show, and
  // bring it to the front.
  virtual void Activate() = 0;
  // After the message loop has ended, before the rest of the exit sequence:
  // nothing from outside reaches the window any more and its workers are
  // joined.
  virtual void Shutdown() {}
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual MessageLoop& loop() = 0;
  // Runs the message loop until it quits; returns the quit code.
  virtual int RunLoop() { return loop().RunUntilQuit(); }
  // Constructs the main window object with the interface texts (which must
  // outlive it); nullptr when construction failed.
  virtual std::unique_ptr<MainWindow> ConstructMainWindow(LanguageTable& languages) = 0;
  // A modal message box without owner; returns the button pressed (1 = OK).
  virtual int ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxIcon icon) = 0;
};

}  // namespace oru::ui
