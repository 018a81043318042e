/*
 * Hands back the GTK backend as this platform's window backend.
 */
#include "app/window_backend.h"

#include "ui/toolkit/gtk/gtk_backend.h"

namespace oru {

std::unique_ptr<ui::Backend> CreateWindowBackend() { return ui::CreateGtkBackend(); }

}  // namespace oru
