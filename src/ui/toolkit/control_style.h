#pragma once
// The table of a control's style attributes (docs/skin.md): how each skin
// attribute name parses into a ControlStyle field. Shared by the skin reader
// and Control::SetAttribute. Internal to the toolkit.

#include <string_view>
#include <vector>

#include "ui/toolkit/control.h"

namespace oru::ui {

enum class StyleResult { kApplied, kUnknownName, kBadValue };

// Parses `value` into the field named `name`.
StyleResult ApplyStyleAttribute(ControlStyle& style, std::string_view name, std::string_view value);

// Every attribute name the skin reader looks for on a control element:
// the style table's names and the control-level ones (pos, text, ...).
const std::vector<std::string_view>& KnownControlAttributes();

}  // namespace oru::ui
