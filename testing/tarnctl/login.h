// register and login against login_web: a signed envelope made with the development client key,
// the reply's signature checked with the server's public key.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tarn/crypto/crypto.h"
#include "tarn/errors/error.h"
#include "testing/tarnctl/run_dir.h"

namespace tarnctl {

// The client's signer of a run folder: signs with keys/client_private.pem, checks replies with
// keys/server_public.pem.
[[nodiscard]] std::pair<std::shared_ptr<tarn::crypto::Signer>, tarn::Error> ClientSigner(
    const RunDir& run, const std::string& padding = "PKCS");

struct LoginReply {
  int status = 0;     // HTTP status
  std::string data;   // the reply's data (JSON text) as received
  int64_t code = -1;  // data.code
  int64_t uid = 0;    // data.uid (login)
  std::string token;  // data.token (login)
  std::string gate;   // data.gate:data.port (login)
};

// Posts {"login_type":1,"account","nickname","password"} to /register. An error when the post
// failed, the reply was not an envelope or its signature does not match.
[[nodiscard]] std::pair<LoginReply, tarn::Error> Register(
    const std::string& addr, std::shared_ptr<tarn::crypto::Signer> signer,
    const std::string& account, const std::string& nickname, const std::string& password);

// Posts {"login_type":1,"account","password"} to /login; errors as Register.
[[nodiscard]] std::pair<LoginReply, tarn::Error> Login(const std::string& addr,
                                                       std::shared_ptr<tarn::crypto::Signer> signer,
                                                       const std::string& account,
                                                       const std::string& password);

// Posts {"provider","sdk_token","sdk_user_id","sdk_open_id"} to /login/external; errors as
// Register.
[[nodiscard]] std::pair<LoginReply, tarn::Error> ExternalLogin(
    const std::string& addr, std::shared_ptr<tarn::crypto::Signer> signer,
    const std::string& provider, const std::string& token, const std::string& userId,
    const std::string& openId);

}  // namespace tarnctl
