// The registered instance record and the interfaces of a service registry. The etcd registry
// (registry/etcd) implements them; the node and the transport use only these.
//
// "Context" arguments are the caller's cancellation token; each implementation bounds its own
// calls with deadlines from its settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace tarn::registry {

// One route of an instance; each field is left out of the JSON form when zero or false.
struct Route {
  int32_t ID = 0;           // route number
  bool Internal = false;    // accepted only from peer nodes
  bool Stateful = false;    // needs a user id, goes to the node the user is bound to
  bool Authorized = false;  // needs an authorised session (published for the gates)
};
TARN_RECORD(Route, TARN_FIELD(ID, R"(json:"i,omitempty")"),
            TARN_FIELD(Internal, R"(json:"n,omitempty")"),
            TARN_FIELD(Stateful, R"(json:"s,omitempty")"),
            TARN_FIELD(Authorized, R"(json:"a,omitempty")"))

// The record of one registered instance. Gates outside this system read its JSON form, so the
// keys, their order and the omission of empty fields are fixed.
struct ServiceInstance {
  std::string ID;                      // instance id; for a node, the node id
  std::string Name;                    // service name: "gate", "node" or "mesh"
  std::string Kind;                    // instance kind text
  std::string Alias;                   // the instance's configured name
  std::string State;                   // instance state text
  std::vector<cluster::Event> Events;  // session events it handles
  std::vector<Route> Routes;           // routes it serves
  std::vector<std::string> Services;   // gRPC services it serves (mesh)
  std::string Endpoint;                // endpoint text
  int64_t Weight = 0;                  // weight for weighted dispatch
  std::map<std::string, std::string> Metadata;
};
TARN_RECORD(ServiceInstance, TARN_FIELD(ID, R"(json:"id,omitempty")"),
            TARN_FIELD(Name, R"(json:"name,omitempty")"),
            TARN_FIELD(Kind, R"(json:"kind,omitempty")"),
            TARN_FIELD(Alias, R"(json:"alias,omitempty")"),
            TARN_FIELD(State, R"(json:"state,omitempty")"),
            TARN_FIELD(Events, R"(json:"events,omitempty")"),
            TARN_FIELD(Routes, R"(json:"routes,omitempty")"),
            TARN_FIELD(Services, R"(json:"services,omitempty")"),
            TARN_FIELD(Endpoint, R"(json:"endpoint,omitempty")"),
            TARN_FIELD(Weight, R"(json:"weight,omitempty")"),
            TARN_FIELD(Metadata, R"(json:"metadata,omitempty")"))

// Records are shared between the registry's cache and its callers: never change one.
using InstancePtr = std::shared_ptr<const ServiceInstance>;
using Instances = std::vector<InstancePtr>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The first call returns the current list at once; each later call waits for a change and
  // returns the whole new list. After Stop (or the registry's end): cluster::ErrCanceled().
  [[nodiscard]] virtual std::pair<Instances, Error> Next() = 0;
  // Ends the watcher.
  virtual Error Stop() = 0;
};

// What a client needs to find services.
class Discovery {
 public:
  virtual ~Discovery() = default;
  // The instances currently registered under the name, in no fixed order.
  [[nodiscard]] virtual std::pair<Instances, Error> Services(std::stop_token ctx,
                                                             std::string_view name) = 0;
  // A watcher of the instances registered under the name.
  [[nodiscard]] virtual std::pair<std::shared_ptr<Watcher>, Error> Watch(std::stop_token ctx,
                                                                         std::string_view name) = 0;
  // The instance registered under exactly this name and id, or null. (Services takes every
  // name that begins with the one given.)
  [[nodiscard]] virtual std::pair<InstancePtr, Error> Service(std::stop_token ctx,
                                                              std::string_view name,
                                                              std::string_view id) {
    auto [list, err] = Services(ctx, name);
    if (err) return {nullptr, err};
    for (const auto& ins : list) {
      if (ins && ins->Name == name && ins->ID == id) return {ins, nullptr};
    }
    return {nullptr, nullptr};
  }
};

// What becomes of a record a registry claimed (Claim), while the registry keeps it.
struct ClaimEvent {
  enum class Kind {
    // Its lease may have run out unrenewed (the registry could not renew it in time): from now
    // on another holder may claim the record.
    Lapsed,
    // It is the registry's again: renewed, or registered again where no other holder had it.
    Back,
    // Another holder has it: the registry keeps it alive no longer, and never overwrites it.
    Taken,
  };
  Kind kind = Kind::Lapsed;
  std::string name, id;
  InstancePtr holder;  // Taken: the other holder's record
};

class Registry : public Discovery {
 public:
  // Removes the instance's record and stops keeping it alive; an unknown instance is no error.
  virtual Error Deregister(std::stop_token ctx, const ServiceInstance& ins) = 0;
  // The implementation's name.
  virtual std::string Name() const = 0;
  // Writes the record and keeps it alive until Deregister; registering the same kind and id
  // again replaces the record.
  virtual Error Register(std::stop_token ctx, const ServiceInstance& ins) = 0;
  // Registers as Register does, but only while no holder other than this registry has a record
  // under the instance's name and id: the look and the write are one step, so of several
  // registries claiming one record at once exactly one writes it. Returns the record that is
  // there when it is another's (and writes nothing), else null. The record stays claimed: the
  // registry's later writes of it (Register, a lost lease registered again) never overwrite
  // another holder's record either. This default, for a registry without such a step, registers.
  [[nodiscard]] virtual std::pair<InstancePtr, Error> Claim(std::stop_token ctx,
                                                            const ServiceInstance& ins) {
    return {nullptr, Register(ctx, ins)};
  }
  // fn is told what becomes of each record claimed through this registry, on the registry's own
  // threads, one event at a time per record and never a stale one (a lapse is told only while it
  // lasts). Until UnwatchClaims with the number returned. This default, whose records never lapse
  // nor are taken, tells nothing.
  virtual uint64_t WatchClaims(std::function<void(const ClaimEvent&)> /*fn*/) { return 0; }
  virtual void UnwatchClaims(uint64_t /*watch*/) {}
  // The record under exactly this name and id that a live holder other than this registry keeps,
  // or null. A record whose holder has gone lapses: an implementation whose records do waits for
  // that, at most their time-to-live (and never past ctx), before it calls the record held. This
  // default, without lapsing records, answers what Service finds.
  [[nodiscard]] virtual std::pair<InstancePtr, Error> Holder(std::stop_token ctx,
                                                             std::string_view name,
                                                             std::string_view id) {
    return Service(ctx, name, id);
  }
};

}  // namespace tarn::registry
