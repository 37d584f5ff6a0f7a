// What the HTTP tests share: a server on a free port of 127.0.0.1, a raw TCP client whose bytes
// go out exactly as written (slow, partial, malformed), every read of it bounded, and the pieces
// of hostile requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/component/http/http.h"
#include "tarn/core/net/net.h"

namespace tarn::http::serving {

using std::chrono::milliseconds;

// A server of the options on a free port; Start binds it.
struct Running {
  explicit Running(options o) {
    o.addr = "127.0.0.1:0";
    server = std::make_shared<Server>(std::move(o));
  }
  void Start() {
    server->Start();
    auto [host, p, err] = net::SplitHostPort(server->ListenAddr());
    port = std::atoi(p.c_str());
  }
  std::shared_ptr<Server> server;
  int port = 0;
};

class RawConn {
 public:
  // from: the client's own address (another host of 127.0.0.0/8), or the system's choice.
  explicit RawConn(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Whether every byte went out (false once the server closed or reset the connection).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer: its header and the body its Content-Length announces (none for the answer to a
  // HEAD request). Empty when the connection closed, or nothing whole came within wait.
  std::string ReadAnswer(bool toHead = false, milliseconds wait = milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        size_t cl = Lowered(pending_.substr(0, head)).find("\r\ncontent-length:");
        if (cl != std::string::npos && !toHead) {
          length = std::strtoul(pending_.c_str() + cl + 17, nullptr, 10);
        }
        if (pending_.size() >= head + 4 + length) {
          std::string answer = pending_.substr(0, head + 4 + length);
          pending_.erase(0, head + 4 + length);
          return answer;
        }
      }
      if (!ReadSome(end)) return {};
    }
  }

  // What comes until the server closes the connection, at most within wait (after the answers
  // read so far).
  std::string ReadToClose(milliseconds wait = milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (ReadSome(end)) {
    }
    return std::exchange(pending_, std::string());
  }

  // Whether the server closed the connection (end of stream or reset) within wait; whatever
  // came before is dropped.
  bool ClosedWithin(milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (ReadSome(end)) pending_.clear();
    return closed_;
  }

 private:
  static std::string Lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  }

  // Reads what is there, waiting at most until end; false at the end of the stream, on an
  // error, or when nothing came in time.
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// The status of an answer ("HTTP/1.1 413 ..."), 0 for none.
inline int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The body of an answer.
inline std::string BodyOf(const std::string& answer) {
  size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

// Request pieces: text gzip-compressed (or zlib-compressed, for the deflate coding), one chunk of
// a chunked body, n header fields.
inline std::string Compress(const std::string& text, bool gzip = true) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

inline std::string Fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

}  // namespace tarn::http::serving
