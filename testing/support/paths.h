// Where a test finds the checkout and the programs it starts, worked out when it runs: the build
// folder is the nearest folder above the test program holding CMakeCache.txt, the checkout is the
// one that cache was configured from. The compiled test carries only paths relative to the build
// folder, so it does not depend on where the checkout lies and a clone elsewhere takes it from the
// compiler cache.
//
//   tarn::testenv::BuildPath(TARN_KAFKA_MOCK_PROGRAM)  // set by tarn_test_programs
//   tarn::testenv::SourceDir() + "/jsoncfg/Item.json"
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tarn::testenv {

namespace paths_internal {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "test paths: %s\n", what.c_str());
  std::exit(2);
}

struct Dirs {
  std::string build, source;
};

inline Dirs Find() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) Fail("/proc/self/exe: " + ec.message());
  for (; !dir.empty(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    if (cache) {
      constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(cache, line);) {
        if (line.starts_with(kKey)) return {dir.string(), line.substr(kKey.size())};
      }
      Fail((dir / "CMakeCache.txt").string() + " names no source directory");
    }
    if (dir == dir.root_path()) break;
  }
  Fail("no CMakeCache.txt above the test program");
}

inline const Dirs& Get() {
  static const Dirs dirs = Find();
  return dirs;
}

}  // namespace paths_internal

// The build folder this test program belongs to.
inline const std::string& BuildDir() { return paths_internal::Get().build; }
// The checkout that build folder was configured from.
inline const std::string& SourceDir() { return paths_internal::Get().source; }
// `rel`, relative to the build folder, made a full path.
inline std::string BuildPath(std::string_view rel) { return BuildDir() + "/" + std::string(rel); }

}  // namespace tarn::testenv
