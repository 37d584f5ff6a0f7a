#include "mode/login_ws/app.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cfg_data/cfg_data.h"
#include "tarn/env/env.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xout/xout.h"

namespace login_ws {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

std::string ThreadList() {
  std::ostringstream o;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return "no thread list\n";
  int n = 0;
  std::ostringstream rows;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = ReadFile(std::string("/proc/self/task/") + e->d_name + "/stat");
    // The state letter follows the parenthesised name.
    char state = '?';
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      state = stat[close + 2];
    }
    rows << e->d_name << " " << state << " " << comm << "\n";
    ++n;
  }
  closedir(d);
  o << "threads: " << n << "\n" << rows.str();
  return o.str();
}

std::string Memory() {
  std::ostringstream o;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
      o << line << "\n";
    }
  }
  struct mallinfo2 m = mallinfo2();
  o << "heap_arena_bytes: " << m.arena << "\nheap_in_use_bytes: " << m.uordblks
    << "\nheap_free_bytes: " << m.fordblks << "\nheap_mmap_bytes: " << m.hblkhd << "\n";
  return o.str();
}

// Whether the address can be bound by a socket that does not share its port: the transport sets
// SO_REUSEPORT, which would let a second instance listen on a port the first one holds.
bool Free(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Pprof::Pprof() = default;
Pprof::~Pprof() { Stop(); }

void Pprof::Start(const std::string& host, int port) {
  // Bounded like every console write: an output nobody reads never holds the start.
  tarn::IgnoreBestEffort(tarn::xout::Stdout().Write(tarn::Sprintf("node_id: %s\n", kPprofNodeID)));
  srv_ = std::make_unique<httplib::Server>();
  srv_->new_task_queue = [] { return new httplib::ThreadPool(2); };
  srv_->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
        "<a href=\"cmdline\">cmdline</a><br><a href=\"threads\">threads</a><br>"
        "<a href=\"memory\">memory</a><br></body></html>",
        "text/html; charset=utf-8");
  });
  srv_->Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmd = ReadFile("/proc/self/cmdline");
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    res.set_content(cmd, "text/plain; charset=utf-8");
  });
  srv_->Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadList(), "text/plain; charset=utf-8");
  });
  srv_->Get("/debug/pprof/memory", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Memory(), "text/plain; charset=utf-8");
  });
  if (!Free(host, port) || !srv_->bind_to_port(host, port)) {
    srv_.reset();  // taken: the program goes on without profiling, and says nothing of it
    return;
  }
  // Announced once the port is ours: a port held by another process is never reported as served.
  tarn::log::Warnf("pprof http service listening on %s:%d, path /debug/pprof", host, port);
  port_ = port;
  thread_ = std::thread([s = srv_.get()] { s->listen_after_bind(); });
  // stop() is ignored until the serving loop has begun: wait for it (bounded), so a Stop right
  // after Start always ends the loop.
  for (int i = 0; i < 5000 && !srv_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Pprof::Stop() {
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
  port_ = 0;
}

namespace {

// The login server's own settings beside the web server's, under etc.http.
struct appSettings {
  std::string id;
  bool needEncrypt = false;
};
TARN_RECORD(appSettings, TARN_FIELD(id, R"(etc:"id")"),
            TARN_FIELD(needEncrypt, R"(etc:"needEncrypt")"))

}  // namespace

void ParseArgs() {
  const int64_t sEnv = tarn::flag::Int("s_env", 0);
  appSettings s;
  tarn::etc::ReadInto("etc.http", &s);
  const std::string& id = s.id;
  const bool needEncrypt = s.needEncrypt;
  tarn::env::Set("node_id", id);
  tarn::env::Set("need_encrypt", needEncrypt ? "true" : "false");
  tarn::env::Set("s_env", std::to_string(sEnv));
  tarn::log::Infof("server env: %d, node_id: %s, need_encrypt: %d\n", sEnv, id, needEncrypt);
}

std::shared_ptr<service::LoginApi> initAPP(tarn::http::Proxy* proxy) {
  cfg_data::LoadCfg();
  auto api = service::NewLoginAPI(proxy);
  std::vector<std::shared_ptr<service::Service>> services = {api};
  for (auto& s : services) {
    s->Init();
    tarn::log::Infof("Service initialized: %s", "*service.LoginApi");
  }
  return api;
}

}  // namespace login_ws
