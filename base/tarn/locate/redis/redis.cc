#include "tarn/locate/redis/redis.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "tarn/encoding/json/json.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::locate::redis {
namespace {

using tarn::redis::Client;
using tarn::redis::PubSub;
using xsync::ChildContext;

constexpr const char* kExpiry = "172800";  // 48 h, in seconds
constexpr size_t kQueueSize = 16;

// The locator's writes, each one script call: atomic, and one command that a cluster routes by
// its key. A bind writes its key and renews the expiry together, so that a key never stays
// without its expiry; an unbind removes a binding only while it still names the instance and
// answers {'OK'} when it did ({'NO'} otherwise).
constexpr char kGateBindScript[] = R"(redis.call('SET', KEYS[1], ARGV[1], 'KEEPTTL')
redis.call('EXPIRE', KEYS[1], ARGV[2])
return 1)";

constexpr char kNodeBindScript[] = R"(redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return 1)";

constexpr char kGateUnbindScript[] = R"(local v = redis.call('GET', KEYS[1])
if v == false or v == '' or v ~= ARGV[1] then
  return {'NO'}
end
redis.call('DEL', KEYS[1])
return {'OK'})";

constexpr char kNodeUnbindScript[] = R"(local v = redis.call('HGET', KEYS[1], ARGV[1])
if v == false or v == '' or v ~= ARGV[2] then
  return {'NO'}
end
redis.call('HDEL', KEYS[1], ARGV[1])
return {'OK'})";

// The most writes one batch sends.
constexpr size_t kMaxBatch = 512;

// A bind or unbind waiting for its batch: its script call and the event to publish once the
// write took effect (an unbind's only when it removed the binding).
struct Write {
  tarn::redis::Argv argv;
  std::string channel;  // empty: nothing to publish
  std::string payload;
  // Set by the batch, under the batcher's lock.
  Error err;
  // A waiting caller's own, on its stack (Do); none for a posted write.
  std::condition_variable_any* cv = nullptr;
  // A posted write: no caller waits for it; this runs with its outcome once its batch is through.
  std::function<void(Error)> then;
  int64_t uid = 0;
  // A posted node binding is described only (user, name, node); the batch's leader makes its
  // script call and event, off the poster's thread.
  std::string name, nid;
  bool unbind = false;
  bool done = false;  // under the batcher's lock
  bool described = false;
};

// Many callers' writes in few round trips. Writes queued while a batch is in flight go out
// together in the next batch: their scripts in one pipeline (one write per node on a cluster),
// then, once every answer is in, the events of the writes that took effect in a second. So an
// event never precedes its write, and a caller returns (a posted write's completion runs) only
// after its event was published: one caller's writes and events keep the order of its calls. On
// a cluster the client sends every event to one master, which passes them on in that order.
// One batch runs at a time, on the thread of a caller that waits for it or, for posted writes,
// on the batcher's own thread (started by the first post; woken only when a posted write finds
// no batch in flight, so a burst of posts costs one wake-up per batch, not per write). The
// completions of a batch's posted writes run on one task, in their order.
class Batcher {
 public:
  // prepare makes the script call and event of a described write.
  Batcher(Client& client, std::stop_token ctx, std::function<void(Write&)> prepare)
      : client_(client), ctx_(std::move(ctx)), prepare_(std::move(prepare)) {}
  // Posted writes still queued go out (their context is cancelled by then, so they fail fast)
  // before this returns; their completions are handed to tasks as usual.
  ~Batcher() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Queues w and waits for its batch. A caller whose token ends while its write is still queued
  // takes it back (ErrCanceled); a write already sent is waited for.
  Error Do(std::stop_token ctx, Write& w) {
    std::unique_lock l(mu_);
    if (ctx.stop_requested()) return tarn::redis::ErrCanceled();
    std::condition_variable_any cv;
    w.cv = &cv;
    queue_.push_back(&w);
    for (;;) {
      if (w.done) return w.err;
      if (!busy_) {
        if (std::exception_ptr thrown = Lead(l)) {
          if (!w.done) Drop(w);  // not sent: the caller gets the exception
          std::rethrow_exception(thrown);
        }
        continue;
      }
      w.cv->wait(l, ctx, [&] { return w.done || !busy_; });
      if (w.done || !ctx.stop_requested()) continue;
      auto it = std::find(queue_.begin(), queue_.end(), &w);
      if (it == queue_.end()) {
        w.cv->wait(l, [&] { return w.done; });  // in flight
        return w.err;
      }
      Drop(w);
      return tarn::redis::ErrCanceled();
    }
  }

