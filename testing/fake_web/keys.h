// Key pairs made at test time (never kept on disk by the tests) and signers over them.
#pragma once

#include <memory>
#include <string>

#include "tarn/crypto/rsa/signer.h"

namespace fakeweb {

struct KeyPair {
  std::string publicPem;   // PKIX
  std::string privatePem;  // PKCS #8
};

// A fresh RSA key pair (2048 bits unless told otherwise).
KeyPair MakeKeyPair(int bits = 2048);

// An RSA signer (PSS, SHA-256 unless told otherwise) that signs with privatePem and verifies with
// publicPem. A peer pair uses crossed keys: each signs with its own private key and verifies with
// the other's public key.
std::shared_ptr<tarn::crypto::rsa::Signer> MakeSigner(const std::string& publicPem,
                                                      const std::string& privatePem,
                                                      const std::string& padding = "PSS",
                                                      const std::string& hash = "sha256");

}  // namespace fakeweb
