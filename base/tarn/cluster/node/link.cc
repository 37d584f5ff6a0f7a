// The node's side of the links: the link server and the gate and node linkers.
#include "tarn/cluster/node/node.h"
#include "tarn/errors/errors.h"

namespace tarn::cluster::node {

struct Node::LinkServer {};

void Node::startLinkServer() {}
void Node::stopLinkServer() {}
std::string Node::linkExposeAddr() const { return ""; }
std::string Node::linkEndpoint() const { return ""; }

namespace {
const Error& NotLinked() { return errors::ErrNotFoundEndpoint; }
}  // namespace

Error nodeProxy::BindGate(std::stop_token, const std::string&, int64_t, int64_t) {
  return NotLinked();
}
Error nodeProxy::UnbindGate(std::stop_token, int64_t) { return NotLinked(); }
std::pair<std::string, Error> nodeProxy::LocateGate(std::stop_token, int64_t) {
  return {"", NotLinked()};
}
std::tuple<std::string, bool, Error> nodeProxy::AskGate(std::stop_token, const std::string&,
                                                        int64_t) {
  return {"", false, NotLinked()};
}
bool nodeProxy::HasGate(const std::string&) { return false; }
std::pair<registry::Instances, Error> nodeProxy::FetchGateList(std::stop_token,
                                                               std::vector<State>) {
  return {{}, NotLinked()};
}
Error nodeProxy::Push(std::stop_token, const PushArgs&) { return NotLinked(); }
Error nodeProxy::Multicast(std::stop_token, const MulticastArgs&) { return NotLinked(); }
Error nodeProxy::Broadcast(std::stop_token, const BroadcastArgs&) { return NotLinked(); }
Error nodeProxy::Publish(std::stop_token, const PublishArgs&) { return NotLinked(); }
Error nodeProxy::Subscribe(std::stop_token, const SubscribeArgs&) { return NotLinked(); }
Error nodeProxy::Unsubscribe(std::stop_token, const UnsubscribeArgs&) { return NotLinked(); }
Error nodeProxy::Disconnect(std::stop_token, const DisconnectArgs&) { return NotLinked(); }
std::pair<std::string, Error> nodeProxy::GetIP(std::stop_token, const GetIPArgs&) {
  return {"", NotLinked()};
}
std::pair<bool, Error> nodeProxy::IsOnline(std::stop_token, const IsOnlineArgs&) {
  return {false, NotLinked()};
}
std::pair<int64_t, Error> nodeProxy::Stat(std::stop_token, session::Kind) {
  return {0, NotLinked()};
}
std::pair<std::vector<uint8_t>, Error> nodeProxy::PackMessage(const Message&) {
  return {{}, NotLinked()};
}
std::pair<std::vector<uint8_t>, Error> nodeProxy::PackBuffer(const Dyn&) {
  return {{}, NotLinked()};
}
std::pair<std::string, Error> nodeProxy::LocateNode(std::stop_token, int64_t,
                                                    const std::string&) {
  return {"", NotLinked()};
}
std::tuple<std::string, bool, Error> nodeProxy::AskNode(std::stop_token, int64_t,
                                                        const std::string&, const std::string&) {
  return {"", false, NotLinked()};
}
bool nodeProxy::HasNode(const std::string&) { return false; }
std::pair<registry::Instances, Error> nodeProxy::FetchNodeList(std::stop_token,
                                                               std::vector<State>) {
  return {{}, NotLinked()};
}
Error nodeProxy::linkBindNode(std::stop_token, int64_t, const std::string&, const std::string&) {
  return NotLinked();
}
Error nodeProxy::linkUnbindNode(std::stop_token, int64_t, const std::string&,
                                const std::string&) {
  return NotLinked();
}
Error nodeProxy::linkDeliver(std::stop_token, const DeliverArgs&) { return NotLinked(); }

}  // namespace tarn::cluster::node