  // Queues w and returns at once; w->then runs with its outcome once its batch is through (on a
  // task; at once on the calling thread when the batcher is closed).
  void Post(std::unique_ptr<Write> w) {
    std::unique_lock l(mu_);
    if (closed_) {
      l.unlock();
      Complete(w.release(), tarn::redis::ErrCanceled());  // Complete owns it from here
      return;
    }
    queue_.push_back(w.release());
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    } else if (!busy_ && idle_) {
      wake_.notify_one();
    }
  }

 private:
  // The batcher's thread: leads batches while writes are queued and no batch is in flight.
  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (!busy_ && !queue_.empty()) {
        if (std::exception_ptr thrown = Lead(l)) {
          try {
            std::rethrow_exception(thrown);
          } catch (const std::exception& e) {
            log::Errorf("location batch failed: %s", e.what());
          } catch (...) {
            log::Errorf("location batch failed");
          }
        }
        continue;
      }
      if (closed_ && queue_.empty()) return;
      idle_ = true;
      wake_.wait(l);
      idle_ = false;
    }
  }

  // Wakes whoever leads the next batch: the first queued caller, or the batcher's thread for a
  // posted write; under mu_.
  void WakeNext() {
    if (busy_ || queue_.empty()) return;
    if (queue_.front()->then) {
      if (idle_) wake_.notify_one();
    } else {
      queue_.front()->cv->notify_one();
    }
  }

  static void Complete(Write* w, Error err) {
    std::unique_ptr<Write> owned(w);
    tarn::xcall::Call([&] { w->then(std::move(err)); });
  }
  // Runs the completions of a batch's posted writes, in order, on a task: never on a waiting
  // caller's thread (which may hold locks a completion needs), and the batcher's thread goes on
  // with the next batch meanwhile.
  static void Finish(std::vector<Write*> posted) {
    if (posted.empty()) return;
    auto run = std::make_shared<std::vector<Write*>>(std::move(posted));
    tarn::task::AddTask([run] {
      // A completion often sends (a reply that waited for its user's binding): the batch's
      // sends wake each link writer once, after the last completion.
      tarn::transporter::client::HeldWakes held;
      for (Write* w : *run) Complete(w, w->err);
    });
  }

  // Takes a queued write back; under mu_.
  void Drop(Write& w) {
    auto it = std::find(queue_.begin(), queue_.end(), &w);
    if (it != queue_.end()) queue_.erase(it);
    WakeNext();
  }

  // Sends the writes at the head of the queue; under mu_, released meanwhile. The next waiter
  // in line leads the batch after. A batch that failed by an exception still ends (its writes
  // fail) and hands the exception back. Posted writes of the batch complete on a task.
  std::exception_ptr Lead(std::unique_lock<std::mutex>& l) {
    busy_ = true;
    std::vector<Write*> batch;
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    l.unlock();
    std::exception_ptr thrown;
    try {
      for (Write* w : batch) {
        if (w->described) prepare_(*w);
      }
      Send(batch);
    } catch (...) {
      thrown = std::current_exception();
    }
    l.lock();
    std::vector<Write*> posted;
    for (Write* w : batch) {
      if (thrown && !w->err) w->err = NewTextError("locate: batch failed");
      if (w->then) {
        posted.push_back(w);
        continue;
      }
      w->done = true;
      w->cv->notify_one();
    }
    busy_ = false;
    WakeNext();
    if (!posted.empty()) {
      l.unlock();
      Finish(std::move(posted));
      l.lock();
    }
    return thrown;
  }

  void Send(const std::vector<Write*>& batch) {
    std::vector<tarn::redis::Argv> cmds;
    cmds.reserve(batch.size());
    for (Write* w : batch) cmds.push_back(std::move(w->argv));
    auto [replies, err] = client_.Pipeline(ctx_, cmds);
    std::vector<tarn::redis::Argv> events;
    for (size_t i = 0; i < batch.size(); ++i) {
      Write& w = *batch[i];
      if (i >= replies.size()) {
        w.err = err ? err : NewTextError("locate: unexpected reply count");
        continue;
      }
      const tarn::redis::Reply& r = replies[i];
      if (r.type == tarn::redis::Reply::Type::Error) {
        w.err = NewTextError(r.str);
        continue;
      }
      if (w.unbind) {
        if (r.type != tarn::redis::Reply::Type::Array || r.elements.size() != 1) {
          w.err = NewTextError("locate: unexpected unbind reply");
          continue;
        }
        if (r.elements[0].str != "OK") continue;  // not bound to that instance: no event
      }
      if (!w.channel.empty()) {
        events.push_back({"PUBLISH", std::move(w.channel), std::move(w.payload)});
      }
    }
    if (events.empty()) return;
    // A lost event is logged; the write stands.
    if (Error perr = client_.Pipeline(ctx_, events).second) {
      log::Errorf("location event broadcast failed: %v", perr);
    }
  }

  Client& client_;
  std::stop_token ctx_;
  std::function<void(Write&)> prepare_;
  std::mutex mu_;  // guards queue_, busy_, idle_, closed_ and the writes' results
  std::deque<Write*> queue_;
  bool busy_ = false;
  bool idle_ = false;    // the batcher's thread waits for work
  bool closed_ = false;  // no more posts; the thread ends once the queue is empty
  std::condition_variable wake_;
  std::thread thread_;
};

