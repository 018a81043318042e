#pragma once
// The toolkit of one front end: the UI thread's MessageLoop, the backend that
// realises windows, the skin the windows are built from, the text measurer,
// and the interface texts that skin "textkey" attributes name. Windows are
// created against it (Window::Create) and found by id.
//
// Threads: UI thread only, except loop() (whose MessageLoop members say
// which threads they accept) and backend().ClipboardText().

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/text_measurer.h"

namespace oru::ui {

class Window;

// Looks an interface text up by its key; returns the key itself when it has
// no text (as the LanguageTable does).
using TextProvider = std::function<std::string(std::string_view key)>;

class Toolkit {
 public:
  // `loop` must outlive the toolkit. The skin may be replaced later.
  Toolkit(MessageLoop& loop, std::unique_ptr<Backend> backend, std::unique_ptr<Skin> skin);
  ~Toolkit();
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  MessageLoop& loop() const { return loop_; }
  Backend& backend() const { return *backend_; }
  Skin& skin() const { return *skin_; }
  void SetSkin(std::unique_ptr<Skin> skin);
  const TextMeasurer& measurer() const { return measurer_; }

  // Texts for "textkey", "tooltipkey", "placeholderkey" and "titlekey".
  // Without a provider the key itself is the text.
  void SetTextProvider(TextProvider provider);
  std::string Text(std::string_view key) const;

  // Runs the message loop through the backend until it quits.
  int Run() { return backend_->Run(loop_); }

  // A live window by id, or the first live window of a class; nullptr when
  // none.
  Window* FindWindow(WindowId id) const;
  Window* FindWindowByClass(std::string_view class_name) const;

  // The folder picker (see Backend::PickFolder).
  std::optional<std::string> PickFolder(Window* owner, const std::string& title, const std::string& start_folder) {
    return backend_->PickFolder(owner, title, start_folder);
  }

 private:
  friend class Window;
  // Window ids are unique in the process; 0 is never used.
  WindowId NextWindowId();
  void AddWindow(Window& window);
  void RemoveWindow(Window& window);

  MessageLoop& loop_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Skin> skin_;
  TextMeasurer measurer_;
  TextProvider texts_;
  std::map<WindowId, Window*> windows_;
};

}  // namespace oru::ui
