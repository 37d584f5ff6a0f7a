// The node's client of a gate: a Builder that keeps one Client per gate address, and a Client
// with one method per gate operation over the link protocol.
//
// Message arguments are consumed: the endpoint releases them exactly once, whether the frame is
// written or refused. Callers never release a message they handed in, not even after an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "tarn/cluster/cluster.h"
#include "tarn/errors/error.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/internal/transporter/internal/client/endpoint.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/session/session.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::transporter {
namespace gate {

using namespace std::chrono_literals;
using protocol::Message;

inline constexpr std::chrono::milliseconds defaultFaultTimeout = 3s;

struct Options {
  std::string InsID;        // this instance's id, sent in every handshake
  cluster::Kind InsKind{};  // this instance's kind
  // Knobs of the link clients the builder makes (intervals, loop, executor); Addr, InsID,
  // InsKind and CloseHandler are filled in by the builder.
  client::Options Link;
  std::chrono::milliseconds FaultTimeout = defaultFaultTimeout;
  const xtime::Clock* Clock = &xtime::SystemClock();
};

// Beside these: GetState, SetState, doGenSequence, SetSequence, Link (client::EndpointClient).
class Client : public client::EndpointClient {
 public:
  using EndpointClient::EndpointClient;

  // (miss, error): miss when the gate answered "not found session".
  [[nodiscard]] std::pair<bool, Error> Bind(std::stop_token ctx, int64_t cid, int64_t uid);
  [[nodiscard]] std::pair<bool, Error> Unbind(std::stop_token ctx, int64_t uid);
  // (address, miss, error)
  [[nodiscard]] std::tuple<std::string, bool, Error> GetIP(std::stop_token ctx, session::Kind kind,
                                                           int64_t target);
  [[nodiscard]] std::pair<int64_t, Error> Stat(std::stop_token ctx, session::Kind kind);
  // (miss, online, error)
  [[nodiscard]] std::tuple<bool, bool, Error> IsOnline(std::stop_token ctx, session::Kind kind,
                                                       int64_t target);
  Error Disconnect(std::stop_token ctx, session::Kind kind, int64_t target, bool force);
  Error Push(std::stop_token ctx, session::Kind kind, int64_t target, Message message);
  // The same with the message lent for the call: copied into the frame.
  Error PushCopy(std::stop_token ctx, session::Kind kind, int64_t target, buffer::ByteSpan message);
  // More than 65535 targets: ErrInvalidArgument, nothing sent.
  Error Multicast(std::stop_token ctx, session::Kind kind, std::span<const int64_t> targets,
                  Message message);
  Error Broadcast(std::stop_token ctx, session::Kind kind, Message message);
  // A channel of 256 bytes or more: ErrInvalidArgument, nothing sent.
  Error Publish(std::stop_token ctx, std::string_view channel, Message message);
  Error Subscribe(std::stop_token ctx, session::Kind kind, std::span<const int64_t> targets,
                  std::string_view channel);
  Error Unsubscribe(std::stop_token ctx, session::Kind kind, std::span<const int64_t> targets,
                    std::string_view channel);

  // Stat, Subscribe and Unsubscribe in two steps: Start sends the request and the function it
  // returns waits for the answer, so one caller can have many gates answer at once.
  std::function<std::pair<int64_t, Error>()> StartStat(std::stop_token ctx, session::Kind kind);
  std::function<Error()> StartSubscribe(std::stop_token ctx, session::Kind kind,
                                        std::span<const int64_t> targets, std::string_view channel);
  std::function<Error()> StartUnsubscribe(std::stop_token ctx, session::Kind kind,
                                          std::span<const int64_t> targets,
                                          std::string_view channel);
};

// One Client per gate link address.
using Builder = client::EndpointBuilder<Client, Options>;

std::shared_ptr<Builder> NewBuilder(Options opts);

}  // namespace gate
}  // namespace tarn::transporter
