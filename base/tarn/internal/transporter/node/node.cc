/*
 * Turns link frames into Provider calls and the results back into frames. On the way in, a handler
 * decodes the frame, checks the sending peer where the route demands it, calls the provider, and
 * either replies with an error code under the request's seq or hands the error back to the link
 * server. On the way out, Client encodes one-way requests that the same handlers accept on the
 * receiving node.
 */
#include "tarn/internal/transporter/node/node.h"

#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/codes/codes.h"

namespace tarn::transporter::node {

namespace proto = protocol;

Error Client::Trigger(std::stop_token ctx, cluster::Event event, int64_t cid, int64_t uid) {
  // With seq 0 the receiver sends no reply, so the Error tells only how the sending went, not what
  // the remote provider made of the event.
  return cli_->Send(ctx, proto::EncodeTriggerReq(0, event, cid, uid));
}

Error Client::Deliver(std::stop_token ctx, int64_t cid, int64_t uid, Message message) {
  return cli_->Send(ctx, proto::EncodeDeliverReq(0, cid, uid, std::move(message)), cid);
}

std::shared_ptr<Builder> NewBuilder(Options opts) {
  return std::make_shared<Builder>(std::move(opts));
}

// Server.

Server::Server(std::shared_ptr<server::Server> srv, std::shared_ptr<Provider> provider)
    : srv_(std::move(srv)), provider_(std::move(provider)) {}

namespace {

Error trigger(Provider& provider, server::Conn& conn, buffer::ByteSpan frame) {
  auto [req, err] = proto::DecodeTriggerReq(frame);
  if (err) return err;
  // The gate id comes from the connection's peer, not from the frame, and only gates may trigger.
  // A node's request ends here without a reply, even if its seq is not 0.
  auto [kind, gid] = conn.HandlerPeer();
  if (kind != cluster::Kind::Gate) return errors::ErrIllegalRequest;
  Error perr = provider.Trigger(std::stop_token(), gid, req.cid, req.uid, req.event);
  if (req.seq != 0) {
    return conn.Send(proto::EncodeTriggerRes(req.seq, codes::ErrorToCode(perr)));
  }
  // A one-way trigger for a session that is already gone counts as done; other errors go back to
  // the link server.
  if (errors::Is(perr, errors::ErrNotFoundSession)) return nullptr;
  return perr;
}

Error deliver(Provider& provider, server::Conn& conn, buffer::ByteSpan frame) {
  auto [req, err] = proto::DecodeDeliverReq(frame);
  if (err) return err;
  // Exactly one of the two is filled below; the provider tells a gate from a node by which one is
  // not empty.
  std::string_view gid, nid;
  auto [kind, id] = conn.HandlerPeer();
  switch (kind) {
    case cluster::Kind::Gate:
      gid = id;
      break;
    case cluster::Kind::Node:
      nid = id;
      break;
    default:
      return errors::ErrIllegalRequest;
  }
  Error perr = provider.Deliver(std::stop_token(), gid, nid, req.cid, req.uid, req.message);
  if (req.seq == 0) return perr;
  return conn.Send(proto::EncodeDeliverRes(req.seq, codes::ErrorToCode(perr)));
}

Error getState(Provider& provider, server::Conn& conn, buffer::ByteSpan frame) {
  auto [seq, err] = proto::DecodeGetStateReq(frame);
  if (err) return err;
  auto [state, perr] = provider.GetState();
  return conn.Send(proto::EncodeGetStateRes(seq, codes::ErrorToCode(perr), state));
}

Error setState(Provider& provider, server::Conn& conn, buffer::ByteSpan frame) {
  auto [req, err] = proto::DecodeSetStateReq(frame);
  if (err) return err;
  auto [seq, state] = req;
  Error perr;
  // Only the four known states; anything else would be registered as "shut".
  if (static_cast<int32_t>(state) < 0 || static_cast<int32_t>(state) > 3) {
    // State 9, for example, skips the provider, yet the peer still gets a reply carrying the
    // error's code.
    perr = errors::ErrInvalidArgument;
  } else {
    perr = provider.SetState(state);
  }
  return conn.Send(proto::EncodeSetStateRes(seq, codes::ErrorToCode(perr)));
}

}  // namespace

std::pair<std::shared_ptr<Server>, Error> NewServer(std::shared_ptr<Provider> provider,
                                                    server::Options opts) {
  auto [srv, err] = server::NewServer(std::move(opts));
  if (err) return {nullptr, err};
  // The handlers share ownership through this copy, since provider itself is moved into the Server
  // at the end.
  std::shared_ptr<Provider> p = provider;
  srv->RegisterHandler(proto::route::Trigger,
                       [p](server::Conn& c, buffer::ByteSpan f) { return trigger(*p, c, f); });
  srv->RegisterHandler(proto::route::Deliver,
                       [p](server::Conn& c, buffer::ByteSpan f) { return deliver(*p, c, f); });
  srv->RegisterHandler(proto::route::GetState,
                       [p](server::Conn& c, buffer::ByteSpan f) { return getState(*p, c, f); });
  srv->RegisterHandler(proto::route::SetState,
                       [p](server::Conn& c, buffer::ByteSpan f) { return setState(*p, c, f); });
  auto s = std::make_shared<Server>(srv, std::move(provider));
  return {s, nullptr};
}

}  // namespace tarn::transporter::node