// Unbinds that failed, made again in the background until one succeeds (the script removed the
// binding, or found it names another instance and left it), or its attempts run out; what is given
// up is logged. A later bind of the same user and name drops a retry still waiting, so a retry
// never removes a binding made after the unbind it stands for: a retry already sent went to the
// batcher before that bind, and the batcher keeps the order (retries are posted under mu_, and a
// bind takes mu_ before its write is queued).
class Unbinds : public std::enable_shared_from_this<Unbinds> {
 public:
  struct Item {
    bool gate = false;
    int64_t uid = 0;
    std::string name;  // the node service name; empty for a gate
    std::string id;    // the gate or node the binding must still name
  };
  // Sends one attempt of an unbind; done runs with its outcome.
  using Post = std::function<void(const Item&, std::function<void(Error)> done)>;

  // The most unbinds waiting at once; more are given up at once.
  static constexpr size_t kMaxPending = 100000;

  Unbinds(const Options& o, Post post)
      : retries_(std::max<int64_t>(0, o.UnbindRetries)),
        min_(std::max(o.UnbindRetryMin, std::chrono::nanoseconds(1))),
        max_(std::max(o.UnbindRetryMax, min_)),
        post_(std::move(post)) {}

  // Takes an unbind over whose first attempt failed with err.
  void Add(Item item, const Error& err) {
    std::string what = What(item);
    std::lock_guard l(mu_);
    if (closed_ || retries_ == 0) {
      log::Errorf("failed to unbind user %d from %s: %v; given up", item.uid, what, err);
      return;
    }
    std::string key = Key(item.gate, item.uid, item.name);
    auto it = waiting_.find(key);
    if (it == waiting_.end() && waiting_.size() >= kMaxPending) {
      log::Errorf("failed to unbind user %d from %s: %v; given up: %d unbinds already wait",
                  item.uid, what, err, waiting_.size());
      return;
    }
    if (it != waiting_.end()) Unschedule(key, it->second);
    Entry& e = waiting_[key];
    e.item = std::move(item);
    e.attempts = 1;
    e.delay = min_;
    e.gen = ++gen_;
    Schedule(key, e);
    count_.store(waiting_.size(), std::memory_order_relaxed);
    log::Warnf("failed to unbind user %d from %s: %v; retrying in %s", e.item.uid, what, err,
               xfmt::DurationString(e.delay));
    if (!thread_.joinable()) {
      thread_ = std::jthread([self = shared_from_this()](std::stop_token st) { self->Run(st); });
    }
    cv_.notify_all();
  }

