// The HTTP transport's log of refused clients, bounded in lines whatever the clients do.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>  // before any Boost.Asio header under C++20

#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::http {

// Refusals of clients: the first of a second is logged as it comes; those after it are counted
// by kind and logged as one line a second while they go on.
class RefusalLog {
 public:
  explicit RefusalLog(boost::asio::io_context& ioc) : timer_(ioc) {}

  void Note(const char* kind, const std::string& line) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= quietUntil_ && more_.empty()) {
      quietUntil_ = now + std::chrono::seconds(1);
      log::Warnf("%s", line);
      return;
    }
    ++more_[kind];
    if (armed_) return;
    armed_ = true;
    timer_.expires_at(quietUntil_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Flush();
    });
  }

 private:
  void Flush() {
    std::lock_guard lock(mu_);
    armed_ = false;
    int64_t total = 0;
    std::string kinds;
    for (const auto& [kind, n] : more_) {
      total += n;
      kinds += Sprintf("%s%d %s", kinds.empty() ? "" : ", ", n, kind);
    }
    more_.clear();
    quietUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    log::Warnf("http: %d more in the last second: %s", total, kinds);
  }

  std::mutex mu_;
  std::chrono::steady_clock::time_point quietUntil_{};
  std::map<std::string, int64_t> more_;
  bool armed_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace tarn::http
