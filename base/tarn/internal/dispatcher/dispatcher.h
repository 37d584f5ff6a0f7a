// The instance tables of one instance kind, as the registry lists them, and the selection of the
// instance that gets a route. Each linker owns one dispatcher and hands it every list its registry
// watch yields.
//
// A rebuild makes new tables aside and publishes them whole; readers take the current snapshot
// without waiting for a rebuild. Published tables never change, except the round-robin counters
// and the current weights of the weighted strategy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/error.h"
#include "tarn/registry/registry.h"

namespace tarn::dispatcher {

class Dispatcher;

// One instance's entry in one route or one event. A new entry is made for every route and every
// event an instance declares, so each route keeps current weights of its own.
struct ServiceEndpoint {
  std::string insID;
  std::string insName;  // the instance's alias (for a node, the node name)
  std::string state;    // "work", "busy", "hang" or "shut"
  endpoint::Endpoint endpoint;
  int64_t weight = 0;
  mutable int64_t currWeight = 0;  // guarded by the owning route's weighted-selection lock
};

using EndpointTable = std::unordered_map<std::string, endpoint::Endpoint>;

// What routes and events share: the entries by state and by instance id. An entry whose state is
// none of the four names sits only in the table by id.
class Abstract {
 public:
  const std::vector<ServiceEndpoint*>& Work() const { return endpoints1_; }
  const std::vector<ServiceEndpoint*>& Busy() const { return endpoints2_; }
  const std::vector<ServiceEndpoint*>& Hang() const { return endpoints3_; }
  const std::vector<ServiceEndpoint*>& Shut() const { return endpoints4_; }

 protected:
  friend class Dispatcher;
  void Add(const registry::ServiceInstance& ins, const endpoint::Endpoint& ep);
  void SortByID();
  const ServiceEndpoint* ByID(std::string_view insID) const;

  std::vector<std::unique_ptr<ServiceEndpoint>> entries_;  // owns every entry
  std::vector<ServiceEndpoint*> endpoints1_;               // work
  std::vector<ServiceEndpoint*> endpoints2_;               // busy
  std::vector<ServiceEndpoint*> endpoints3_;               // hang
  std::vector<ServiceEndpoint*> endpoints4_;               // shut
  std::unordered_map<std::string, ServiceEndpoint*> endpoints5_;
};

class Route : public Abstract {
 public:
  int32_t ID() const { return route_.ID; }
  // The alias of the instance that declared the route first.
  const std::string& Group() const { return group_; }
  bool Internal() const { return route_.Internal; }
  bool Stateful() const { return route_.Stateful; }
  bool Authorized() const { return route_.Authorized; }

  // With a non-empty id: that instance's endpoint whatever its state (direct selection).
  // Otherwise the strategy's choice among the work instances, or the busy ones when none works;
  // hang and shut instances are never chosen. The endpoint lives as long as the route.
  [[nodiscard]] std::pair<const endpoint::Endpoint*, Error> FindEndpoint(
      std::string_view insID = {}) const;

  // The work instance at index uid modulo their number, else the busy one; (insID, insName).
  // A user id that is not positive names no instance.
  [[nodiscard]] std::tuple<std::string, std::string, Error> ModuloOneNode(int64_t uid) const;

 private:
  friend class Dispatcher;
  enum class Strategy { RoundRobin, WeightRoundRobin, Random };
  Route(const registry::Route& route, std::string group, Strategy strategy)
      : route_(route), group_(std::move(group)), strategy_(strategy) {}

  const std::vector<ServiceEndpoint*>& Candidates() const;
  const ServiceEndpoint* WeightedPick(const std::vector<ServiceEndpoint*>& list) const;

  registry::Route route_;
  std::string group_;
  Strategy strategy_;
  mutable std::atomic<uint64_t> counter_{0};  // one counter for the work and busy lists alike
  mutable std::mutex wrrMu_;                  // one weighted step at a time over currWeight
};

class Event : public Abstract {
 public:
  cluster::Event event() const { return event_; }
  // Work, then busy, then hang, then shut, each in list order, until the visitor says false.
  void VisitEndpoints(const std::function<bool(const ServiceEndpoint&)>& visitor) const;

 private:
  friend class Dispatcher;
  explicit Event(cluster::Event ev) : event_(ev) {}
  cluster::Event event_;
};

// Route and event handles keep the snapshot they came from alive.
using RoutePtr = std::shared_ptr<const Route>;
using EventPtr = std::shared_ptr<const Event>;

class Dispatcher {
 public:
  // "rr", "wrr", anything else random.
  explicit Dispatcher(cluster::Dispatch strategy);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const cluster::Dispatch& Strategy() const { return dispatch_; }

  // Replaces every table with ones built from this full list.
  void ReplaceServices(const registry::Instances& instances);

  // That instance's endpoint whatever its state; "not found endpoint".
  [[nodiscard]] std::pair<endpoint::Endpoint, Error> FindEndpoint(std::string_view insID) const;
  // That instance's record whatever its state, or null.
  registry::InstancePtr FindInstance(std::string_view insID) const;
  // The current id-to-endpoint table (read only; it lives while the handle is held).
  std::shared_ptr<const EndpointTable> Endpoints() const;
  // Raised each time new tables are published: what was looked up under one value holds while
  // it is unchanged.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // Every known instance, in no fixed order, until the visitor says false.
  void VisitEndpoints(
      const std::function<bool(const std::string&, const endpoint::Endpoint&)>& visitor) const;

  // "not found route".
  [[nodiscard]] std::pair<RoutePtr, Error> FindRoute(int32_t route) const;
  // "not found event".
  [[nodiscard]] std::pair<EventPtr, Error> FindEvent(cluster::Event event) const;

 private:
  struct Tables {
    std::unordered_map<int32_t, std::unique_ptr<Route>> routes;
    std::unordered_map<int32_t, std::unique_ptr<Event>> events;
    EndpointTable endpoints;
    std::unordered_map<std::string, registry::InstancePtr> instances;
  };

  // The current tables through this thread's copy, which is renewed only when a rebuild has
  // published new ones: lookups from many threads then share no written cache line. The
  // reference lasts until this thread's next lookup on this dispatcher; never hold it across a
  // call that may look up again.
  const std::shared_ptr<const Tables>& Current() const;

  cluster::Dispatch dispatch_;
  const uint64_t id_;                 // tells this dispatcher's thread copies from others'
  std::atomic<uint64_t> version_{0};  // raised after each publication
  // Taken only to publish tables and when a thread renews its copy: rarely, and briefly.
  // (libstdc++'s atomic shared pointer is not sanitizer-clean.)
  mutable std::mutex tablesMu_;
  std::shared_ptr<const Tables> tables_ = std::make_shared<const Tables>();
};

}  // namespace tarn::dispatcher
