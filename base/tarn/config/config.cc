#include "tarn/config/config.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tarn/component/component.h"
#include "tarn/config/tree.h"
#include "tarn/env/plain_log.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/failure.h"
#include "tarn/errors/teardown.h"
#include "tarn/utils/xconv/xconv.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::config {
namespace {

// A published tree and its generation (the first load publishes generation 1).
struct Published {
  DynMap top;
  uint64_t generation = 0;
};
using Tree = std::shared_ptr<const Published>;

// Names stores and their readings across their lives: an address may come back, an id does not.
uint64_t NextId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Back-off between reads of a source's changes that keep failing. A few failures in a row are
// normal (a file removed between its event and its read); more mean the watch itself is broken.
constexpr auto kRetryDelay = std::chrono::seconds(1);
constexpr int kFailuresBeforeBackoff = 5;

class DefaultConfigurator final : public Configurator {
 public:
  explicit DefaultConfigurator(Options opts) : opts_(std::move(opts)) {
    if (!opts_.decoder) opts_.decoder = DefaultDecoder;
    if (!opts_.encoder) opts_.encoder = DefaultEncoder;
    if (!opts_.scanner) opts_.scanner = DefaultScanner;
    tree_ = std::make_shared<const Published>();
    LoadAll();
    WatchAll();
  }

  ~DefaultConfigurator() override {
    Close();
    // What a close in a stop left running is waited for here: only a store of the caller's own
    // is destroyed (the process's never is). The list no longer changes; a thread still marks
    // its own end under the lock, which is not held here.
    for (auto& f : followers_) {
      if (!f.thread.joinable()) continue;
      // Dropped from its own watching thread (by a callback): that thread ends right after.
      if (f.thread.get_id() == std::this_thread::get_id()) {
        f.thread.detach();
      } else {
        f.thread.join();
      }
    }
  }

  // In a stop, the watching threads are waited for until its end at most (component.h): one that
  // does not end by then is left running, and the stop keeps its bound.
  void Close() override {
    std::call_once(closed_, [this] {
      stop_.request_stop();
      {
        // A callback may close the store from a watching thread, which cannot wait for itself.
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(followers_mu_);
        auto others_ended = [&] {
          return std::all_of(followers_.begin(), followers_.end(), [&](const Follower& f) {
            return f.ended || f.thread.get_id() == self;
          });
        };
        if (const component::Deadline by = component::StopDeadline()) {
          followers_cv_.wait_until(lock, *by, others_ended);
        } else {
          followers_cv_.wait(lock, others_ended);
        }
        for (auto& f : followers_) {
          if (f.ended && f.thread.joinable()) f.thread.join();
        }
      }
      for (const auto& [name, source] : sources_) IgnoreOnTeardown(source->Close());
    });
  }

  std::optional<Dyn> Lookup(std::string_view pattern) const override {
    const Dyn* node = LookupKey(Current().top, pattern);
    if (node == nullptr) return std::nullopt;
    return *node;
  }

  std::optional<Dyn> Lookup(std::string_view pattern, uint64_t* generation) const override {
    const Published& p = Current();
    *generation = p.generation;
    const Dyn* node = LookupKey(p.top, pattern);
    if (node == nullptr) return std::nullopt;
    return *node;
  }

  [[nodiscard]] std::pair<Configurations, Error> Load(std::string_view source,
                                                      std::string_view file) override {
    auto it = sources_.find(source);
    if (it == sources_.end()) return {{}, errors::ErrNotFoundConfigSource};
    auto [cfgs, err] = it->second->Load(file);
    if (err) return {{}, err};
    for (auto& c : cfgs) {
      c->decoder = opts_.decoder;
      c->scanner = opts_.scanner;
    }
    return {std::move(cfgs), nullptr};
  }

  Error Set(std::string_view pattern, const Dyn& value) override {
    std::lock_guard lock(mu_);
    DynMap tree = Snapshot()->top;
    if (Error err = SetKey(tree, pattern, value)) return err;
    Publish(std::move(tree));
    return nullptr;
  }

