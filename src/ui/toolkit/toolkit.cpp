/*
 * Holds the toolkit's shared state and a registry of live windows by id. Window fills and empties
 * the registry through the friend calls AddWindow and RemoveWindow. Ids come from a process-wide
 * atomic counter, and texts fall back to their key when no provider is set.
 */
#include "ui/toolkit/toolkit.h"

#include <atomic>
#include <utility>

#include "ui/toolkit/window.h"

namespace oru::ui {
namespace {

// Window ids are unique in the process, apart from those of other front
// ends (the console's start at 0x10000).
std::atomic<WindowId> g_next_window_id{0x20000};

}  // namespace

Toolkit::Toolkit(MessageLoop& loop, std::unique_ptr<Backend> backend, std::unique_ptr<Skin> skin)
    : loop_(loop), backend_(std::move(backend)), skin_(std::move(skin)) {}

Toolkit::~Toolkit() = default;

void Toolkit::SetSkin(std::unique_ptr<Skin> skin) { skin_ = std::move(skin); }

void Toolkit::SetTextProvider(TextProvider provider) { texts_ = std::move(provider); }

// Without a provider the key comes back unchanged: Text("ok") is "ok".
std::string Toolkit::Text(std::string_view key) const { return texts_ ? texts_(key) : std::string(key); }

Window* Toolkit::FindWindow(WindowId id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

// The map is walked in id order, so the match returned is the live window of that class with the
// lowest id.
Window* Toolkit::FindWindowByClass(std::string_view class_name) const {
  for (const auto& [id, window] : windows_) {
    if (window->params().class_name == class_name) return window;
  }
  return nullptr;
}

// fetch_add returns the value before the increment, so the first id handed out is 0x20000.
WindowId Toolkit::NextWindowId() { return g_next_window_id.fetch_add(1); }

// operator[] overwrites any entry that already has this id.
void Toolkit::AddWindow(Window& window) { windows_[window.id()] = &window; }

void Toolkit::RemoveWindow(Window& window) { windows_.erase(window.id()); }

}  // namespace oru::ui
