#pragma once
// The installer's own version as the services and reports see it.

#include <string>
#include <string_view>

namespace oru {

// What the services are told when the installer's version is not known.
inline constexpr char kUnknownInstallerVersion[] = "4.6.4";

// "a.b.c" of a four-part version "a.b.c.d" (each part a whole decimal
// number, leading zeros dropped), with ".d" when d is not 0: "4.6.4.0" ->
// "4.6.4", "4.6.4.7" -> "4.6.4.7". kUnknownInstallerVersion when the text
// is not exactly four numbers or is "0.0.0.0" (a build without a version).
std::string InstallerVersionText(std::string_view four_part_version);

}  // namespace oru
