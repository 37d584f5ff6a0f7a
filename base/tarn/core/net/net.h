// Listen and advertise addresses: a configured address ("", ":8080", "10.0.0.5:9000",
// "[::1]:7000") becomes the address to listen on and the one to register, with a free port and
// the host's private (or public) address filled in where the setting leaves them open.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::net {

// (listen address, expose address, error). With expose, a wildcard host advertises the public
// address, else the private one.
[[nodiscard]] std::tuple<std::string, std::string, Error> ParseAddr(const std::string& addr,
                                                                    bool expose = false);

// A free TCP port on host (every interface when empty).
[[nodiscard]] std::pair<int, Error> AssignRandPort(const std::string& host = "");

// Host and port of "host:port" or "[v6]:port".
[[nodiscard]] std::tuple<std::string, std::string, Error> SplitHostPort(const std::string& addr);
// host:port, with brackets around a host that holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

using Resolver = std::function<std::pair<std::string, Error>()>;

// The process-wide resolvers; ErrNotFoundIPAddress when one is not set.
[[nodiscard]] std::pair<std::string, Error> InternalIP();
[[nodiscard]] std::pair<std::string, Error> PrivateIP();
[[nodiscard]] std::pair<std::string, Error> PublicIP();
// Replaces a resolver (an empty one unsets it); tests inject their own.
void SetPrivateIPResolver(Resolver r);
void SetPublicIPResolver(Resolver r);

// A network interface as the private resolver sees it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // textual IPv4 or IPv6 addresses, in the system's order
};

// The host's interfaces in the system's order.
[[nodiscard]] std::pair<std::vector<Interface>, Error> Interfaces();

// The first 192.168/16 address of an up, non-loopback interface, else the first address there
// in 10/8 or 172.16/12; ErrNotFoundIPAddress when there is none.
[[nodiscard]] std::pair<std::string, Error> PrivateIPOf(const std::vector<Interface>& ifaces);
// The default private resolver: PrivateIPOf(Interfaces()).
[[nodiscard]] std::pair<std::string, Error> DefaultPrivateIP();

// The public resolver asks address-echo endpoints, each of which answers a GET with the caller's
// public address as the whole body. Only HTTPS endpoints with verified certificates are asked;
// there are no built-in ones.
struct PublicIPOptions {
  std::vector<std::string> urls;  // etc.net.publicIP.urls
  std::string caFile;             // etc.net.publicIP.caFile: trusted roots, empty: the system's
  int timeoutMs = 500;
};
PublicIPOptions PublicIPOptionsFromSettings();
// Asks every endpoint at once and returns the first address that parses, within the time-out.
[[nodiscard]] std::pair<std::string, Error> PublicIPOf(const PublicIPOptions& opts);
// The default public resolver: PublicIPOf(PublicIPOptionsFromSettings()).
[[nodiscard]] std::pair<std::string, Error> DefaultPublicIP();

// An IP address in canonical text form, or empty when text is not exactly one.
std::string CanonicalIP(const std::string& text);

// An accept's errno that concerns one pending connection (it went away before it was taken, or
// the network reports on its behalf): the listener is sound and accepts again at once.
bool AcceptErrorPasses(int e);
// An accept's errno for a lack of descriptors or memory: the listener is sound, and accepting is
// tried again later.
bool AcceptErrorExhausted(int e);

}  // namespace tarn::net
