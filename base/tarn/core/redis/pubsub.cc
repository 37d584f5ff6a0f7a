/*
 * Runs a Redis subscription over one connection that is opened lazily. The subscribe and
 * unsubscribe calls build a command and pass it to Send, which dials on first use and writes;
 * replies are not read there but come out of Receive, confirmations and messages alike. So a
 * subscribe call has to come before Receive. Methods copy the shared connection pointer under the
 * mutex and do their I/O on the copy, which lets Close run from another thread meanwhile.
 */
#include <chrono>

#include "tarn/core/redis/conn.h"
#include "tarn/core/redis/node.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/teardown.h"

namespace tarn::redis {

// ---- PubSub -------------------------------------------------------------------------------------

PubSub::~PubSub() { IgnoreOnTeardown(Close()); }

std::shared_ptr<Conn> PubSub::GetConn() {
  std::lock_guard lock(mu_);
  return conn_;
}

Error PubSub::Send(std::stop_token ctx, const Argv& argv, int slot) {
  auto [cmd, ferr] = Format(argv);
  if (ferr) return ferr;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    conn = conn_;
  }
  // The slot matters only here: once a connection exists, later commands go to it whatever their
  // channels hash to.
  if (!conn) {
    if (client_->closed_) return ErrClosed();
    auto [node, perr] = client_->Pick(ctx, slot);
    if (perr) return perr;
    auto [c, err] = node->Dial(ctx);
    if (err) return err;
    std::lock_guard lock(mu_);
    // The dial ran unlocked, so Close may have finished meanwhile; storing the connection then
    // would leave it open in a closed subscription.
    if (closed_) return ErrClosed();
    // Two first sends can both dial. The one that stores first wins, and the other drops its own
    // connection and writes to the stored one.
    if (!conn_) conn_ = c;
    conn = conn_;
  }
  return conn->Write(cmd, After(client_->opts_.WriteTimeout), ctx);
}

namespace {
int FirstSlot(const std::vector<std::string>& names) {
  return names.empty() ? -1 : KeySlot(names[0]);
}
}  // namespace

Error PubSub::Subscribe(std::stop_token ctx, const std::vector<std::string>& channels) {
  Argv argv{"SUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  return Send(ctx, argv, FirstSlot(channels));
}

Error PubSub::SubscribeConfirmed(std::stop_token ctx, const std::vector<std::string>& channels,
                                 Duration timeout) {
  if (Error err = Subscribe(ctx, channels)) return err;
  // The server writes the confirmations of one command together, before any message published
  // after it: nothing else can come first.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (size_t confirmed = 0; confirmed < channels.size(); ++confirmed) {
    const auto left = end - std::chrono::steady_clock::now();
    // All confirmations share one budget: with 2s for three channels, if the first takes 1.5s,
    // 0.5s is left for the other two. A spent budget must stop here, since Receive takes zero as
    // no deadline.
    if (left <= Duration::zero()) return NewTextError("redis: subscription not confirmed in time");
    auto [m, err] = Receive(ctx, std::chrono::duration_cast<Duration>(left));
    if (err && ctx.stop_requested()) return err;
    if (err) return NewTextError("redis: subscription not confirmed: " + err.Text());
    if (m.Kind != "subscribe") {
      return NewTextError("redis: unexpected reply to a subscription: " + m.Kind);
    }
  }
  return nullptr;
}

Error PubSub::PSubscribe(std::stop_token ctx, const std::vector<std::string>& patterns) {
  Argv argv{"PSUBSCRIBE"};
  argv.insert(argv.end(), patterns.begin(), patterns.end());
  return Send(ctx, argv, FirstSlot(patterns));
}

Error PubSub::Unsubscribe(std::stop_token ctx, const std::vector<std::string>& channels) {
  Argv argv{"UNSUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  return Send(ctx, argv, FirstSlot(channels));
}

std::pair<PubSubMessage, Error> PubSub::Receive(std::stop_token ctx, Duration timeout) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {{}, ErrClosed()};
    conn = conn_;
  }
  if (!conn) return {{}, NewTextError("redis: receive before subscribe")};
  auto [read, err] = conn->Read(After(timeout), ctx);
  if (err) return {{}, err};
  const auto& r = read;  // a plain reference: the lambda below captures it
  if (r.type == Reply::Type::Error) return {{}, ReplyError(r)};
  PubSubMessage m;
  if (r.type != Reply::Type::Array || r.elements.empty()) {
    return {{}, NewTextError("redis: unexpected subscription reply")};
  }
  auto text = [&](size_t i) -> std::string {
    // A short array gives empty fields instead of an out-of-range read.
    return i < r.elements.size() ? r.elements[i].str : std::string();
  };
  m.Kind = text(0);
  if (m.Kind == "message") {
    m.Channel = text(1);
    m.Payload = text(2);
  } else if (m.Kind == "pmessage") {
    m.Pattern = text(1);
    m.Channel = text(2);
    m.Payload = text(3);
  } else if (m.Kind == "pong") {
    m.Payload = text(1);
  } else {
    // Confirmations land here: ["subscribe", "news", 1] gives Channel "news" and Count 1. For a
    // pattern confirmation, Channel holds the pattern.
    m.Channel = text(1);
    if (r.elements.size() > 2) m.Count = r.elements[2].integer;
  }
  return {std::move(m), nullptr};
}

Error PubSub::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    // Moving the pointer out lets Interrupt run unlocked; a Receive in progress keeps the
    // connection alive through its own copy.
    conn = std::move(conn_);
  }
  if (conn) conn->Interrupt();
  return nullptr;
}

}  // namespace tarn::redis
