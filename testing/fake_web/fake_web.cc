/*
 * Runs an HTTP server whose one catch-all POST route hands each body to Serve, which parses the
 * envelope, checks its signature, records the request and asks the path's handler for a Reply.
 * Script is just Handle with a fixed reply. Handlers, observer and recorded requests are shared by
 * the caller's threads and the server's under mu_. Stop wakes the replies that sleep in Wait
 * before it stops httplib and joins the thread.
 */
#include "testing/fake_web/fake_web.h"

#include <httplib.h>

#include "tarn/crypto/envelope/envelope.h"

namespace fakeweb {

namespace envelope = tarn::crypto::envelope;

Server::Server(std::shared_ptr<const tarn::crypto::Signer> signer)
    : signer_(std::move(signer)), http_(std::make_unique<httplib::Server>()) {
  http_->set_tcp_nodelay(true);
  // 16 << 20 is 16777216 bytes (16 MiB); httplib refuses a larger body itself, so it is not
  // recorded.
  http_->set_payload_max_length(16 << 20);
  // One request per connection: an idle kept-alive connection would hold Stop for seconds.
  http_->set_keep_alive_max_count(1);
  http_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    int status = 404;
    std::string body, type;
    bool drop = false;
    Serve(req.path, req.get_header_value("Content-Type"), req.body, &status, &body, &type, &drop);
    res.status = status;
    if (drop) {
      // Headers promise a body that never comes: the client sees the connection cut.
      res.set_content_provider(64, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(body, type);
  });
}

Server::~Server() { Stop(); }

bool Server::Start(const std::string& host, int port) {
  if (port == 0) {
    port_ = http_->bind_to_any_port(host);
  } else {
    port_ = http_->bind_to_port(host, port) ? port : -1;
  }
  // Both ways of binding leave -1 in port_ on failure, and no thread has been started then.
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop before the loop runs would be lost: return once it runs.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::Stop() {
  {
    // Set under the lock so that a Wait between testing stopping_ and falling asleep cannot miss
    // the notify.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  http_->stop();
  // The joinable test lets Stop run twice, as when a caller stops the server and the destructor
  // follows.
  if (thread_.joinable()) thread_.join();
}

std::string Server::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Server::Script(const std::string& path, Reply reply) {
  Handle(path, [reply = std::move(reply)](const Received&) { return reply; });
}

void Server::Handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[path] = std::move(handler);
}

void Server::OnRequest(std::function<void(const Received&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

std::vector<Received> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {requests_.begin(), requests_.end()};
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool Server::Wait(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the predicate's value, true once stopping, hence the negation. The lock is
  // released during the sleep, so other requests go on.
  return !stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Server::Serve(const std::string& path, const std::string& contentType, const std::string& body,
                   int* status, std::string* out, std::string* outType, bool* drop) {
  Received got;
  got.path = path;
  got.contentType = contentType;
  got.body = body;
  envelope::SignedRequest req;
  // A body that does not parse is still recorded, with envelope and signValid left false.
  if (!envelope::ParseRequest(body, &req)) {
    got.envelope = true;
    got.message = req.message;
    got.data = req.data;
    got.signValid = signer_ && envelope::VerifyText(*signer_, req.data, req.sign).first;
  }
  // Both are copied under the lock and called without it: mu_ is not recursive, so a handler that
  // calls Requests or Handle would otherwise deadlock.
  Handler handler;
  std::function<void(const Received&)> observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(got);
    auto it = handlers_.find(path);
    if (it != handlers_.end()) handler = it->second;
    observer = observer_;
  }
  if (observer) observer(got);
  if (!handler) {
    *status = 404;
    *out = "404 page not found";
    *outType = "text/plain";
    return;
  }
  Reply reply = handler(got);
  if (reply.latency.count() > 0 && !Wait(reply.latency)) {
    *status = 503;
    return;
  }
  *status = reply.status;
  *drop = reply.down;
  *outType = "application/json";
  // A raw body skips the envelope and its signing, but the status and the drop set above still
  // apply.
  if (reply.rawBody) {
    *out = *reply.rawBody;
    return;
  }
  const tarn::crypto::Signer* signer = reply.sign == SignMode::kNone ? nullptr : signer_.get();
  const std::string* data = reply.data ? &*reply.data : nullptr;
  auto [text, err] = envelope::EncodeResp(reply.code, reply.message, data, signer);
  // The envelope was signed properly first, as only kNone withholds the signer. For data {"a":1}
  // the new signature covers the same text plus one space, so it cannot match.
  if (!err && reply.sign == SignMode::kBad) {
    // Re-sign over other bytes: well-formed, and wrong.
    std::string other = (data ? *data : std::string("null")) + " ";
    envelope::SignedResp parsed;
    auto [bad, serr] = signer_ ? envelope::SignText(*signer_, other)
                               : std::pair<std::string, tarn::Error>{"c2lnbg==", nullptr};
    if (!serr && !envelope::ParseResp(text, &parsed)) {
      text.replace(text.rfind(parsed.sign), parsed.sign.size(), bad);
    }
  }
  if (err) {
    *status = 500;
    *out = err.Text();
    *outType = "text/plain";
    return;
  }
  *out = std::move(text);
}

}  // namespace fakeweb
