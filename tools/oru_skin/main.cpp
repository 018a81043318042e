/*
 * Runs RunOruSkin on the arguments after the program name, prints its out and err, and returns its
 * code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "oru_skin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  const int code = oru::tools::RunOruSkin(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return code;
}