  // A bind of the user under this name (a gate bind: name empty) is about to be queued.
  void Cancel(bool gate, int64_t uid, std::string_view name) {
    if (count_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard l(mu_);
    auto it = waiting_.find(Key(gate, uid, name));
    if (it == waiting_.end()) return;
    log::Infof("unbind of user %d from %s dropped: the user was bound again", uid,
               What(it->second.item));
    Unschedule(it->first, it->second);
    waiting_.erase(it);
    count_.store(waiting_.size(), std::memory_order_relaxed);
  }

  // Stops the retries. Unbinds still waiting are given up and logged; those in flight log their
  // own outcome.
  void Close() {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::lock_guard l(mu_);
    for (auto& [due, key] : due_) {
      auto it = waiting_.find(key);
      if (it == waiting_.end()) continue;
      log::Errorf(
          "failed to unbind user %d from %s after %d attempts: %v; given up: the locator "
          "closed",
          it->second.item.uid, What(it->second.item), it->second.attempts, it->second.last);
      waiting_.erase(it);
    }
    due_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Item item;
    int64_t attempts = 0;  // made so far
    std::chrono::nanoseconds delay{0};
    Clock::time_point due;
    bool scheduled = false;  // in due_; else in flight
    uint64_t gen = 0;
    Error last;
  };

  static std::string Key(bool gate, int64_t uid, std::string_view name) {
    return (gate ? "g" : "n") + std::to_string(uid) + "\n" + std::string(name);
  }
  static std::string What(const Item& i) {
    return i.gate ? "gate " + i.id : "node " + i.id + " (" + i.name + ")";
  }

  // Under mu_.
  void Schedule(const std::string& key, Entry& e) {
    e.due = Clock::now() + e.delay;
    e.scheduled = true;
    due_.emplace(e.due, key);
  }
  void Unschedule(const std::string& key, Entry& e) {
    if (!e.scheduled) return;
    auto [a, b] = due_.equal_range(e.due);
    for (auto it = a; it != b; ++it) {
      if (it->second == key) {
        due_.erase(it);
        break;
      }
    }
    e.scheduled = false;
  }

  void Run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(l, st, [&] { return !due_.empty(); });
        continue;
      }
      auto next = due_.begin()->first;
      if (Clock::now() < next) {
        cv_.wait_until(l, st, next, [&] { return !due_.empty() && due_.begin()->first < next; });
        continue;
      }
      while (!due_.empty() && due_.begin()->first <= Clock::now()) {
        std::string key = due_.begin()->second;
        due_.erase(due_.begin());
        auto it = waiting_.find(key);
        if (it == waiting_.end()) continue;
        it->second.scheduled = false;
        post_(it->second.item, [self = shared_from_this(), key, gen = it->second.gen](Error err) {
          self->Done(key, gen, std::move(err));
        });
      }
    }
  }

  void Done(const std::string& key, uint64_t gen, Error err) {
    std::lock_guard l(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end() || it->second.gen != gen) return;  // dropped or taken over since
    Entry& e = it->second;
    ++e.attempts;
    if (!err) {
      log::Infof("unbind of user %d from %s done on attempt %d", e.item.uid, What(e.item),
                 e.attempts);
    } else if (closed_ || e.attempts > retries_) {
      log::Errorf("failed to unbind user %d from %s after %d attempts: %v; given up%s", e.item.uid,
                  What(e.item), e.attempts, err, closed_ ? ": the locator closed" : "");
    } else {
      e.last = std::move(err);
      e.delay = std::min(e.delay * 2, max_);
      Schedule(key, e);
      cv_.notify_all();
      return;
    }
    waiting_.erase(it);
    count_.store(waiting_.size(), std::memory_order_relaxed);
  }

  const int64_t retries_;
  const std::chrono::nanoseconds min_, max_;
  Post post_;
  std::mutex mu_;  // before the batcher's
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::string> due_;  // waiting unbinds by their next attempt
  std::unordered_map<std::string, Entry> waiting_;     // scheduled or in flight, by key
  std::atomic<size_t> count_{0};                       // waiting_.size()
  uint64_t gen_ = 0;
  bool closed_ = false;
  std::jthread thread_;
};

// Merges concurrent identical lookups into one request.
class Group {
 public:
  [[nodiscard]] std::pair<std::string, Error> Do(
      const std::string& key, const std::function<std::pair<std::string, Error>()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<Call>();
        calls_[key] = call;
        leader = true;
      }
    }
    if (leader) {
      auto result = fn();
      {
        std::lock_guard lock(mu_);
        calls_.erase(key);
      }
      std::lock_guard lock(call->mu);
      call->result = result;
      call->done = true;
      call->cv.notify_all();
      return result;
    }
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
    return call->result;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::pair<std::string, Error> result;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

// A bounded queue of lists for one watcher. Both ends give up once the watcher's context ends.
using Queue = xsync::BoundedQueue<std::vector<Event>, kQueueSize>;

class LocatorImpl;
class WatcherMgr;

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(std::shared_ptr<WatcherMgr> mgr, uint64_t index, std::stop_token parent)
      : mgr_(std::move(mgr)), index_(index), ctx_(std::move(parent)) {}
  [[nodiscard]] std::pair<std::vector<Event>, Error> Next() override;
  Error Stop() override;

  bool armed() const { return armed_.load(); }
  // Queues a list, waiting while the queue is full; gives up once the watcher has stopped.
  void Push(const auto& list) { queue_.Push(list, ctx_.token()); }

 private:
  std::shared_ptr<WatcherMgr> mgr_;
  uint64_t index_;
  ChildContext ctx_;  // a child of the manager's
  std::atomic<bool> armed_{false};
  std::atomic<bool> stopped_{false};
  Queue queue_;
};

