// The socket of an HTTP connection, noting the bytes it moves in the connection's progress.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <utility>  // before any Boost.Asio header under C++20

#include "tarn/admit/admit.h"

namespace tarn::http {

// A connection's socket, noting the bytes it moves in the connection's progress: what its client
// sends (a request, and a TLS handshake alike: the TLS stream reads through it) and what it takes
// of the answers.
class CountedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit CountedSocket(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  // Where the bytes are noted from now on (the connection's place's progress, which lives as long
  // as the connection).
  void CountInto(admit::Progress* p) { progress_ = p; }

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  next_layer_type& next_layer() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        Initiate<true>{this}, token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        Initiate<false>{this}, token, buffers);
  }

 private:
  template <bool Read>
  struct Initiate {
    CountedSocket* self;
    template <class Handler, class Buffers>
    void operator()(Handler&& handler, const Buffers& buffers) const {
      auto ex = boost::asio::get_associated_executor(handler, self->get_executor());
      auto done = boost::asio::bind_executor(
          ex, [p = self->progress_, h = std::forward<Handler>(handler)](
                  const boost::system::error_code& ec, size_t n) mutable {
            if (p != nullptr && n > 0) p->Note(static_cast<int64_t>(n), admit::SteadyNow());
            std::move(h)(ec, n);
          });
      if constexpr (Read) {
        self->sock_.async_read_some(buffers, std::move(done));
      } else {
        self->sock_.async_write_some(buffers, std::move(done));
      }
    }
  };
  boost::asio::ip::tcp::socket sock_;
  admit::Progress* progress_ = nullptr;
};

}  // namespace tarn::http
