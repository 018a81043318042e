#pragma once
// A downloaded package before it runs: the download leaves it a plain data
// file, but a package is a program.

#include <string>

namespace oru {

// Makes the regular file at `path` executable for everyone and writable by
// its owner only (0755), on the descriptor opened without following a link.
// False when it is missing, a link or not a regular file, or the mode cannot
// be changed. Does not change the owner.
bool MakePackageExecutable(const std::string& path);

}  // namespace oru
