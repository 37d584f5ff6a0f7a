/*
 * Exercises the registry through Register, Invoke and Init, reading captured log lines for
 * warnings and child-process exits for fatal calls. The registry outlives each test, so a test
 * that replaces a codec has to put it back.
 */
#include "tarn/encoding/registry.h"

#include <gtest/gtest.h>

#include "tarn/encoding/proto/proto.h"
#include "tarn/encoding/yaml/yaml.h"
#include "testing/support/log.h"

namespace tarn::encoding {
namespace {

using testenv::LogToStderr;

// A stub with a chosen name; its Marshal and Unmarshal do nothing, as registering looks only at
// Name().
class Named final : public Codec {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn&) const override {
    return {"", nullptr};
  }
  std::string Name() const override { return name_; }
  Error Unmarshal(std::string_view, Target) const override { return nullptr; }

 private:
  std::string name_;
};

TEST(CodecRegistry, SixCodecsInOrderAndReplacement) {
  testenv::LogCapture logs;
  Init();
  for (const char* name : {"json", "proto", "toml", "xml", "yaml", "msgpack"}) {
    EXPECT_EQ(Invoke(name)->Name(), name);
  }
  EXPECT_EQ(Invoke("proto"), proto::DefaultCodec);
  EXPECT_TRUE(logs.Messages("warn").empty());

  // Static because the registry keeps the raw pointer.
  static const Named replacement("yaml");
  Register(&replacement);
  EXPECT_EQ(logs.Messages("warn"),
            std::vector<std::string>{"the old yaml codec will be overwritten"});
  EXPECT_EQ(Invoke("yaml"), &replacement);
  // Restores the built-in codec; this warns again, after the check above.
  Register(yaml::DefaultCodec);
}

TEST(CodecRegistryDeathTest, UnknownOrInvalidCodecsEndTheProcess) {
  // The comma expression runs LogToStderr first, in the child, since EXPECT_EXIT matches its
  // stderr.
  EXPECT_EXIT((LogToStderr(), Invoke("gob")), testing::ExitedWithCode(1),
              "fatal: gob codec is not registered");
  EXPECT_EXIT((LogToStderr(), Register(nullptr)), testing::ExitedWithCode(1),
              "fatal: can't register a invalid codec");
  static const Named unnamed("");
  EXPECT_EXIT((LogToStderr(), Register(&unnamed)), testing::ExitedWithCode(1),
              "fatal: can't register a codec without name");
}

}  // namespace
}  // namespace tarn::encoding
