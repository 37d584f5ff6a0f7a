/*
 * Turns each full instance list into one set of route, event, endpoint and instance tables and
 * answers lookups from it. ReplaceServices builds the set aside, swaps it in under a mutex and
 * then raises a version; Current compares that version with the calling thread's copy and takes
 * the mutex only to renew it. Route and event handles share ownership of the set they came from,
 * so a route held across a rebuild goes on choosing from its old lists.
 */
#include "tarn/internal/dispatcher/dispatcher.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xrand/xrand.h"

namespace tarn::dispatcher {

void Abstract::Add(const registry::ServiceInstance& ins, const endpoint::Endpoint& ep) {
  auto entry = std::make_unique<ServiceEndpoint>();
  entry->insID = ins.ID;
  entry->insName = ins.Alias;
  entry->state = ins.State;
  entry->endpoint = ep;
  entry->weight = ins.Weight;
  // The lists and the id table keep raw pointers; they stay good while entries_ grows because each
  // entry has an allocation of its own.
  ServiceEndpoint* e = entry.get();
  entries_.push_back(std::move(entry));
  if (e->state == cluster::String(cluster::State::Work)) {
    endpoints1_.push_back(e);
  } else if (e->state == cluster::String(cluster::State::Busy)) {
    endpoints2_.push_back(e);
  } else if (e->state == cluster::String(cluster::State::Hang)) {
    endpoints3_.push_back(e);
  } else if (e->state == cluster::String(cluster::State::Shut)) {
    endpoints4_.push_back(e);
  }
  // A repeated id takes over this slot while the earlier entry stays in its state list: direct
  // selection then reaches the last one added, the strategies both.
  endpoints5_[e->insID] = e;
}

void Abstract::SortByID() {
  // std::string compares its bytes as unsigned values, like a byte-wise comparison.
  auto byID = [](const ServiceEndpoint* a, const ServiceEndpoint* b) {
    return a->insID < b->insID;
  };
  for (auto* list : {&endpoints1_, &endpoints2_, &endpoints3_, &endpoints4_}) {
    std::stable_sort(list->begin(), list->end(), byID);
  }
}

const ServiceEndpoint* Abstract::ByID(std::string_view insID) const {
  auto it = endpoints5_.find(std::string(insID));
  return it == endpoints5_.end() ? nullptr : it->second;
}

const std::vector<ServiceEndpoint*>& Route::Candidates() const {
  return endpoints1_.empty() ? endpoints2_ : endpoints1_;
}

// Each entry gains its weight; the largest current weight wins, the earlier on a tie, and pays
// back the total. Weights 5, 1, 1 pick the first and leave -2, 1, 1; then 3, 2, 2 pick it again
// and leave -4, 2, 2; then 1, 3, 3 pick the second. The list must not be empty, since best is
// dereferenced.
const ServiceEndpoint* Route::WeightedPick(const std::vector<ServiceEndpoint*>& list) const {
  std::lock_guard lock(wrrMu_);
  ServiceEndpoint* best = nullptr;
  int64_t total = 0;
  for (ServiceEndpoint* e : list) {
    // Weights come from the registry: wrap instead of overflowing on absurd values.
    e->currWeight = static_cast<int64_t>(static_cast<uint64_t>(e->currWeight) +
                                         static_cast<uint64_t>(e->weight));
    total = static_cast<int64_t>(static_cast<uint64_t>(total) + static_cast<uint64_t>(e->weight));
    if (best == nullptr || best->currWeight < e->currWeight) best = e;
  }
  best->currWeight =
      static_cast<int64_t>(static_cast<uint64_t>(best->currWeight) - static_cast<uint64_t>(total));
  return best;
}

std::pair<const endpoint::Endpoint*, Error> Route::FindEndpoint(std::string_view insID) const {
  if (!insID.empty()) {
    const ServiceEndpoint* e = ByID(insID);
    if (e == nullptr) return {nullptr, errors::ErrNotFoundEndpoint};
    return {&e->endpoint, nullptr};
  }
  const auto& list = Candidates();
  if (list.empty()) return {nullptr, errors::ErrNotFoundEndpoint};
  const ServiceEndpoint* e = nullptr;
  switch (strategy_) {
    case Strategy::RoundRobin: {
      // Raised before the modulo, so a fresh route starts at index 1: three entries are taken as
      // 1, 2, 0. Relaxed order is enough, as a call needs only a number of its own.
      uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
      e = list[n % list.size()];
      break;
    }
    case Strategy::WeightRoundRobin:
      e = WeightedPick(list);
      break;
    case Strategy::Random:
      e = list[static_cast<size_t>(xrand::Int32(0, static_cast<int32_t>(list.size() - 1)))];
      break;
  }
  return {&e->endpoint, nullptr};
}

std::tuple<std::string, std::string, Error> Route::ModuloOneNode(int64_t uid) const {
  const auto& list = Candidates();
  // The sign is checked before the cast below, which would turn -1 into a huge valid number. A
  // user keeps an instance only while the list stays the same: uid 7 is index 1 of three entries
  // but index 3 of four.
  if (uid <= 0 || list.empty()) return {"", "", errors::ErrNotFoundEndpoint};
  const ServiceEndpoint* e = list[static_cast<uint64_t>(uid) % list.size()];
  return {e->insID, e->insName, nullptr};
}

void Event::VisitEndpoints(const std::function<bool(const ServiceEndpoint&)>& visitor) const {
  for (const auto* list : {&endpoints1_, &endpoints2_, &endpoints3_, &endpoints4_}) {
    for (const ServiceEndpoint* e : *list) {
      if (!visitor(*e)) return;
    }
  }
}

namespace {
// Starts at 1 because an unused thread copy has id 0, which must match no dispatcher.
std::atomic<uint64_t> nextDispatcherID{1};
}  // namespace

Dispatcher::Dispatcher(cluster::Dispatch strategy)
    : dispatch_(std::move(strategy)), id_(nextDispatcherID.fetch_add(1)) {}

const std::shared_ptr<const Dispatcher::Tables>& Dispatcher::Current() const {
  struct Copy {
    uint64_t id = 0;
    uint64_t version = 0;
    std::shared_ptr<const Tables> tables;
  };
  // A few dispatchers per thread; the oldest copy makes room for a new one.
  thread_local std::array<Copy, 4> copies;
  thread_local size_t next = 0;
  // Read before the tables are copied: a rebuild in between then costs one needless renewal later.
  // Read afterwards, it could mark old tables as current.
  uint64_t version = version_.load(std::memory_order_acquire);
  Copy* slot = nullptr;
  for (Copy& c : copies) {
    if (c.id == id_) slot = &c;
  }
  if (slot == nullptr) {
    slot = &copies[next++ % copies.size()];
    slot->id = id_;
    // Forces the renewal below: the version left in a slot taken over from another dispatcher may
    // happen to equal this one's.
    slot->tables = nullptr;
  }
  if (!slot->tables || slot->version != version) {
    // Tables are stored before the version is raised, so these are at least that new.
    std::shared_ptr<const Tables> global;
    {
      std::lock_guard lock(tablesMu_);
      global = tables_;
    }
    const Tables* raw = global.get();
    // Handles given out on this thread count on an owner of this thread's own, so that lookups
    // on many threads do not all write the one shared reference count.
    auto owner = std::make_shared<std::shared_ptr<const Tables>>(std::move(global));
    // The handle points at the tables but counts on owner; when the last such handle goes, owner
    // goes too and gives up its single count on the shared tables.
    slot->tables = std::shared_ptr<const Tables>(std::move(owner), raw);
    slot->version = version;
  }
  return slot->tables;
}

void Dispatcher::ReplaceServices(const registry::Instances& instances) {
  Route::Strategy strategy = Route::Strategy::Random;
  if (dispatch_ == cluster::RoundRobin) {
    strategy = Route::Strategy::RoundRobin;
  } else if (dispatch_ == cluster::WeightRoundRobin) {
    strategy = Route::Strategy::WeightRoundRobin;
  }

  auto tables = std::make_shared<Tables>();
  for (const auto& ins : instances) {
    if (!ins) continue;
    // Parsed before any table is touched, so an instance skipped here shows up in no route, event
    // or lookup.
    auto [ep, err] = endpoint::ParseEndpoint(ins->Endpoint);
    if (err) {
      log::Errorf(
          "service endpoint parse failed, insID: %s kind: %s name: %s alias: %s endpoint: %s "
          "err: %v",
          ins->ID, ins->Kind, ins->Name, ins->Alias, ins->Endpoint, err);
      continue;
    }
    tables->endpoints[ins->ID] = ep;
    tables->instances[ins->ID] = ins;

    for (const auto& r : ins->Routes) {
      auto& slot = tables->routes[r.ID];
      // The first instance to declare a route fixes its flags and group; later ones only add
      // entries. Plain new is used because the constructor is private to Route and its friend, out
      // of reach of make_unique.
      if (!slot) slot.reset(new Route(r, ins->Alias, strategy));
      slot->Add(*ins, ep);
    }
    for (cluster::Event ev : ins->Events) {
      auto& slot = tables->events[static_cast<int32_t>(ev)];
      if (!slot) slot.reset(new Event(ev));
      slot->Add(*ins, ep);
    }
  }
  // Only routes are sorted, so that picks by index do not depend on the order of the incoming
  // list; events keep that order for their visits.
  for (auto& [id, route] : tables->routes) route->SortByID();

  std::shared_ptr<const Tables> old;
  {
    std::lock_guard lock(tablesMu_);
    old = std::exchange(tables_, std::move(tables));
  }
  version_.fetch_add(1, std::memory_order_release);
  // old goes here, outside the lock, unless a handle still holds it.
}

std::pair<endpoint::Endpoint, Error> Dispatcher::FindEndpoint(std::string_view insID) const {
  const auto& t = Current();
  auto it = t->endpoints.find(std::string(insID));
  if (it == t->endpoints.end()) return {endpoint::Endpoint(), errors::ErrNotFoundEndpoint};
  return {it->second, nullptr};
}

registry::InstancePtr Dispatcher::FindInstance(std::string_view insID) const {
  const auto& t = Current();
  auto it = t->instances.find(std::string(insID));
  return it == t->instances.end() ? nullptr : it->second;
}

std::shared_ptr<const EndpointTable> Dispatcher::Endpoints() const {
  const auto& t = Current();
  // Points at the one table but shares ownership of the whole snapshot.
  return std::shared_ptr<const EndpointTable>(t, &t->endpoints);
}

void Dispatcher::VisitEndpoints(
    const std::function<bool(const std::string&, const endpoint::Endpoint&)>& visitor) const {
  // A copy of its own: the visitor may look up again, which can renew this thread's copy.
  std::shared_ptr<const Tables> t = Current();
  for (const auto& [id, ep] : t->endpoints) {
    if (!visitor(id, ep)) return;
  }
}

std::pair<RoutePtr, Error> Dispatcher::FindRoute(int32_t route) const {
  const auto& t = Current();
  auto it = t->routes.find(route);
  if (it == t->routes.end()) return {nullptr, errors::ErrNotFoundRoute};
  // The map's unique_ptr owns the route, so the handle shares ownership of the tables around it
  // instead of the route itself.
  return {RoutePtr(t, it->second.get()), nullptr};
}

std::pair<EventPtr, Error> Dispatcher::FindEvent(cluster::Event event) const {
  const auto& t = Current();
  auto it = t->events.find(static_cast<int32_t>(event));
  if (it == t->events.end()) return {nullptr, errors::ErrNotFoundEvent};
  return {EventPtr(t, it->second.get()), nullptr};
}

}  // namespace tarn::dispatcher