  Error Store(std::string_view source, std::string_view file, const Dyn& content,
              bool override) override {
    if (content.IsNil()) return errors::ErrInvalidConfigContent;
    auto it = sources_.find(source);
    if (it == sources_.end()) return errors::ErrNotFoundConfigSource;

    std::string_view base = xfile::Base(file);
    std::string_view ext = xfile::Ext(base);
    std::string format(ext.empty() ? ext : ext.substr(1));
    std::string name(base.substr(0, base.size() - ext.size()));

    const Dyn& held = content.Indirect();
    std::string bytes;
    if ((held.type() == Type::Map || held.type() == Type::Record) && !override) {
      Tree tree = Snapshot();
      const Dyn* current = tree->top.Find(name);
      auto [encoded, err] = opts_.encoder(format, content);
      if (err) return err;
      if (current != nullptr && IsTable(*current)) {
        auto [decoded, derr] = opts_.decoder(format, encoded);
        if (derr) return derr;
        if (!IsTable(decoded)) return errors::ErrInvalidConfigContent;
        auto [merged, merr] =
            opts_.encoder(format, MakeTable(MergeTables(current->AsMap(), decoded.AsMap())));
        if (merr) return merr;
        encoded = std::move(merged);
      }
      bytes = std::move(encoded);
    } else if (held.type() == Type::Map || held.type() == Type::Record || IsList(held)) {
      auto [encoded, err] = opts_.encoder(format, content);
      if (err) return err;
      bytes = std::move(encoded);
    } else {
      bytes = xconv::String(content);
    }
    return it->second->Store(file, bytes);
  }

  void Watch(WatchCallbackFunc cb, std::vector<std::string> names) override {
    std::unique_lock lock(rw_);
    watchers_.push_back(
        std::make_shared<const WatcherRecord>(WatcherRecord{std::move(cb), std::move(names)}));
  }

 private:
  struct WatcherRecord {
    WatchCallbackFunc cb;
    std::vector<std::string> names;
  };

  // The current tree. Each thread keeps the snapshot it last read and takes a new one only
  // when the generation moved, so concurrent readers share no written memory. The snapshot
  // carries its own generation: one taken just after a publish may be newer than the count read
  // before it, never older.
  const Published& Current() const {
    struct Cache {
      uint64_t store = 0;
      Tree tree;
    };
    thread_local Cache cache;
    uint64_t generation = generation_.load(std::memory_order_acquire);
    if (cache.store != id_ || !cache.tree || cache.tree->generation != generation) {
      cache.tree = Snapshot();
      cache.store = id_;
    }
    return *cache.tree;
  }

  Tree Snapshot() const {
    std::lock_guard lock(tree_mu_);
    return tree_;
  }

  // Called with mu_ held (or before any reader exists).
  void Publish(DynMap tree) {
    const uint64_t generation = tree_->generation + 1;
    auto next = std::make_shared<const Published>(Published{std::move(tree), generation});
    {
      std::lock_guard lock(tree_mu_);
      tree_.swap(next);
    }
    generation_.store(generation, std::memory_order_release);
    // The old tree (in next) is released here, outside the lock.
  }

  void LoadAll() {
    for (const auto& s : opts_.sources) sources_.insert_or_assign(s->Name(), s);
    DynMap tree;
    for (const auto& s : opts_.sources) {
      auto [cfgs, err] = s->Load();
      if (err) {
        if (opts_.loadFailed) {
          opts_.loadFailed(err);
        } else {
          env::PlainLog("load configure failed: " + err.Text());
        }
        continue;
      }
      for (const auto& c : cfgs) {
        if (c->Content.empty()) continue;
        auto [value, derr] = opts_.decoder(c->Format, c->Content);
        if (derr) {
          if (Is(derr, errors::ErrInvalidFormat)) continue;
          if (opts_.decodeFailed) {
            opts_.decodeFailed(*c, derr, false);
          } else {
            env::PlainLog("decode configure failed: " + derr.Text());
          }
          continue;
        }
        tree.Set(Dyn::Text(c->Name), std::move(value));
      }
    }
    Publish(std::move(tree));
  }

