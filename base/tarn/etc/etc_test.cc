#include "tarn/etc/etc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tarn/errors/errors.h"
#include "tarn/flag/flag.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::etc {
namespace {

TEST(ResolveDir, FlagThenEnvironmentThenDefault) {
  using O = std::optional<std::string>;
  struct Case {
    O flag, env;
    std::string want;
  } cases[] = {
      {"/srv/conf/", "/other", "/srv/conf"},
      {std::nullopt, "./conf/", "./conf"},
      {std::nullopt, "conf//", "conf/"},  // exactly one "/" is cut
      {std::nullopt, "", ""},             // set but empty: no settings directory
      {"", "./conf", ""},
      {std::nullopt, std::nullopt, "./etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveDir(c.flag, c.env), c.want)
        << c.flag.value_or("<none>") << " " << c.env.value_or("<none>");
  }
}

TEST(ProcessStore, AnswersDefaultsBeforeInitThenReadsTheFlagDirectory) {
  EXPECT_EQ(Get("etc.mode", Dyn::Text("debug")).String(), "debug");
  EXPECT_FALSE(Has("etc.mode"));

  std::string tmpl = (std::filesystem::temp_directory_path() / "etc-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_FALSE(xfile::WriteFile(tmpl + "/etc.yaml", "mode: test\nlog:\n  level: warn\n"));

  std::string arg = "-etc=" + tmpl + "/";
  const char* argv[] = {"prog", arg.c_str()};
  flag::Init(2, argv);
  setenv("TARN_ETC", "/nonexistent", 1);
  Init();
  EXPECT_EQ(Dir(), tmpl);
  EXPECT_EQ(Get("etc.mode").String(), "test");
  EXPECT_EQ(Get("etc.log.level", Dyn::Text("info")).String(), "warn");
  EXPECT_EQ(Get("etc.log.missing", Dyn::Text("info")).String(), "info");
  EXPECT_EQ(Match({"etc.redis.default", "etc.log"}).Get().value().AsMap().size(), 1u);
  EXPECT_EQ(Configurator()->Store("file", "x.json", Dyn(std::vector<int32_t>{1})),
            errors::ErrNoOperationPermission);

  Close();
  EXPECT_EQ(Get("etc.mode").String(), "test");  // lookups outlive Close
  std::filesystem::remove_all(tmpl);
}

TEST(ProcessStore, EmptyDirectoryGivesDefaults) {
  ::testing::internal::CaptureStderr();
  Init("");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("load configure failed: "), std::string::npos) << err;
  EXPECT_EQ(Get("etc.mode", Dyn::Text("debug")).String(), "debug");
  Close();
}

}  // namespace
}  // namespace tarn::etc
