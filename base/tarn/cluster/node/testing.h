// Test support for game code and the node's own tests: a real node whose link operations are
// recorded instead of sent, so handlers, actors, hooks and the wait count can be driven without
// gates, peers or a registry.
//
//   RecordingProxy* proxy = nullptr;
//   auto node = testing::NewRecordingNode(opts, &proxy);
//   node->StartLoopForTest();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tarn/cluster/node/node.h"
#include "testing/support/eventually.h"

namespace tarn::cluster::node::testing {

// Waits (bounded) until cond holds; a test then asserts on it.
using testenv::Eventually;

// A proxy whose link operations are recorded instead of sent.
class RecordingProxy : public nodeProxy {
 public:
  using nodeProxy::nodeProxy;

  struct Sent {
    std::string op;
    std::string id;  // gate or node id
    session::Kind kind{};
    int64_t target = 0;
    int32_t seq = 0, route = 0;
  };
  std::vector<Sent> Sends() {
    std::lock_guard l(mu_);
    return sent_;
  }

  Error Push(std::stop_token, const PushArgs& a) override {
    Add({"push", a.GID, a.Kind, a.Target, a.Message->Seq, a.Message->Route});
    return nullptr;
  }
  // Recorded as Push records, on the caller.
  void PushAsync(const PushArgs& a, std::function<void(Error)> then) override {
    Proxy::PushAsync(a, std::move(then));
  }
  Error Disconnect(std::stop_token, const DisconnectArgs& a) override {
    Add({"disconnect", a.GID, a.Kind, a.Target});
    return nullptr;
  }
  Error linkDeliver(std::stop_token, const DeliverArgs& a) override {
    Add({"deliver", a.NID, session::Kind::User, a.UID, a.Message->Seq, a.Message->Route});
    return nullptr;
  }
  [[nodiscard]] std::tuple<std::string, bool, Error> AskNode(std::stop_token, int64_t,
                                                             const std::string&,
                                                             const std::string& nid) override {
    if (asking) asking();
    std::lock_guard l(mu_);
    return {boundTo, boundTo == nid, nullptr};
  }
  Error linkBindNode(std::stop_token, int64_t uid, const std::string&,
                     const std::string& nid) override {
    Add({"bindNode", nid, session::Kind::User, uid});
    return nullptr;
  }
  // Made on a thread of its own through linkBindNode, as a locator's thread would; closeLinks
  // and the destructor wait for them.
  void linkBindNodeAsync(int64_t uid, const std::string& name, const std::string& nid,
                         std::function<void(Error)> then) override {
    std::lock_guard l(bindersMu_);
    binders_.emplace_back([this, uid, name, nid, then = std::move(then)] {
      Error err = linkBindNode({}, uid, name, nid);
      if (then) then(std::move(err));
    });
  }
  Error linkUnbindNode(std::stop_token, int64_t uid, const std::string&,
                       const std::string& nid) override {
    Add({"unbindNode", nid, session::Kind::User, uid});
    std::lock_guard l(mu_);
    return unbindErr;
  }
  // Answered at once on the caller, through linkUnbindNode.
  void linkUnbindNodeAsync(std::stop_token ctx, int64_t uid, const std::string& name,
                           const std::string& nid, std::function<void(Error)> then) override {
    Error err = linkUnbindNode(ctx, uid, name, nid);
    if (then) then(std::move(err));
  }
  ~RecordingProxy() override { joinBinders(); }

  void closeLinks() override {
    joinBinders();
    nodeProxy::closeLinks();
    std::lock_guard l(mu_);
    ++linksClosed_;
  }
  // How often the node closed its links (once per destroy).
  int LinksClosed() {
    std::lock_guard l(mu_);
    return linksClosed_;
  }

  std::string boundTo;  // where AskNode finds every user
  Error unbindErr;      // what every unbind answers (set before the node runs)
  // Runs first in every AskNode, on the asking thread (set before the node runs).
  std::function<void()> asking;

 private:
  void Add(Sent s) {
    std::lock_guard l(mu_);
    sent_.push_back(std::move(s));
  }
  void joinBinders() {
    std::vector<std::jthread> done;
    {
      std::lock_guard l(bindersMu_);
      done.swap(binders_);
    }
  }
  std::mutex bindersMu_;
  std::vector<std::jthread> binders_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  int linksClosed_ = 0;
};

// A node with a RecordingProxy; *proxy (when given) points at it for the node's life.
inline std::shared_ptr<Node> NewRecordingNode(Options opts, RecordingProxy** proxy = nullptr) {
  return Node::Make(std::move(opts), [proxy](Node* n) {
    auto p = std::make_unique<RecordingProxy>(n);
    if (proxy) *proxy = p.get();
    return p;
  });
}

}  // namespace tarn::cluster::node::testing
