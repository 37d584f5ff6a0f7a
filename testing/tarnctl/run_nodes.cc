/*
 * Finds the battle nodes of a local run and opens the Redis client and gate that go with them. The
 * constructor only collects addresses. Open must succeed before the rest is used: it refuses an
 * empty addr2_, which NodeAddr's fallback to begin() relies on, and it sets the client redis()
 * dereferences.
 */
#include "testing/tarnctl/run_nodes.h"

#include <chrono>
#include <utility>

#include "tarn/errors/errors.h"
#include "testing/tarnctl/reports.h"

namespace tarnctl {

using namespace std::chrono_literals;

RunNodes::RunNodes(RunDir run) : run_(std::move(run)) {
  for (const auto& [k, v] : run_.all) {
    // The prefix has 11 characters, so NODE_ADDR2_41 is stored under "41", the form NodeOfRoom
    // returns.
    if (k.rfind("NODE_ADDR2_", 0) == 0) addr2_[k.substr(11)] = v;
  }
}

tarn::Error RunNodes::Open() {
  if (addr2_.empty()) return tarn::errors::New("the run has no battle node");
  tarn::redis::Options ro;
  ro.Addrs = {run_.redisAddr};
  ro.ReadTimeout = 30s;
  auto [rc, err] = tarn::redis::Client::New(ro);
  if (err) return err;
  redis_ = rc;
  if (tarn::Error gerr = gate_.Start(run_)) return gerr;
  return gate_.WaitReady(20s);
}

std::string RunNodes::NodeAddr(const std::string& roomId) const {
  auto it = addr2_.find(NodeOfRoom(roomId));
  return it != addr2_.end() ? it->second : addr2_.begin()->second;
}

std::string RunNodes::OtherNodeAddr(const std::string& roomId) const {
  const std::string mine = NodeAddr(roomId);
  for (const auto& [id, addr] : addr2_) {
    if (addr != mine) return addr;
  }
  return mine;
}

}  // namespace tarnctl
