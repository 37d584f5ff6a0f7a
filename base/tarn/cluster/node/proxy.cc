/*
 * Carries out the node's own Proxy: queued work and timers, binding users to nodes, and thin
 * forwards to the links and the scheduler. Work that is to run later first raises the node's wait
 * count, and the flag that addWait returns travels with it to the post, runCounted or doneWait
 * that finishes it. A bind or unbind goes through the link; only when it concerns this node's own
 * id does the node also keep or drop a hold for the user. While that id is in doubt, such calls
 * are refused before the locator is asked.
 */
#include "tarn/cluster/node/node.h"
#include "tarn/cluster/node/record.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::cluster::node {

const xtime::Clock& Proxy::GetClock() const { return xtime::SystemClock(); }

// The count is raised before the post, so work still waiting in the queue is already counted.
void nodeProxy::Invoke(std::function<void()> fn) {
  bool counted = node_->addWait();
  node_->post(std::move(fn), counted);
}

// The count goes up when the timer is armed, not when it fires, so a pending timer already counts
// as work. Firing hands the count on to post; the second callback gives it back without running
// fn. The weak pointer keeps a long timer from holding the node alive, and both callbacks do
// nothing once the node is gone.
Timer nodeProxy::AfterInvoke(std::chrono::nanoseconds d, std::function<void()> fn) {
  bool counted = node_->addWait();
  std::weak_ptr<Node> weak = node_->weak_from_this();
  return node_->newTimer(
      d,
      [weak, fn = std::move(fn), counted]() mutable {
        // fn is moved out of the lambda, hence mutable: this callback can hand fn over only once.
        if (auto n = weak.lock()) n->post(std::move(fn), counted);
      },
      [weak, counted] {
        if (auto n = weak.lock()) n->doneWait(counted);
      });
}

Timer nodeProxy::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  bool counted = node_->addWait();
  std::weak_ptr<Node> weak = node_->weak_from_this();
  return node_->newTimer(
      d,
      [weak, fn = std::move(fn), counted] {
        // The strong pointer is kept to the end of the callback, so the node cannot be destroyed
        // while fn runs or before the count is given back.
        auto n = weak.lock();
        if (!n) return;
        n->runCounted(counted, [&] { xcall::Call(fn); });
        n->doneWait(counted);
      },
      [weak, counted] {
        if (auto n = weak.lock()) n->doneWait(counted);
      });
}

namespace {

// (name, nid): both given and non-empty, else this node's.
std::pair<std::string, std::string> Target(const Node* n, const std::vector<std::string>& v) {
  // The pair is taken whole or not at all: {"chat"} or {"chat", ""} gives this node's name and id,
  // not "chat" with this node's id.
  if (v.size() >= 2 && !v[0].empty() && !v[1].empty()) return {v[0], v[1]};
  return {n->options().name, n->options().id};
}

}  // namespace

Error nodeProxy::BindNode(std::stop_token ctx, int64_t uid, std::vector<std::string> nameAndNID) {
  auto [name, nid] = Target(node_, nameAndNID);
  if (nid == node_->options().id && node_->inDoubt()) return Node::ErrIdInDoubt();
  if (Error err = linkBindNode(ctx, uid, name, nid)) return err;
  // The hold is taken only after the link succeeded, and by id alone: a bind under another name
  // with this node's id is held too.
  if (nid == node_->options().id) node_->holdBind(uid);
  return nullptr;
}

// The callback captures this, so the proxy must still exist when the locator answers. In doubt,
// then runs on the calling thread before this returns.
void nodeProxy::BindNodeAsync(int64_t uid, std::vector<std::string> nameAndNID,
                              std::function<void(Error)> then) {
  auto [name, nid] = Target(node_, nameAndNID);
  const bool self = nid == node_->options().id;
  if (self && node_->inDoubt()) {
    if (then) then(Node::ErrIdInDoubt());
    return;
  }
  linkBindNodeAsync(uid, name, nid, [this, uid, self, then = std::move(then)](Error err) {
    if (!err && self) node_->holdBind(uid);
    if (then) then(std::move(err));
  });
}

Error nodeProxy::UnbindNode(std::stop_token ctx, int64_t uid, std::vector<std::string> nameAndNID) {
  auto [name, nid] = Target(node_, nameAndNID);
  // In doubt, the binding may be another process's under the same id: it is left as it is.
  Error err = nid == node_->options().id && node_->inDoubt() ? Node::ErrIdInDoubt()
                                                             : linkUnbindNode(ctx, uid, name, nid);
  // Another node's binding has no hold here to release, since binding takes one only for this
  // node's id.
  if (nid != node_->options().id) return err;
  if (!err) {
    node_->releaseBind(uid);
  } else {
    // The binding stays until the locator's own attempts at it end; the close waits that long
    // and no longer.
    node_->releaseBindAfterRetries(uid, name, nid);
  }
  return err;
}

void nodeProxy::UnbindNodeAsync(std::stop_token ctx, int64_t uid,
                                std::vector<std::string> nameAndNID,
                                std::function<void(Error)> then) {
  auto [name, nid] = Target(node_, nameAndNID);
  const bool self = nid == node_->options().id;
  // One ending for both outcomes, so a refusal in doubt also reaches releaseBindAfterRetries, as
  // in UnbindNode; in that case it runs on the calling thread.
  auto done = [this, uid, self, name, nid, then = std::move(then)](Error err) {
    if (self) {
      if (!err) {
        node_->releaseBind(uid);
      } else {
        node_->releaseBindAfterRetries(uid, name, nid);
      }
    }
    if (then) then(std::move(err));
  };
  if (self && node_->inDoubt()) return done(Node::ErrIdInDoubt());
  linkUnbindNodeAsync(ctx, uid, name, nid, std::move(done));
}

void nodeProxy::ReclaimBindings(std::vector<std::string> names) {
  node_->reclaimBindings(std::move(names));
}

Error nodeProxy::Deliver(std::stop_token ctx, const DeliverArgs& args) {
  if (args.NID == node_->options().id) return errors::ErrIllegalOperation;
  return linkDeliver(ctx, args);
}

std::pair<std::shared_ptr<transport::Client>, Error> nodeProxy::NewMeshClient(
    const std::string& target) {
  if (!node_->options().transporter) return {nullptr, errors::ErrMissingTransporter};
  return node_->options().transporter->NewClient(target);
}

std::pair<std::shared_ptr<Actor>, Error> nodeProxy::Spawn(Creator creator,
                                                          std::vector<ActorOption> opts) {
  return node_->scheduler().spawn(std::move(creator), std::move(opts));
}

bool nodeProxy::Kill(const std::string& kind, const std::string& id) {
  return node_->scheduler().kill(kind, id);
}

std::pair<std::shared_ptr<Actor>, bool> nodeProxy::GetActor(const std::string& kind,
                                                            const std::string& id) {
  return node_->scheduler().doLoad(kind + "/" + id);
}

Error nodeProxy::BindActor(int64_t uid, const std::string& kind, const std::string& id) {
  return node_->scheduler().bindActor(uid, kind, id);
}

void nodeProxy::UnbindActor(int64_t uid, const std::string& kind) {
  node_->scheduler().unbindActor(uid, kind);
}

}  // namespace tarn::cluster::node
