#include "tarn/crypto/crypto.h"

#include <gtest/gtest.h>

#include "testing/support/log.h"

namespace tarn::crypto {
namespace {

using testenv::LogToStderr;

class Named final : public Encryptor {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::pair<ByteVec, Error> Decrypt(ByteSpan d) const override {
    return {ByteVec(d.begin(), d.end()), nullptr};
  }
  std::pair<ByteVec, Error> Encrypt(ByteSpan d) const override {
    return {ByteVec(d.begin(), d.end()), nullptr};
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

TEST(EncryptorRegistry, DuplicateNameWarnsAndReplaces) {
  testenv::LogCapture logs;
  auto first = std::make_shared<Named>("dup");
  auto second = std::make_shared<Named>("dup");
  RegisterEncryptor(first);
  EXPECT_TRUE(logs.Messages("warn").empty());
  RegisterEncryptor(second);
  EXPECT_EQ(logs.Messages("warn"),
            std::vector<std::string>{"the old dup encryptor will be overwritten"});
  EXPECT_EQ(RegisteredEncryptor("dup"), second);
  EXPECT_EQ(RegisteredEncryptor("none"), nullptr);
}

TEST(EncryptorRegistryDeathTest, MissingEncryptorOrNameIsFatal) {
  EXPECT_EXIT((LogToStderr(), RegisterEncryptor(nullptr)), testing::ExitedWithCode(1),
              "fatal: can't register a invalid encryptor");
  EXPECT_EXIT((LogToStderr(), RegisterEncryptor(std::make_shared<Named>(""))),
              testing::ExitedWithCode(1), "fatal: can't register a encryptor without name");
}

TEST(RandomBytes, FreshEachCall) {
  auto [a, e1] = RandomBytes(16);
  auto [b, e2] = RandomBytes(16);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).first.empty());
}

}  // namespace
}  // namespace tarn::crypto
