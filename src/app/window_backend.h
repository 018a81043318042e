#pragma once
// The installer's window backend of this platform, picked by the build.

#include <memory>

#include "ui/toolkit/backend.h"

namespace oru {

// The backend that shows real windows; null when there is no display (or
// this platform has no window backend yet): the caller then runs the console
// front end.
std::unique_ptr<ui::Backend> CreateWindowBackend();

}  // namespace oru
