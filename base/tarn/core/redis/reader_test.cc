// The wire: commands as they are written, the reply reader and the connection's read deadline
// against hostile input: a reader fed by hand, and a server on 127.0.0.1 that answers every
// command with scripted bytes.
#include "tarn/core/redis/reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tarn/core/redis/conn.h"
#include "tarn/core/redis/redis.h"

namespace tarn::redis {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  size_t replies = 0;
  std::string error;  // first error text, "" for none
};

Outcome ReadAll(std::string_view in, size_t cap, size_t step = 7) {
  ReplyReader reader(cap);
  Outcome out;
  for (size_t off = 0; off < in.size(); off += step) {
    if (Error e = reader.Feed(in.substr(off, step))) return {out.replies, e.Text()};
    while (true) {
      auto [r, err] = reader.Next();
      if (err) return {out.replies, err.Text()};
      if (!r) break;
      ++out.replies;
    }
  }
  return out;
}

// A command goes out as an array of bulk strings, each argument as it is: lengths of any number of
// digits, and bytes a text form would cut (CR LF, NUL) or drop (an empty argument). Read back as
// a reply, the array holds the arguments; several commands appended make one write.
TEST(Command, IsAnArrayOfTheArgumentsAsTheyAre) {
  EXPECT_EQ(Format({"PING"}).first, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(Format({"SET", "k", ""}).first, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");

  std::vector<Argv> cases = {
      {"HGET", "gate_proxy", "1"},
      {"SET", std::string("a\r\nb\0c", 6), ""},
      {"SET", "big", std::string(12345, 'x')},
      {"HMSET", "h", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},  // 12 arguments
  };
  std::string all;
  for (const Argv& argv : cases) {
    auto [one, err] = Format(argv);
    ASSERT_FALSE(err);
    ASSERT_FALSE(AppendCommand(&all, argv));
    ReplyReader reader;
    ASSERT_FALSE(reader.Feed(one));
    auto [r, rerr] = reader.Next();
    ASSERT_FALSE(rerr);
    ASSERT_TRUE(r && r->type == Reply::Type::Array);
    std::vector<std::string> got;
    for (const Reply& e : r->elements) got.push_back(e.str);
    EXPECT_EQ(got, argv);
  }
  std::string joined;
  for (const Argv& argv : cases) joined += Format(argv).first;
  EXPECT_EQ(all, joined);

  // Nothing to send is refused, and leaves what was appended before.
  EXPECT_EQ(Format({}).second.Text(), "redis: empty command");
  EXPECT_TRUE(AppendCommand(&all, {}));
  EXPECT_EQ(all, joined);
}

TEST(ReplyReader, SizesAreBoundedByWhatCanStillArrive) {
  struct Case {
    const char* name;
    std::string in;
    size_t cap;
    Outcome want;
  };
  std::string big(2000, 'x');
  const Case cases[] = {
      {"2^31 elements in 17 bytes",
       "*2147483647\r\n:1\r\n",
       ReplyReader::kDefaultMaxReply,
       {0, "redis: protocol error: array too long"}},
      {"more elements than the cap can carry",
       "*400\r\n",
       1024,
       {0, "redis: protocol error: array too long"}},
      {"nested count past what is left",
       "*2\r\n$900\r\n" + std::string(900, 'a') + "\r\n*100\r\n",
       1024,
       {0, "redis: protocol error: array too long"}},
      {"bulk past the cap", "$100000\r\n" + big, 1024, {0, "redis: reply too large"}},
      {"replies of the cap each",
       "$1000\r\n" + std::string(1000, 'a') + "\r\n$1000\r\n" + std::string(1000, 'b') + "\r\n",
       1024,
       {2, ""}},
      {"negative count",
       "*-5\r\n",
       1024,
       {0, "redis: protocol error: Multi-bulk length out of range"}},
  };
  for (const auto& c : cases) {
    Outcome got = ReadAll(c.in, c.cap);
    EXPECT_EQ(got.replies, c.want.replies) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
  // 300 three-byte elements fit in 1024 bytes with their header.
  std::string many = "*300\r\n";
  for (int i = 0; i < 300; ++i) many += "+\r\n";
  Outcome fit = ReadAll(many, 1024);
  EXPECT_EQ(fit.error, "");
  EXPECT_EQ(fit.replies, 1u);
}

// A reply past the cap is refused however its bytes arrive: whole in one read, cut anywhere, or
// behind a reply that fits. One at the cap is taken every way.
TEST(ReplyReader, TheCapHoldsHoweverTheBytesArrive) {
  constexpr size_t kCap = 1024;
  const std::string over = "$1020\r\n" + std::string(1020, 'x') + "\r\n";  // 1029 bytes
  const std::string at = "$1015\r\n" + std::string(1015, 'y') + "\r\n";    // 1024 bytes
  std::string nested = "*2\r\n$500\r\n" + std::string(500, 'a') + "\r\n$510\r\n";
  nested += std::string(510, 'b') + "\r\n";  // 1034 bytes
  struct Case {
    const char* name;
    std::string in;
    Outcome want;
  };
  const Case cases[] = {
      {"a bulk past the cap", over, {0, "redis: reply too large"}},
      {"an array past the cap", nested, {0, "redis: reply too large"}},
      {"a bulk past the cap behind one that fits", at + over, {1, "redis: reply too large"}},
      {"a bulk at the cap", at, {1, ""}},
      {"two at the cap", at + at, {2, ""}},
  };
  for (const auto& c : cases) {
    for (size_t step :
         {c.in.size(), c.in.size() - 1, size_t{1000}, size_t{512}, size_t{7}, size_t{1}}) {
      Outcome got = ReadAll(c.in, kCap, step);
      EXPECT_EQ(got.replies, c.want.replies) << c.name << ", read " << step << " at a time";
      EXPECT_EQ(got.error, c.want.error) << c.name << ", read " << step << " at a time";
    }
  }
}

TEST(ReplyReader, BuildsNestedRepliesAcrossCuts) {
  std::string in = "*3\r\n$3\r\nabc\r\n:-42\r\n*3\r\n+OK\r\n-ERR bad\r\n$-1\r\n*-1\r\n";
  for (size_t step = 1; step <= in.size(); ++step) {
    ReplyReader reader;
    std::vector<Reply> got;
    for (size_t off = 0; off < in.size(); off += step) {
      ASSERT_FALSE(reader.Feed(std::string_view(in).substr(off, step)));
      while (true) {
        auto [r, err] = reader.Next();
        ASSERT_FALSE(err) << err.Text();
        if (!r) break;
        got.push_back(std::move(*r));
      }
    }
    ASSERT_EQ(got.size(), 2u) << step;
    const Reply& a = got[0];
    ASSERT_EQ(a.type, Reply::Type::Array);
    ASSERT_EQ(a.elements.size(), 3u);
    EXPECT_EQ(a.elements[0].str, "abc");
    EXPECT_EQ(a.elements[1].integer, -42);
    const Reply& inner = a.elements[2];
    ASSERT_EQ(inner.elements.size(), 3u);
    EXPECT_EQ(inner.elements[0].type, Reply::Type::Status);
    EXPECT_EQ(inner.elements[1].type, Reply::Type::Error);
    EXPECT_EQ(inner.elements[1].str, "ERR bad");
    EXPECT_TRUE(inner.elements[2].IsNil());
    EXPECT_TRUE(got[1].IsNil());
  }
}

// Answers each connection's first command with `answer`, which writes to the socket until it
// returns or the server stops.
class HostileServer {
 public:
  explicit HostileServer(std::function<void(int fd, const std::atomic<bool>& stop)> answer)
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[256];
      if (::recv(c, buf, sizeof buf, 0) > 0) answer_(c, stop_);
      ::close(c);
    }
  }
  std::function<void(int, const std::atomic<bool>&)> answer_;
  int fd_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<Client> ClientOf(const std::string& addr) {
  Options opts;
  opts.Addrs = {addr};
  opts.MaxRetries = 0;
  opts.ReadTimeout = 300ms;
  return Client::New(opts).first;
}

TEST(HostileServer, AReplyThatNeverEndsTimesOutAtItsDeadline) {
  // A line without an end, sent without pause: the socket never makes the reader wait.
  HostileServer server([](int fd, const std::atomic<bool>& stop) {
    std::string chunk(64 * 1024, 'a');
    ::send(fd, "+", 1, MSG_NOSIGNAL);
    while (!stop && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  auto client = ClientOf(server.addr());
  auto start = std::chrono::steady_clock::now();
  auto [r, err] = client->Do(std::stop_token(), {"GET", "k"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, ErrTimeout()) << err.Text();
  EXPECT_LT(took, 3s);
}

TEST(HostileServer, AHugeArrayHeaderIsRefusedAtOnce) {
  HostileServer server([](int fd, const std::atomic<bool>&) {
    ::send(fd, "*2147483647\r\n:1\r\n", 17, MSG_NOSIGNAL);
    std::this_thread::sleep_for(1s);  // keep the connection open
  });
  auto client = ClientOf(server.addr());
  auto [r, err] = client->Do(std::stop_token(), {"GET", "k"});
  EXPECT_EQ(err.Text(), "redis: protocol error: array too long");
}

}  // namespace
}  // namespace tarn::redis
