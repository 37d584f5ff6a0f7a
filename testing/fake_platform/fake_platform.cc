/*
 * Runs a small HTTP server whose single POST route answers according to a scripted mode. Start
 * binds the port and runs the accept loop on its own thread, while the handler runs on httplib's
 * threads, so the script and the request record are shared under mu_. Each request is recorded
 * first and then answered from a snapshot of the mode, identity and latency. Stop raises a flag
 * that wakes slow replies before it joins the loop.
 */
#include "testing/fake_platform/fake_platform.h"

#include <httplib.h>

#include "tarn/encoding/json/json.h"

namespace fakeplatform {
namespace {

struct Data {
  std::string user_id, open_id;
  bool is_white = false;
};
TARN_RECORD(Data, TARN_FIELD(user_id), TARN_FIELD(open_id), TARN_FIELD(is_white))

struct Reply {
  int64_t code = 0;
  Data data;
  std::string msg;
};
TARN_RECORD(Reply, TARN_FIELD(code), TARN_FIELD(data), TARN_FIELD(msg))

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kSuccess:
      return "success";
    case Mode::kStatus500:
      return "500";
    case Mode::kCode7:
      return "code7";
    case Mode::kEmptyUserID:
      return "empty_user_id";
    case Mode::kSlow:
      return "slow";
    case Mode::kGarbage:
      return "garbage";
  }
  return "?";
}

Server::Server() : http_(std::make_unique<httplib::Server>()) {
  http_->set_tcp_nodelay(true);
  // One request per connection: an idle kept-alive connection would hold Stop for seconds.
  http_->set_keep_alive_max_count(1);
  http_->Post("/validate", [this](const httplib::Request& req, httplib::Response& res) {
    Received got{req.path, req.get_header_value("Content-Type"), req.body,
                 req.get_param_value("token")};
    Mode mode;
    Identity id;
    std::chrono::milliseconds latency;
    {
      // Copy the script under one lock, so a setter called midway cannot mix two settings in one
      // reply; a change applies from the next request.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(got);
      mode = mode_;
      id = identity_;
      latency = latency_;
    }
    if (mode == Mode::kSlow) {
      std::unique_lock<std::mutex> lock(mu_);
      // The wait gives up mu_, so setters and other requests go on. It returns true only when
      // stopping_ is set; a timeout falls through to the success reply.
      if (stopped_cv_.wait_for(lock, latency, [this] { return stopping_; })) {
        res.status = 503;
        return;
      }
    }
    Reply reply;
    switch (mode) {
      case Mode::kStatus500:
        res.status = 500;
        res.set_content("platform is down", "text/plain");
        return;
      case Mode::kGarbage:
        res.set_content("<html>", "text/html");
        return;
      case Mode::kCode7:
        reply.code = 7;
        reply.msg = "invalid token";
        break;
      case Mode::kEmptyUserID:
        reply.data = {"", id.openID, id.isWhite};
        reply.msg = "ok";
        break;
      case Mode::kSuccess:
      case Mode::kSlow:
        reply.data = {id.userID, id.openID, id.isWhite};
        reply.msg = "ok";
        break;
    }
    res.set_content(tarn::json::MarshalSorted(reply).first, "application/json");
  });
}

Server::~Server() { Stop(); }

bool Server::Start(int port) {
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
  } else {
    // bind_to_port only reports success, so the requested port is kept, or -1 as the failure the
    // next check catches.
    port_ = http_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop before the loop runs would be lost: return once it runs.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ before notifying: a handler between its check and its wait would otherwise
    // miss the wakeup and hold up the join for the whole latency.
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  http_->stop();
  // Not joinable when Start failed or never ran, or on a second Stop, such as the destructor's.
  if (thread_.joinable()) thread_.join();
}

std::string Server::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/validate";
}

void Server::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
}

void Server::SetIdentity(Identity identity) {
  std::lock_guard<std::mutex> lock(mu_);
  identity_ = std::move(identity);
}

void Server::SetLatency(std::chrono::milliseconds latency) {
  std::lock_guard<std::mutex> lock(mu_);
  latency_ = latency;
}

std::vector<Received> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace fakeplatform