  void WatchAll() {
    for (const auto& s : opts_.sources) {
      auto [watcher, err] = s->Watch(stop_.get_token());
      if (err) {
        env::PlainLog("watching configure change failed: " + err.Text());
        continue;
      }
      std::lock_guard lock(followers_mu_);
      Follower& f = followers_.emplace_back();
      f.thread = std::thread([this, &f, w = std::shared_ptr<Watcher>(std::move(watcher))] {
        Follow(*w);
        std::lock_guard ended(followers_mu_);
        f.ended = true;
        followers_cv_.notify_all();
      });
    }
  }

  // Runs on one thread per source until Close.
  void Follow(Watcher& watcher) {
    std::stop_token stop = stop_.get_token();
    int failures = 0;
    while (!stop.stop_requested()) {
      auto [cfgs, err] = watcher.Next();
      if (err) {
        // A watch that keeps failing must not spin.
        if (++failures >= kFailuresBeforeBackoff) {
          std::unique_lock lock(sleep_mu_);
          sleep_cv_.wait_for(lock, stop, kRetryDelay, [] { return false; });
        }
        continue;
      }
      failures = 0;
      std::vector<std::string> names;
      DynMap changed;
      for (const auto& c : cfgs) {
        if (c->Unread) {
          // A file of no known format is passed over in silence, as at its decoding.
          const bool known = !Is(opts_.decoder(c->Format, "").second, errors::ErrInvalidFormat);
          if (known && opts_.decodeFailed) opts_.decodeFailed(*c, c->Unread, true);
          continue;
        }
        if (c->Content.empty()) continue;
        auto [value, derr] = opts_.decoder(c->Format, c->Content);
        if (derr) {
          if (opts_.decodeFailed && !Is(derr, errors::ErrInvalidFormat)) {
            opts_.decodeFailed(*c, derr, true);
          }
          continue;
        }
        names.push_back(c->Name);
        changed.Set(Dyn::Text(c->Name), std::move(value));
      }
      {
        std::lock_guard lock(mu_);
        Publish(MergeTables(Snapshot()->top, changed));
      }
      if (!names.empty()) Notify(names);
    }
    IgnoreOnTeardown(watcher.Stop());
  }

  void Notify(const std::vector<std::string>& names) {
    // Callbacks run on a copy of the list, outside the lock, so one may register a watcher.
    std::vector<std::shared_ptr<const WatcherRecord>> records;
    {
      std::shared_lock lock(rw_);
      records = watchers_;
    }
    for (const auto& r : records) {
      std::vector<std::string> told;
      if (r->names.empty()) {
        told = names;
      } else {
        for (const auto& n : names) {
          if (std::find(r->names.begin(), r->names.end(), n) != r->names.end()) told.push_back(n);
        }
        if (told.empty()) continue;
      }
      // The store sits below the logger: a failing callback is reported on the standard error,
      // classified as every other boundary does.
      try {
        r->cb(told);
      } catch (...) {
        env::PlainLog(errors::CurrentFailure().Line());
      }
    }
  }

  Options opts_;
  std::map<std::string, std::shared_ptr<Source>, std::less<>> sources_;
  // Lock order: mu_, then tree_mu_. Readers take tree_mu_ only when the generation moved.
  std::mutex mu_;               // serialises writers of the tree
  mutable std::mutex tree_mu_;  // guards the pointer tree_, held only to copy or swap it
  Tree tree_;                   // read without tree_mu_ only by writers, under mu_
  std::atomic<uint64_t> generation_{0};
  const uint64_t id_ = NextId();
  std::shared_mutex rw_;  // guards watchers_
  std::vector<std::shared_ptr<const WatcherRecord>> watchers_;
  std::stop_source stop_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  // One watching thread per source; a deque, so that a thread's own entry never moves.
  struct Follower {
    std::thread thread;
    bool ended = false;  // under followers_mu_: the thread is done with the store
  };
  std::mutex followers_mu_;
  std::condition_variable followers_cv_;
  std::deque<Follower> followers_;
  std::once_flag closed_;
};

struct Slot {
  std::mutex mu;
  std::shared_ptr<Configurator> c;
};

Slot& ProcessSlot() {
  static auto* slot = new Slot();
  return *slot;
}

}  // namespace

