/*
 * Checks the signer from key loading to finished signatures, using RSA key files in testdata. Most
 * tests build a Signer through Make, which bypasses the settings, and then look at the results of
 * Sign and Verify. Others watch captured log lines, the shared settings store, or several threads
 * using one signer. The last fixture exchanges signatures with the openssl command line, so an
 * error made equally in signing and verifying would still show. Tests that touch temporary files
 * or shared settings undo their changes at the end.
 */
#include "tarn/crypto/rsa/signer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tarn/errors/errors.h"
#include "tarn/etc/etc.h"
#include "testing/support/log.h"

namespace tarn::crypto::rsa {
namespace {

// Tests run in the source directory.
const std::string kPrivate8 = "testdata/private_pkcs8.pem";
const std::string kPrivate1 = "testdata/private_pkcs1.pem";
const std::string kPublicPKIX = "testdata/public_pkix.pem";
const std::string kPublic1 = "testdata/public_pkcs1.pem";

// A missing file gives no text rather than an error, so a wrong working directory shows up as a
// key failure in the test.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
ByteVec Data(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Starts from working keys, so each test passes only the options it is about. Hash and padding
// stay default-constructed unless an option sets them.
std::shared_ptr<Signer> Make(std::initializer_list<SignerOption> opts) {
  signerOptions o;
  o.publicKey = kPublicPKIX;
  o.privateKey = kPrivate8;
  for (const SignerOption& opt : opts) opt(o);
  return std::make_shared<Signer>(std::move(o));
}

TEST(Signer, SignaturesVerifyAndTamperingIsANo) {
  struct Case {
    SignPadding padding;
    hash::Hash hash;
    bool deterministic;
    size_t size;
  };
  // The sizes follow from key and hash: 2048 bits / 8 = 256 bytes for RSA whatever the digest, and
  // the bare digest length for HMAC, 32 for SHA-256 and 48 for SHA-384.
  const Case cases[] = {
      {PSS, "sha256", false, 256}, {PSS, "sha512", false, 256}, {PKCS, "sha256", true, 256},
      {PKCS, "sha1", true, 256},   {HMAC, "sha256", true, 32},  {HMAC, "sha384", true, 48},
  };
  const ByteVec data = Data("the signed envelope");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding + "/" + c.hash.String());
    auto s =
        Make({WithSignerPadding(c.padding), WithSignerHash(c.hash), WithSignerHMACSalt("salt")});
    ASSERT_FALSE(s->Err()) << s->Err().Text();
    EXPECT_EQ(s->Name(), "rsa");
    auto [a, e1] = s->Sign(data);
    auto [b, e2] = s->Sign(data);
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);
    EXPECT_EQ(a.size(), c.size);
    // PSS draws a new random salt for each signature, so two signatures of the same data differ.
    // PKCS and HMAC have no random part and must repeat exactly.
    EXPECT_EQ(a == b, c.deterministic);
    EXPECT_EQ(s->Verify(data, a), std::make_pair(true, Error()));
    // The second signature is checked too: under PSS it differs from the first and must be just as
    // valid.
    EXPECT_EQ(s->Verify(data, b), std::make_pair(true, Error()));

