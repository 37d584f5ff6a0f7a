// User location events and the interfaces of a user locator. The Redis locator (locate/redis)
// implements them; the node's linkers use only these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace tarn::locate {

enum class EventType : int32_t { BindGate = 1, BindNode = 2, UnbindGate = 3, UnbindNode = 4 };

// A user location event, published as JSON; all five keys are always written.
struct Event {
  int64_t UID = 0;
  EventType Type{};
  std::string InsID;    // the gate id or node id concerned
  std::string InsKind;  // "gate" for types 1 and 3, "node" for 2 and 4
  std::string InsName;  // node events: the node service name; empty for gate events
};
TARN_RECORD(Event, TARN_FIELD(UID, R"(json:"uid")"), TARN_FIELD(Type, R"(json:"type")"),
            TARN_FIELD(InsID, R"(json:"insID")"), TARN_FIELD(InsKind, R"(json:"insKind")"),
            TARN_FIELD(InsName, R"(json:"insName")"))

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Waits for the next events; after Stop, cluster::ErrCanceled().
  [[nodiscard]] virtual std::pair<std::vector<Event>, Error> Next() = 0;
  virtual Error Stop() = 0;
};

// How a node id of this process stands in the registry: its record is the process's own; it
// lapsed unrenewed (another process may claim the id from now on, and bind its own users under
// it); or another process holds it.
enum class IdStanding { Own, Lapsed, Taken };

// A user is bound to at most one gate, and to at most one node per node service name.
class Locator {
 public:
  virtual ~Locator() = default;
  virtual Error BindGate(std::stop_token ctx, int64_t uid, std::string_view gid) = 0;
  // A binding the store could not take for now (unreachable, or not serving yet) may be kept by
  // the implementation and written once the store answers: the caller is then not told it failed,
  // and unbinds it as any other. A bind the caller is told failed is never written later.
  virtual Error BindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                         std::string_view nid) = 0;
  // BindNode without waiting for it: then runs with the outcome once the binding took effect
  // (after its event), was kept, or failed. An implementation runs it on a thread of its own, so
  // that many callers' bindings share round trips; this default binds on the calling thread.
  virtual void BindNodeAsync(int64_t uid, std::string_view name, std::string_view nid,
                             std::function<void(Error)> then) {
    Error err = BindNode({}, uid, name, nid);
    if (then) then(std::move(err));
  }
  // The user's gate, or "" when none is recorded.
  [[nodiscard]] virtual std::pair<std::string, Error> LocateGate(std::stop_token ctx,
                                                                 int64_t uid) = 0;
  // The gates of several users, in their order ("" where none is recorded). Fan-outs use it to
  // locate many users at once; an implementation answers in one round trip, while this default
  // asks one user at a time.
  [[nodiscard]] virtual std::pair<std::vector<std::string>, Error> LocateGates(
      std::stop_token ctx, const std::vector<int64_t>& uids) {
    std::vector<std::string> out;
    out.reserve(uids.size());
    for (int64_t uid : uids) {
      auto [gid, err] = LocateGate(ctx, uid);
      if (err) return {{}, err};
      out.push_back(std::move(gid));
    }
    return {std::move(out), nullptr};
  }
  // The user's node for that service, or "".
  [[nodiscard]] virtual std::pair<std::string, Error> LocateNode(std::stop_token ctx, int64_t uid,
                                                                 std::string_view name) = 0;
  virtual std::string Name() const = 0;
  // Removes the gate binding only while it still names gid.
  virtual Error UnbindGate(std::stop_token ctx, int64_t uid, std::string_view gid) = 0;
  // Removes the node binding for the service only while it still names nid.
  virtual Error UnbindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                           std::string_view nid) = 0;
  // UnbindNode without waiting: then runs with the outcome once the unbinding took effect (after
  // its event) or failed; one still queued when ctx ends is not made (cancelled). An
  // implementation runs it on a thread of its own, so that many callers' unbinds share round
  // trips; this default unbinds on the calling thread.
  virtual void UnbindNodeAsync(std::stop_token ctx, int64_t uid, std::string_view name,
                               std::string_view nid, std::function<void(Error)> then) {
    Error err = UnbindNode(ctx, uid, name, nid);
    if (then) then(std::move(err));
  }
  // Runs done once no attempt of an unbind of uid from nid under name is left. An implementation
  // that makes a failed unbind again in the background runs it when those attempts end, however
  // they end; this default (no such attempts) runs it at once.
  virtual void AfterUnbindNode(int64_t /*uid*/, std::string_view /*name*/, std::string_view /*nid*/,
                               std::function<void()> done) {
    done();
  }
  // The node nid binds users under these names: bindings to it under them that this locator
  // did not make are what an earlier run of the node left (unbinds given up at its stop, or a
  // node that was killed). An implementation removes them in the background, each only while it
  // still names nid, and again, once the store answers, whenever it gives up an unbind of nid
  // under one of the names; this default does nothing.
  virtual void Reclaim(std::string_view /*nid*/, std::vector<std::string> /*names*/) {}
  // The bindings this locator holds may be gone from the store (another process under a node id
  // of this one removed them): they are written back where the store has none. An implementation
  // does it in the background; this default does nothing.
  virtual void StoreBack() {}
  // How the node id nid stands now (Own until told otherwise). Whatever the locator writes under
  // nid follows it, whoever asked (binds and unbinds, their retries, the reclaim's removals and
  // write-backs): while it lapsed a write posted waits, and one its caller waits for fails at once
  // (the caller is told so, as for any failed write); once it is Own again the writes that waited
  // go, in their order; taken, each is dropped without touching the store, and so is every later
  // one, and nothing under nid is retried, reclaimed or written back any more. This default, which
  // writes nothing in the background, does nothing.
  virtual void Stand(std::string_view /*nid*/, IdStanding /*standing*/) {}
  // A watcher of the location events of the given instance kinds ("gate", "node"). The list is
  // sorted in place.
  [[nodiscard]] virtual std::pair<std::shared_ptr<Watcher>, Error> Watch(
      std::stop_token ctx, std::vector<std::string>& kinds) = 0;
};

}  // namespace tarn::locate