// One per distinct set of watched kinds. Lock order: mu_ (watchers) before sub_mu_.
class WatcherMgr : public std::enable_shared_from_this<WatcherMgr> {
 public:
  WatcherMgr(std::weak_ptr<LocatorImpl> loc, std::shared_ptr<Client> client, const Options& opts,
             std::stop_token parent, std::string key, std::vector<std::string> channels,
             std::shared_ptr<PubSub> sub)
      : loc_(std::move(loc)),
        client_(std::move(client)),
        min_(opts.ResubscribeMin),
        max_(opts.ResubscribeMax),
        ctx_(std::move(parent)),
        key_(std::move(key)),
        channels_(std::move(channels)),
        sub_(std::move(sub)) {}
  ~WatcherMgr() {
    ctx_.Cancel();
    if (auto sub = Sub()) IgnoreOnTeardown(sub->Close());
    if (thread_.joinable()) {
      // The task holds the manager, so the last reference may drop on the task itself.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  // A new watcher, or null once the manager has lost its last watcher.
  std::shared_ptr<WatcherImpl> Fork() {
    std::unique_lock lock(mu_);
    if (closed_) return nullptr;
    auto w = std::make_shared<WatcherImpl>(shared_from_this(), ++counter_, ctx_.token());
    watchers_[counter_] = w;
    return w;
  }

  Error Remove(uint64_t index);

 private:
  void Run();
  void Broadcast(const std::vector<Event>& events) {
    std::shared_lock lock(mu_);
    for (auto& [i, w] : watchers_) {
      if (w->armed()) w->Push(events);
    }
  }
  std::shared_ptr<PubSub> Sub() {
    std::lock_guard lock(sub_mu_);
    return sub_;
  }

  std::weak_ptr<LocatorImpl> loc_;
  std::shared_ptr<Client> client_;
  std::chrono::nanoseconds min_, max_;
  ChildContext ctx_;
  std::string key_;
  std::vector<std::string> channels_;
  std::mutex sub_mu_;
  std::shared_ptr<PubSub> sub_;
  std::shared_mutex mu_;
  uint64_t counter_ = 0;
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<WatcherImpl>> watchers_;
  std::thread thread_;
};

class LocatorImpl final : public Locator, public std::enable_shared_from_this<LocatorImpl> {
 public:
  explicit LocatorImpl(Options opts);
  ~LocatorImpl() override;

  Error BindGate(std::stop_token ctx, int64_t uid, std::string_view gid) override;
  Error BindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                 std::string_view nid) override;
  void BindNodeAsync(int64_t uid, std::string_view name, std::string_view nid,
                     std::function<void(Error)> then) override;
  [[nodiscard]] std::pair<std::string, Error> LocateGate(std::stop_token ctx, int64_t uid) override;
  [[nodiscard]] std::pair<std::string, Error> LocateNode(std::stop_token ctx, int64_t uid,
                                                         std::string_view name) override;
  [[nodiscard]] std::pair<std::vector<std::string>, Error> LocateGates(
      std::stop_token ctx, const std::vector<int64_t>& uids) override;
  std::string Name() const override { return "redis"; }
  Error UnbindGate(std::stop_token ctx, int64_t uid, std::string_view gid) override;
  Error UnbindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                   std::string_view nid) override;
  [[nodiscard]] std::pair<std::shared_ptr<Watcher>, Error> Watch(
      std::stop_token ctx, std::vector<std::string>& kinds) override;

  Client& client() { return *opts_.Client; }
  // Removes the manager stored under key when it is mgr.
  void Drop(const std::string& key, const WatcherMgr* mgr) {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end() && it->second.get() == mgr) mgrs_.erase(it);
  }

 private:
  std::string GateKey(int64_t uid) const {
    return opts_.Prefix + ":locate:user:" + std::to_string(uid) + ":gate";
  }
  std::string NodeKey(int64_t uid) const {
    return opts_.Prefix + ":locate:user:" + std::to_string(uid) + ":node";
  }
  std::string Channel(std::string_view kind) const {
    return opts_.Prefix + ":locate:cluster:" + std::string(kind) + ":event";
  }
  // Runs a write script through the batcher with the event it announces.
  Error Apply(std::stop_token ctx, const char* script, std::vector<std::string> keysAndArgs,
              bool unbind, EventType type, int64_t uid, std::string_view insID,
              std::string_view name);
  // Hands an unbind whose attempt failed to the retries (not once the locator is closing).
  void Retry(bool gate, int64_t uid, std::string_view name, std::string_view id, const Error& err);
  // Fills w with a write script and the event it announces.
  void Prepare(Write& w, const char* script, std::vector<std::string> keysAndArgs, bool unbind,
               EventType type, int64_t uid, std::string_view insID, std::string_view name) const;

  Error err_;
  Options opts_;
  bool own_client_ = false;
  std::optional<ChildContext> ctx_;
  std::optional<Batcher> batch_;
  std::shared_ptr<Unbinds> unbinds_;  // closed before batch_ goes
  Group group_;
  std::mutex mu_;  // guards mgrs_
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs_;
};

