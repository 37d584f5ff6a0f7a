// What the HTTP tests share: a server on a free port of 127.0.0.1, a raw TCP client whose bytes
// go out exactly as written (slow, partial, malformed), every read of it bounded, and the pieces
// of hostile requests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A TCP connection to 127.0.0.1:port from the address given (another host of 127.0.0.0/8), or
// from the system's choice; -1 when it could not be made.
inline int Dial(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    fd = -1;
  }
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

class RawConn {
 public:
  // from: the client's own address (another host of 127.0.0.0/8), or the system's choice.
  explicit RawConn(int port, const char* from = nullptr) : fd_(Dial(port, from)) {}
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Ends sending; the connection stays open for reading.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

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

// A self-signed certificate for 127.0.0.1 and its key, made with the openssl tool in a folder of
// their own, removed with it.
struct TlsFiles {
  TlsFiles() {
    static std::atomic<int> serial{0};
    dir = std::filesystem::temp_directory_path() /
          ("tarn-http-tls-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    made_ = std::system(cmd.c_str()) == 0;
  }
  ~TlsFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  bool ok() const { return made_; }
  std::filesystem::path dir;
  std::string cert, key;

 private:
  bool made_ = false;
};

// A TLS client that takes its handshake a step at a time, as one on a slow link does: Begin sends
// the client hello and nothing more. The server's certificate is not checked.
class SteppedTls {
 public:
  SteppedTls(int port, const char* from)
      : fd_(Dial(port, from)), ctx_(SSL_CTX_new(TLS_client_method())) {
    // OpenSSL writes to the socket with write(): a connection the server closed must fail the
    // write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    if (fd_ >= 0 && ctx_ != nullptr && ::pipe2(nothing_, O_NONBLOCK | O_CLOEXEC) == 0) {
      ssl_ = SSL_new(ctx_);
    }
    if (ssl_ != nullptr) {
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      // Until Finish, the client reads from an empty pipe: on a quick machine the server's
      // answer would otherwise be read, and the handshake finished, within Begin.
      SSL_set_wfd(ssl_, fd_);
      SSL_set_rfd(ssl_, nothing_[0]);
      SSL_set_connect_state(ssl_);
    }
  }
  ~SteppedTls() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    for (int fd : nothing_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SteppedTls(const SteppedTls&) = delete;
  SteppedTls& operator=(const SteppedTls&) = delete;

  // Sends the client hello and waits for the server's answer to it (left unread): true when the
  // handshake then waits for the client's next step.
  bool Begin() {
    if (ssl_ == nullptr) return false;
    const int rc = SSL_do_handshake(ssl_);
    if (rc >= 0 || SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10000) > 0;
  }
  // Completes the handshake within wait.
  bool Finish(milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    if (!reading_) reading_ = SSL_set_rfd(ssl_, fd_) == 1;
    for (;;) {
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) return true;
      if (!Await(rc, end)) return false;
    }
  }
  bool Send(std::string_view bytes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bytes.empty()) {
      const int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (rc > 0) {
        bytes.remove_prefix(static_cast<size_t>(rc));
      } else if (!Await(rc, end)) {
        return false;
      }
    }
    return true;
  }
  // One answer, header and the body its Content-Length announces; empty when none came whole.
  std::string ReadAnswer(milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::string got;
    for (;;) {
      const size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = got.find("Content-Length: ");
        const size_t length =
            cl < head ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : size_t{0};
        if (got.size() >= head + 4 + length) return got.substr(0, head + 4 + length);
      }
      char buf[4096];
      const int rc = SSL_read(ssl_, buf, sizeof buf);
      if (rc > 0) {
        got.append(buf, static_cast<size_t>(rc));
      } else if (!Await(rc, end)) {
        return {};
      }
    }
  }

 private:
  // Waits for the socket as the failed call asks, until end; false when the call failed for good.
  bool Await(int rc, std::chrono::steady_clock::time_point end) {
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    const auto left =
        std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  int nothing_[2] = {-1, -1};  // a pipe nobody writes: the client's reads until Finish
  bool reading_ = false;       // the client reads the connection
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace tarn::http::serving
