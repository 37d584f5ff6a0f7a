// An event bus that keeps nothing: for tests and benchmarks that do not look at events.
#pragma once

#include <stop_token>
#include <string_view>

#include "tarn/errors/error.h"
#include "tarn/eventbus/eventbus.h"

namespace battlemgr::fixture {

class NullBus : public tarn::eventbus::Eventbus {
 public:
  tarn::Error Close() override { return nullptr; }
  tarn::Error Publish(std::stop_token, std::string_view, const tarn::Dyn&) override {
    return nullptr;
  }
  tarn::Error Subscribe(std::stop_token, std::string_view, tarn::eventbus::EventHandler) override {
    return nullptr;
  }
  tarn::Error Unsubscribe(std::stop_token, std::string_view,
                          const tarn::eventbus::EventHandler&) override {
    return nullptr;
  }
};

}  // namespace battlemgr::fixture
