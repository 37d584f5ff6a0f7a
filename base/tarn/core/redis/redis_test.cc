/*
 * Exercises the Redis client end to end against real servers and checks what it did through a
 * second path, mostly `redis-cli`, so that a client wrong in both directions can't confirm itself.
 * Most tests share one server named by the environment and get a fresh client, which lets them
 * reason about pool counts from zero. Where a shared server can't play the part, the test makes
 * its own peer: a listener that never replies, or a TLS-only server with its own certificates. The
 * last test needs no server at all.
 */
#include "tarn/core/redis/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tarn/core/redis/testing.h"
#include "tarn/errors/teardown.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarn::redis {
namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so `client_` starts with an empty pool and the
// `Stats()` checks count only what that test did. The server is shared, though, so keys, users and
// channels carry the process id.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!testing::Addr().empty(), "TARN_TEST_REDIS_ADDR");
    client_ = NewClient();
  }

  // Overwrites `Addrs` whatever the caller passed and keeps the other options. A failure is
  // reported with EXPECT because ASSERT can't be used in a function that returns a value.
  std::shared_ptr<Client> NewClient(Options opts = {}) {
    opts.Addrs = {testing::Addr()};
    auto [c, err] = Client::New(std::move(opts));
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // A key of this test alone.
  std::string Key(const std::string& name) {
    return "tarn:redis_test:" + std::to_string(::getpid()) + ":" + name;
  }

  std::shared_ptr<Client> client_;
  std::stop_token ctx_;
};

TEST_F(RedisTest, CommandsRepliesAndErrors) {
  std::string k = Key("cmd");
  // Arguments are sent as they are: spaces, line breaks and binary bytes never become commands.
  std::string tricky = std::string("a b\r\nSET ") + Key("injected") + " x\0\xff" + "end";
  // Pushed as a byte of its own, so the argument really ends in NUL. The STRLEN check below counts
  // it: a client that measured arguments as C strings would come out one short.
  tricky.push_back('\0');
  auto [ok, err] = client_->String(ctx_, {"SET", k, tricky});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ok, "OK");
  auto [got, gerr] = client_->String(ctx_, {"GET", k});
  ASSERT_FALSE(gerr);
  EXPECT_EQ(got, tricky);
  // Had the line break ended the argument, the text after it would have run as a SET and this key
  // would exist.
  EXPECT_EQ(testing::Cli("EXISTS " + Key("injected")), "0\n");
  EXPECT_EQ(testing::Cli("STRLEN " + k), std::to_string(tricky.size()) + "\n");

  // A nil reply arrives as an error of its own, which lets callers tell a missing key from one
  // holding an empty string.
  auto [missing, merr] = client_->String(ctx_, {"GET", Key("missing")});
  EXPECT_EQ(merr, ErrNil());
  EXPECT_EQ(missing, "");

  auto [n, ierr] = client_->Int(ctx_, {"INCRBY", Key("n"), "5"});
  ASSERT_FALSE(ierr);
  EXPECT_EQ(n, 5);

  // A server error comes back with the server's text and leaves the connection usable.
  auto [bad, berr] = client_->Do(ctx_, {"INCR", k});
  // `k` holds text that is no integer, so INCR is refused by the server and not by the client.
  EXPECT_TRUE(IsServerError(berr));
  EXPECT_EQ(berr.Text().rfind("ERR", 0), 0u) << berr.Text();
  EXPECT_EQ(client_->Stats().TotalConns, 1u);
  auto [pong, perr] = client_->String(ctx_, {"PING"});
  EXPECT_EQ(pong, "PONG");
  EXPECT_EQ(client_->Stats().TotalConns, 1u);
  // Six commands have run by now, and the first had no connection to reuse, so five at most could
  // be hits.
  EXPECT_GE(client_->Stats().Hits, 4u);

  auto [e1, empty_err] = client_->Do(ctx_, {});
  EXPECT_TRUE(empty_err);
  tarn::IgnoreOnTeardown(client_->Do(ctx_, {"DEL", k, Key("n")}).second);
}

