#include "tarn/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn/crypto/hmac.h"
#include "testing/support/log.h"

namespace tarn::crypto {
namespace {

using testenv::LogToStderr;

class Named final : public Encryptor {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::pair<ByteVec, Error> Decrypt(ByteSpan d) const override {
    return {ByteVec(d.begin(), d.end()), nullptr};
  }
  [[nodiscard]] std::pair<ByteVec, Error> Encrypt(ByteSpan d) const override {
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

// Small asks come from a block drawn ahead for the thread: thousands of them run through many
// blocks and never repeat, never hand out the wiped (zero) bytes, and threads share nothing.
TEST(RandomBytes, SmallAsksNeverRepeatAcrossBlocksAndThreads) {
  constexpr int kThreads = 4, kAsks = 2000;
  std::vector<std::vector<ByteVec>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kAsks; ++i) {
        // 16-byte keys with odd sizes between them, so asks straddle the blocks' ends.
        ByteVec pad(static_cast<size_t>(1 + i % 37));
        ASSERT_FALSE(FillRandom(pad));
        auto [key, err] = RandomBytes(16);
        ASSERT_FALSE(err);
        got[t].push_back(std::move(key));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Keys as text: GCC 12 takes an inlined comparison of two byte vectors for a read past any
  // object (-Wstringop-overread in a release build).
  std::set<std::string> seen;
  for (const auto& keys : got) {
    ASSERT_EQ(keys.size(), static_cast<size_t>(kAsks));
    for (const ByteVec& k : keys) {
      const std::string key(k.begin(), k.end());
      EXPECT_NE(key, std::string(16, '\0'));
      EXPECT_TRUE(seen.insert(key).second);
    }
  }
  // Large asks are drawn directly.
  auto [big, err] = RandomBytes(64 * 1024);
  ASSERT_FALSE(err);
  EXPECT_NE(ByteVec(big.begin(), big.begin() + 32), ByteVec(big.end() - 32, big.end()));
}

// A forked child must not hand out the bytes its parent still holds for its next asks.
TEST(RandomBytes, ForkedChildDrawsAfresh) {
  ASSERT_FALSE(RandomBytes(16).second);  // the parent holds a block now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto [b, err] = RandomBytes(16);
    const bool ok = !err && write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  ByteVec fromChild(16);
  EXPECT_EQ(read(fds[0], fromChild.data(), fromChild.size()), 16);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto [mine, err] = RandomBytes(16);
  ASSERT_FALSE(err);
  EXPECT_NE(fromChild, mine);
}

std::string Hex(const ByteVec& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

ByteSpan Span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Known MACs (RFC 4231 and the empty key), each computed twice from the one keyed state.
TEST(Hmac, KnownValuesFromOneKeyedState) {
  struct Case {
    const char* name;
    const EVP_MD* md;
    std::string key, data, want;
  };
  const Case cases[] = {
      {"rfc4231 #2 sha256", EVP_sha256(), "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 #2 sha512", EVP_sha512(), "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"empty key and data", EVP_sha256(), "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hmac mac(c.md, Span(c.key));
    for (int i = 0; i < 2; ++i) {
      auto [sum, err] = mac.Sum(Span(c.data));
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Hex(sum), c.want);
    }
  }
}

TEST(Hmac, SharedAcrossThreads) {
  Hmac mac(EVP_sha256(), Span("Jefe"));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto [sum, err] = mac.Sum(Span("what do ya want for nothing?"));
        if (!err && Hex(sum) == "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

}  // namespace
}  // namespace tarn::crypto
