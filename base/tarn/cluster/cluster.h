// The words in which the cluster talks about itself: instance kinds and states, session events,
// node hooks, dispatch strategy names, the routed message and the argument records of the node's
// gate and node operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"
#include "tarn/session/session.h"

namespace tarn::cluster {

// The error a watcher or a call gives once its context has been cancelled ("context canceled").
// A singleton: compare with errors Is.
const Error& ErrCanceled();

// Instance kind.
enum class Kind : int32_t { Gate = 1, Node = 2, Mesh = 3, Master = 4 };
// "gate", "node", "mesh"; every other value (Master included) "master".
std::string_view String(Kind k);

// Instance state.
enum class State : int32_t { Shut = 0, Work = 1, Busy = 2, Hang = 3 };
// "work", "busy", "hang"; every other value (Shut included) "shut".
std::string_view String(State s);

// Session event.
enum class Event : int32_t { Connect = 1, Reconnect = 2, Disconnect = 3 };
// "connect", "reconnect", "disconnect"; any other value "".
std::string_view String(Event e);

// Node life-cycle hook.
enum class Hook : int32_t { Init = 0, Start = 1, Close = 2, Destroy = 3 };
// "start", "close", "destroy"; every other value (Init included) "init".
std::string_view String(Hook h);

// The strategy by which a caller picks one endpoint among the instances serving a route: "rr"
// round robin, "wrr" weighted round robin, anything else random.
using Dispatch = std::string;
inline constexpr std::string_view RoundRobin = "rr";
inline constexpr std::string_view WeightRoundRobin = "wrr";
inline constexpr std::string_view Random = "random";

// A message routed through the cluster. Data is nothing (an empty body), raw bytes (carried as
// they are) or any other value, which the node's codec marshals when the message is packed.
struct Message {
  int32_t Seq = 0;    // the client message's sequence (opcode) number
  int32_t Route = 0;  // the route (module) number
  Dyn Data;
};
TARN_RECORD(Message, TARN_FIELD(Seq), TARN_FIELD(Route), TARN_FIELD(Data))

using MessagePtr = std::shared_ptr<Message>;

// Deliver a message to a node for a user.
struct DeliverArgs {
  std::string NID;
  int64_t UID = 0;
  MessagePtr Message;
};
TARN_RECORD(DeliverArgs, TARN_FIELD(NID), TARN_FIELD(UID), TARN_FIELD(Message))

// Push to one session.
struct PushArgs {
  std::string GID;
  session::Kind Kind{};
  int64_t Target = 0;
  MessagePtr Message;
};
TARN_RECORD(PushArgs, TARN_FIELD(GID), TARN_FIELD(Kind), TARN_FIELD(Target), TARN_FIELD(Message))

// Push to several sessions.
struct MulticastArgs {
  std::string GID;
  session::Kind Kind{};
  std::vector<int64_t> Targets;
  MessagePtr Message;
};
TARN_RECORD(MulticastArgs, TARN_FIELD(GID), TARN_FIELD(Kind), TARN_FIELD(Targets),
            TARN_FIELD(Message))

// Push to every session of that kind on every gate.
struct BroadcastArgs {
  session::Kind Kind{};
  MessagePtr Message;
};
TARN_RECORD(BroadcastArgs, TARN_FIELD(Kind), TARN_FIELD(Message))

// Publish to a gate channel.
struct PublishArgs {
  std::string Channel;
  MessagePtr Message;
};
TARN_RECORD(PublishArgs, TARN_FIELD(Channel), TARN_FIELD(Message))

// Subscribe sessions to a channel.
struct SubscribeArgs {
  std::string GID;
  session::Kind Kind{};
  std::vector<int64_t> Targets;
  std::string Channel;
};
TARN_RECORD(SubscribeArgs, TARN_FIELD(GID), TARN_FIELD(Kind), TARN_FIELD(Targets),
            TARN_FIELD(Channel))

// Unsubscribe sessions from a channel.
struct UnsubscribeArgs {
  std::string GID;
  session::Kind Kind{};
  std::vector<int64_t> Targets;
  std::string Channel;
};
TARN_RECORD(UnsubscribeArgs, TARN_FIELD(GID), TARN_FIELD(Kind), TARN_FIELD(Targets),
            TARN_FIELD(Channel))

// Disconnect one session; Force: without waiting.
struct DisconnectArgs {
  std::string GID;
  session::Kind Kind{};
  int64_t Target = 0;
  bool Force = false;
};
TARN_RECORD(DisconnectArgs, TARN_FIELD(GID), TARN_FIELD(Kind), TARN_FIELD(Target),
            TARN_FIELD(Force))

// Ask for a session's client IP address.
struct GetIPArgs {
  std::string GID;
  session::Kind Kind{};
  int64_t Target = 0;
};
TARN_RECORD(GetIPArgs, TARN_FIELD(GID), TARN_FIELD(Kind), TARN_FIELD(Target))

// Ask whether a session is online.
struct IsOnlineArgs {
  std::string GID;
  session::Kind Kind{};
  int64_t Target = 0;
};
TARN_RECORD(IsOnlineArgs, TARN_FIELD(GID), TARN_FIELD(Kind), TARN_FIELD(Target))

}  // namespace tarn::cluster
