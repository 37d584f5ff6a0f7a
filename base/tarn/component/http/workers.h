// The threads that run the HTTP handlers: at most `size` at once. A handler that has waited on a
// peer (a storage call, PeerWait) for kHandOverAfter while a request waits for a worker gives its
// place to another thread, so the requests that need no such peer are not queued behind a peer
// that stalls; back from its wait it runs again once fewer than `size` run, before any new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "tarn/admit/admit.h"
#include "tarn/component/http/http.h"

namespace tarn::http {

class Workers {
 public:
  // A wait shorter than this keeps its place: a storage that answers keeps to `size` threads.
  static constexpr std::chrono::milliseconds kHandOverAfter{200};

  // size: handlers running at once; handedMax: waits handed over at once, each thread of which
  // runs another handler meanwhile.
  Workers(int64_t size, int64_t handedMax);
  // Release.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs task on a worker: at once while fewer than size run, else in order once one is free. A
  // task that throws is reported; the worker goes on.
  void Run(std::function<void()> task);
  // Runs what is queued, then ends and joins the threads.
  void Release();
  // Threads alive, waits handed over, handlers back from a wait waiting for a place (tests).
  int64_t Threads();
  int64_t HandedOver();
  int64_t Returning();

 private:
  friend class PeerWait;
  void BeginWait(PeerWait* w);
  void EndWait(PeerWait* w);

  struct Thread {
    std::thread thread;
    bool done = false;  // returned; joined by the next Grow or by Release
  };
  void Loop(Thread& self);
  // Hands the oldest waits over once due, while a task waits for a place.
  void Watch();
  static void RunOne(std::function<void()>& task);
  // Under mu_: wakes or starts a thread when a task waits and a handler may run. False when no
  // thread could be started and none is alive.
  bool Grow();
  // Under mu_: a task waits for a place held by a wait not handed over.
  bool Stuck() const;
  // Under mu_: tells the watcher when it waits for nothing and a wait may now be handed over.
  void WakeWatcher();

  const int64_t size_;
  const int64_t handedMax_;
  std::mutex mu_;
  std::condition_variable cv_;     // threads waiting for a task
  std::condition_variable back_;   // handlers back from a wait, waiting for a place
  std::condition_variable watch_;  // the watcher
  std::deque<std::function<void()>> queue_;
  int64_t running_ = 0;         // handlers holding a place
  admit::Bound handOvers_;      // the waits handed over, handedMax_ at most
  int64_t returning_ = 0;       // handlers back from a wait handed over, waiting for a place
  int64_t idle_ = 0;            // threads waiting for a task
  PeerWait* oldest_ = nullptr;  // waits not handed over, oldest first
  PeerWait* newest_ = nullptr;
  bool released_ = false;
  bool watcherIdle_ = false;  // the watcher waits for a word, not for a wait's hand-over
  std::list<Thread> threads_;
  std::thread watcher_;
};

}  // namespace tarn::http
