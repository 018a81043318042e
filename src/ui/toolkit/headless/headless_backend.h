#pragma once
// The headless backend: windows exist only as the toolkit's model. Nothing is
// drawn (window_renderer.h renders a window to PNG on request); the message
// loop runs on the injected clock; modal dialogs, the folder picker and the
// clipboard are answered by the caller (a test or the console presenter);
// the tray icon, web navigations and script calls are recorded so they can
// be read back and their events produced.
//
// Threads: UI thread only, except ClipboardText/SetClipboardText (any
// thread).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/toolkit/backend.h"

namespace oru::ui {

// What the headless tray icon was told, newest state.
struct HeadlessTrayState {
  bool added = false;
  std::string tooltip;
  struct Balloon {
    std::string title;
    std::string text;
    std::chrono::milliseconds timeout{};
  };
  std::vector<Balloon> balloons;
  std::vector<TrayMenuItem> menu;
};

// One request a web control made of its (missing) page.
struct HeadlessWebCall {
  enum class Kind { kNavigate, kCallScript, kRunScript, kSetZoom };
  Kind kind = Kind::kNavigate;
  std::string control;  // the web control's name
  std::string text;     // address, function name, script or zoom factor ("%g")
  std::vector<std::string> args;
  std::string user_data;  // a navigation's user data
};

// What a test's page answers to a script call or run: whether it ran and
// its result as text (an error description when it did not run).
struct HeadlessScriptAnswer {
  bool ok = false;
  std::string result;
  // The page does not answer yet: the call waits for ReleaseHeldScripts.
  bool held = false;
};

class HeadlessBackend final : public Backend {
 public:
  // Called on the UI thread when a modal dialog has been set up and shown.
  // It may act on the dialog (click, type, Close); when it leaves the dialog
  // open, the modal loop keeps dispatching until something closes it (a
  // timer, a posted kWmClose, another thread through the loop).
  using ModalResponder = std::function<void(Window& dialog)>;
  // Plays the page for script calls and runs (the default: none ran).
  using ScriptResponder = std::function<HeadlessScriptAnswer(const HeadlessWebCall& call)>;
  // Answers the folder picker; nullopt = cancelled (the default).
  using FolderResponder =
      std::function<std::optional<std::string>(const std::string& title, const std::string& start_folder)>;

  explicit HeadlessBackend(Rect work_area = Rect{0, 0, 1920, 1080});
  ~HeadlessBackend() override;

  const char* name() const override { return "headless"; }
  int Run(MessageLoop& loop) override;
  std::unique_ptr<WindowView> CreateView(Window& window) override;
  void RunModal(Window& dialog) override;
  void EndModal(Window& dialog) override;
  Rect WorkArea() const override { return work_area_; }
  std::optional<std::string> PickFolder(Window* owner, const std::string& title,
                                        const std::string& start_folder) override;
  std::unique_ptr<TrayIcon> CreateTrayIcon(Window& owner, TrayHandler handler) override;
  std::string ClipboardText() override;

  void SetModalResponder(ModalResponder responder) { modal_responder_ = std::move(responder); }
  void SetFolderResponder(FolderResponder responder) { folder_responder_ = std::move(responder); }
  void SetClipboardText(std::string text);
  void SetScriptResponder(ScriptResponder responder) { script_responder_ = std::move(responder); }
  // No page is ever played (console mode, the hidden fork copy): each
  // navigation to an address ends, from the loop, as one to an unreachable
  // address (an error, then the end), as a window without its web engine.
  void SetPagesUnreachable(bool unreachable) { pages_unreachable_ = unreachable; }
  // Answers the held script calls, in order, with what the responder
  // answers now (a call held again waits for the next release).
  void ReleaseHeldScripts();

  // The latest tray icon's state; an empty state when none was created.
  const HeadlessTrayState& tray() const;
  // Produces a tray event as the desktop would (click, balloon, menu item).
  // False when there is no tray icon or it is not added.
  bool FireTrayEvent(TrayEvent event, int command = 0);

  // Every navigation and script request of every web control, in order.
  const std::vector<HeadlessWebCall>& web_calls() const { return web_calls_; }
  // Finishes a navigation as a page would: tells the control's WebEvents
  // that the document completed (or failed with `status`).
  static void CompleteNavigation(Control& web);
  static void FailNavigation(Control& web, int status);
  // The page calls window.external.<method>(argument), as a page script
  // would; returns what the control's WebEvents answered ("" without one).
  static std::string CallExternal(Control& web, const std::string& method, const std::string& argument);

 private:
  class View;
  class Tray;
  friend class View;
  friend class Tray;

  void AnswerScript(HeadlessWebCall call, ScriptDone done);

  Rect work_area_;
  ModalResponder modal_responder_;
  FolderResponder folder_responder_;
  ScriptResponder script_responder_;
  bool pages_unreachable_ = false;
  std::mutex clipboard_mutex_;
  std::string clipboard_;
  Tray* tray_ = nullptr;  // the latest tray icon; cleared when it dies
  HeadlessTrayState dead_tray_;
  std::vector<HeadlessWebCall> web_calls_;
  std::vector<std::pair<HeadlessWebCall, ScriptDone>> held_scripts_;
};

}  // namespace oru::ui