TEST_F(RedisTest, PipelinesAndTransactions) {
  std::string k = Key("tx");
  // Replies keep the order of the commands, and each keeps its own type: INCR answers with the
  // integer 2, while GET answers with the string "2".
  auto [replies, err] = client_->Pipeline(ctx_, {{"SET", k, "1"}, {"INCR", k}, {"GET", k}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].integer, 2);
  EXPECT_EQ(replies[2].str, "2");

  auto [tx, terr] = client_->TxPipeline(ctx_, {{"INCR", k}, {"EXPIRE", k, "100"}});
  ASSERT_FALSE(terr) << terr.Text();
  // Two commands give two replies: what wraps them into a transaction doesn't show in the result.
  // The counter goes on from 2 to 3.
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[0].integer, 3);
  // What is left of the expiry: a loaded run may find a second or more of it gone.
  int64_t left = std::stoll(testing::Cli("TTL " + k));
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // that EXPIRE was applied.
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 100);

  // A refused command inside the transaction applies nothing.
  auto [none, nerr] = client_->TxPipeline(ctx_, {{"INCR", k}, {"EXPIRE", k}});
  EXPECT_TRUE(nerr);
  // EXPIRE without its seconds is refused while being queued, which makes the server discard the
  // whole transaction. The value is still 3; a 4 would mean the INCR ran alone.
  EXPECT_EQ(testing::Cli("GET " + k), "3\n");
  tarn::IgnoreOnTeardown(client_->Do(ctx_, {"DEL", k}).second);
}

TEST_F(RedisTest, ScriptsLoadThemselves) {
  Script script("return {KEYS[1], ARGV[1]}");
  // Empties the server's script cache, so that the first pass below has to meet NOSCRIPT even if
  // an earlier run loaded the same script.
  ASSERT_FALSE(client_->Do(ctx_, {"SCRIPT", "FLUSH"}).second);
  for (int i = 0; i < 2; ++i) {  // EVAL after NOSCRIPT, then EVALSHA
    auto [r, err] = client_->Run(ctx_, script, {"k"}, {"v"});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(r.elements.size(), 2u);
    EXPECT_EQ(r.elements[0].str, "k");
    EXPECT_EQ(r.elements[1].str, "v");
  }
  // The server knows the script under the hash computed on our side, so both agree on the digest.
  EXPECT_EQ(testing::Cli("SCRIPT EXISTS " + script.Hash()), "1\n");
}

TEST_F(RedisTest, AuthenticatesWithoutShowingThePassword) {
  std::string user = "tarn_test_" + std::to_string(::getpid());
  // The quotes are for the shell that `Cli` goes through: bare, `>` would redirect, `&` would end
  // the command and `*` could expand to file names.
  testing::Cli("ACL SETUSER " + user + " on '>s3cret-pw' '~*' '&*' +@all");
  Options opts;
  opts.Username = user;
  opts.Password = "s3cret-pw";
  opts.MaxRetries = 0;
  auto good = NewClient(opts);
  // WHOAMI names the user of this connection, which shows that the username was sent and not the
  // password alone.
  auto [who, err] = good->String(ctx_, {"ACL", "WHOAMI"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(who, user);

  opts.Password = "wrong-pw-xyz";
  // Creating the client succeeds even with a wrong password; the refusal shows up at the first
  // command.
  auto bad = NewClient(opts);
  auto [r, berr] = bad->Do(ctx_, {"PING"});
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Text().find("wrong-pw-xyz"), std::string::npos) << berr.Text();
  testing::Cli("ACL DELUSER " + user);
}

TEST_F(RedisTest, SilentPeerHitsTheDeadlineAndCancellationEndsTheWait) {
  // A listener that accepts (through its backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still zero, so the kernel picks a free one, and getsockname below reads it
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Options opts;
  opts.Addrs = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  opts.ReadTimeout = 50ms;
  // Without retries the 50ms deadline is met once and its error comes back as it is.
  opts.MaxRetries = 0;
  auto [c, err] = Client::New(opts);
  ASSERT_FALSE(err);
  auto [r, rerr] = c->Do(ctx_, {"PING"});
  EXPECT_EQ(rerr, ErrTimeout());

  // The token ends the wait long before any read deadline, whichever way the answer is waited
  // for.
  const struct {
    const char* name;
    Duration readTimeout;
  } waits[] = {{"no read deadline", 0ns}, {"a read deadline far off", 30s}};
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    opts.ReadTimeout = w.readTimeout;
    auto [c2, err2] = Client::New(opts);
    ASSERT_FALSE(err2);
    std::stop_source stop;
    // The pause lets `Do` get into its wait first, so the stop has to wake a blocked read.
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto [r2, cerr] = c2->Do(stop.get_token(), {"PING"});
    // Joined before the checks: destroying a thread that is still joinable ends the program.
    canceller.join();
    EXPECT_EQ(cerr, ErrCanceled());
    // Far above the 20ms of the canceller, for a loaded machine, and well below the 30s deadline,
    // so a pass can't come from the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  ::close(fd);
}

TEST_F(RedisTest, SubscriptionReceivesAndClosesFromAnotherThread) {
  std::string ch = Key("chan");
  auto sub = client_->NewPubSub();
  ASSERT_FALSE(sub->Subscribe(ctx_, {ch}));
  // The server's confirmation is delivered as an ordinary message. Reading it first also
  // guarantees that the subscription is in place before the PUBLISH below, which can then count on
  // one receiver.
  auto [confirm, cerr] = sub->Receive(ctx_);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(confirm.Kind, "subscribe");
  EXPECT_EQ(confirm.Count, 1);

  auto [n, perr] = client_->Int(ctx_, {"PUBLISH", ch, "hello"});
  ASSERT_FALSE(perr);
  EXPECT_EQ(n, 1);
  auto [m, merr] = sub->Receive(ctx_);
  ASSERT_FALSE(merr);
  EXPECT_EQ(m.Kind, "message");
  EXPECT_EQ(m.Channel, ch);
  EXPECT_EQ(m.Payload, "hello");

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sub->Close());
  });
  // Nothing more is published, so this call can end only through the `Close` of the other thread.
  auto [none, err] = sub->Receive(ctx_);
  closer.join();
  EXPECT_EQ(err, ErrClosed());
  EXPECT_EQ(sub->Subscribe(ctx_, {ch}), ErrClosed());
}

