// A peer's address as the link server checks it against the record the peer claims: the
// addresses a record's host stands for (a literal, with or without a zone, or a name resolved and
// kept a short while), and whether the peer comes from one of them.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::transporter::server::internal {

using Addrs = std::vector<asio::ip::address>;

// An address as the link server holds it: an IPv4-mapped IPv6 address as its IPv4 one.
asio::ip::address Plain(const asio::ip::address& a);

// The host part of a record's endpoint text ("drpc://host:port?..."): an IP literal, an IPv6
// one with its zone written "%" or "%25", or a name. An error when it holds none.
[[nodiscard]] std::pair<std::string, Error> RecordHost(const std::string& registered);

// host as an IP address; nullopt when it is a name.
std::optional<asio::ip::address> Literal(const std::string& host);

// Why a connection from peer to local (its two ends) may not speak for a record whose host
// stands for want; empty when it may. It must come from one of those addresses, compared
// without their zone (a record's zone names the registering peer's own interface). A peer of
// this machine that registered a loopback or local address may reach us through either: it then
// comes from the very address it dialled, which tells it from another loopback address that only
// claims it.
std::string HostMismatch(const Addrs& want, const std::string& host, const asio::ip::address& peer,
                         const asio::ip::address& local, const Addrs& localAddrs);

// The addresses of the names that peer records hold. Answers are kept a short while, failures a
// shorter one, so that handshakes claiming a named record cost one resolution per name and
// while, however many come; a handshake waits for a resolution no longer than its look-up.
class HostNames {
 public:
  // Resolves name, giving up when stop is requested.
  using Resolver = std::function<std::pair<Addrs, Error>(const std::string& name, std::stop_token)>;
  struct Answer {
    Addrs addrs;
    std::string failure;  // why there is none
  };

  // null: the system's resolver, on a thread of its own.
  explicit HostNames(Resolver r, std::chrono::milliseconds keep = std::chrono::seconds(30),
                     std::chrono::milliseconds keepFailure = std::chrono::seconds(5),
                     size_t max = 1024);

  // The answer at hand for name; nullopt when it must be resolved.
  std::optional<Answer> Cached(const std::string& name);
  // The answer at hand, else a resolution's (kept for the next).
  Answer Get(const std::string& name, std::stop_token stop);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Answer answer;
    Clock::time_point until;
    std::list<std::string>::iterator age;
  };

  Resolver resolve_;
  const std::chrono::milliseconds keep_, keepFailure_;
  const size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> ages_;  // oldest first
};

// The system's resolver: getaddrinfo on a thread that does nothing else, so a slow name holds
// up no dial and no socket; a caller that gives up leaves the answer to come unread.
[[nodiscard]] std::pair<Addrs, Error> SystemResolve(const std::string& name, std::stop_token stop);

}  // namespace tarn::transporter::server::internal
