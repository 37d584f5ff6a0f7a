// A flood of a run's battle node with link handshakes of gates nobody registered, from many
// addresses, while etcd is made slow and then paused: run by hand beside a run, not a test.
// With registered, the handshakes name the registered gate's id instead, and each connection the
// node takes is held open. Meanwhile a registered gate dials the node every probeEvery and times
// its handshake to the answer, and the node's threads, descriptors and resident memory are read
// once a second, through the flood and for a while after it, with the SYNs the kernel dropped at
// full listen queues.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "testing/tarnctl/run_dir.h"

namespace tarnctl {

struct HandshakeFloodOptions {
  int hosts = 39;           // source addresses 127.0.0.2 and up
  int perHost = 64;         // connections of each address at once
  bool hangUp = false;      // close right after the handshake is sent, not at the node's refusal
  bool registered = false;  // name the registered gate's id and hold what the node takes
  std::string node;         // the battle node's id in etcd; empty: the first one
  int pid = 0;              // the node's process (0: the run's, by the node's id)
  int etcdPid = 0;          // 0: the run's (services/etcd.pid); -1: etcd is left alone
  std::chrono::seconds duration{30};
  std::chrono::seconds after{60};  // sampled after the flood
  std::chrono::milliseconds probeEvery{300};
  std::chrono::milliseconds probeBound{1000};  // a gate's handshake slower than this is late
  // etcd through the flood: stopped slowStop of every slowEvery (slow), and stopped throughout
  // pauseFor from pauseAt after the start (paused). A zero slowStop or pauseFor leaves that out.
  std::chrono::milliseconds slowStop{100};
  std::chrono::milliseconds slowEvery{300};
  std::chrono::seconds pauseAt{10};
  std::chrono::seconds pauseFor{8};
  int threadSlack = 2;  // threads above the count before the flood that still count as back
};

// Runs the flood against the run's battle node and prints a line a second and a summary through
// out. Returns 0 when every probe handshake was accepted within probeBound, the node's threads
// were back to their count before the flood by the end and the flood itself was made as asked,
// else 1: a flood whose connections mostly waited for their connects (this machine out of ports,
// or the kernel dropping SYNs) proves nothing of the node. etcd is always left running.
int FloodHandshakes(const RunDir& run, const HandshakeFloodOptions& o,
                    const std::function<void(const std::string&)>& out);

}  // namespace tarnctl