// ---- watcher ------------------------------------------------------------------------------------

std::pair<std::vector<Event>, Error> WatcherImpl::Next() {
  armed_ = true;
  auto events = queue_.Pop(ctx_.token());
  if (!events) return {{}, cluster::ErrCanceled()};
  return {std::move(*events), nullptr};
}

Error WatcherImpl::Stop() {
  if (stopped_.exchange(true)) return nullptr;
  ctx_.Cancel();  // also frees a broadcast waiting on this queue
  return mgr_->Remove(index_);
}

Error WatcherMgr::Remove(uint64_t index) {
  bool last;
  {
    std::unique_lock lock(mu_);
    watchers_.erase(index);
    last = watchers_.empty();
    if (last) closed_ = true;
  }
  if (!last) return nullptr;
  ctx_.Cancel();
  if (auto loc = loc_.lock()) loc->Drop(key_, this);
  Error err;
  if (auto sub = Sub()) err = sub->Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return err;
}

void WatcherMgr::Run() {
  auto token = ctx_.token();
  auto pause = min_;
  while (!token.stop_requested()) {
    auto sub = Sub();
    auto [m, err] = sub->Receive(token);
    if (err) {
      if (token.stop_requested()) return;
      log::Errorf("location subscription lost: %v", err);
      // Reopen the subscription with back-off until it is back or the manager ends.
      while (!token.stop_requested()) {
        if (!xsync::Sleep(token, pause)) return;
        pause = std::min(pause * 2, max_);
        auto next = client_->NewPubSub();
        if (Error serr = next->Subscribe(token, channels_)) {
          log::Errorf("location resubscribe failed: %v", serr);
          IgnoreOnTeardown(next->Close());
          continue;
        }
        {
          std::lock_guard lock(sub_mu_);
          if (token.stop_requested()) {
            IgnoreOnTeardown(next->Close());
            return;
          }
          sub_ = next;
        }
        IgnoreOnTeardown(sub->Close());
        pause = min_;
        break;
      }
      continue;
    }
    if (m.Kind != "message") continue;
    Event ev;
    if (Error derr = json::Unmarshal(m.Payload, &ev)) {
      log::Errorf("invalid payload, %s", m.Payload);
      continue;
    }
    Broadcast({ev});
  }
}

// ---- locator ------------------------------------------------------------------------------------

LocatorImpl::LocatorImpl(Options opts) {
  if (!opts.Client) {
    tarn::redis::Options ro;
    ro.Addrs = opts.Addrs;
    ro.DB = opts.DB;
    ro.Username = opts.Username;
    ro.Password = opts.Password;
    ro.MaxRetries = opts.MaxRetries;
    int set = !opts.CertFile.empty() + !opts.KeyFile.empty() + !opts.CaFile.empty();
    if (set == 3) {
      auto [tls, err] = tarn::tls::MakeRedisTLSConfig(opts.CertFile, opts.KeyFile, opts.CaFile);
      if (err) {
        err_ = err;
        return;
      }
      ro.TLS = tls;
    } else if (set != 0) {
      // Half a TLS configuration would silently send the password in the clear.
      const char* missing = opts.CertFile.empty()  ? "etc.locate.redis.certFile"
                            : opts.KeyFile.empty() ? "etc.locate.redis.keyFile"
                                                   : "etc.locate.redis.caFile";
      err_ =
          NewTextError(std::string("locate: TLS is partly configured: ") + missing + " is not set");
      return;
    }
    auto [client, err] = Client::New(std::move(ro));
    if (err) {
      err_ = err;
      return;
    }
    opts.Client = client;
    own_client_ = true;
  }
  opts_ = std::move(opts);
  ctx_.emplace(opts_.Ctx);
  batch_.emplace(*opts_.Client, ctx_->token(), [this](Write& w) {
    Prepare(w, kNodeBindScript, {NodeKey(w.uid), w.name, w.nid, kExpiry}, false,
            EventType::BindNode, w.uid, w.nid, w.name);
  });
  unbinds_ = std::make_shared<Unbinds>(
      opts_, [this](const Unbinds::Item& i, std::function<void(Error)> done) {
        auto w = std::make_unique<Write>();
        if (i.gate) {
          Prepare(*w, kGateUnbindScript, {GateKey(i.uid), i.id}, true, EventType::UnbindGate, i.uid,
                  i.id, "");
        } else {
          Prepare(*w, kNodeUnbindScript, {NodeKey(i.uid), i.name, i.id}, true,
                  EventType::UnbindNode, i.uid, i.id, i.name);
        }
        w->then = std::move(done);
        batch_->Post(std::move(w));
      });
}

