// The link server: the receiving side of the link protocol. It listens on the node's link
// address, accepts gates and peer nodes, learns each peer from its handshake, hands every frame
// to the handler of its route and writes replies and heartbeat echoes through one write queue
// per connection. A peer that falls silent is cut.
//
// Sockets and timers run on an asio loop; handlers run on a blocking executor, one at a time per
// connection and in the order the frames came. When a connection's backlog (frames waiting for
// their handler, or replies waiting for the socket) is full, its reading pauses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/core/buffer/buffer.h"
#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/error.h"
#include "tarn/internal/transporter/internal/io/io.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/registry/registry.h"

namespace tarn::transporter::server {

using namespace std::chrono_literals;

struct Options {
  // Listen address as configured; an empty port or port 0 binds a free port.
  std::string Addr;
  // Advertise the public rather than the private address for a wildcard host.
  bool Expose = false;
  // Where peers are looked up at their handshake. With CheckPeers, a handshake is accepted only
  // from a gate (1) or node (2) whose id the registry lists under that kind's name, and with
  // CheckHost only from the host of the address that record holds (or, for a record of this
  // machine, from this machine); a record that names its host stands for the addresses the name
  // resolves to. Behind a NAT a peer's connections come from another address than the one it
  // registered: turn CheckHost off there.
  std::shared_ptr<registry::Discovery> Registry;
  bool CheckPeers = true;                                 // etc.cluster.node.link.checkPeers
  bool CheckHost = true;                                  // etc.cluster.node.link.checkHost
  uint32_t MaxFrameSize = protocol::defaultMaxFrameSize;  // etc.cluster.node.link.maxFrameSize
  std::chrono::milliseconds CheckInterval = 10s;          // writer's heartbeat check
  std::chrono::milliseconds HungTimeout = 20s;            // silence after which a peer is cut
  // A handshake that Watched does not vouch for is looked up in the registry: at most
  // MaxLookups at once (a handshake past them is refused at once, without waiting), each given up
  // after LookupTimeout. A handshake costs its peer nothing more than that before it is proven.
  std::chrono::milliseconds LookupTimeout = 3s;
  size_t MaxLookups = 4;
  // What the owner already follows of the registry: the record of this kind's name and id, or
  // null. Such a peer is judged without a look-up; no function: every peer is looked up.
  std::function<registry::InstancePtr(cluster::Kind kind, std::string_view id)> Watched;
  // Resolves the host name a record holds to its addresses (tests hand in their own), giving up
  // when stop is requested; null: the system's resolver. A name's answer is kept a short while,
  // and is waited for as a look-up.
  std::function<std::pair<std::vector<std::string>, Error>(const std::string& name,
                                                           std::stop_token stop)>
      ResolveHost;
  size_t WriteQueue = 4096;       // replies waiting for the socket before reading pauses
  size_t Backlog = 4096;          // frames waiting for their handler before reading pauses
  size_t BacklogBytes = 4 << 20;  // and the bytes they hold
  // A new connection must introduce itself within this time (etc.cluster.node.link.
  // handshakeTimeout). Connections that have not are capped in all (etc.cluster.node.link.
  // maxUnaccepted: at the cap the oldest of them is closed for the new one) and per host, an
  // IPv6 one by its /64 (etc.cluster.node.link.maxUnacceptedPerHost: past it the new one is
  // closed).
  std::chrono::milliseconds HandshakeTimeout = 5s;
  size_t MaxUnaccepted = 1024;
  size_t MaxUnacceptedPerHost = 128;
  // Connections whose handshake was accepted: in all (etc.cluster.node.link.maxConns), from one
  // host (etc.cluster.node.link.maxConnsPerHost) and for one peer's kind and id. A peer's link
  // client holds four connections to a node; the rest of MaxConnsPerPeer leaves room for its
  // redials while the connections they replace are still open here. An IPv6 peer's host is its
  // /64. At its host's (or the server's) bound a proven handshake takes the place of a
  // connection of the peer (of the host) that holds the most, when that is more than its own:
  // one peer's connections cannot crowd out the others of its host. At its peer's bound it takes
  // only the place of a connection that stopped serving, its peer having sent nothing (no
  // heartbeat, no frame) for ServingWindow, the longest silent first; with none such it is
  // refused. So whoever dials in a peer's name cannot cut the connections the peer is using,
  // and a peer that restarts gets the places of its dead or half-open connections back once
  // they fell silent (a link client heartbeats every 6 s), or when they are cut for their
  // silence (HungTimeout).
  // The proven handshakes of one peer from one host that meet a bound (to take a place, or to be
  // refused for want of one) are bounded too: MaxDialsPerPeerHost within DialWindow
  // (etc.cluster.node.link.maxDialsPerPeerHost); past it such a handshake is refused. One that
  // finds room cuts nobody and is neither counted nor refused, so a gate that restarts or dials
  // often is not refused for what others dialled in its name.
  std::chrono::milliseconds ServingWindow = 10s;
  size_t MaxDialsPerPeerHost = 16;
  std::chrono::milliseconds DialWindow = 10s;
  size_t MaxConns = 4096;
  size_t MaxConnsPerHost = 512;
  size_t MaxConnsPerPeer = 16;
  // Connections refused, before their handshake or at a later one, are logged one line at most
  // in this interval, the others summed up at its end; 0 logs every one.
  std::chrono::milliseconds RefusalLogInterval = 1s;
  // null: the process-wide loop. A loop handed in must outlive everything built on it.
  std::shared_ptr<io::Loop> Loop;
  io::Executor Executor;  // null: the process-wide task pool
  // Told when the listener failed (false) and when it was opened again (true); runs on the I/O
  // loop, so it must not wait.
  std::function<void(bool accepting)> OnAccepting;
};

// Options from the settings: checkPeers and maxFrameSize under etc.cluster.node.link.
Options DefaultOptions();

class Server;

// One accepted connection. Handlers get it with each frame and may keep a shared pointer.
class Conn {
 public:
  virtual ~Conn() = default;
  // The peer's kind and id from its accepted handshake; 0 and empty before.
  virtual cluster::Kind InsKind() const = 0;
  virtual std::string InsID() const = 0;
  // The same for a route handler of this connection, without a copy. Only a handshake changes
  // them, and it runs in the same serial order as the handlers: the view holds while the
  // handler runs. Not for other threads.
  virtual std::pair<cluster::Kind, std::string_view> HandlerPeer() const = 0;
  // True once a handshake was accepted.
  virtual bool Accepted() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Queues a frame for writing. The frame is owned by the connection from here on, written or
  // released; a closed connection gives ErrConnectionClosed.
  virtual Error Send(protocol::FramePtr frame) = 0;
  // Closes the connection; a second close gives ErrConnectionClosed.
  virtual Error Close() = 0;
};

// A frame's handler; it runs on the connection's serial executor. frame is the whole frame,
// size field included, and is valid only during the call.
using RouteHandler = std::function<Error(Conn& conn, buffer::ByteSpan frame)>;

class Server {
 public:
  virtual ~Server() = default;

  virtual std::string Scheme() const = 0;  // "drpc"
  virtual std::string ListenAddr() const = 0;
  virtual std::string ExposeAddr() const = 0;
  virtual endpoint::Endpoint Endpoint() const = 0;
  // Registers or replaces the handler of a route; before Start.
  virtual void RegisterHandler(uint8_t route, RouteHandler handler) = 0;
  // Accepts until Stop; returns when the accept loop has ended (success), or at once after Stop.
  virtual Error Start() = 0;
  // Closes the listener and every connection.
  virtual Error Stop() = 0;
  // Connections open now (tests).
  virtual size_t Connections() const = 0;
};

// Binds and listens at once (the port is known before anything registers the endpoint) and
// registers the handshake handler on route 1.
[[nodiscard]] std::pair<std::shared_ptr<Server>, Error> NewServer(Options opts);

}  // namespace tarn::transporter::server
