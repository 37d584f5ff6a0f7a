/*
 * Round-trips signed message envelopes with real RSA keys. A request carries its payload as JSON
 * text inside a string, a reply embeds it as a JSON value, and in both the sign covers the
 * payload's encoded bytes, not the whole envelope. The tests encode a body, parse it back, then
 * verify the sign as a separate step. The fixture's three signers are built once and shared, so
 * one sign can be checked against the right key, a different key and an unusable one.
 */
#include "tarn/crypto/envelope/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "tarn/crypto/rsa/signer.h"

namespace tarn::crypto::envelope {
namespace {

// A fresh RSA key pair as PEM texts; nothing is kept on disk.
std::pair<std::string, std::string> MakeKeys() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  auto pem = [](int (*write)(BIO*, const EVP_PKEY*), EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, k);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the memory BIO, so they are copied before BIO_free releases them.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  auto pub = pem([](BIO* b, const EVP_PKEY* k) { return PEM_write_bio_PUBKEY(b, k); }, key);
  auto priv = pem(
      [](BIO* b, const EVP_PKEY* k) {
        // No cipher and no passphrase: the private key is written as unencrypted PEM.
        return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  EVP_PKEY_free(key);
  return {pub, priv};
}

struct Signers : ::testing::Test {
  static void SetUpTestSuite() {
    auto [pub, priv] = MakeKeys();
    rsa::signerOptions o;
    o.padding = rsa::PSS;
    o.publicKey = pub;
    o.privateKey = priv;
    rsaSigner = new rsa::Signer(o);
    auto [pub2, priv2] = MakeKeys();
    o.publicKey = pub2;
    o.privateKey = priv2;
    otherSigner = new rsa::Signer(o);
    // Only the public key is replaced; the second private key stays in the options. Verifying with
    // this signer gives an error, where otherSigner gives a plain mismatch.
    o.publicKey = "not a key";
    brokenSigner = new rsa::Signer(o);
  }
  static void TearDownTestSuite() {
    delete rsaSigner;
    delete otherSigner;
    delete brokenSigner;
  }
  static inline rsa::Signer* rsaSigner;
  static inline rsa::Signer* otherSigner;
  static inline rsa::Signer* brokenSigner;
};

struct Payload {
  int64_t Uid = 0;
  std::string Content;
};
// Records are encoded in the order listed here, not sorted as map keys are: uid comes before
// content in the reply test.
TARN_RECORD(Payload, TARN_FIELD(Uid, R"(json:"uid")"), TARN_FIELD(Content, R"(json:"content")"))

TEST_F(Signers, RequestCarriesTheSortedEscapedPayloadAsTextAndSignsThoseBytes) {
  std::map<std::string, Dyn> payload{{"z", Dyn::Text("a<b&c>")}, {"a", Dyn::Int(1)}};
  auto [body, err] = MarshalRequest("battle_store_get", payload, rsaSigner);
  ASSERT_FALSE(err) << err.Text();
  const std::string inner = R"({"a":1,"z":"a\u003cb\u0026c\u003e"})";

  SignedRequest req;
  ASSERT_FALSE(ParseRequest(body, &req));
  EXPECT_EQ(req.message, "battle_store_get");
  EXPECT_EQ(req.data, inner);
  EXPECT_EQ(body.rfind(R"({"message":"battle_store_get","data":"{\"a\":1,\"z\":\"a\\u003cb)", 0),
            0u)
      << body;
  EXPECT_EQ(VerifyText(*rsaSigner, inner, req.sign), std::make_pair(true, Error()));
  // A different key, altered text and a sign that cannot be decoded all give false with a null
  // error; an error is kept for a key that cannot be used.
  EXPECT_EQ(VerifyText(*otherSigner, inner, req.sign), std::make_pair(false, Error()));
  EXPECT_EQ(VerifyText(*rsaSigner, inner + " ", req.sign), std::make_pair(false, Error()));
  EXPECT_EQ(VerifyText(*rsaSigner, inner, "%%%not base64"), std::make_pair(false, Error()));
  EXPECT_TRUE(VerifyText(*brokenSigner, inner, req.sign).second);
}

TEST_F(Signers, AbsentPayloadTravelsAsTheTextNull) {
  auto [body, err] = MarshalRequest("op", std::shared_ptr<Payload>(), rsaSigner);
  ASSERT_FALSE(err);
  SignedRequest req;
  ASSERT_FALSE(ParseRequest(body, &req));
  EXPECT_EQ(req.data, "null");
  EXPECT_NE(body.find(R"("data":"null")"), std::string::npos);
  EXPECT_TRUE(VerifyText(*rsaSigner, "null", req.sign).first);

  // With a null signer the sign key is left out altogether rather than sent empty.
  auto [unsigned_body, err2] = EncodeRequest("op", "{}", nullptr);
  ASSERT_FALSE(err2);
  EXPECT_EQ(unsigned_body, R"({"message":"op","data":"{}"})");
  // A signer that cannot sign fails the request with its own error.
  rsa::signerOptions o;
  o.privateKey = "nothing";
  rsa::Signer noKey(o);
  auto [none, signErr] = EncodeRequest("op", "{}", &noKey);
  EXPECT_TRUE(signErr);
  EXPECT_EQ(none, "");
}

TEST_F(Signers, RequestSignsTheTextThePeerReads) {
  // Bytes that are not UTF-8 are mended by the writer: the sign covers the mended text.
  const std::string payload = "\"caf\xe9 \xe4\xbd\xa0\"";
  auto [body, err] = EncodeRequest("op", payload, rsaSigner);
  ASSERT_FALSE(err);
  SignedRequest req;
  ASSERT_FALSE(ParseRequest(body, &req));
  EXPECT_EQ(req.data, "\"caf\xef\xbf\xbd \xe4\xbd\xa0\"");
  EXPECT_TRUE(VerifyText(*rsaSigner, req.data, req.sign).first);
}

TEST(ParseRequest, ChecksDecodingThenSignThenDataKind) {
  // The rows fix which error wins: data {} with an empty sign breaks two rules and must report the
  // sign. Missing and null data count as not being text.
  struct Case {
    std::string body;
    Error want;  // null: any decoding error when decodes is false
    bool decodes;
  } cases[] = {
      {"not json", nullptr, false},
      {R"({"message":1})", nullptr, false},
      {R"({"message":"m","data":"{}"})", ErrEmptySign, true},
      {R"({"message":"m","data":{},"sign":""})", ErrEmptySign, true},
      {R"({"message":"m","data":{"a":1},"sign":"c2ln"})", ErrDataNotText, true},
      {R"({"message":"m","data":5,"sign":"c2ln"})", ErrDataNotText, true},
      {R"({"message":"m","sign":"c2ln"})", ErrDataNotText, true},
      {R"({"message":"m","data":null,"sign":"c2ln"})", ErrDataNotText, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SignedRequest out;
    Error err = ParseRequest(c.body, &out);
    ASSERT_TRUE(err);
    if (c.decodes) {
      EXPECT_EQ(err, c.want) << err.Text();
    } else {
      EXPECT_NE(err, ErrEmptySign);
      EXPECT_NE(err, ErrDataNotText);
    }
  }
  SignedRequest out;
  ASSERT_FALSE(ParseRequest(R"({"Message":"m","data":"{\"x\":\"\u003c\"}","sign":"c2ln"})", &out));
  EXPECT_EQ(out.message, "m");
  EXPECT_EQ(out.data, R"({"x":"<"})");
  EXPECT_EQ(out.sign, "c2ln");
}

TEST_F(Signers, ReplyEmbedsThePayloadAndSignsItsEncoding) {
  Payload p{12345, "<x>"};
  auto [body, err] = MarshalResp(0, "ok", p, rsaSigner);
  ASSERT_FALSE(err);
  const std::string data = R"({"uid":12345,"content":"\u003cx\u003e"})";
  EXPECT_EQ(body.rfind(R"({"code":0,"message":"ok","data":)" + data + R"(,"sign":")", 0), 0u)
      << body;
  SignedResp r;
  ASSERT_FALSE(ParseResp(body, &r));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "ok");
  ASSERT_TRUE(r.data);
  EXPECT_EQ(*r.data, data);
  EXPECT_EQ(r.value.AsMap().size(), 2u);
  // VerifyResp returns an error, so a null result means the sign is good.
  EXPECT_FALSE(VerifyResp(*rsaSigner, r));
  EXPECT_EQ(VerifyResp(*otherSigner, r), ErrSignMismatch);
  EXPECT_TRUE(VerifyResp(*brokenSigner, r));
  EXPECT_NE(VerifyResp(*brokenSigner, r), ErrSignMismatch);

  // No payload: no "data" key, signed over null.
  auto [empty, err2] = EncodeResp(0, "ok", nullptr, rsaSigner);
  ASSERT_FALSE(err2);
  EXPECT_EQ(empty.rfind(R"({"code":0,"message":"ok","sign":")", 0), 0u) << empty;
  // r is reused on purpose of the checks below: parsing must clear the data left from the previous
  // reply.
  ASSERT_FALSE(ParseResp(empty, &r));
  EXPECT_FALSE(r.data);
  EXPECT_TRUE(r.value.IsNil());
  EXPECT_FALSE(VerifyResp(*rsaSigner, r));

  // Without a signer: neither a sign key nor a check that passes.
  auto [failure, err3] = EncodeResp(5, "not found", nullptr, nullptr);
  ASSERT_FALSE(err3);
  EXPECT_EQ(failure, R"({"code":5,"message":"not found"})");
  ASSERT_FALSE(ParseResp(failure, &r));
  EXPECT_EQ(VerifyResp(*rsaSigner, r), ErrEmptySign);

  // Ready-made payload text must be valid JSON, since it is embedded unquoted; it is refused even
  // when nothing is signed.
  std::string notJson = "{";
  EXPECT_TRUE(EncodeResp(0, "ok", &notJson, nullptr).second);
}

TEST_F(Signers, ReplySignIsCheckedOverTheDataTextAsReceived) {
  // A peer whose writer leaves blanks: its signature covers its own bytes, and so does the check.
  const std::string data = R"({ "b": 1, "a": [1, 2] })";
  auto [sign, err] = SignText(*rsaSigner, data);
  ASSERT_FALSE(err);
  // Put together by hand to keep the blanks and the order b, a. Checking the sign over a
  // re-encoded value would lose both and fail.
  std::string body = R"({"code":0,"message":"ok","data":)" + data + R"(,"sign":")" + sign + "\"}";
  SignedResp r;
  ASSERT_FALSE(ParseResp(body, &r));
  EXPECT_EQ(*r.data, data);
  EXPECT_FALSE(VerifyResp(*rsaSigner, r));

  std::string tampered = body;
  // The altered body is still valid JSON, so parsing succeeds and the sign check has to catch the
  // change.
  tampered.replace(tampered.find("\"b\": 1"), 6, "\"b\": 2");
  ASSERT_FALSE(ParseResp(tampered, &r));
  EXPECT_EQ(VerifyResp(*rsaSigner, r), ErrSignMismatch);

  // Empty input, a top-level array, a code that is a string or a fraction, and a body cut short
  // must all fail in parsing.
  for (std::string bad : {"", "[]", R"({"code":"0"})", R"({"code":0.5})", R"({"data":[1,)"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseResp(bad, &r));
  }
}

}  // namespace
}  // namespace tarn::crypto::envelope
