// A client of login_web's signed routes: builds and signs request envelopes with a client key
// and checks the signature of each reply. Tests, benchmarks and scripts use it.
//
//   login_client::Client c("127.0.0.1", 8080, signer);
//   auto [reply, err] = c.Post("/login", "login",
//   R"({"account":"a","password":"p","login_type":1})"); reply.signOk, reply.resp.value["code"] ...
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tarn/crypto/crypto.h"
#include "tarn/crypto/envelope/envelope.h"
#include "tarn/errors/error.h"

namespace httplib {
class Client;
}

namespace login_client {

struct Reply {
  int status = 0;                           // HTTP status
  std::string body;                         // the body as received
  tarn::crypto::envelope::SignedResp resp;  // the envelope taken apart (status 200 only)
  bool parsed = false;                      // the body was a reply envelope
  tarn::Error signErr;                      // null when the reply's sign matches its data
};

class Client {
 public:
  // signer: the client key (signs requests) and the server's public key (checks replies); none
  // sends unsigned envelopes with a dummy sign and skips reply checks.
  Client(std::string host, int port, std::shared_ptr<tarn::crypto::Signer> signer,
         int timeoutSeconds = 5);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects from address (an IPv4 address of this host, 127.0.0.0/8 for any loopback one) from
  // its next connection on: a client of its own to the server's bounds per address.
  void From(const std::string& address);

  // A signed envelope around payload (JSON text), posted to path.
  [[nodiscard]] std::pair<Reply, tarn::Error> Post(const std::string& path,
                                                   const std::string& message,
                                                   const std::string& payload);
  // A body posted as it is.
  [[nodiscard]] std::pair<Reply, tarn::Error> PostRaw(const std::string& path,
                                                      const std::string& body);
  // The envelope Post would send.
  [[nodiscard]] std::pair<std::string, tarn::Error> Envelope(const std::string& message,
                                                             const std::string& payload) const;

 private:
  std::shared_ptr<tarn::crypto::Signer> signer_;
  std::unique_ptr<httplib::Client> http_;
};

}  // namespace login_client