TEST_F(RedisTest, RetriesOnAConnectionTheServerDropped) {
  auto [p, err] = client_->String(ctx_, {"PING"});
  ASSERT_FALSE(err);
  // The idle connection is the point of the test: the restart kills it while it sits in the pool,
  // and the next command has to get past it.
  ASSERT_EQ(client_->Stats().IdleConns, 1u);
  ASSERT_TRUE(testing::Restart());
  auto [pong, rerr] = client_->String(ctx_, {"PING"});
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(pong, "PONG");
  // The dead connection was replaced and no longer counts beside the new one.
  EXPECT_EQ(client_->Stats().TotalConns, 1u);
}

// Idle connections closed by the server just after they answered: a command made once only (on a
// connection of its own) still gets a sound one, and a command that may be retried goes through.
TEST_F(RedisTest, ConnectionsClosedJustAfterTheyAnsweredAreNotUsed) {
  // The server's ids of n connections, held at once and then left idle in the pool.
  auto held = [&](size_t n) {
    std::vector<int64_t> ids;
    // Calls itself while its own connection is still checked out, so the pool can't hand out the
    // same one twice. With n = 3 it nests three deep, and the connections go back to the pool as
    // the calls return. It is a std::function because a lambda can't name itself.
    std::function<Error(const Client::ConnExec&)> take = [&](const Client::ConnExec& exec) {
      auto [id, err] = exec({"CLIENT", "ID"});
      if (err) return err;
      ids.push_back(id.integer);
      return ids.size() < n ? client_->WithConn(ctx_, take) : Error();
    };
    EXPECT_FALSE(client_->WithConn(ctx_, take));
    return ids;
  };
  // A separate client, so the KILL commands don't travel over a connection of the pool under test.
  auto killer = NewClient();
  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  const Case cases[] = {
      {"once, on a connection of its own",
       [&] {
         return client_->WithConn(
             ctx_, [](const Client::ConnExec& exec) { return exec({"PING"}).second; });
       }},
      {"a command", [&] { return client_->Do(ctx_, {"PING"}).second; }},
      {"a pipeline",
       [&] {
         return client_->Pipeline(ctx_, {{"PING"}, {"PING"}}).second;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case fills the pool again, as the one before left it with killed connections.
    auto ids = held(3);
    ASSERT_EQ(ids.size(), 3u);
    for (int64_t id : ids) {
      auto [killed, err] = killer->Int(ctx_, {"CLIENT", "KILL", "ID", std::to_string(id)});
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(killed, 1);
    }
    EXPECT_FALSE(c.run());
    // Three were held at once at the peak; a killed connection that stayed in the count would push
    // it past that.
    EXPECT_LE(client_->Stats().TotalConns, 3u);
  }
}

// A TLS-only redis-server of the test's own, with certificates made by the openssl tool.
class RedisTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!testing::Addr().empty(), "TARN_TEST_REDIS_ADDR");
    char tmpl[] = "/tmp/tarn-redis-tls.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    // Set only once the directory exists, since `TearDown` deletes whatever this names.
    dir_ = tmpl;
    std::string script =
        "(cd " + dir_ +
        " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
        "-subj '/CN=tarn test ca' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 1 "
        "-subj '/CN=other ca' && "
        "for n in srv:DNS:localhost,IP:127.0.0.1 wrong:DNS:wrong.test cli:DNS:client; do "
        "  name=${n%%:*}; san=${n#*:}; "
        "  openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj /CN=$name && "
        "  printf 'subjectAltName=%s\\n' $san > $name.ext && "
        "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem "
        "  -days 1 -extfile $name.ext || exit 1; "
        "done) >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
    ::close(fd);

    // Port 0 turns the plain listener off, so an answer can only have come over TLS.
    std::vector<std::string> args{"redis-server",
                                  "--port",
                                  "0",
                                  "--tls-port",
                                  port_,
                                  "--bind",
                                  "127.0.0.1",
                                  "--save",
                                  "",
                                  "--tls-cert-file",
                                  dir_ + "/srv.pem",
                                  "--tls-key-file",
                                  dir_ + "/srv.key",
                                  "--tls-ca-cert-file",
                                  dir_ + "/ca.pem",
                                  "--logfile",
                                  dir_ + "/redis.log"};
    std::vector<char*> argv;
    // These point into the strings of `args`, which must stay unchanged until the spawn.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    // Returns once the process is started, not once it listens; the test polls for that.
    ASSERT_EQ(::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ), 0);
  }

  void TearDown() override {
    // `pid_` is still 0 when `SetUp` stopped early, and kill with 0 would signal the test's own
    // process group. Waiting for the exit also means the server has stopped writing to the
    // directory removed next.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) testenv::Shell("rm -rf " + dir_);
  }

  // Builds a new client for each call, so each call makes a new handshake with the server's
  // current certificate. An error from the TLS files, the options or the command comes back the
  // same way.
  [[nodiscard]] std::pair<std::string, Error> Ping(const std::string& host, const std::string& ca,
                                                   const std::string& cert = "cli") {
    auto [tls, terr] = tls::MakeRedisTLSConfig(dir_ + "/" + cert + ".pem",
                                               dir_ + "/" + cert + ".key", dir_ + "/" + ca);
    if (terr) return {{}, terr};
    Options opts;
    opts.Addrs = {host + ":" + port_};
    opts.TLS = tls;
    opts.MaxRetries = 0;
    opts.DialTimeout = 2s;
    auto [c, err] = Client::New(opts);
    if (err) return {{}, err};
    return c->String(std::stop_token(), {"PING"});
  }

  std::string dir_;
  std::string port_;
  pid_t pid_ = 0;
};