namespace {

// What this thread last recorded of each key of one Readings: the generation it was taken at.
// One Readings at a time: a thread reads the settings of one store (the process's), and a store
// read after another starts afresh.
struct ThreadRecord {
  uint64_t readings = 0;
  std::unordered_map<std::string, uint64_t> taken;
};

ThreadRecord& Mine() {
  thread_local ThreadRecord record;
  return record;
}

}  // namespace

Readings::Readings() : id_(NextId()) {}

Readings::Entry& Readings::At(const std::string& key, const MakeCheck& make) {
  Entry& e = entries_[key];
  if (!e.check && make) e.check = make();
  return e;
}

void Readings::Took(const std::string& key, uint64_t generation, const Dyn* v,
                    const MakeCheck& make) {
  ThreadRecord& mine = Mine();
  if (mine.readings == id_) {
    auto it = mine.taken.find(key);
    if (it != mine.taken.end() && it->second == generation) return;
  }
  {
    std::lock_guard lock(mu_);
    Entry& e = At(key, make);
    if (generation >= e.inForceAt) {
      e.inForceAt = generation;
      if (v != nullptr) {
        e.inForce = *v;
      } else {
        e.inForce.reset();
      }
    }
    if (generation >= e.seen) {
      e.seen = generation;
      // A value told from this very tree stays told (another reader reads the key as another
      // kind): told again only after an edit.
      if (e.toldAt < generation) e.told.reset();
    }
  }
  if (mine.readings != id_) {
    mine.taken.clear();
    mine.readings = id_;
  }
  mine.taken.insert_or_assign(key, generation);
}

Readings::Refusal Readings::Refuse(const std::string& key, uint64_t generation,
                                   const std::string& shown, const MakeCheck& make) {
  std::lock_guard lock(mu_);
  Entry& e = At(key, make);
  if (generation < e.seen) return Refusal{.tell = false, .kept = e.inForce};
  e.seen = generation;
  const bool tell = e.told != shown;
  e.told = shown;
  e.toldAt = generation;
  return Refusal{.tell = tell, .kept = e.inForce};
}

std::vector<std::pair<std::string, Readings::Check>> Readings::Checks() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Check>> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_) {
    if (e.check) out.emplace_back(key, e.check);
  }
  return out;
}

Option WithSources(std::vector<std::shared_ptr<Source>> sources) {
  return [sources = std::move(sources)](Options& o) { o.sources = sources; };
}

Option WithDecodeFailures(DecodeFailureFunc f) {
  return [f = std::move(f)](Options& o) { o.decodeFailed = f; };
}

Option WithLoadFailures(LoadFailureFunc f) {
  return [f = std::move(f)](Options& o) { o.loadFailed = f; };
}

value::Value Matcher::Get() const {
  auto found = Find();
  return found ? value::NewValue(*found) : value::NewValue();
}

value::Value Matcher::Get(const Dyn& def) const { return value::NewValue(Find().value_or(def)); }

std::optional<Dyn> Matcher::Find() const {
  for (const auto& p : patterns_) {
    if (auto found = c_->Lookup(p)) return found;
  }
  return std::nullopt;
}

value::Value Configurator::Get(std::string_view pattern) const {
  auto found = Lookup(pattern);
  return found ? value::NewValue(*found) : value::NewValue();
}

value::Value Configurator::Get(std::string_view pattern, const Dyn& def) const {
  return value::NewValue(Lookup(pattern).value_or(def));
}

std::shared_ptr<Configurator> NewConfigurator(const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  return std::make_shared<DefaultConfigurator>(std::move(o));
}

void SetConfigurator(std::shared_ptr<Configurator> c) {
  std::lock_guard lock(ProcessSlot().mu);
  ProcessSlot().c = std::move(c);
}

std::shared_ptr<Configurator> GetConfigurator() {
  std::lock_guard lock(ProcessSlot().mu);
  return ProcessSlot().c;
}

void Close() {
  if (auto c = GetConfigurator()) c->Close();
}

}  // namespace tarn::config
