#include "tarn/internal/transporter/internal/client/cache.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "tarn/errors/errors.h"

namespace tarn::transporter::internal {

// Lock order: mu only; never held across a dial.
struct ClientCache::State {
  client::Options link;
  std::chrono::milliseconds faultTimeout;
  const xtime::Clock* clock;
  Wrap wrap;

  struct Flight {
    bool done = false;
    std::shared_ptr<void> result;
    Error err;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, std::shared_ptr<void>> clients;
  std::unordered_map<std::string, xtime::SteadyTime> faults;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
};

ClientCache::ClientCache(client::Options link, std::chrono::milliseconds faultTimeout,
                         const xtime::Clock* clock, Wrap wrap)
    : st_(std::make_shared<State>()) {
  st_->link = std::move(link);
  st_->faultTimeout = faultTimeout;
  st_->clock = clock ? clock : &xtime::SystemClock();
  st_->wrap = std::move(wrap);
}

ClientCache::~ClientCache() = default;

std::pair<std::shared_ptr<void>, Error> ClientCache::Build(const std::string& addr) {
  std::shared_ptr<State> st = st_;
  std::shared_ptr<State::Flight> flight;
  {
    std::unique_lock lock(st->mu);
    if (auto it = st->clients.find(addr); it != st->clients.end()) return {it->second, nullptr};
    if (auto it = st->flights.find(addr); it != st->flights.end()) {
      // Someone is dialling this address: share the result.
      std::shared_ptr<State::Flight> f = it->second;
      st->cv.wait(lock, [&] { return f->done; });
      return {f->result, f->err};
    }
    if (auto it = st->faults.find(addr);
        it != st->faults.end() && st->clock->Steady() - it->second <= st->faultTimeout) {
      return {nullptr, errors::ErrServerClosed};
    }
    flight = std::make_shared<State::Flight>();
    st->flights[addr] = flight;
  }

  client::Options o = st->link;
  o.Addr = addr;
  std::weak_ptr<State> weak = st;
  o.CloseHandler = [weak, addr] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->faults[addr] = s->clock->Steady();
    s->clients.erase(addr);
  };
  auto cli = std::make_shared<client::Client>(std::move(o));
  Error err = cli->Establish();
  std::shared_ptr<void> wrapped;
  if (!err) wrapped = st->wrap(cli);

  std::lock_guard lock(st->mu);
  // The close handler records the fault too, but later, on the pool: a build right after a
  // failed one must already see it.
  if (err) st->faults[addr] = st->clock->Steady();
  // A client that closed while we were dialling is not stored.
  if (!err && !cli->Closed()) st->clients[addr] = wrapped;
  flight->done = true;
  flight->result = err ? nullptr : wrapped;
  flight->err = err;
  st->flights.erase(addr);
  st->cv.notify_all();
  return {flight->result, err};
}

}  // namespace tarn::transporter::internal
