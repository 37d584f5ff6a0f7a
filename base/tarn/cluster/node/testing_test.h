// Test support for the node's tests: a node with a recording proxy, and small waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cluster/node/node.h"
#include "tarn/cluster/node/record.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/packet/packet.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/testlog.h"

namespace tarn::cluster::node::testing {

// Waits (bounded) until cond holds; a test then asserts on it.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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
  Error Disconnect(std::stop_token, const DisconnectArgs& a) override {
    Add({"disconnect", a.GID, a.Kind, a.Target});
    return nullptr;
  }
  Error linkDeliver(std::stop_token, const DeliverArgs& a) override {
    Add({"deliver", a.NID, session::Kind::User, a.UID, a.Message->Seq, a.Message->Route});
    return nullptr;
  }
  std::tuple<std::string, bool, Error> AskNode(std::stop_token, int64_t, const std::string&,
                                               const std::string& nid) override {
    std::lock_guard l(mu_);
    return {boundTo, boundTo == nid, nullptr};
  }
  Error linkBindNode(std::stop_token, int64_t uid, const std::string&,
                     const std::string& nid) override {
    Add({"bindNode", nid, session::Kind::User, uid});
    return nullptr;
  }
  Error linkUnbindNode(std::stop_token, int64_t uid, const std::string&,
                       const std::string& nid) override {
    Add({"unbindNode", nid, session::Kind::User, uid});
    return nullptr;
  }

  std::string boundTo;  // where AskNode finds every user

 private:
  void Add(Sent s) {
    std::lock_guard l(mu_);
    sent_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

class NodeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      encoding::Init();
      task::SetPool(task::NewPool());
      return true;
    }();
    (void)once;
  }

  void SetUp() override {
    Options o;
    o.id = "n1";
    o.name = "battle";
    o.codec = encoding::Invoke("json");
    node_ = Node::Make(o, [this](Node* n) {
      auto p = std::make_unique<RecordingProxy>(n);
      proxy_ = p.get();
      return p;
    });
  }

  void TearDown() override { node_.reset(); }

  // A client packet as a gate delivers it.
  static SharedBytes Packet(int32_t route, int32_t seq, const std::string& body = "") {
    packet::Message m;
    m.Route = route;
    m.Seq = seq;
    m.Buffer = buffer::ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto [bytes, err] = packet::GlobalPacker().PackMessage(m);
    EXPECT_FALSE(err) << err.Text();
    auto keep = std::make_shared<const packet::ByteVec>(std::move(bytes));
    return {keep, buffer::ByteSpan(*keep)};
  }

  // Moves the node through Close and Destroy.
  void Stop() {
    node_->Close();
    node_->Destroy();
  }

  int64_t Returned() { return node_->pool().Returned(); }

  xcall::testing::LogCapture logs_;
  std::shared_ptr<Node> node_;
  RecordingProxy* proxy_ = nullptr;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarn::cluster::node::testing
