#pragma once
// The gtk backend: every toolkit window is a real GTK 3 window. The layout
// engine's rectangles place real widgets (labels, buttons, check boxes,
// entries, text views, combo boxes, progress bars, WebKitGTK views) in a
// GtkFixed; the skin's images are painted under each widget and its fonts
// and colours reach GTK through generated CSS, so text input, input methods,
// keyboard focus and accessibility (each widget's accessible name is its
// skin name) come from GTK. The web views live in a module loaded when the
// first page is navigated to (gtk_web_engine.h). The UI thread's MessageLoop runs inside GLib's
// main loop. The tray icon is an Ayatana application indicator, its balloons
// desktop notifications.
//
// Threads: create and use on the thread that will run the loop (the UI
// thread); ClipboardText from any thread.

#include <memory>
#include <string>

#include "ui/toolkit/backend.h"

namespace oru::ui {

// Opens the display (DISPLAY / WAYLAND_DISPLAY). nullptr with `error` when
// GTK cannot start here (no display, no permission).
std::unique_ptr<Backend> CreateGtkBackend(std::string* error = nullptr);

// The web engine module that web controls load (gtk_web_engine.h); by
// default oru_web_gtk.so beside the running executable. For tests.
void SetWebEngineModulePath(const std::string& path);

}  // namespace oru::ui
