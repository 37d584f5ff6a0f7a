/*
 * Tests the encryptor through its public calls, first with options built in code and at the end
 * with options read from the shared settings. Output sizes show the layout and the mode in use,
 * and the openssl command line serves as an independent partner for CBC in both directions. The
 * failure tests compare exact error texts, so rewording a message in the encryptor means changing
 * it here. The last two tests write to the settings store, and each puts the keys it depends on in
 * place before building an encryptor.
 */
#include "tarn/crypto/aes/aes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarn/etc/etc.h"
#include "testing/support/shell.h"

namespace tarn::crypto::aes {
namespace {

ByteVec Key(size_t n) {
  ByteVec k(n);
  // Gives 1, 8, 15 and so on; at the longest key used, 32 bytes, the last value is 218, so no two
  // bytes are equal.
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}
ByteVec Text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

std::shared_ptr<Encryptor> Make(Mode mode, size_t key_len,
                                std::initializer_list<Option> more = {}) {
  // Starts from the built-in defaults and not from DefaultOptions, so the settings have no
  // influence and the mode is not upper-cased.
  encryptorOptions o;
  o.mode = std::move(mode);
  o.key = Key(key_len);
  for (const Option& opt : more) opt(o);
  return std::make_shared<Encryptor>(std::move(o));
}

TEST(AES, RoundTripsAndOutputSizes) {
  struct Case {
    Mode mode;
    size_t key, plain, out;
  };
  // GCM adds 28 bytes to any length. CBC adds a 16-byte IV and pads up to the next block: 5 bytes
  // give 16 + 16 = 32, while 16 and 31 both give 16 + 32 = 48.
  const Case cases[] = {
      {GCM, 16, 5, 12 + 5 + 16}, {GCM, 24, 0, 28}, {GCM, 32, 100, 128}, {CBC, 16, 5, 32},
      {CBC, 16, 16, 48},         {CBC, 32, 0, 32}, {CBC, 24, 31, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " key " << c.key << " plain " << c.plain);
    auto enc = Make(c.mode, c.key);
    ByteVec plain(c.plain, 'p');
    auto [out, err] = enc->Encrypt(plain);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out.size(), c.out);
    auto [back, derr] = enc->Decrypt(out);
    ASSERT_FALSE(derr) << derr.Text();
    EXPECT_EQ(back, plain);
    EXPECT_NE(enc->Encrypt(plain).first, out) << "fresh nonce or IV per call";
  }
  EXPECT_EQ(Make(GCM, 16)->Name(), "aes");
}

TEST(AES, OpenSSLCommandLineDecryptsCBC) {
  // A second opinion on the layout: IV first, then standard PKCS #7 CBC.
  auto enc = Make(CBC, 16);
  auto [out, err] = enc->Encrypt(Text("hello, cbc"));
  ASSERT_FALSE(err);
  auto hex = [](const uint8_t* p, size_t n) {
    std::string s;
    // Two hex digits and the terminating zero.
    char b[3];
    for (size_t i = 0; i < n; ++i) snprintf(b, sizeof b, "%02x", p[i]), s += b;
    return s;
  };
  char tmpl[] = "/tmp/aes_testXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // Only the ciphertext goes into the file; the first 16 bytes are the IV, which the command takes
  // as an argument.
  ASSERT_EQ(write(fd, out.data() + 16, out.size() - 16), static_cast<ssize_t>(out.size() - 16));
  close(fd);
  std::string cmd = "openssl enc -d -aes-128-cbc -K " + hex(Key(16).data(), 16) + " -iv " +
                    hex(out.data(), 16) + " -in " + tmpl;
  auto [plain, status] = testenv::ShellStatus(cmd);
  // The command removes the padding itself and exits with an error when it is malformed, so status
  // 0 also confirms the padding format.
  EXPECT_EQ(status, 0);
  unlink(tmpl);
  EXPECT_EQ(plain, "hello, cbc");
}

TEST(AES, TamperedGCMFailsAuthentication) {
  auto enc = Make(GCM, 16);
  auto [out, err] = enc->Encrypt(Text("secret"));
  ASSERT_FALSE(err);
  // Flips one bit at each position in turn, which covers all 12 + 6 + 16 = 34 bytes: nonce,
  // ciphertext and tag.
  for (size_t i = 0; i < out.size(); ++i) {
    ByteVec bad = out;
    bad[i] ^= 0x01;
    auto [plain, derr] = enc->Decrypt(bad);
    EXPECT_EQ(derr.Text(), "cipher: message authentication failed") << "byte " << i;
    EXPECT_TRUE(plain.empty());
  }
}

TEST(AES, SettingErrorsAreKeptForEveryCall) {
  struct Case {
    const char* name;
    Mode mode;
    size_t key;
    std::initializer_list<Option> more;
    std::string want;  // empty: constructs fine
  };
  // The CTR row has a valid key, because the key length is checked before the mode and would
  // otherwise hide the mode error.
  const Case cases[] = {
      {"15-byte key", GCM, 15, {}, "aes key length must be 16, 24, or 32 bytes"},
      {"no key", CBC, 0, {}, "aes key length must be 16, 24, or 32 bytes"},
      {"CTR", "CTR", 16, {}, "unsupported aes mode"},
      {"tag 8", GCM, 16, {WithTagSize(8)}, "gcm tag size must be between 12 and 16 bytes"},
      {"tag 17", GCM, 16, {WithTagSize(17)}, "gcm tag size must be between 12 and 16 bytes"},
      {"tag 12", GCM, 16, {WithTagSize(12)}, ""},
      {"cbc iv 8", CBC, 16, {WithIV(ByteVec(8))}, "cbc iv length must be 16 bytes"},
      {"cbc iv 16", CBC, 16, {WithIV(ByteVec(16))}, ""},
      {"gcm ignores iv", GCM, 16, {WithIV(ByteVec(8)), WithNonce(ByteVec(3))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = Make(c.mode, c.key, c.more);
    if (c.want.empty()) {
      EXPECT_FALSE(enc->Err());
      auto [out, err] = enc->Encrypt(Text("x"));
      ASSERT_FALSE(err);
      if (c.mode == GCM) {
        EXPECT_EQ(out.size(), 12u + 1 + 16) << "the tag is always 16 bytes";
      }
      continue;
    }
    EXPECT_EQ(enc->Encrypt(Text("x")).second.Text(), c.want);
    // 64 bytes pass the length checks of both modes, so the text that comes back can only be the
    // kept setting error.
    EXPECT_EQ(enc->Decrypt(ByteVec(64)).second.Text(), c.want);
  }
}

TEST(AES, MalformedCiphertextIsRefused) {
  auto cbc = Make(CBC, 16);
  auto gcm = Make(GCM, 16);
  struct Case {
    const char* name;
    std::shared_ptr<Encryptor> enc;
    ByteVec data;
    std::string want;
  };
  // Each row stops at a different length check. 33 bytes leave 17 after the IV, one more than a
  // block; 20 GCM bytes cover the nonce but fall short of the 28 needed for nonce and tag, which
  // reads as a failed authentication.
  const Case cases[] = {
      {"cbc 15 bytes", cbc, ByteVec(15), "invalid cbc data: too short"},
      {"cbc iv only", cbc, ByteVec(16), "invalid cbc data: too short"},
      {"cbc misaligned", cbc, ByteVec(16 + 17), "invalid cbc data: not a whole number of blocks"},
      {"gcm 11 bytes", gcm, ByteVec(11), "invalid gcm data: too short"},
      {"gcm nonce without tag", gcm, ByteVec(20), "cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain, err] = c.enc->Decrypt(c.data);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(plain.empty());
  }
}

// Builds IV | CBC(block) with no padding added, so the test chooses the last plaintext bytes.
ByteVec RawCBC(const ByteVec& key, const ByteVec& block) {
  std::string hexkey, hexin;
  char b[3];
  for (uint8_t c : key) snprintf(b, sizeof b, "%02x", c), hexkey += b;
  char tmpl[] = "/tmp/aes_rawXXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  close(fd);
  // With -nopad the input must be whole blocks, and the callers pass exactly 16 bytes. The IV
  // named here has to be the same one placed in front of the result, or the first block would
  // decrypt to something else.
  std::string cmd = "openssl enc -e -nopad -aes-128-cbc -K " + hexkey +
                    " -iv 00000000000000000000000000000000 -in " + tmpl;
  std::string cipher = testenv::Shell(cmd);
  unlink(tmpl);
  // A zero IV, then the cipher text.
  ByteVec out(16 + cipher.size(), 0);
  std::copy(cipher.begin(), cipher.end(), out.begin() + 16);
  return out;
}

TEST(AES, EveryCBCPaddingFaultGivesOneError) {
  auto enc = Make(CBC, 16);
  // Each pair is a position counted from the end, starting at 1, and the byte to put there. {1,
  // 3}, {2, 3}, {3, 9} makes a block ending in 9, 3, 3.
  auto block = [](std::initializer_list<std::pair<int, uint8_t>> tail) {
    ByteVec b(16, 'x');
    for (auto [i, v] : tail) b[16 - i] = v;
    return b;
  };
  struct Case {
    const char* name;
    ByteVec plain;
    std::string want;  // empty: decrypts to the unpadded prefix
    // How many leading bytes survive the unpadding: 16 minus the pad, so 14 for pad 2 and 0 for
    // pad 16.
    size_t keep;
  };
  // Covers both ends of the valid range, 1 and 16, and the values just outside it, 0 and 17. In
  // the pad 3 row the last byte claims three padding bytes, but the third from the end is 9.
  const Case cases[] = {
      {"pad 0", block({{1, 0}}), "invalid cbc padding", 0},
      {"pad 17", block({{1, 17}}), "invalid cbc padding", 0},
      {"pad 255", block({{1, 255}}), "invalid cbc padding", 0},
      {"pad 3 with a wrong inner byte", block({{1, 3}, {2, 3}, {3, 9}}), "invalid cbc padding", 0},
      {"pad 2 good", block({{1, 2}, {2, 2}}), "", 14},
      {"pad 16 good", ByteVec(16, 16), "", 0},
      {"pad 1 good", block({{1, 1}}), "", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain, err] = enc->Decrypt(RawCBC(Key(16), c.plain));
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(plain, ByteVec(c.plain.begin(), c.plain.begin() + c.keep));
    } else {
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_TRUE(plain.empty());
    }
  }
}

TEST(AES, SettingsChooseModeAndKey) {
  auto store = etc::Configurator();
  ASSERT_FALSE(store->Set("etc.crypto.aes.encryptor.mode", Dyn::Text("cbc")));
  // Sixteen characters, so the text is a valid AES-128 key as it stands.
  ASSERT_FALSE(store->Set("etc.crypto.aes.encryptor.key", Dyn::Text("0123456789abcdef")));
  auto enc = NewEncryptor();
  ASSERT_FALSE(enc->Err());
  // The size tells the mode: 5 bytes give 32 in CBC but 12 + 5 + 16 = 33 in GCM.
  EXPECT_EQ(enc->Encrypt(Text("12345")).first.size(), 32u) << "cbc selected";
  // The option setters override the settings.
  EXPECT_EQ(NewEncryptor({WithMode(GCM)})->Encrypt(Text("12345")).first.size(), 33u);
  // A mode outside GCM and CBC cannot be read: it is told (a program's start stops there) and
  // the mode in force stays.
  std::vector<std::string> told;
  etc::UnreadableHandlers h;
  // The handler holds a reference to told, so it has to be replaced before told goes out of scope;
  // the empty handlers set further down do that.
  h.setting = [&](const etc::Refused& r) { told.push_back(r.Text()); };
  etc::OnUnreadable(h);
  // Set reports no error for the bad mode; the refusal shows up through the handler.
  ASSERT_FALSE(store->Set("etc.crypto.aes.encryptor.mode", Dyn::Text("CTR")));
  EXPECT_EQ(NewEncryptor()->Encrypt(Text("12345")).first.size(), 32u) << "cbc stays";
  EXPECT_EQ(told, std::vector<std::string>{
                      R"(etc.crypto.aes.encryptor.mode = "CTR" (not one of GCM, CBC))"});
  etc::OnUnreadable({});
  // Replaces the whole aes subtree with an empty map, which removes the key along with the mode.
  ASSERT_FALSE(store->Set("etc.crypto.aes", Dyn::Map(DynMap{})));
  EXPECT_EQ(NewEncryptor()->Err().Text(), "aes key length must be 16, 24, or 32 bytes")
      << "without a key in the settings";
}

TEST(AES, StartUpRegistersTheSettingsEncryptor) {
  // Clears the subtree first, so the result does not depend on what an earlier test left in the
  // store.
  ASSERT_FALSE(etc::Configurator()->Set("etc.crypto.aes", Dyn::Map(DynMap{})));
  Init();
  auto registered = RegisteredEncryptor("aes");
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->Name(), "aes");
  // Registration succeeds without a key; the setting error appears only when the registered
  // encryptor is used.
  EXPECT_EQ(registered->Encrypt(Text("x")).second.Text(),
            "aes key length must be 16, 24, or 32 bytes");
}

}  // namespace
}  // namespace tarn::crypto::aes
