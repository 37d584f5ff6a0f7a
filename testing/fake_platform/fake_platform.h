// A fake account platform for tests: the validate endpoint (form POST of "token", JSON reply
// {code, data {user_id, open_id, is_white}, msg}) on 127.0.0.1, in one of a few scripted modes,
// with a record of every token it was asked about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakeplatform {

enum class Mode {
  kSuccess,      // code 0 with the identity
  kStatus500,    // HTTP 500, text body
  kCode7,        // code 7, "invalid token"
  kEmptyUserID,  // code 0 with an empty user_id
  kSlow,         // the success reply after the latency
  kGarbage,      // HTTP 200 with a body that is not JSON
};

struct Identity {
  std::string userID = "u-1001";
  std::string openID = "o-1001";
  bool isWhite = false;
};

// One request as it arrived.
struct Received {
  std::string path;
  std::string contentType;
  std::string body;   // the raw form
  std::string token;  // the decoded "token" field
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (0: a free one); the validate path is "/validate".
  bool Start(int port = 0);
  // Stops and joins; a slow reply in progress is cut short.
  void Stop();
  int Port() const { return port_; }
  std::string URL() const;

  void SetMode(Mode mode);
  void SetIdentity(Identity identity);
  void SetLatency(std::chrono::milliseconds latency);

  std::vector<Received> Requests() const;

 private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  Mode mode_ = Mode::kSuccess;
  Identity identity_;
  std::chrono::milliseconds latency_{5000};
  std::vector<Received> requests_;
};

const char* ModeName(Mode mode);

}  // namespace fakeplatform
