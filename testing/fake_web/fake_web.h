// A fake signed web service for tests: the game's web peers (the battle-store service) as seen
// over HTTP on 127.0.0.1. It checks each request's envelope signature with its signer's public
// key, answers from a script per path and records what it got.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarn/crypto/crypto.h"

namespace httplib {
class Server;
}

namespace fakeweb {

enum class SignMode {
  kGood,  // signed with the service's private key
  kNone,  // no "sign" key
  kBad,   // valid Base64 of a signature over other bytes
};

// What a path answers.
struct Reply {
  int status = 200;
  // Sent as the body exactly as given, instead of an envelope.
  std::optional<std::string> rawBody;
  // The envelope: code, message, data (JSON text, embedded as a value; none: no "data" key).
  int64_t code = 0;
  std::string message = "ok";
  std::optional<std::string> data;
  SignMode sign = SignMode::kGood;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds latency{0};
  // Send the headers of a longer body, then drop the connection.
  bool down = false;
};

// One request as it arrived.
struct Received {
  std::string path;
  std::string contentType;
  std::string body;
  bool envelope = false;   // the body was a request envelope with a string data and a sign
  std::string message;     // its operation name
  std::string data;        // its payload text
  bool signValid = false;  // the sign verified over the payload text
};

using Handler = std::function<Reply(const Received&)>;

class Server {
 public:
  // signer: verifies requests (its public key is the caller's) and signs replies (its private key
  // is the service's).
  explicit Server(std::shared_ptr<const tarn::crypto::Signer> signer);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (port 0: a free one) and serves on its own thread. False on failure.
  bool Start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving and joins the thread; waiting replies are cut short.
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const;

  // A fixed reply for path (replaces an earlier script or handler).
  void Script(const std::string& path, Reply reply);
  // A reply computed from each request for path.
  void Handle(const std::string& path, Handler handler);
  // Unscripted paths answer 404.

  // Called with each request as it arrives (before its reply), on a server thread.
  void OnRequest(std::function<void(const Received&)> observer);

  std::vector<Received> Requests() const;
  void ClearRequests();

 private:
  void Serve(const std::string& path, const std::string& contentType, const std::string& body,
             int* status, std::string* out, std::string* outType, bool* drop);
  // Sleeps d unless the server stops first; false when it stopped.
  bool Wait(std::chrono::milliseconds d);

  std::shared_ptr<const tarn::crypto::Signer> signer_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  std::function<void(const Received&)> observer_;
  std::deque<Received> requests_;  // grows without moving what it holds
};

}  // namespace fakeweb
