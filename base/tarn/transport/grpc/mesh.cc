/*
 * Keeps the registry's "mesh" list as two in-memory tables and answers lookups from them. The
 * first lookup starts a task that reads the list, publishes it and then follows a watcher,
 * publishing each new list as a whole. Lookups and the task share their state under mu_; published
 * tables are never changed, so a caller can go on reading one after it was replaced.
 */
#include "tarn/transport/grpc/mesh.h"

#include <algorithm>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"

namespace tarn::transport::grpc {

// An instance is entered under its id and under each of its services: two instances listing "x"
// give byService["x"] two addresses, in list order.
MeshTables BuildTables(const registry::Instances& list) {
  std::map<std::string, Addrs, std::less<>> ids, services;
  for (const auto& ins : list) {
    if (!ins) continue;
    auto [ep, err] = endpoint::ParseEndpoint(ins->Endpoint);
    if (err) {
      log::Errorf("parse discovery endpoint failed: %v", err);
      continue;
    }
    ids[ins->ID].push_back(ep.Address());
    for (const auto& name : ins->Services) services[name].push_back(ep.Address());
  }
  MeshTables t;
  for (auto& [k, v] : ids) t.byID.emplace(k, std::make_shared<const Addrs>(std::move(v)));
  for (auto& [k, v] : services) {
    t.byService.emplace(k, std::make_shared<const Addrs>(std::move(v)));
  }
  return t;
}

Mesh::Mesh(std::shared_ptr<registry::Discovery> discovery, std::chrono::milliseconds firstWait)
    : discovery_(std::move(discovery)), firstWait_(firstWait) {}

Mesh::~Mesh() {
  if (!task_.joinable()) return;
  task_.request_stop();
  // Stop is called on a copy, without mu_, because Run takes mu_ once Next has returned.
  std::shared_ptr<registry::Watcher> w;
  {
    std::lock_guard lk(mu_);
    w = watcher_;
  }
  if (w) IgnoreOnTeardown(w->Stop());  // wakes a waiting Next
  task_.join();
}

std::shared_ptr<const MeshTables> Mesh::Tables() {
  std::unique_lock lk(mu_);
  if (!discovery_) return tables_;
  if (!started_) {
    started_ = true;
    task_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // The wait releases mu_, which Run needs to publish. Until the first read has ended, later
  // lookups wait here too.
  if (!firstDone_) cv_.wait_for(lk, firstWait_, [&] { return firstDone_; });
  return tables_;
}

std::shared_ptr<const Addrs> Mesh::ByID(std::string_view id) {
  auto t = Tables();
  auto it = t->byID.find(id);
  return it == t->byID.end() ? nullptr : it->second;
}

std::shared_ptr<const Addrs> Mesh::ByService(std::string_view name) {
  auto t = Tables();
  auto it = t->byService.find(name);
  return it == t->byService.end() ? nullptr : it->second;
}

// The tables are built before locking, so parsing holds up no lookup.
void Mesh::Publish(const registry::Instances& list) {
  auto t = std::make_shared<const MeshTables>(BuildTables(list));
  std::lock_guard lk(mu_);
  tables_ = std::move(t);
}

// The predicate is never true, so markFirst's notify can't end the pause; only a stop or the full
// time does.
bool Mesh::Pause(std::stop_token& stop, std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

void Mesh::Run(std::stop_token stop) {
  using namespace std::chrono_literals;
  auto backoff = 500ms;
  auto markFirst = [&] {
    std::lock_guard lk(mu_);
    if (!firstDone_) {
      firstDone_ = true;
      cv_.notify_all();
    }
  };
  while (!stop.stop_requested()) {
    auto [list, err] = discovery_->Services(stop, "mesh");
    std::shared_ptr<registry::Watcher> w;
    if (!err) std::tie(w, err) = discovery_->Watch(stop, "mesh");
    if (err) {
      log::Errorf("init client builder failed: %v", err);
      // A failed read counts as the first too, so lookups don't sit out firstWait_ while the
      // registry is down.
      markFirst();
      if (!Pause(stop, backoff)) return;
      // Repeated failures wait 500 ms, then 1, 2, 4, 8, 16 and 30 s.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(30s));
      continue;
    }
    Publish(list);
    {
      std::lock_guard lk(mu_);
      watcher_ = w;
      // The destructor asks to stop before it reads watcher_: seen here, or it stops w itself.
      if (stop.stop_requested()) {
        IgnoreOnTeardown(w->Stop());
        return;
      }
    }
    // Comes after Publish, so the lookups it wakes see the list.
    markFirst();
    backoff = 500ms;
    // Follow the list until the watcher fails; then open a new one after a pause, so an ended
    // watcher never makes this loop spin.
    while (!stop.stop_requested()) {
      auto [next, nerr] = w->Next();
      if (nerr) break;
      Publish(next);
    }
    {
      std::lock_guard lk(mu_);
      watcher_.reset();
    }
    IgnoreOnTeardown(w->Stop());
    if (!Pause(stop, backoff)) return;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(30s));
  }
}

}  // namespace tarn::transport::grpc
