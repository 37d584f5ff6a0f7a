// Shared pieces of the link tests: a loop, a blocking pool and scaled intervals.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/internal/transporter/internal/io/io.h"
#include "tarn/internal/transporter/internal/server/server.h"
#include "tarn/task/task.h"

namespace tarn::transporter::testing {

using namespace std::chrono_literals;

struct Env {
  Env() {
    task::Options o;
    o.Size = 256;
    pool = std::make_shared<task::DefaultPool>(o);
    loop = std::make_shared<io::Loop>(2);
  }
  // Work still running on the pool (a redial, a close handler) may touch the loop: wait for it
  // before the loop goes.
  ~Env() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool->Running() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    pool->Release();
  }

  io::Executor Exec() {
    auto p = pool;
    return [p](std::function<void()> fn) {
      if (p->AddTask(fn)) fn();  // refused: run here rather than lose it
    };
  }

  // Server options on 127.0.0.1 with intervals scaled down for tests.
  server::Options Server() {
    server::Options o;
    o.Addr = "127.0.0.1:0";
    o.CheckPeers = false;
    o.CheckInterval = 50ms;
    o.HungTimeout = hung;
    o.Loop = loop;
    o.Executor = Exec();
    return o;
  }
  client::Options Client(const std::string& addr) {
    client::Options o;
    o.Addr = addr;
    o.InsID = "node-1";
    o.InsKind = cluster::Kind::Node;
    o.HeartbeatInterval = 50ms;
    o.HungTimeout = hung;
    o.CallTimeout = 1s;
    o.Loop = loop;
    o.Executor = Exec();
    return o;
  }

  // Silence after which a peer counts as gone; tests of that set it short.
  std::chrono::milliseconds hung = 2s;
  std::shared_ptr<task::DefaultPool> pool;
  std::shared_ptr<io::Loop> loop;
};

// A link server accepting on a thread of its own until the holder goes.
struct RunningServer {
  explicit RunningServer(server::Options o) {
    auto [s, err] = server::NewServer(std::move(o));
    if (err) {
      error = err;
      return;
    }
    srv = s;
    runner = std::thread([s] { IgnoreOnTeardown(s->Start()); });
  }
  ~RunningServer() {
    if (!srv) return;
    IgnoreOnTeardown(srv->Stop());
    runner.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Error error;  // NewServer's
  std::shared_ptr<server::Server> srv;
  std::thread runner;
};

}  // namespace tarn::transporter::testing
