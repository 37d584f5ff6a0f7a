/*
 * Splits and joins host:port texts, finds the addresses a server listens on and is reached at, and
 * sorts accept errors. ParseAddr ties the first two together: it splits the address, has
 * AssignRandPort pick a port when none is given, and asks PublicIP or PrivateIP for a wildcard
 * host. Those two go through replaceable resolvers kept behind one mutex. The default private one
 * scans the local interfaces; the default public one asks HTTPS services in parallel and takes the
 * first valid answer.
 */
#include "tarn/core/net/net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"

namespace tarn::net {
namespace {

Error AddrError(const std::string& addr, const std::string& why) {
  return NewTextError("address " + addr + ": " + why);
}

bool IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::";
}

struct Slots {
  std::mutex mu;
  Resolver priv = DefaultPrivateIP;
  Resolver pub = DefaultPublicIP;
};
Slots& slots() {
  static Slots* s = new Slots();  // process-wide, never destroyed
  return *s;
}

// An IPv4 address (or an IPv4-mapped IPv6 one) as a host-order number, or false.
bool IPv4Of(const std::string& text, uint32_t* out) {
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    *out = ntohl(a4.s_addr);
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    uint32_t v;
    // A mapped address keeps its IPv4 part in the last four of sixteen bytes, so the copy starts
    // at byte 12. The bytes are in network order until ntohl turns them.
    std::memcpy(&v, a6.s6_addr + 12, 4);
    *out = ntohl(v);
    return true;
  }
  return false;
}

std::string IPv4Text(uint32_t v) {
  in_addr a;
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

std::tuple<std::string, std::string, Error> SplitHostPort(const std::string& addr) {
  std::string host, port;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {"", "", AddrError(addr, "missing port in address")};
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return {"", "", AddrError(addr, "missing ']' in address")};
    if (end + 1 == addr.size()) return {"", "", AddrError(addr, "missing port in address")};
    // The last colon must stand right after the bracket. In "[::1]:80" the bracket is at 4 and the
    // colon at 5; "[::1]:80:90" has its last colon at 8 and fails with too many colons.
    if (end + 1 != colon) {
      return {"", "",
              AddrError(addr, addr[end + 1] == ':' ? "too many colons in address"
                                                   : "missing port in address")};
    }
    host = addr.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string::npos) {
      return {"", "", AddrError(addr, "unexpected '[' in address")};
    }
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return {"", "", AddrError(addr, "too many colons in address")};
    }
    if (host.find_first_of("[]") != std::string::npos) {
      return {"", "", AddrError(addr, "unexpected '[' in address")};
    }
  }
  // The port isn't checked and may be empty, as in "h:", which ParseAddr takes as a request for a
  // port.
  port = addr.substr(colon + 1);
  return {host, port, nullptr};
}

// Expects an IPv6 host without brackets, as SplitHostPort returns it: brackets already there would
// be doubled, since the test is only for a colon.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Finds a port by letting the system choose: a socket is bound to port 0 on the host, and
// getsockname reads the number it got. The socket is closed before the return, so the port is not
// reserved for the caller.
std::pair<int, Error> AssignRandPort(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h = host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), "0", &hints, &res);
  if (rc != 0)
    return {0, NewTextError("listen tcp " + JoinHostPort(h, "0") + ": " + gai_strerror(rc))};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  std::string last = "no usable address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int port = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ::close(fd);
    return {port, nullptr};
  }
  return {0, NewTextError("listen tcp " + JoinHostPort(h, "0") + ": " + last)};
}

std::tuple<std::string, std::string, Error> ParseAddr(const std::string& addr, bool expose) {
  std::string host, port;
  if (!addr.empty()) {
    auto [h, p, err] = SplitHostPort(addr);
    if (err) return {"", "", err};
    host = h;
    port = p;
  }
  if (port.empty() || port == "0") {
    auto [p, err] = AssignRandPort(host);
    if (err) return {"", "", err};
    port = std::to_string(p);
  }
  std::string listen_host = host, expose_host = host;
  if (IsWildcard(host)) {
    auto [ip, err] = expose ? PublicIP() : PrivateIP();
    if (err) return {"", "", err};
    listen_host = "0.0.0.0";
    expose_host = ip;
  }
  return {JoinHostPort(listen_host, port), JoinHostPort(expose_host, port), nullptr};
}

std::pair<std::string, Error> InternalIP() { return PrivateIP(); }

std::pair<std::string, Error> PrivateIP() {
  // The resolver is copied under the lock and called after it, so a slow one holds up nobody and
  // may itself call the setters. An empty one counts as no address found.
  Resolver r;
  {
    std::lock_guard lock(slots().mu);
    r = slots().priv;
  }
  if (!r) return {"", errors::ErrNotFoundIPAddress};
  return r();
}

std::pair<std::string, Error> PublicIP() {
  Resolver r;
  {
    std::lock_guard lock(slots().mu);
    r = slots().pub;
  }
  if (!r) return {"", errors::ErrNotFoundIPAddress};
  return r();
}

void SetPrivateIPResolver(Resolver r) {
  std::lock_guard lock(slots().mu);
  slots().priv = std::move(r);
}
void SetPublicIPResolver(Resolver r) {
  std::lock_guard lock(slots().mu);
  slots().pub = std::move(r);
}