    ByteVec flipped = a;
    // Flips one bit in the middle, byte 128 of 256 for RSA or byte 16 of 32 for HMAC-SHA256, and
    // keeps the length. The next value is one byte short, which tests the length separately.
    flipped[flipped.size() / 2] ^= 0x40;
    ByteVec shorter(a.begin(), a.end() - 1);
    for (const ByteVec& bad : {flipped, shorter, ByteVec()}) {
      auto [ok, err] = s->Verify(data, bad);
      EXPECT_FALSE(ok);
      // A bad signature is an answer, not a failure: false with a null error. Callers can
      // therefore tell it from a signer that does not work.
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_FALSE(s->Verify(Data("other data"), a).first);
  }
}

TEST(Signer, HMACIsKeyedBySalt) {
  auto a = Make({WithSignerPadding(HMAC), WithSignerHMACSalt("one")});
  auto b = Make({WithSignerPadding(HMAC), WithSignerHMACSalt("two")});
  ByteVec d = Data("x");
  EXPECT_NE(a->Sign(d).first, b->Sign(d).first);
  // Different outputs alone would not prove that Verify uses the salt, so one signer's MAC is also
  // given to the other.
  EXPECT_FALSE(b->Verify(d, a->Sign(d).first).first);
  // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog")
  auto known = Make({WithSignerPadding(HMAC), WithSignerHMACSalt("key")});
  auto [mac, err] = known->Sign(Data("The quick brown fox jumps over the lazy dog"));
  ASSERT_FALSE(err);
  // Room for two hex digits and the terminating NUL that snprintf writes.
  char hex[3];
  std::string s;
  for (uint8_t c : mac) snprintf(hex, sizeof hex, "%02x", c), s += hex;
  EXPECT_EQ(s, "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Signer, KeyFormsAndSources) {
  struct Case {
    const char* name;
    std::string pub, priv;
  };
  // Together the cases cover both public and both private encodings, given as paths and as inline
  // text. They mix files freely, which works because all of them hold the same key pair.
  const Case cases[] = {
      {"PKCS #1 public by path, PKCS #8 private by path", kPublic1, kPrivate8},
      {"PKIX public inline, PKCS #1 private inline", Read(kPublicPKIX), Read(kPrivate1)},
      {"text around the PEM block", "comment\n" + Read(kPublic1) + "trailer", kPrivate1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make({WithSignerPublicKey(c.pub), WithSignerPrivateKey(c.priv)});
    ASSERT_FALSE(s->Err()) << s->Err().Text();
    // Signing and then verifying also proves that the two loaded halves belong together, which a
    // null Err alone would not.
    auto [sig, err] = s->Sign(Data("d"));
    ASSERT_FALSE(err);
    EXPECT_TRUE(s->Verify(Data("d"), sig).first);
  }
}

TEST(Signer, KeyProblemsAreKeptForEveryCall) {
  struct Case {
    const char* name;
    std::string pub, priv;
    // When want is set, the error itself is compared; when it is null, only the text is.
    Error want;             // a fixed error, or
    std::string want_text;  // a text
  };
  const Case cases[] = {
      {"empty public key", "", kPrivate8, errors::ErrInvalidPublicKey, ""},
      {"directory as public key", "testdata", kPrivate8, errors::ErrInvalidPublicKey, ""},
      {"empty private key", kPublic1, "", errors::ErrInvalidPrivateKey, ""},
      {"EC public key", "testdata/ec_public_pkix.pem", kPrivate8, nullptr,
       "x509: public key is not an RSA key"},
      {"EC private key", kPublic1, "testdata/ec_private_pkcs8.pem", nullptr,
       "x509: failed to parse private key"},
      {"garbage in a PEM block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       kPrivate8, nullptr, "x509: failed to parse public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HMAC is included on purpose. It uses neither key, but the stored error is tested before the
    // HMAC branch, so it must fail the same way.
    for (const SignPadding& pad : {PSS, PKCS, HMAC}) {
      auto s =
          Make({WithSignerPublicKey(c.pub), WithSignerPrivateKey(c.priv), WithSignerPadding(pad)});
      auto [sig, err] = s->Sign(Data("d"));
      // The signature's content does not matter, since Verify returns the stored error before
      // looking at it.
      auto [ok, verr] = s->Verify(Data("d"), ByteVec(32));
      EXPECT_FALSE(ok);
      if (c.want) {
        EXPECT_EQ(err, c.want);
        EXPECT_EQ(verr, c.want);
      } else {
        EXPECT_EQ(err.Text(), c.want_text);
        EXPECT_EQ(verr.Text(), c.want_text);
      }
    }
  }
}

// A key file that exists but can't be read gives the system's own error for the step that
// failed. (A socket: open fails with ENXIO, whoever runs the test.)
TEST(Signer, KeyFileReadErrorIsTheRealOne) {
  std::string dir = (std::filesystem::temp_directory_path() / "signer-XXXXXX").string();
  // mkdtemp writes the unique suffix over the X letters in place, so it needs the string's own
  // writable buffer.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string sock = dir + "/key.pem";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating NUL, which the copy below omits and the zeroed
  // addr supplies.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  // Binding is what creates the socket file. stat then succeeds and reports no directory, so
  // LoadKeyText goes on to open it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto [text, err] = LoadKeyText(sock);
  EXPECT_EQ(err.Text(), "open " + sock + ": no such device or address");
  testenv::LogCapture logs;
  // Two error lines follow from this: ParsePublicKey logs the load failure first, then the
  // constructor logs its own. Index 0 below is therefore the load failure.
  auto s = Make({WithSignerPublicKey(sock)});
  EXPECT_EQ(s->Verify(Data("x"), Data("y")).second.Text(), err.Text());
  ASSERT_FALSE(logs.Messages("error").empty());
  EXPECT_EQ(logs.Messages("error")[0], "load public key failed: " + err.Text());

  ::close(fd);
  std::filesystem::remove_all(dir);
}

TEST(Signer, PublicKeyFailureIsLoggedWithoutPrivateMaterial) {
  testenv::LogCapture logs;
  Make({WithSignerPublicKey("")});
  EXPECT_EQ(logs.Messages("error"),
            std::vector<std::string>{"parse public key failed: invalid public key, publicKey="});
  logs.Clear();
  // A private key pasted where the public key belongs never reaches the log.
  std::string pasted = Read(kPrivate1);
  // The text is a readable PEM block, so loading succeeds and nothing is logged there. Both public
  // decoders refuse it, and the constructor's line is the only error expected.
  Make({WithSignerPublicKey(pasted)});
  auto lines = logs.Messages("error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "parse public key failed: x509: failed to parse public key, "
            "publicKey=<redacted>");
  // Looks through the captured records of every level, not just the error line compared above.
  for (const auto& r : logs.Records()) EXPECT_EQ(r.message.find("MII"), std::string::npos);
}

// The hash and the padding are named in any letter case; a name outside their sets cannot be read
// (told with key and value: a program's start stops) and the value in force stays; an empty
// padding is PSS.
TEST(Signer, SettingsChooseHashAndPadding) {
  std::vector<std::string> told;
  etc::UnreadableHandlers h;
  // The handler refers to the local vector, so it has to be replaced before this test returns.
  h.setting = [&](const etc::Refused& r) { told.push_back(r.Text()); };
  etc::OnUnreadable(h);
  auto store = etc::Configurator();
  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.publicKey", Dyn::Text(kPublicPKIX)));
  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.privateKey", Dyn::Text(kPrivate8)));
  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.hash", Dyn::Text("SHA512")));
  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.padding", Dyn::Text("hmac")));
  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.hmacSalt", Dyn::Text("k")));
  signerOptions o = DefaultSignerOptions();
  EXPECT_EQ(o.hash.String(), "sha512");
  EXPECT_EQ(o.padding, HMAC);
  // 64 bytes is the HMAC-SHA512 length. An RSA signature with these keys would have 256, so the
  // size proves that both settings took effect.
  EXPECT_EQ(NewSigner()->Sign(Data("x")).first.size(), 64u);
  EXPECT_TRUE(told.empty());

  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.hash", Dyn::Text("md7")));
  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.padding", Dyn::Text("bogus")));
  o = DefaultSignerOptions();
  // DefaultSignerOptions fills a fresh struct on each call, so the earlier values seen here come
  // from the settings reader and not from leftovers in the signer.
  EXPECT_EQ(o.hash.String(), "sha512");
  EXPECT_EQ(o.padding, HMAC);
  // Comparing the whole list also shows that each refused value is reported once and that hash
  // comes before padding.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "etc.crypto.rsa.signer.hash = \"md7\" (not one of sha1, sha224, sha256, "
                      "sha384, sha512)",
                      "etc.crypto.rsa.signer.padding = \"bogus\" (not one of PSS, PKCS, HMAC)",
                  }));

  ASSERT_FALSE(store->Set("etc.crypto.rsa.signer.padding", Dyn::Text("")));
  auto pss = NewSigner();
  auto [a, e] = pss->Sign(Data("x"));
  ASSERT_FALSE(e);
  // Differing signatures of the same data reveal PSS; PKCS and HMAC would have repeated.
  EXPECT_NE(a, pss->Sign(Data("x")).first) << "empty padding means PSS";
  // The store and the handler are shared by the whole process, so both are reset for the tests
  // that follow.
  ASSERT_FALSE(store->Set("etc.crypto", Dyn::Map(DynMap{})));
  etc::OnUnreadable({});
}

// Runs Sign and Verify on one Signer from four threads, so the context pools are used from several
// threads at once. HMAC is left out because it does not use them.
TEST(Signer, SharedAcrossThreads) {
  for (const SignPadding& pad : {PSS, PKCS}) {
    auto s = Make({WithSignerPadding(pad)});
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the workers run. Each worker
      // signs text of its own, so a mix-up between threads would make a verification fail.
      workers.emplace_back([&, t] {
        ByteVec d = Data("worker " + std::to_string(t));
        for (int i = 0; i < 10; ++i) {
          auto [sig, err] = s->Sign(d);
          // Workers only count successes; the check is made after the join. 4 threads x 10 rounds
          // = 40 per padding.
          if (!err && s->Verify(d, sig).first) ++good;
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(good.load(), 40) << pad;
  }
}

// The openssl command line as a second opinion, both ways.
class OpenSSLCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/signer_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    // These bytes must equal the data signed in the test below. The temporary stream is closed at
    // the end of the statement, so the file is complete before openssl reads it.
    std::ofstream(data_) << "cross-checked payload";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Plain PKCS #1 v1.5 is what openssl dgst uses for RSA keys by default, so only PSS needs
  // options. The salt length must match the signer's digest-long salt.
  static std::string Opts(const SignPadding& pad) {
    return pad == PSS ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest" : "";
  }
  // Returns 0 only when the command ran and succeeded; a missing openssl gives a nonzero result,
  // like a refused signature.
  int Run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
  void Write(const std::string& path, const ByteVec& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  ByteVec ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_, data_;
};

TEST_F(OpenSSLCli, SignaturesCrossVerify) {
  const ByteVec data = Data("cross-checked payload");
  const std::string cwd = std::filesystem::current_path().string() + "/";
  for (const SignPadding& pad : {PSS, PKCS}) {
    for (const char* h : {"sha256", "sha384"}) {
      SCOPED_TRACE(pad + "/" + h);
      auto s = Make({WithSignerPadding(pad), WithSignerHash(h)});
      // Ours, checked by openssl.
      std::string sig = dir_ + "/ours.sig";
      Write(sig, s->Sign(data).first);
      EXPECT_EQ(Run(std::string("openssl dgst -") + h + " -verify " + cwd + kPublicPKIX +
                    Opts(pad) + " -signature " + sig + " " + data_),
                0);
      // openssl's, checked by ours.
      std::string theirs = dir_ + "/theirs.sig";
      // An assertion rather than an expectation, because the steps after it read the file this
      // command writes. openssl signs with the PKCS #1 file while our signer uses the PKCS #8 one,
      // both for the same key.
      ASSERT_EQ(Run(std::string("openssl dgst -") + h + " -sign " + cwd + kPrivate1 + Opts(pad) +
                    " -out " + theirs + " " + data_),
                0);
      EXPECT_EQ(s->Verify(data, ReadBytes(theirs)), std::make_pair(true, Error()));
      // PKCS #1 v1.5 has one signature per key and message: ours is openssl's, byte for byte,
      // on every call.
      if (pad == PKCS) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(s->Sign(data).first, ReadBytes(theirs));
      }
      // A tampered file fails on both sides.
      ByteVec bad = ReadBytes(theirs);
      // One bit changes and the length stays, so a refusal can only come from the content.
      bad[3] ^= 1;
      Write(sig, bad);
      // Nonzero could also mean that openssl did not run, but the successful verification earlier
      // in this round has shown that it does.
      EXPECT_NE(Run(std::string("openssl dgst -") + h + " -verify " + cwd + kPublicPKIX +
                    Opts(pad) + " -signature " + sig + " " + data_),
                0);
      EXPECT_FALSE(s->Verify(data, bad).first);
    }
  }
}

}  // namespace
}  // namespace tarn::crypto::rsa
