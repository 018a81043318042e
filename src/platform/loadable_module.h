#pragma once
// Code of this program loaded at run time: a module that pulls in large
// libraries (the web engine) only when a feature first needs them, so that
// start-up does not pay for them.

#include <string>

namespace oru {

// Loads the module at `path` for the rest of the process (it is never
// unloaded: what it registered with the libraries it uses would dangle) and
// returns the address of its exported `symbol`. nullptr with `error` when the
// file is missing, is not a regular file of root or this user that no one
// else may write, in a folder no one else may write (the program runs
// elevated), does not load, or lacks the symbol. Loading the same module
// again returns the same symbol.
void* LoadModuleSymbol(const std::string& path, const char* symbol, std::string* error);

}  // namespace oru