std::pair<std::vector<Interface>, Error> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {{}, NewTextError(std::string("route ip+net: ") + std::strerror(errno))};
  }
  std::vector<Interface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs gives an entry for each address, so entries of one name are gathered into one
    // Interface, in the order the names first appear.
    Interface* it = nullptr;
    for (auto& i : out) {
      if (i.name == a->ifa_name) it = &i;
    }
    if (!it) {
      out.push_back(
          {a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = &out.back();
    }
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      it->addrs.push_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      it->addrs.push_back(buf);
    }
  }
  freeifaddrs(list);
  return {std::move(out), nullptr};
}

std::pair<std::string, Error> PrivateIPOf(const std::vector<Interface>& ifaces) {
  std::string first;
  for (const Interface& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const std::string& text : i.addrs) {
      uint32_t v;
      if (!IPv4Of(text, &v)) continue;
      if ((v >> 24) == 127) continue;
      bool in192 = (v >> 16) == ((192u << 8) | 168u);
      bool in10 = (v >> 24) == 10;
      bool in172 = (v >> 20) == ((172u << 4) | 1u);  // 172.16.0.0/12
      if (in192) return {IPv4Text(v), nullptr};
      if ((in10 || in172) && first.empty()) first = IPv4Text(v);
    }
  }
  if (first.empty()) return {"", errors::ErrNotFoundIPAddress};
  return {first, nullptr};
}

std::pair<std::string, Error> DefaultPrivateIP() {
  auto [ifaces, err] = Interfaces();
  if (err) return {"", err};
  return PrivateIPOf(ifaces);
}

// An empty result means the text is no address. inet_pton takes nothing around the address, so
// even a trailing newline gives an empty result.
std::string CanonicalIP(const std::string& text) {
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return IPv4Text(ntohl(a4.s_addr));
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return "";
  uint32_t v4;
  if (IPv4Of(text, &v4)) return IPv4Text(v4);  // a mapped address prints in IPv4 form
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return buf;
}

// The settings under etc.net.publicIP; the time-out is not one.
TARN_RECORD(PublicIPOptions, TARN_FIELD(urls, R"(etc:"urls")"),
            TARN_FIELD(caFile, R"(etc:"caFile")"))

PublicIPOptions PublicIPOptionsFromSettings() {
  PublicIPOptions o;
  etc::ReadInto("etc.net.publicIP", &o);
  return o;
}

namespace {

// libcurl ends a transfer when this returns fewer bytes than it was given, so the request fails
// and PublicIPOf skips its body. The limit counts what earlier calls stored: after 40 bytes, 30
// more would make 70 and are refused.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // An address is short; a longer body is no answer, and we stop reading it.
  if (body->size() + size * n > 64) return 0;
  body->append(p, size * n);
  return size * n;
}

// Made as a function's static in PublicIPOf, so curl_global_init runs once there even when several
// threads arrive together.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::pair<std::string, Error> PublicIPOf(const PublicIPOptions& opts) {
  static CurlGlobal init;
  struct Ask {
    CURL* easy = nullptr;
    std::string body;
  };
  std::vector<std::unique_ptr<Ask>> asks;
  CURLM* multi = curl_multi_init();
  if (!multi) return {"", errors::ErrNotFoundIPAddress};
  for (const std::string& url : opts.urls) {
    // Plain HTTP answers can be forged by anyone on the path: only HTTPS is asked.
    if (url.rfind("https://", 0) != 0) continue;
    // Each Ask is on the heap because libcurl keeps the address of its body, which must not move
    // when the vector grows.
    auto ask = std::make_unique<Ask>();
    ask->easy = curl_easy_init();
    if (!ask->easy) continue;
    curl_easy_setopt(ask->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(ask->easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(ask->easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(ask->easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(ask->easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.caFile.empty()) curl_easy_setopt(ask->easy, CURLOPT_CAINFO, opts.caFile.c_str());
    curl_easy_setopt(ask->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeoutMs));
    curl_easy_setopt(ask->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(ask->easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(ask->easy, CURLOPT_WRITEDATA, &ask->body);
    curl_multi_add_handle(multi, ask->easy);
    asks.push_back(std::move(ask));
  }

  // All requests run together on this thread; the first body that is an address wins, and the
  // rest are cut off when we return, so nothing outlives the call.
  std::string found;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
  int running = static_cast<int>(asks.size());
  while (running > 0 && found.empty()) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE || msg->data.result != CURLE_OK) continue;
      for (auto& ask : asks) {
        if (ask->easy == msg->easy_handle && found.empty()) found = CanonicalIP(ask->body);
      }
    }
    if (!found.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (running > 0) {
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 50)),
                      nullptr);
    }
  }
  // Runs on success and time-out alike. An easy handle has to leave the multi handle before it is
  // freed, and the bodies live until the return, after libcurl is done with them.
  for (auto& ask : asks) {
    curl_multi_remove_handle(multi, ask->easy);
    curl_easy_cleanup(ask->easy);
  }
  curl_multi_cleanup(multi);
  if (found.empty()) return {"", errors::ErrNotFoundIPAddress};
  return {found, nullptr};
}

std::pair<std::string, Error> DefaultPublicIP() {
  return PublicIPOf(PublicIPOptionsFromSettings());
}

// True for errors that belong to one failed connection or to the network's state at the moment,
// not to a lack of resources. Linux hands a new connection's pending network errors out through
// accept, so accepting can go on after them.
bool AcceptErrorPasses(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// True when descriptors (of the process or the whole system), buffers or memory ran out. None of
// these is in the list above, so an error is of one kind at most.
bool AcceptErrorExhausted(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace tarn::net
