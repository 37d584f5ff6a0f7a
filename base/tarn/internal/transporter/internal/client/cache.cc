#include "tarn/internal/transporter/internal/client/cache.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "tarn/errors/errors.h"

namespace tarn::transporter::client {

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

  struct Entry {
    std::shared_ptr<void> wrapped;
    std::shared_ptr<client::Client> link;
  };

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::unordered_map<std::string, Entry> clients;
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
    if (st->closed) return {nullptr, errors::ErrClientClosed};
    if (auto it = st->clients.find(addr); it != st->clients.end()) {
      return {it->second.wrapped, nullptr};
    }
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

  std::unique_lock lock(st->mu);
  // The close handler records the fault too, but later, on the pool: a build right after a
  // failed one must already see it.
  if (err) st->faults[addr] = st->clock->Steady();
  // The cache closed while we were dialling: this client is closed too, never handed out.
  bool late = !err && st->closed;
  if (late) err = errors::ErrClientClosed;
  // A client that closed while we were dialling is not stored.
  if (!err && !cli->Closed()) st->clients[addr] = {wrapped, cli};
  flight->done = true;
  flight->result = err ? nullptr : wrapped;
  flight->err = err;
  st->flights.erase(addr);
  st->cv.notify_all();
  lock.unlock();
  if (late) cli->Close();
  return {flight->result, err};
}

void ClientCache::Close() {
  std::unordered_map<std::string, State::Entry> clients;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    clients.swap(st_->clients);
  }
  // Outside the lock: closing runs the clients' close handlers, which take it.
  for (auto& [addr, e] : clients) e.link->Close();
}

}  // namespace tarn::transporter::client