LocatorImpl::~LocatorImpl() {
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs;
  {
    std::lock_guard lock(mu_);
    mgrs.swap(mgrs_);
  }
  if (ctx_) ctx_->Cancel();
  if (unbinds_) unbinds_->Close();
}

void LocatorImpl::Retry(bool gate, int64_t uid, std::string_view name, std::string_view id,
                        const Error& err) {
  if (ctx_->token().stop_requested()) return;
  unbinds_->Add({gate, uid, std::string(name), std::string(id)}, err);
}

Error LocatorImpl::Apply(std::stop_token ctx, const char* script,
                         std::vector<std::string> keysAndArgs, bool unbind, EventType type,
                         int64_t uid, std::string_view insID, std::string_view name) {
  Write w;
  Prepare(w, script, std::move(keysAndArgs), unbind, type, uid, insID, name);
  return batch_->Do(ctx, w);
}

void LocatorImpl::Prepare(Write& w, const char* script, std::vector<std::string> keysAndArgs,
                          bool unbind, EventType type, int64_t uid, std::string_view insID,
                          std::string_view name) const {
  Event ev;
  ev.UID = uid;
  ev.Type = type;
  ev.InsID = std::string(insID);
  bool gate = type == EventType::BindGate || type == EventType::UnbindGate;
  ev.InsKind = gate ? "gate" : "node";
  if (!gate) ev.InsName = std::string(name);
  w.argv = {"EVAL", script, "1"};
  for (auto& s : keysAndArgs) w.argv.push_back(std::move(s));
  w.unbind = unbind;
  auto [payload, err] = json::Marshal(ev);
  if (err) {
    log::Errorf("location event broadcast failed: %v", err);
  } else {
    w.channel = Channel(ev.InsKind);
    w.payload = std::move(payload);
  }
}

Error LocatorImpl::BindGate(std::stop_token ctx, int64_t uid, std::string_view gid) {
  if (err_) return err_;
  unbinds_->Cancel(true, uid, "");
  return Apply(ctx, kGateBindScript, {GateKey(uid), std::string(gid), kExpiry}, false,
               EventType::BindGate, uid, gid, "");
}

Error LocatorImpl::BindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                            std::string_view nid) {
  if (err_) return err_;
  unbinds_->Cancel(false, uid, name);
  return Apply(ctx, kNodeBindScript, {NodeKey(uid), std::string(name), std::string(nid), kExpiry},
               false, EventType::BindNode, uid, nid, name);
}

void LocatorImpl::BindNodeAsync(int64_t uid, std::string_view name, std::string_view nid,
                                std::function<void(Error)> then) {
  if (!then) then = [](Error) {};
  if (err_) {
    then(err_);
    return;
  }
  unbinds_->Cancel(false, uid, name);
  auto w = std::make_unique<Write>();
  w->described = true;
  w->uid = uid;
  w->name = name;
  w->nid = nid;
  w->then = std::move(then);
  batch_->Post(std::move(w));
}

std::pair<std::string, Error> LocatorImpl::LocateGate(std::stop_token ctx, int64_t uid) {
  if (err_) return {{}, err_};
  std::string key = GateKey(uid);
  // The lookup runs under the leader's token; followers share its answer.
  return group_.Do(key, [&]() -> std::pair<std::string, Error> {
    auto [v, err] = client().String(ctx, {"GET", key});
    if (err == tarn::redis::ErrNil()) return {{}, nullptr};
    return {std::move(v), err};
  });
}

// One pipeline of GETs for all the users: a fan-out locates its receivers in one round trip
// (one per node on a cluster, where the keys lie in many slots).
std::pair<std::vector<std::string>, Error> LocatorImpl::LocateGates(
    std::stop_token ctx, const std::vector<int64_t>& uids) {
  if (err_) return {{}, err_};
  if (uids.empty()) return {{}, nullptr};
  std::vector<tarn::redis::Argv> cmds;
  cmds.reserve(uids.size());
  for (int64_t uid : uids) cmds.push_back({"GET", GateKey(uid)});
  auto [replies, err] = client().Pipeline(ctx, cmds);
  if (err) return {{}, err};
  if (replies.size() != uids.size()) return {{}, NewTextError("locate: unexpected reply count")};
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (auto& r : replies) {
    if (r.type == tarn::redis::Reply::Type::Error) return {{}, NewTextError(r.str)};
    out.push_back(r.IsNil() ? std::string() : std::move(r.str));
  }
  return {std::move(out), nullptr};
}