TEST_F(RedisTlsTest, VerifiesTheServerByItsRootsAndName) {
  std::pair<std::string, Error> r;
  for (int i = 0; i < 250; ++i) {  // until the server listens
    r = Ping("127.0.0.1", "ca.pem");
    if (!r.second) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(r.second) << r.second.Text();
  EXPECT_EQ(r.first, "PONG");
  // The server's certificate lists both the address and this name, so each is verified by its own
  // entry.
  EXPECT_EQ(Ping("localhost", "ca.pem").first, "PONG");

  // Roots that did not sign the server's certificate.
  EXPECT_TRUE(Ping("127.0.0.1", "other.pem").second);
  // A certificate for another name.
  auto [ok, err] = Ping("127.0.0.1", "ca.pem");
  // Works right before the certificate is swapped, so the failure after it comes from the swap.
  ASSERT_FALSE(err);
  Options opts;
  opts.Addrs = {"127.0.0.1:" + port_};
  opts.TLS = tls::MakeRedisTLSConfig(dir_ + "/cli.pem", dir_ + "/cli.key", dir_ + "/ca.pem").first;
  auto admin = Client::New(opts).first;
  // Certificate and key change in one command because they have to match each other.
  ASSERT_FALSE(admin
                   ->Do(std::stop_token(), {"CONFIG", "SET", "tls-cert-file", dir_ + "/wrong.pem",
                                            "tls-key-file", dir_ + "/wrong.key"})
                   .second);
  auto [bad, berr] = Ping("127.0.0.1", "ca.pem");
  EXPECT_TRUE(berr);
  // `wrong.pem` is signed by the trusted root, so only its name is at fault. The text tells a
  // failed handshake from a server that is gone.
  EXPECT_THAT(berr.Text(), ::testing::HasSubstr("tls handshake"));
}

TEST(RedisOptions, RefusesWhatItCannotServe) {
  // No addresses, a malformed one beside a good one, and a malformed one alone: one bad entry is
  // enough to refuse the list. The sizes 0, 2 and 1 tell the cases apart in a failure.
  for (std::vector<std::string> addrs :
       std::vector<std::vector<std::string>>{{}, {"127.0.0.1:1", "no-port"}, {"no-port"}}) {
    Options opts;
    opts.Addrs = addrs;
    EXPECT_TRUE(Client::New(opts).second) << addrs.size();
  }
}

}  // namespace
}  // namespace tarn::redis
