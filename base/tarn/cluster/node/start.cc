// The node's start: the claim of its id, its servers, the watches it follows, then its records in
// the registry and its loop. A stop asked while the start waits on etcd or Redis ends it.
#include <chrono>
#include <mutex>

#include "tarn/cluster/node/node.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xbox/xbox.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::cluster::node {

void Node::Start() {
  if (cancel_.stop_requested()) {
    log::Warnf("the node is destroyed, can't start it again");
    return;
  }
  if (!wait_.CompareAndSwap(State::Shut, State::Work)) return;
  // What becomes of the node's records once claimed: a lapse puts its id in doubt.
  if (opts_.registry) {
    claims_watch_ =
        opts_.registry->WatchClaims([weak = weak_from_this()](const registry::ClaimEvent& e) {
          if (auto n = weak.lock()) n->onClaim(e);
        });
  }
  // A stop asked while the start waits on etcd or Redis ends the start: the stop follows.
  xsync::ChildContext stop(opts_.ctx);
  std::stop_callback asked(component::StopAsked(), [&stop] { stop.Cancel(); });
  std::stop_callback destroyed(cancel_.get_token(), [&stop] { stop.Cancel(); });
  if (!claimIdentity(stop.token())) return giveUpStart();
  startLinkServer();
  startTransportServer();
  // The record says "work" only once what the node follows is followed: a node whose watches
  // cannot open (Redis or etcd away) waits here, unregistered, and gates never dial it meanwhile.
  if (!openWatches(stop.token())) return giveUpStart();
  // The registration claims the id: the reclaim runs only once it is this process's.
  if (Error err = registerServiceInstances(stop.token())) {
    if (stop.token().stop_requested()) return giveUpStart();
    log::Fatalf("register cluster instances failed: %v", err);
  }
  {
    // What an earlier run of this node left bound to it (unbinds given up at its stop) goes; a
    // binding this run makes stays, however the two meet.
    std::vector<std::string> names{opts_.name};
    {
      std::lock_guard l(reclaim_mu_);
      reclaiming_ = true;
      names.insert(names.end(), reclaim_names_.begin(), reclaim_names_.end());
      reclaim_names_.clear();
    }
    if (opts_.locator) opts_.locator->Reclaim(opts_.id, std::move(names));
  }
  startLoop();
  printBox();
  runHookFunc(Hook::Start);
}

bool Node::openWatches(std::stop_token stop) {
  constexpr auto kEvery = std::chrono::seconds(1);
  constexpr auto kLogEvery = std::chrono::minutes(1);
  auto logged = std::chrono::steady_clock::now();
  for (int64_t failed = 0;; ++failed) {
    Error err = proxy_->watch(stop);
    if (!err) {
      if (failed > 0) log::Infof("the node's watches are open after %d failed attempts", failed);
      return true;
    }
    if (stop.stop_requested()) return false;
    if (failed == 0) {
      log::Errorf("%v; the start tries again every %v and registers the node once they open", err,
                  xfmt::DurationString(kEvery));
    } else if (std::chrono::steady_clock::now() - logged >= kLogEvery) {
      logged = std::chrono::steady_clock::now();
      log::Errorf("the node's watches are still not open after %d attempts: %v", failed + 1, err);
    }
    if (!xsync::Sleep(stop, kEvery)) return false;
  }
}

void Node::giveUpStart() {
  log::Warnf("node %s: a stop was asked while it started: it stops unserved", opts_.id);
  deregisterServiceInstances();
  startLoop();
}

void Node::printBox() {
  std::vector<std::string> rows = {
      Sprintf("ID: %s", opts_.id),
      Sprintf("Name: %s", opts_.name),
      Sprintf("Link: %s", linkExposeAddr()),
      Sprintf("Codec: %s", opts_.codec ? opts_.codec->Name() : std::string("-")),
      Sprintf("Locator: %s", opts_.locator ? opts_.locator->Name() : std::string("-")),
      Sprintf("Registry: %s", opts_.registry ? opts_.registry->Name() : std::string("-")),
      opts_.encryptor ? Sprintf("Encryptor: %s", opts_.encryptor->Name())
                      : std::string("Encryptor: -"),
      opts_.transporter ? Sprintf("Transporter: %s", opts_.transporter->Name())
                        : std::string("Transporter: -"),
  };
  xbox::PrintBoxInfo("Node", rows);
}

void Node::startTransportServer() {
  if (!opts_.transporter) return;
  opts_.transporter->SetDefaultDiscovery(opts_.registry);
  if (services_.empty()) return;
  auto [server, err] = opts_.transporter->NewServer();
  if (err) log::Fatalf("transport server create failed: %v", err);
  for (const auto& s : services_) {
    if (Error e = server->RegisterService(s.provider.get())) {
      log::Fatalf("register service failed: %v", e);
    }
  }
  transport_ = server;
  transport_thread_ = std::thread([server] {
    if (Error e = server->Start()) log::Fatalf("transport server start failed: %v", e);
  });
}

}  // namespace tarn::cluster::node
