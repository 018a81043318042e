#include "app/window_backend.h"

namespace oru {

// The Windows window backend is not built yet: every run is a console run.
std::unique_ptr<ui::Backend> CreateWindowBackend() { return nullptr; }

}  // namespace oru
