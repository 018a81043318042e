// These tests run the gtk backend in their own binary, away from the
// installer: their web views come from the module built beside it.

#include "ui/toolkit/gtk/gtk_backend.h"

namespace {

[[maybe_unused]] const bool kWebEngineModuleSet = [] {
  oru::ui::SetWebEngineModulePath(ORU_WEB_ENGINE_MODULE);
  return true;
}();

}  // namespace
