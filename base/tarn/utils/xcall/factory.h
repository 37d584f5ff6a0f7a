// A table of named instances built on first use.
//
//   xcall::Factory<std::shared_ptr<Client>> clients([](const std::string& name) {
//     return NewClient(name);  // -> std::pair<std::shared_ptr<Client>, Error>
//   });
//   auto [c, err] = clients.Get("default");
//
// Concurrent first requests for one name share a single construction and its result, error
// included; different names construct in parallel. A failed construction stores nothing, so a
// later Get tries again. Lookups of built instances take no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/errors/error.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::xcall {

template <class T>
class Factory {
 public:
  using Constructor = std::function<std::pair<T, Error>(const std::string& name)>;

  explicit Factory(Constructor ctor)
      : ctor_(std::move(ctor)), ins_(std::make_shared<const Table>()) {}

  [[nodiscard]] std::pair<T, Error> Get(std::string_view name) {
    if (auto found = Lookup(name)) return {*found, nullptr};

    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = flights_.find(name);
      if (it == flights_.end()) {
        it = flights_.emplace(std::string(name), std::make_shared<Flight>()).first;
        leader = true;
      }
      flight = it->second;
    }

    if (!leader) {
      std::unique_lock lock(flight->mu);
      flight->cv.wait(lock, [&] { return flight->done; });
      return flight->result;
    }

    std::pair<T, Error> result = Construct(std::string(name));
    {
      std::lock_guard lock(mu_);
      flights_.erase(flights_.find(name));
    }
    {
      std::lock_guard lock(flight->mu);
      flight->result = result;
      flight->done = true;
    }
    flight->cv.notify_all();
    return result;
  }

 private:
  using Table = std::map<std::string, T, std::less<>>;

  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::pair<T, Error> result;
  };

  std::shared_ptr<const T> Lookup(std::string_view name) const {
    std::shared_ptr<const Table> table = ins_.load(std::memory_order_acquire);
    auto it = table->find(name);
    if (it == table->end()) return nullptr;
    return std::shared_ptr<const T>(table, &it->second);
  }

  [[nodiscard]] std::pair<T, Error> Construct(const std::string& name) {
    // Another flight may have stored it between our lookup and becoming the leader.
    if (auto found = Lookup(name)) return {*found, nullptr};
    std::pair<T, Error> made;
    try {
      made = ctor_(name);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A throwing constructor fails like one returning an error, so no waiter is left hanging.
      Failure f = CurrentFailure();
      return {T{}, f.err ? f.err : NewTextError("panic error: " + f.value)};
    }
    if (made.second) return {T{}, made.second};
    if constexpr (requires(const T& v) { v == nullptr; }) {
      // Neither an instance nor an error: handed back, but not kept.
      if (made.first == nullptr) return made;
    }
    std::lock_guard lock(store_mu_);
    auto next = std::make_shared<Table>(*ins_.load(std::memory_order_acquire));
    next->insert_or_assign(name, made.first);
    ins_.store(std::move(next), std::memory_order_release);
    return made;
  }

  Constructor ctor_;
  // Copied on write: instances are few and built once.
  std::atomic<std::shared_ptr<const Table>> ins_;
  std::mutex store_mu_;  // serialises writers of ins_
  std::mutex mu_;        // guards flights_
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
};

}  // namespace tarn::xcall
