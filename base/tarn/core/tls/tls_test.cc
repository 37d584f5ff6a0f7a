/*
 * Runs the Redis TLS loader on real key material that the openssl command makes once for the whole
 * suite in a temporary directory. One test loads a matching pair with its CA and inspects the
 * resulting context; the other swaps in one unsuitable file at a time and checks which error comes
 * back. The openssl tool must therefore be on the path.
 */
#include "tarn/core/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tarn/errors/errors.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::tls {
namespace {

// A CA, a client pair signed by it and a second, unrelated key, made by openssl at test time.
class TLSConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tarn-tls-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    dir_ = ::mkdtemp(tmpl);
    std::string d = dir_;
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1"
        "    -subj /CN=tarn-test-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr"
        "    -subj /CN=tarn-client"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        "    -out client.pem -days 1"
        " && openssl genrsa -out other.key 2048"
        " && printf 'no certificate here\\n' > empty.pem";
    // The parentheses make the redirection cover the whole chain, and && stops it at the first
    // failing step, so a zero status means that all the files were made.
    ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  static std::string F(const char* name) { return dir_ + "/" + name; }
  // Static because the suite's setup runs before any test object exists; the tests share the one
  // directory.
  static inline std::string dir_;
};

TEST_F(TLSConfigTest, LoadsThePairAndTheRootsWithTLS12AtLeast) {
  auto [cfg, err] = MakeRedisTLSConfig(F("client.pem"), F("client.key"), F("ca.pem"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(cfg.get()), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get0_certificate(cfg.get()), nullptr);
  EXPECT_NE(SSL_CTX_get0_privatekey(cfg.get()), nullptr);
  // The mode is a set of bits, so only the peer flag is compared.
  EXPECT_EQ(SSL_CTX_get_verify_mode(cfg.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  // The client certificate verifies against the loaded roots.
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  // No intermediate certificates are passed, so the client certificate has to be issued directly
  // by a root in the store.
  X509_STORE_CTX_init(vctx, SSL_CTX_get_cert_store(cfg.get()), SSL_CTX_get0_certificate(cfg.get()),
                      nullptr);
  EXPECT_EQ(X509_verify_cert(vctx), 1);
  X509_STORE_CTX_free(vctx);
}

TEST_F(TLSConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string cert, key, ca;
    bool invalid_cert_file;  // the fixed error
    std::string text;        // expected text, when not the fixed error
  };
  // Each case spoils one argument and keeps the other two good, so control reaches the check
  // meant. The none.* files are never created, empty.pem has text but no PEM block, and other.key
  // is a valid key, which as a CA file holds no certificate and as a client key fails only the
  // match.
  const Case cases[] = {
      {"CA without a certificate", F("client.pem"), F("client.key"), F("empty.pem"), true, ""},
      {"CA holding only a key", F("client.pem"), F("client.key"), F("other.key"), true, ""},
      {"missing CA file", F("client.pem"), F("client.key"), F("none.pem"), false,
       "open " + F("none.pem") + ": no such file or directory"},
      {"missing certificate", F("none.pem"), F("client.key"), F("ca.pem"), false,
       "open " + F("none.pem") + ": no such file or directory"},
      {"missing key", F("client.pem"), F("none.key"), F("ca.pem"), false,
       "open " + F("none.key") + ": no such file or directory"},
      {"key of another pair", F("client.pem"), F("other.key"), F("ca.pem"), false,
       "tls: private key does not match public key"},
      {"certificate file without PEM", F("empty.pem"), F("client.key"), F("ca.pem"), false,
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = MakeRedisTLSConfig(c.cert, c.key, c.ca);
    EXPECT_FALSE(cfg) << c.name;
    ASSERT_TRUE(err) << c.name;
    // Compared in both directions: the other failures must not pass for the fixed error.
    EXPECT_EQ(Is(err, errors::ErrInvalidCertFile), c.invalid_cert_file) << c.name;
    if (c.invalid_cert_file) {
      EXPECT_EQ(err.Text(), "invalid cert file") << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarn::tls
