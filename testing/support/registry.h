// A registry whose calls can be made to hang, as against an etcd that is paused or too slow to
// answer: a call waits until the pause is lifted or its caller gives up. Watches go on with what
// they had.
//
//   auto etcd = std::make_shared<testenv::PausableRegistry>(registry::etcd::NewRegistry(...));
//   etcd->Pause(true, testenv::PausableRegistry::kReads);  // Services and Service hang
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/errors/errors.h"
#include "tarn/registry/registry.h"

namespace tarn::testenv {

class PausableRegistry final : public registry::Registry {
 public:
  enum Calls : int { kReads = 1, kWrites = 2 };  // Services and Service; Register and Deregister

  explicit PausableRegistry(std::shared_ptr<registry::Registry> r) : r_(std::move(r)) {}

  // Pauses (or lifts the pause of) the calls named, both kinds by default.
  void Pause(bool on, int calls = kReads | kWrites) {
    {
      std::lock_guard l(mu_);
      paused_ = on ? paused_ | calls : paused_ & ~calls;
    }
    cv_.notify_all();
  }

  [[nodiscard]] std::pair<registry::Instances, Error> Services(std::stop_token ctx,
                                                               std::string_view name) override {
    if (!Wait(ctx, kReads)) return {{}, errors::New("context canceled")};
    return r_->Services(ctx, name);
  }
  [[nodiscard]] std::pair<registry::InstancePtr, Error> Service(std::stop_token ctx,
                                                                std::string_view name,
                                                                std::string_view id) override {
    if (!Wait(ctx, kReads)) return {nullptr, errors::New("context canceled")};
    return r_->Service(ctx, name, id);
  }
  [[nodiscard]] std::pair<std::shared_ptr<registry::Watcher>, Error> Watch(
      std::stop_token ctx, std::string_view name) override {
    return r_->Watch(ctx, name);
  }
  Error Deregister(std::stop_token ctx, const registry::ServiceInstance& ins) override {
    if (!Wait(ctx, kWrites)) return errors::New("context canceled");
    return r_->Deregister(ctx, ins);
  }
  std::string Name() const override { return r_->Name(); }
  Error Register(std::stop_token ctx, const registry::ServiceInstance& ins) override {
    if (!Wait(ctx, kWrites)) return errors::New("context canceled");
    return r_->Register(ctx, ins);
  }

 private:
  bool Wait(std::stop_token ctx, int calls) {
    std::unique_lock l(mu_);
    return cv_.wait(l, ctx, [&] { return (paused_ & calls) == 0; });
  }

  std::shared_ptr<registry::Registry> r_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int paused_ = 0;  // under mu_: the calls paused
};

}  // namespace tarn::testenv
