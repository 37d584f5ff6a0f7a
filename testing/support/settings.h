// Settings for a test: a fresh temporary directory with settings files in it, opened as the
// process-wide store.
//
//   testenv::TempSettings etc("etc.yaml", "task:\n  size: 5\n");
//   EXPECT_EQ(task::DefaultOptions().Size, 5);
//   etc.Write("etc.yaml", "task:\n  size: 7\n");  // replaces the file and opens the store again
//
// Going out of scope closes the store (lookups keep answering from its last tree) and removes the
// directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "tarn/etc/etc.h"

namespace tarn::testenv {

class TempSettings {
 public:
  TempSettings() {
    dir_ = (std::filesystem::temp_directory_path() / "tarn-etc-XXXXXX").string();
    if (::mkdtemp(dir_.data()) == nullptr) ADD_FAILURE() << "cannot make " << dir_;
  }
  TempSettings(std::string_view file, std::string_view text) : TempSettings() { Write(file, text); }
  TempSettings(const TempSettings&) = delete;
  TempSettings& operator=(const TempSettings&) = delete;
  ~TempSettings() {
    etc::Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes file (replacing it) and opens the process-wide store on the directory again.
  void Write(std::string_view file, std::string_view text) {
    const std::filesystem::path path = std::filesystem::path(dir_) / file;
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
    etc::Init(dir_);
  }

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace tarn::testenv
