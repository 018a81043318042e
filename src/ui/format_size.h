#pragma once

#include <cstdint>
#include <string>

namespace oru::ui {

// "6.00 GB", "1.00 MB", "1024.00 KB", "1023 B": binary units, two decimals.
std::string FormatSize(std::uint64_t bytes);

}  // namespace oru::ui
