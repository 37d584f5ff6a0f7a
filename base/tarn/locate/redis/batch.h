// The locator's writes, many callers' at a time: a bind or unbind waits for (or is posted to) the
// next batch, which sends the scripts of all its writes in one pipeline and then their events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn/core/redis/redis.h"
#include "tarn/errors/error.h"
#include "tarn/locate/locate.h"

namespace tarn::locate::redis::internal {

// The most writes one batch sends.
constexpr size_t kMaxBatch = 512;

// A bind or unbind waiting for its batch: its script call and the event to publish once the
// write took effect (a conditional write's only when it changed the store).
struct Write {
  tarn::redis::Argv argv;
  std::string channel;  // empty: nothing to publish
  std::string payload;
  // Set by the batch, under the batcher's lock.
  Error err;
  // A waiting caller's own, on its stack (Do); none for a posted write.
  std::condition_variable_any* cv = nullptr;
  // A posted write: no caller waits for it; this runs with its outcome once its batch is through.
  // One whose ctx ends while it is queued leaves the queue then (ErrCanceled): it waits neither
  // for its batch nor for the batches ahead of it; one whose ctx ends while its batch is in
  // flight is answered then too (ErrCanceled: its outcome is not known), and its batch goes on.
  std::function<void(Error)> then;
  std::stop_token ctx;
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  // then has been run or handed out: by its batch, or by its poster giving up while it was in
  // flight. Whoever sets it first completes the write.
  std::atomic<bool> answered{false};
  int64_t uid = 0;
  // A posted node binding is described only (user, name, node); the batch's leader makes its
  // script call and event, off the poster's thread. nid is also the node id every node write is
  // made under (empty for a gate's): the id's standing decides whether it goes.
  std::string name, nid;
  // Its script answers {'OK'} when it changed the store and {'NO'} when it did not (an unbind of
  // a binding that names another instance, a binding written back that is there already).
  bool conditional = false;
  bool posted = false;
  bool done = false;  // under the batcher's lock
  bool described = false;
  // Set by its batch before it completes: the write took effect (a conditional one changed the
  // store), or it failed because the store could not be reached or could not serve it for now
  // (no answer, or a refusal that passes: loading, cluster down); its outcome may be unknown.
  bool took = false;
  bool unreached = false;
  // Its place in the batcher's queue (under the batcher's lock): taken out in constant time by a
  // poster that gives up, however long the queue.
  Write* prev = nullptr;
  Write* next = nullptr;
  bool queued = false;
  bool held = false;  // queued among the writes of a lapsed id (else in the queue)
};

// The writes waiting for a batch, in order, linked through the writes themselves.
class WriteQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  Write* front() const { return head_; }
  Write* back() const { return tail_; }
  void push_back(Write* w) {
    w->prev = tail_;
    w->next = nullptr;
    (tail_ ? tail_->next : head_) = w;
    tail_ = w;
    w->queued = true;
  }
  void push_front(Write* w) {
    w->prev = nullptr;
    w->next = head_;
    (head_ ? head_->prev : tail_) = w;
    head_ = w;
    w->queued = true;
  }
  void erase(Write* w) {
    if (!w->queued) return;
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
  }
  void pop_front() { erase(head_); }

 private:
  Write* head_ = nullptr;
  Write* tail_ = nullptr;
};

// Many callers' writes in few round trips. Writes queued while a batch is in flight go out
// together in the next batch, whatever their kind: their scripts in one pipeline (one write per
// node on a cluster), then, once every answer is in, the events of the writes that took effect in
// a second. So an event never precedes its write, and a caller returns (a posted write's
// completion runs) only after its event was published: one caller's writes and events keep the
// order of its calls, and so do a user's binds and unbinds, whoever posts them. On a cluster the
// client sends every event to one master, which passes them on in that order.
// One batch runs at a time, on the thread of a caller that waits for it or, for posted writes,
// on the batcher's own thread (started by the first post; woken only when a posted write finds
// no batch in flight, so a burst of posts costs one wake-up per batch, not per write). The
// completions of a batch's posted writes run on one task, in their order.
class Batcher {
 public:
  // prepare makes the script call and event of a described write.
  Batcher(tarn::redis::Client& client, std::stop_token ctx, std::function<void(Write&)> prepare)
      : client_(client), ctx_(std::move(ctx)), prepare_(std::move(prepare)) {}
  // Posted writes still queued go out (their context is cancelled by then, so they fail fast)
  // before this returns; their completions are handed to tasks as usual.
  ~Batcher();

