// The RSA encryptor: block sizes of the paddings, splitting, settings spelling, key problems,
// and openssl pkeyutl as a second opinion on the ciphertext.
#include "tarn/crypto/rsa/encryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tarn/crypto/rsa/signer.h"
#include "testing/support/paths.h"

namespace tarn::crypto::rsa {
namespace {

const std::string kDir = tarn::testenv::SourceDir() + "/base/tarn/crypto/rsa/testdata";
// Built from kDir, so it must stay below it: globals in one file are initialised in order of
// definition.
const std::string kPub = kDir + "/public_pkix.pem";
const std::string kPriv = kDir + "/private_pkcs8.pem";

// Starts from bare options instead of DefaultEncryptorOptions, so configured settings cannot sway
// the tests. The extra options run last and may replace the keys.
std::shared_ptr<Encryptor> Make(std::initializer_list<EncryptorOption> extra) {
  encryptorOptions o;
  o.publicKey = kPub;
  o.privateKey = kPriv;
  for (const auto& f : extra) f(o);
  return std::make_shared<Encryptor>(o);
}

ByteVec Bytes(size_t n) {
  ByteVec v(n);
  // A repeatable pattern that wraps at 256 and does contain a zero (index 73: 73 * 7 + 1 = 512),
  // so longer messages also show that a zero in the data survives the padding.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(RsaEncryptor, BlockSizesAndRoundTrips) {
  // The keys have 2048 bits, so every block encrypts to 256 bytes. The OAEP block sizes are 256 -
  // 2 * hash - 2: 190 for SHA-256, 214 for SHA-1, 126 for SHA-512. One byte over the limit (127)
  // needs a second block, 250 bytes in blocks of 100 need three, and empty input gives empty
  // output.
  struct Case {
    std::string padding, hash;
    int64_t blockSize;
    int64_t wantBlock;
    size_t input, wantOut;
  } cases[] = {
      {"", "", 0, 245, 16, 256},
      {"PKCS", "", 0, 245, 300, 512},
      {"oaep", "SHA256", 0, 190, 16, 256},
      {"OAEP", "sha1", 0, 214, 214, 256},
      {"OAEP", "sha512", 0, 126, 127, 512},
      {"", "", 100, 100, 250, 768},
      {"", "", 0, 245, 0, 0},
  };
  for (const auto& k : cases) {
    auto e = Make({WithEncryptorPadding(k.padding), WithEncryptorHash(k.hash),
                   WithEncryptorBlockSize(k.blockSize)});
    ASSERT_FALSE(e->Err()) << e->Err().Text();
    EXPECT_EQ(e->BlockSize(), k.wantBlock) << k.padding << k.hash;
    auto in = Bytes(k.input);
    auto [ct, err] = e->Encrypt(in);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ct.size(), k.wantOut) << k.padding << k.hash << " " << k.input;
    auto [pt, derr] = e->Decrypt(ct);
    ASSERT_FALSE(derr) << derr.Text();
    EXPECT_EQ(pt, in);
  }
}

TEST(RsaEncryptor, OaepLabelMustMatch) {
  // Same keys and hash on both sides, so the label is the one difference that can make b fail.
  auto a = Make({WithEncryptorPadding("OAEP"), WithEncryptorLabel("one")});
  auto b = Make({WithEncryptorPadding("OAEP"), WithEncryptorLabel("two")});
  auto [ct, err] = a->Encrypt(Bytes(16));
  ASSERT_FALSE(err);
  EXPECT_FALSE(a->Decrypt(ct).second);
  EXPECT_TRUE(b->Decrypt(ct).second);
}

TEST(RsaEncryptor, DecryptingAShortLastBlockFails) {
  auto e = Make({});
  auto [ct, err] = e->Encrypt(Bytes(16));
  ASSERT_FALSE(err);
  ByteVec bad = ct;
  bad.resize(300, 1);  // a 44-byte second block
  auto [pt, derr] = e->Decrypt(bad);
  EXPECT_TRUE(derr);
  // The first block is intact and decrypts, yet its plaintext must not be returned once the second
  // fails.
  EXPECT_TRUE(pt.empty());
}

TEST(RsaEncryptor, KeyProblemsAreKeptAndReturned) {
  struct Case {
    std::string name, pub, priv;
    int64_t blockSize;
    std::string want;
  } cases[] = {
      {"no public", "", kPriv, 0, "invalid public key"},
      {"no private", kPub, "", 0, "invalid private key"},
      {"pem text without block", "not a key", kPriv, 0, "invalid public key"},
      {"block too big", kPub, kPriv, 246, "block message too long for RSA public key size"},
  };
  for (const auto& k : cases) {
    encryptorOptions o;
    o.publicKey = k.pub;
    o.privateKey = k.priv;
    o.blockSize = k.blockSize;
    // Constructed with bad options on purpose: the constructor reports nothing itself, and both
    // directions must return the same stored text. The limit here is 245, so 246 is the smallest
    // block size refused.
    Encryptor e(o);
    EXPECT_EQ(e.Encrypt(Bytes(16)).second.Text(), k.want) << k.name;
    EXPECT_EQ(e.Decrypt(Bytes(256)).second.Text(), k.want) << k.name;
  }
  // A key of another kind must be refused too; only the presence of an error is checked, not its
  // text.
  encryptorOptions ec;
  ec.publicKey = kDir + "/ec_public_pkix.pem";
  ec.privateKey = kPriv;
  EXPECT_TRUE(Encryptor(ec).Err());
}

// The PKCS #1 v1.5 blocks, opened with the bare private-key operation: 00 02, at least eight
// padding bytes none of them zero, 00, the message; the padding fresh for every block.
TEST(RsaEncryptor, PkcsBlocksAreWellFormed) {
  EVP_PKEY* key = ParsePrivateKey(kPriv).first;
  ASSERT_TRUE(key);
  // With no padding mode the library hands back the whole decrypted block, so the padding bytes
  // can be inspected instead of being stripped.
  EVP_PKEY_CTX* raw = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_TRUE(raw && EVP_PKEY_decrypt_init(raw) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(raw, RSA_NO_PADDING) == 1);
  auto e = Make({WithEncryptorPadding("PKCS")});
  // As text: GCC 12 takes an inlined comparison of two byte vectors for a read past any object
  // (-Wstringop-overread in a release build).
  std::set<std::string> paddings;
  for (size_t len : {1, 16, 200, 245}) {  // 245: the longest message, the shortest padding
    // Repeated because the padding is random. At length 1 it has 252 bytes, and plain random bytes
    // would hold a zero about 63% of the time, so twenty rounds would very likely expose a missing
    // redraw.
    for (int round = 0; round < 20; ++round) {
      const ByteVec m = Bytes(len);
      auto [ct, err] = e->Encrypt(m);
      ASSERT_FALSE(err);
      ASSERT_EQ(ct.size(), 256u);
      ByteVec block(256);
      size_t n = block.size();
      ASSERT_EQ(EVP_PKEY_decrypt(raw, block.data(), &n, ct.data(), ct.size()), 1);
      ASSERT_EQ(n, 256u);
      // Index of the zero separator: for a 16-byte message 239, with padding at 2 to 238.
      const size_t sep = 256 - len - 1;
      EXPECT_EQ(block[0], 0x00);
      EXPECT_EQ(block[1], 0x02);
      const ByteVec ps(block.begin() + 2, block.begin() + static_cast<std::ptrdiff_t>(sep));
      EXPECT_GE(ps.size(), 8u);
      EXPECT_EQ(std::count(ps.begin(), ps.end(), 0), 0) << len;
      EXPECT_EQ(block[sep], 0x00);
      EXPECT_EQ(ByteVec(block.begin() + static_cast<std::ptrdiff_t>(sep) + 1, block.end()), m);
      // insert reports false for a value already in the set, so a padding used twice fails here.
      EXPECT_TRUE(paddings.insert(std::string(ps.begin(), ps.end())).second);
      EXPECT_EQ(e->Decrypt(ct).first, m);
    }
  }
  EVP_PKEY_CTX_free(raw);
  EVP_PKEY_free(key);
}

// openssl decrypts what we encrypt, for both paddings.
TEST(RsaEncryptor, OpensslPkeyutlAgrees) {
  // The OAEP row names SHA-256 for both digests because pkeyutl would otherwise use SHA-1, while
  // an empty hash option here means SHA-256.
  struct Case {
    std::string padding, opensslOpts;
  } cases[] = {{"", "-pkeyopt rsa_padding_mode:pkcs1"},
               {"OAEP",
                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt "
                "rsa_mgf1_md:sha256"}};
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tarn-rsa-enc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& k : cases) {
    auto e = Make({WithEncryptorPadding(k.padding)});
    auto in = Bytes(16);
    auto [ct, err] = e->Encrypt(in);
    ASSERT_FALSE(err);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(dir / "ct", std::ios::binary)
        .write(reinterpret_cast<const char*>(ct.data()), static_cast<std::streamsize>(ct.size()));
    std::string cmd = "openssl pkeyutl -decrypt -inkey " + kPriv + " " + k.opensslOpts + " -in " +
                      (dir / "ct").string() + " -out " + (dir / "pt").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dir / "pt", std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    ByteVec got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, in) << k.padding;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::crypto::rsa
