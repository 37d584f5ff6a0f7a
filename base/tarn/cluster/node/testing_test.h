// The node's test fixture.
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
#include "tarn/cluster/node/testing.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/packet/packet.h"
#include "tarn/task/task.h"
#include "testing/support/log.h"

namespace tarn::cluster::node::testing {

// Gives each test a fresh node over a recording proxy, so a test can drive the node and then read
// from proxy_ what it would have sent. The codecs and the task pool are set up ahead of the first
// node, and Packet builds the wire form of a message to feed in.
class NodeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static's initialiser runs once per process, however many suites use this fixture.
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
    node_ = NewRecordingNode(o, &proxy_);
  }

  // The node owns the proxy, so proxy_ must not be used once the last reference is gone.
  void TearDown() override { node_.reset(); }

  // A client packet as a gate delivers it.
  static SharedBytes Packet(int32_t route, int32_t seq, const std::string& body = "") {
    packet::Message m;
    m.Route = route;
    m.Seq = seq;
    m.Buffer = buffer::ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto [bytes, err] = packet::GlobalPacker().PackMessage(m);
    EXPECT_FALSE(err) << err.Text();
    // The returned span points into this vector, so the owner travels with it.
    auto keep = std::make_shared<const packet::ByteVec>(std::move(bytes));
    return {keep, buffer::ByteSpan(*keep)};
  }

  // Moves the node through Close and Destroy.
  void Stop() {
    node_->Close();
    node_->Destroy();
  }

  int64_t Returned() { return node_->pool().Returned(); }

  testenv::LogCapture logs_;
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
