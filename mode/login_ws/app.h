// The start-up of login_web: the profiling listener, the environment variables, the login
// service.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "mode/login_ws/service/login_api.h"
#include "tarn/component/http/http.h"

namespace httplib {
class Server;
}

namespace login_ws {

// The profiling listener's fixed node number; its port is 6 followed by it.
inline constexpr const char* kPprofNodeID = "101";

// Runtime pages under /debug/pprof/ (index, cmdline, threads, memory) on 127.0.0.1 only.
class Pprof {
 public:
  Pprof();
  ~Pprof();
  // Serves on its own thread; a port that cannot be opened ends the listener silently.
  void Start(const std::string& host = "127.0.0.1", int port = 6101);
  void Stop();
  // The port served, 0 when not serving.
  int Port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// Reads the s_env flag, etc.http.id and etc.http.needEncrypt and sets the environment variables
// node_id, need_encrypt and s_env.
void ParseArgs();

// Loads the game tables, makes the login service and initialises it.
std::shared_ptr<service::LoginApi> initAPP(tarn::http::Proxy* proxy);

}  // namespace login_ws
