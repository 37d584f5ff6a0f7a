/*
 * Wraps a payload in an envelope, posts it over HTTP and takes the reply apart. Post builds the
 * body with Envelope and hands it to PostRaw, which also serves callers with a body of their own.
 * A returned Error means that no reply was obtained; an HTTP error status or a bad signature is
 * reported inside the Reply instead.
 */
#include "testing/login_client/login_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tarn/errors/errors.h"

namespace login_client {

namespace envelope = tarn::crypto::envelope;

Client::Client(std::string host, int port, std::shared_ptr<tarn::crypto::Signer> signer,
               int timeoutSeconds)
    : signer_(std::move(signer)), http_(std::make_unique<httplib::Client>(host, port)) {
  // The limit applies to connecting, reading and writing separately, so one post can take longer
  // than timeoutSeconds in total.
  http_->set_connection_timeout(timeoutSeconds);
  http_->set_read_timeout(timeoutSeconds);
  http_->set_write_timeout(timeoutSeconds);
  http_->set_keep_alive(true);
  http_->set_tcp_nodelay(true);
}

// Defined here because the header only declares httplib::Client, and unique_ptr needs the whole
// type to delete it.
Client::~Client() = default;

// The callback runs when httplib makes a socket, so a kept-alive connection stays on its old
// address. It copies address because it outlives this call.
void Client::From(const std::string& address) {
  http_->set_socket_options([address](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, which lets the kernel choose one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1) {
      // A failed bind leaves the connect to fail or to come from elsewhere: the test sees it.
      (void)::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
  });
}

std::pair<std::string, tarn::Error> Client::Envelope(const std::string& message,
                                                     const std::string& payload) const {
  if (signer_) return envelope::EncodeRequest(message, payload, signer_.get());
  // No key: a sign is still required by the server's reader.
  envelope::Request r;
  r.Message = message;
  r.Data = tarn::Dyn(payload);
  r.Sign = "unsigned";
  return tarn::json::MarshalSorted(r);
}

std::pair<Reply, tarn::Error> Client::Post(const std::string& path, const std::string& message,
                                           const std::string& payload) {
  auto [body, err] = Envelope(message, payload);
  if (err) return {Reply{}, err};
  return PostRaw(path, body);
}

std::pair<Reply, tarn::Error> Client::PostRaw(const std::string& path, const std::string& body) {
  auto res = http_->Post(path, body, "application/json");
  if (!res)
    return {Reply{}, tarn::errors::New("post " + path + ": " + httplib::to_string(res.error()))};
  Reply r;
  r.status = res->status;
  r.body = res->body;
  // ParseResp returns an error, so the negation means success. signErr is also null when nothing
  // was verified; it vouches for the sign only when parsed is true and there is a signer.
  if (r.status == 200 && !envelope::ParseResp(r.body, &r.resp)) {
    r.parsed = true;
    if (signer_) r.signErr = envelope::VerifyResp(*signer_, r.resp);
  }
  return {std::move(r), nullptr};
}

}  // namespace login_client
