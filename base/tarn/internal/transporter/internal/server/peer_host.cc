/*
 * Turns the host written in a peer's record into IP addresses and decides whether a connection's
 * remote end matches one of them. RecordHost extracts the host text and Literal parses it; when
 * that gives nothing, the host is a name for HostNames to resolve. HostMismatch then compares the
 * resulting list with the two ends of the connection. HostNames shares its cache between threads
 * under one mutex, which is not held while a name is being resolved.
 */
#include "tarn/internal/transporter/internal/server/peer_host.h"

#include <asio/ip/tcp.hpp>
#include <condition_variable>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/io/io.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::transporter::server::internal {

asio::ip::address Plain(const asio::ip::address& a) {
  // to_v6() throws on an IPv4 address, so the family is tested first.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::pair<std::string, Error> RecordHost(const std::string& registered) {
  auto [ep, perr] = endpoint::ParseEndpoint(registered);
  // Text that does not parse as an endpoint is still tried as a bare host:port.
  auto [host, port, serr] = net::SplitHostPort(perr ? registered : ep.Address());
  if (serr || host.empty()) {
    return {"", errors::New(Sprintf("its registered address %q holds no host", registered))};
  }
  // A zone as a URL writes it.
  if (size_t z = host.find("%25"); z != std::string::npos && host.find(':') != std::string::npos) {
    // "fe80::5%25eth0" becomes "fe80::5%eth0"; the colon test limits this to IPv6 literals.
    host.replace(z, 3, "%");
  }
  return {host, nullptr};
}

std::optional<asio::ip::address> Literal(const std::string& host) {
  asio::error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return Plain(a);
}

namespace {

// Equal addresses, an IPv6 one without its zone.
bool Same(const asio::ip::address& x, const asio::ip::address& y) {
  asio::ip::address a = Plain(x), b = Plain(y);
  // to_bytes() leaves the scope id out, so fe80::5%1 equals fe80::5%2, whereas operator== would
  // tell them apart.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

std::string Join(const Addrs& addrs) {
  std::string s;
  for (const auto& a : addrs) s += (s.empty() ? "" : ", ") + a.to_string();
  return s;
}

}  // namespace

std::string HostMismatch(const Addrs& want, const std::string& host, const asio::ip::address& peer,
                         const asio::ip::address& local, const Addrs& localAddrs) {
  for (const auto& w : want) {
    if (Same(peer, w)) return {};
  }
  if (Same(peer, local)) {
    for (const auto& w : want) {
      if (w.is_loopback()) return {};
      for (const auto& l : localAddrs) {
        if (Same(w, l)) return {};
      }
    }
  }
  std::string from = Join(want);
  if (!Literal(host)) from = Sprintf("%s (%s)", host, from);
  return Sprintf("it registered from %s, not %s", from, Plain(peer).to_string());
}

HostNames::HostNames(Resolver r, std::chrono::milliseconds keep,
                     std::chrono::milliseconds keepFailure, size_t max)
    : resolve_(r ? std::move(r) : Resolver(SystemResolve)),
      keep_(keep),
      keepFailure_(keepFailure),
      max_(std::max<size_t>(max, 1)) {}

std::optional<HostNames::Answer> HostNames::Cached(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  // An expired entry stays in place until Get overwrites or evicts it.
  if (it == entries_.end() || Clock::now() >= it->second.until) return std::nullopt;
  return it->second.answer;
}

HostNames::Answer HostNames::Get(const std::string& name, std::stop_token stop) {
  if (auto a = Cached(name)) return *a;
  auto [addrs, err] = resolve_(name, stop);
  Answer a;
  if (stop.stop_requested() && (err || addrs.empty())) {
    // Our giving up says nothing of the name: nothing is kept.
    a.failure = "gave up";
    return a;
  }
  if (err) {
    a.failure = err.Text();
  } else if (addrs.empty()) {
    a.failure = "no address";
  } else {
    for (const auto& x : addrs) a.addrs.push_back(Plain(x));
  }
  std::lock_guard lock(mu_);
  // Looked up afresh, since another thread may have stored or evicted the name during the
  // resolution.
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    if (entries_.size() >= max_) {
      entries_.erase(ages_.front());
      ages_.pop_front();
    }
    it = entries_.emplace(name, Entry{}).first;
    it->second.age = ages_.insert(ages_.end(), name);
  } else {
    // splice moves the node without invalidating the stored iterator. Order follows the last
    // resolution, not the last read: a cache hit leaves it alone.
    ages_.splice(ages_.end(), ages_, it->second.age);
  }
  it->second.answer = a;
  // The time runs from the end of the resolution, so a slow one does not shorten it.
  it->second.until = Clock::now() + (a.failure.empty() ? keep_ : keepFailure_);
  return a;
}

std::pair<Addrs, Error> SystemResolve(const std::string& name, std::stop_token stop) {
  // A loop of its own: its resolver's thread runs nothing but these look-ups.
  static io::Loop* loop = new io::Loop(1);
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    Addrs addrs;
    std::string failure;
  };
  // Shared with the handler, which may run after a caller that gave up has returned.
  auto st = std::make_shared<State>();
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(loop->Context());
  resolver->async_resolve(
      name, "", asio::ip::resolver_base::flags(),
      [st, resolver](const asio::error_code& ec, asio::ip::tcp::resolver::results_type r) {
        std::lock_guard lock(st->mu);
        if (ec) {
          st->failure = ec.message();
        } else {
          for (const auto& e : r) {
            asio::ip::address a = Plain(e.endpoint().address());
            // Compared after Plain, as a mapped address and its IPv4 form become equal there.
            if (std::find(st->addrs.begin(), st->addrs.end(), a) == st->addrs.end()) {
              st->addrs.push_back(a);
            }
          }
        }
        st->done = true;
        st->cv.notify_all();
      });
  std::unique_lock lock(st->mu);
  // False only if stop was requested with no result in; a result that is already there wins over
  // the stop.
  if (!st->cv.wait(lock, stop, [&] { return st->done; })) {
    return {{}, errors::New("resolve " + name + ": gave up")};
  }
  if (!st->failure.empty()) return {{}, errors::New("resolve " + name + ": " + st->failure)};
  return {st->addrs, nullptr};
}

}  // namespace tarn::transporter::server::internal
