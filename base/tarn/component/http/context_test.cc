// The request context's envelope operations through a real server and the RSA signer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "tarn/component/http/http.h"
#include "tarn/core/net/net.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/errors/errors.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"

namespace tarn::http {
namespace {

struct Item {
  std::string Name;
  int32_t N = 0;
};
// The success tests compare reply bodies byte for byte, so these JSON names and their order (name,
// then n) are part of what they expect.
TARN_RECORD(Item, TARN_FIELD(Name, R"(json:"name")"), TARN_FIELD(N, R"(json:"n")"))

// Counts calls and can be told to fail signing.
class CountingSigner : public crypto::Signer {
 public:
  explicit CountingSigner(std::shared_ptr<crypto::Signer> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "rsa"; }
  [[nodiscard]] std::pair<crypto::ByteVec, Error> Sign(crypto::ByteSpan d) const override {
    // Fails before the text is recorded or the real key is used, so lastSigned keeps the text of
    // the last call that got through.
    if (failSign) return {{}, errors::New("no key")};
    lastSigned = std::string(d.begin(), d.end());
    return inner_->Sign(d);
  }
  [[nodiscard]] std::pair<bool, Error> Verify(crypto::ByteSpan d,
                                              crypto::ByteSpan s) const override {
    ++verifies;
    return inner_->Verify(d, s);
  }
  // Public so that a test can check a signature directly, without raising the verifies count.
  std::shared_ptr<crypto::Signer> inner_;
  // Mutable because Verify is const in the interface, and atomic because the server calls it off
  // the test's own thread.
  mutable std::atomic<int> verifies{0};
  mutable std::string lastSigned;
  // A plain bool that the server reads while signing: change it only between requests, never while
  // one is being answered.
  bool failSign = false;
};

// Loads both halves of the key pair, since the same signer makes the signatures the tests send and
// checks them in the server.
std::shared_ptr<crypto::Signer> RealSigner() {
  using namespace crypto::rsa;
  return NewSigner({WithSignerPublicKey(tarn::testenv::SourceDir() +
                                        "/base/tarn/crypto/rsa/testdata" + "/public_pkix.pem"),
                    WithSignerPrivateKey(tarn::testenv::SourceDir() +
                                         "/base/tarn/crypto/rsa/testdata" + "/private_pkcs8.pem"),
                    WithSignerPadding(PKCS)});
}

// Borrows the JSON writer's base64, which comes out as a quoted string, and cuts off the two
// quotes: the single byte x is written as "eA==" in 6 characters, of which the middle 4 are
// returned. The inner block ends the writer's life before out is read.
std::string B64(const crypto::ByteVec& v) {
  std::string out;
  {
    json::Writer w(&out, json::Style::kStandard);
    w.Base64(v.data(), v.size());
  }
  return out.substr(1, out.size() - 2);
}

class ContextTest : public ::testing::Test {
 protected:
  // Each test calls this first, choosing whether the server has a signer. Port 0 lets the system
  // pick a free port, so the real one can be read back only after the server has started; Post
  // depends on it.
  void Start(bool withSigner) {
    options o;
    o.addr = "127.0.0.1:0";
    if (withSigner) o.signer = signer_;
    server_ = std::make_shared<Server>(std::move(o));
    auto r = server_->Proxy()->Router();
    // Turns the result into plain text, so a case can tell acceptance from refusal by the first
    // word and see the exact data or error after it.
    r->Post("/parse", [](Context& c) {
      auto [data, err] = c.ParseSignature();
      if (err) return c.CTX().SendString("ERR " + err.Text());
      return c.CTX().SendString("OK " + data);
    });
    r->Post("/success0", [](Context& c) { return c.Success(); });
    r->Post("/success1", [](Context& c) { return c.Success(Item{"a<b&c>", 3}); });
    r->Post("/success2", [](Context& c) { return c.Success(Item{"a", 1}, std::string("z")); });
    r->Post("/old", [](Context& c) { return c.SuccessOld(Item{"a", 1}, std::string("z")); });
    // The code travels inside the error's text, behind a prefix, and has to be found there again;
    // the plain text below carries none and ends as unknown.
    r->Post("/fail-code",
            [](Context& c) { return c.Failure(errors::New("rpc: " + codes::NotFound->String())); });
    r->Post("/fail-text", [](Context& c) { return c.Failure(errors::New("plain")); });
    r->Post("/fail-codeptr", [](Context& c) { return c.Failure(codes::TooManyRequests); });
    r->Post("/fail-none", [](Context& c) { return c.Failure(); });
    server_->Start();
    auto [h, p, e] = net::SplitHostPort(server_->ListenAddr());
    port_ = std::atoi(p.c_str());
  }
  void TearDown() override {
    if (server_) server_->Destroy();
  }
  // A failed transfer is recorded as a test failure and gives an empty body, so the test goes on
  // to its own comparison instead of dereferencing a null result.
  std::string Post(const std::string& path, const std::string& body = "{}") {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post(path, body, "application/json");
    EXPECT_TRUE(res);
    return res ? res->body : "";
  }
  // The data goes in as a JSON string, not as a nested object: dump escapes its quotes, and the
  // server has to undo that to get back the very bytes that were signed.
  std::string Envelope(const std::string& data, const std::string& sign) {
    nlohmann::json j = {{"message", "login"}, {"data", data}, {"sign", sign}};
    return j.dump();
  }
  // The server holds this same object, which is how a test sees its counts and makes it fail while
  // the server runs.
  std::shared_ptr<CountingSigner> signer_ = std::make_shared<CountingSigner>(RealSigner());
  std::shared_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ContextTest, ParseSignatureCases) {
  Start(true);
  const std::string data = R"({"account":"a","password":"p"})";
  auto [sig, err] =
      signer_->Sign(crypto::ByteSpan(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  ASSERT_FALSE(err);
  // A genuine signature of another text: it decodes properly, so only the check against the data
  // can refuse it.
  auto [other, err2] = signer_->Sign(crypto::ByteSpan(reinterpret_cast<const uint8_t*>("x"), 1));
  ASSERT_FALSE(err2);
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"good", Envelope(data, B64(sig)), "OK " + data},
      {"empty sign", Envelope(data, ""), "ERR sign is empty"},
      {"missing sign", R"({"message":"m","data":"{}"})", "ERR sign is empty"},
      {"wrong signature", Envelope(data, B64(other)), "ERR signature mismatch"},
      {"not base64", Envelope(data, "@@@"), "ERR signature mismatch"},
      {"not json", "{", "ERR "},
      {"missing data", R"({"message":"m","sign":"AAAA"})", "ERR data is not a JSON string"},
  };
  testenv::LogCapture logs;
  for (const auto& k : cases) {
    // Only as much of the reply as the case names is compared, so "ERR " for broken JSON does not
    // depend on the parser's wording.
    std::string got = Post("/parse", k.body);
    EXPECT_EQ(got.substr(0, k.want.size()), k.want) << k.name << ": " << got;
  }
  // The handler logs the refusal; the component only says why at debug level.
  EXPECT_TRUE(logs.Messages("error").empty());
  auto dbg = logs.Messages("debug");
  EXPECT_NE(std::find(dbg.begin(), dbg.end(), "verify signature failed: <nil> or invalid: false"),
            dbg.end());
  EXPECT_NE(std::find(dbg.begin(), dbg.end(), "sign is empty"), dbg.end());
  // data as an object never reaches the signer
  int before = signer_->verifies.load();
  EXPECT_EQ(Post("/parse", R"({"message":"m","data":{"a":1},"sign":"AAAA"})"),
            "ERR data is not a JSON string");
  EXPECT_EQ(signer_->verifies.load(), before);
}

// With no signer the content of sign is not checked, but an empty one is still refused, and
// replies carry no sign.
TEST_F(ContextTest, WithoutSignerAnyNonEmptySignPasses) {
  Start(false);
  EXPECT_EQ(Post("/parse", Envelope("{\"x\":1}", "anything")), "OK {\"x\":1}");
  EXPECT_EQ(Post("/parse", Envelope("{}", "")), "ERR sign is empty");
  auto j = nlohmann::json::parse(Post("/success1"));
  EXPECT_FALSE(j.contains("sign"));
}

TEST_F(ContextTest, SuccessRepliesAreSignedOverTheirDataBytes) {
  Start(true);
  // Checks with the inner signer over the exact text given. A failed ASSERT leaves only this
  // lambda, not the test.
  auto verify = [&](const std::string& signedText, const std::string& sign) {
    Bytes raw;
    size_t bad = 0;
    ASSERT_TRUE(json::DecodeBase64(sign, &raw, &bad));
    auto [ok, err] = signer_->inner_->Verify(
        crypto::ByteSpan(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size()),
        raw);
    EXPECT_TRUE(ok && !err) << signedText;
  };

  std::string body = Post("/success0");
  auto j = nlohmann::json::parse(body);
  // The raw body is compared because the parsed object does not keep the order of the keys.
  EXPECT_EQ(body.rfind(R"({"code":0,"message":"ok","sign":")", 0), 0u) << body;
  EXPECT_FALSE(j.contains("data"));
  // A reply without data is signed over the literal text null, although it has no data field.
  verify("null", j["sign"]);

  body = Post("/success1");
  // The signature covers the escaped bytes as they are sent, not the characters they stand for.
  const std::string item = R"({"name":"a\u003cb\u0026c\u003e","n":3})";
  EXPECT_EQ(body.rfind(R"({"code":0,"message":"ok","data":)" + item + ",", 0), 0u) << body;
  verify(item, nlohmann::json::parse(body)["sign"]);

  body = Post("/success2");
  const std::string arr = R"([{"name":"a","n":1},"z"])";
  EXPECT_NE(body.find("\"data\":" + arr), std::string::npos) << body;
  verify(arr, nlohmann::json::parse(body)["sign"]);

  // The old form sends just the first value and no sign, even with a signer set.
  EXPECT_EQ(Post("/old"), R"({"code":0,"message":"ok","data":{"name":"a","n":1}})");

  // When signing fails, the success turns into an unsigned failure with the unknown code, and the
  // data is not sent.
  signer_->failSign = true;
  EXPECT_EQ(Post("/success1"), R"({"code":2,"message":"unknown"})");
}

TEST_F(ContextTest, FailureCodes) {
  // The signer is set, yet the exact bodies below have no sign: failures go out unsigned.
  Start(true);
  EXPECT_EQ(Post("/fail-code"), R"({"code":5,"message":"not found"})");
  EXPECT_EQ(Post("/fail-text"), R"({"code":2,"message":"unknown"})");
  EXPECT_EQ(Post("/fail-codeptr"), R"({"code":10,"message":"too many requests"})");
  EXPECT_EQ(Post("/fail-none"), R"({"code":2,"message":"unknown"})");
}

}  // namespace
}  // namespace tarn::http
