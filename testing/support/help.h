// --help of the test programs: asked anywhere on the command line, the usage goes to the standard
// output and the program ends with status 0 before it starts anything.
//
//   if (tarn::testenv::PrintedHelp(argc, argv, kHelp)) return 0;
#pragma once

#include <cstdio>
#include <string_view>

namespace tarn::testenv {

// Prints help and answers true when an argument is --help or -h.
inline bool PrintedHelp(int argc, char** argv, const char* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(help, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace tarn::testenv