  // Queues w and waits for its batch. A caller whose token ends while its write is still queued
  // takes it back (ErrCanceled); a write already sent is waited for.
  Error Do(std::stop_token ctx, Write& w);

  // Queues w and returns at once; w->then runs with its outcome once its batch is through (on a
  // task; at once on the calling thread when the batcher is closed or w->ctx has ended).
  void Post(std::unique_ptr<Write> w);

  // The standing of node id nid: every write under it goes through here, so this is where it is
  // followed (Locator::Stand). Lapsed: a posted write waits, held in its order, and a waiting
  // caller's fails with ErrIdLapsed (also one queued when the lapse begins). Own: the writes that
  // waited go first. Taken: those that waited, and every later one, fail with ErrIdTaken unsent.
  void Stand(std::string_view nid, IdStanding standing);
  // The failures of writes under a lapsed id, and under an id another process holds.
  static Error ErrIdLapsed();
  static Error ErrIdTaken();

 private:
  // The batcher's thread: leads batches while writes are queued and no batch is in flight.
  void Run();

  // Wakes whoever leads the next batch: the first queued caller, or the batcher's thread for a
  // posted write; under mu_.
  void WakeNext();

  static void Complete(Write* w, Error err);
  // Runs the completions of a batch's posted writes, in order, on a task: never on a waiting
  // caller's thread (which may hold locks a completion needs), and the batcher's thread goes on
  // with the next batch meanwhile.
  static void Finish(std::vector<Write*> posted);

  // Takes a queued write back; under mu_.
  void Drop(Write& w);
  // The standing of a write's id (Own for a gate's); under mu_.
  IdStanding StandingOf(const Write& w) const;
  // Ends a write unsent with err: a posted one's completion is added to posted (run on a task),
  // a waiting caller is woken; under mu_.
  void Refuse(Write* w, Error err, std::vector<Write*>& posted);
  // A posted write's ctx ended: out of the queue and completed, unless its batch took it already.
  void Cancel(Write* w);
  // A posted write's ctx ended after its batch took it, while others of the batch may still wait
  // for Redis: its completion runs now; the write stays in the batch, which no longer completes
  // it.
  void Answer(Write* w);

  // Sends the writes at the head of the queue; under mu_, released meanwhile. The next waiter
  // in line leads the batch after. A batch that failed by an exception still ends (its writes
  // fail) and hands the exception back. Posted writes of the batch complete on a task.
  std::exception_ptr Lead(std::unique_lock<std::mutex>& l);

  // What ends a batch's round trips early: the batcher's ctx, or every write of a batch whose
  // writes were all posted by posters that may give up (a close out of time) having given up.
  // Their outcome is then unknown (ErrCanceled), as it would be at their time-out. In a batch
  // that also holds writes nobody gives up, a poster's giving up answers its own writes only.
  struct BatchCut {
    std::stop_source src;
    std::atomic<size_t> left{0};
    std::deque<std::stop_callback<std::function<void()>>> ends;
    std::optional<std::stop_callback<std::function<void()>>> closed;
  };
  static bool MayEnd(const Write& w) { return w.posted && w.ctx.stop_possible(); }
  std::unique_ptr<BatchCut> Cut(const std::vector<Write*>& batch);
  void Send(const std::vector<Write*>& batch, const std::unique_ptr<BatchCut>& cut);

  tarn::redis::Client& client_;
  std::stop_token ctx_;
  std::function<void(Write&)> prepare_;
  std::mutex mu_;  // guards queue_, held_, standing_, busy_, idle_, closed_ and the writes' results
  WriteQueue queue_;
  // The posted writes under lapsed ids, in their order: all of them came off the queue's head, so
  // they go back there, ahead of every write queued since, once their id is Own again.
  WriteQueue held_;
  std::map<std::string, IdStanding, std::less<>> standing_;  // the ids that are not Own
  // Completions of writes their posters gave up, run together on one task.
  struct Cancelled {
    std::mutex mu;
    std::vector<std::function<void()>> runs;
    bool posted = false;  // a task will run them
  };
  std::shared_ptr<Cancelled> cancelled_ = std::make_shared<Cancelled>();
  // Runs fn on a task with the other completions of givings up.
  static void Later(const std::shared_ptr<Cancelled>& c, std::function<void()> fn);
  bool busy_ = false;
  bool idle_ = false;    // the batcher's thread waits for work
  bool closed_ = false;  // no more posts; the thread ends once the queue is empty
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace tarn::locate::redis::internal