std::pair<std::string, Error> LocatorImpl::LocateNode(std::stop_token ctx, int64_t uid,
                                                      std::string_view name) {
  if (err_) return {{}, err_};
  std::string key = NodeKey(uid);
  std::string field(name);
  return group_.Do(key + "\n" + field, [&]() -> std::pair<std::string, Error> {
    auto [v, err] = client().String(ctx, {"HGET", key, field});
    if (err == tarn::redis::ErrNil()) return {{}, nullptr};
    return {std::move(v), err};
  });
}

// A failed unbind is also handed to the retries: the caller hears of the failure, and the binding
// goes once Redis answers again (or is left when it names another instance by then). One that
// its caller cancelled is not.
Error LocatorImpl::UnbindGate(std::stop_token ctx, int64_t uid, std::string_view gid) {
  if (err_) return err_;
  Error err = Apply(ctx, kGateUnbindScript, {GateKey(uid), std::string(gid)}, true,
                    EventType::UnbindGate, uid, gid, "");
  if (err && !ctx.stop_requested()) Retry(true, uid, "", gid, err);
  return err;
}

Error LocatorImpl::UnbindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                              std::string_view nid) {
  if (err_) return err_;
  Error err = Apply(ctx, kNodeUnbindScript, {NodeKey(uid), std::string(name), std::string(nid)},
                    true, EventType::UnbindNode, uid, nid, name);
  if (err && !ctx.stop_requested()) Retry(false, uid, name, nid, err);
  return err;
}

std::pair<std::shared_ptr<Watcher>, Error> LocatorImpl::Watch(std::stop_token ctx,
                                                              std::vector<std::string>& kinds) {
  if (err_) return {nullptr, err_};
  std::sort(kinds.begin(), kinds.end());
  std::string key;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) key += "&";
    key += kinds[i];
  }
  {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end()) {
      if (auto w = it->second->Fork()) return {w, nullptr};
    }
  }
  std::vector<std::string> channels;
  for (const auto& k : kinds) channels.push_back(Channel(k));
  auto sub = client().NewPubSub();
  if (Error err = sub->Subscribe(ctx, channels)) {
    IgnoreOnTeardown(sub->Close());
    return {nullptr, err};
  }
  auto mgr = std::make_shared<WatcherMgr>(weak_from_this(), opts_.Client, opts_, ctx_->token(), key,
                                          channels, sub);
  std::shared_ptr<WatcherImpl> w;
  {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end()) {
      // Another first Watch of these kinds won the race: use its manager.
      if (auto other = it->second->Fork()) {
        IgnoreOnTeardown(sub->Close());
        return {other, nullptr};
      }
    }
    mgrs_[key] = mgr;
    w = mgr->Fork();
  }
  mgr->Start();
  return {w, nullptr};
}

}  // namespace

#define TARN_OPTION(Name, Field, Type)       \
  Option Name(Type v) {                      \
    return [v](Options& o) { o.Field = v; }; \
  }
TARN_OPTION(WithAddrs, Addrs, std::vector<std::string>)
TARN_OPTION(WithDB, DB, int64_t)
TARN_OPTION(WithUsername, Username, std::string)
TARN_OPTION(WithPassword, Password, std::string)
TARN_OPTION(WithCertFile, CertFile, std::string)
TARN_OPTION(WithKeyFile, KeyFile, std::string)
TARN_OPTION(WithCaFile, CaFile, std::string)
TARN_OPTION(WithMaxRetries, MaxRetries, int64_t)
TARN_OPTION(WithPrefix, Prefix, std::string)
TARN_OPTION(WithContext, Ctx, std::stop_token)
TARN_OPTION(WithClient, Client, std::shared_ptr<tarn::redis::Client>)
#undef TARN_OPTION

Option WithResubscribeBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return [min, max](Options& o) {
    o.ResubscribeMin = min;
    o.ResubscribeMax = max;
  };
}

Option WithUnbindRetry(int64_t retries, std::chrono::nanoseconds min,
                       std::chrono::nanoseconds max) {
  return [retries, min, max](Options& o) {
    o.UnbindRetries = retries;
    o.UnbindRetryMin = min;
    o.UnbindRetryMax = max;
  };
}

std::shared_ptr<Locator> NewLocator(std::initializer_list<Option> opts) {
  Options o;
  etc::ReadInto("etc.locate.redis", &o);
  for (const auto& opt : opts) opt(o);
  return std::make_shared<LocatorImpl>(std::move(o));
}

}  // namespace tarn::locate::redis
