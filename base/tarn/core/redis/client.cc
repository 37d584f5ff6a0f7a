/*
 * Sends commands to one server or to a cluster over connections borrowed from each Node's pool.
 * With one configured address everything goes to single_; with several, a command's keys give a
 * slot, the cached slot map gives that slot's master, and MOVED or ASK replies lead on to another
 * node. nodes_mu_ guards nodes_, slots_ and stale_slots_. A slot map is built in full and then
 * swapped in, so readers keep using the one they hold without a lock. Lost connections and MOVED
 * replies only mark the map stale, and the next Pick reads it again.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "tarn/core/redis/conn.h"
#include "tarn/core/redis/node.h"
#include "tarn/core/redis/redis.h"
#include "tarn/core/redis/slots.h"
#include "tarn/errors/fixed.h"
#include "tarn/errors/teardown.h"

namespace tarn::redis {
namespace {

// Allocated and never freed, so the references handed out below stay valid for threads that still
// run while the process exits. Each caller keeps the result in a static, so each text is allocated
// once.
const Error& Fixed(const char* text) { return *new Error(NewTextError(text)); }

// Commands sent as they stand. Never destroyed: a call may still run on another thread while the
// process exits.
TARN_NEVER_DESTROYED(std::string, kAsking, Format({"ASKING"}).first);
TARN_NEVER_DESTROYED(std::string, kPing, Format({"PING"}).first);

// An error reply of the server: the connection stays usable.
class ServerError final : public ErrorNode {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

// A nil reply becomes ErrNil, so a missing value reaches callers as an error. Code that takes nil
// for a normal answer has to let ErrNil through, as ClusterPipeline does.
Error ReplyError(const Reply& r) {
  if (r.type == Reply::Type::Error) return Error(std::make_shared<ServerError>(r.str));
  if (r.type == Reply::Type::Nil) return ErrNil();
  return nullptr;
}

// What remains after these exclusions is treated as a failed connection. A server error is already
// an answer, and after a time-out the command may have run, so neither is sent again. No error at
// all is not retryable either.
bool Retryable(const Error& err) {
  return err && !IsServerError(err) && err != ErrTimeout() && err != ErrCanceled() &&
         err != ErrPoolTimeout() && err != ErrClosed();
}

namespace {

// Gives the 40 lower-case hex digits by which EVALSHA names a script. Each byte yields its high
// half first: 0xa7 becomes "a7".
std::string Sha1Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

const Error& ErrNil() {
  static const Error& e = Fixed("redis: nil");
  return e;
}
const Error& ErrClosed() {
  static const Error& e = Fixed("redis: client is closed");
  return e;
}
const Error& ErrTimeout() {
  static const Error& e = Fixed("i/o timeout");
  return e;
}
const Error& ErrPoolTimeout() {
  static const Error& e = Fixed("redis: connection pool timeout");
  return e;
}
const Error& ErrCanceled() {
  static const Error& e = Fixed("context canceled");
  return e;
}
// Goes by the type of the error's node, not by its text, so a local error with the same wording
// does not count as the server's.
bool IsServerError(const Error& err) {
  return err && dynamic_cast<const ServerError*>(err.node()) != nullptr;
}

const Error& ErrCrossSlot() {
  static const Error& e = Fixed("CROSSSLOT Keys in request don't hash to the same slot");
  return e;
}

// hash_ reads the member src_, because the parameter has been moved from by then. This needs src_
// declared before hash_ in the class.
Script::Script(std::string src) : src_(std::move(src)), hash_(Sha1Hex(src_)) {}

// ---- Client -------------------------------------------------------------------------------------

Client::Client(Options opts) : opts_(std::move(opts)) {}

// The filler thread works through a raw pointer to this object, so Close must join it before the
// members are destroyed.
Client::~Client() { IgnoreOnTeardown(Close()); }

std::pair<std::shared_ptr<Client>, Error> Client::New(Options opts) {
  if (opts.Addrs.empty()) return {nullptr, NewTextError("redis: no address")};
  if (opts.PoolSize <= 0) {
    // hardware_concurrency may return 0 when the count is unknown, and max turns that into 1.
    // Eight threads give a pool of 80, an unknown count gives 10.
    opts.PoolSize = 10 * std::max<int64_t>(1, std::thread::hardware_concurrency());
  }
  for (const auto& addr : opts.Addrs) {
    std::string host, port;
    if (!SplitAddr(addr, &host, &port)) {
      return {nullptr, NewTextError("redis: address without port: " + addr)};
    }
  }
  // The client has to be owned by a shared_ptr, because NewPubSub calls shared_from_this.
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  // The number of addresses alone decides the mode: a single address is used as a plain server,
  // even if that server belongs to a cluster.
  c->cluster_ = c->opts_.Addrs.size() > 1;
  if (c->cluster_) {
    for (const auto& addr : c->opts_.Addrs) c->NodeFor(addr);
  } else {
    c->single_ = c->NodeFor(c->opts_.Addrs[0]);
  }
  if (c->opts_.MinIdleConns > 0) {
    // The thread gets a raw pointer on purpose: a shared one would keep the client alive for as
    // long as the thread runs, and the destructor that stops the thread would not be reached.
    c->filler_ = std::jthread([raw = c.get()](std::stop_token st) { raw->FillIdle(st); });
  }
  return {c, nullptr};
}

// Keeps one Node per address, so a master that appears in a new slot map keeps its pool. It locks
// nodes_mu_ itself and must not be called with that mutex held.
std::shared_ptr<Node> Client::NodeFor(const std::string& addr) {
  std::lock_guard lock(nodes_mu_);
  auto it = nodes_.find(addr);
  if (it != nodes_.end()) return it->second;
  std::string host, port;
  SplitAddr(addr, &host, &port);
  auto node = std::make_shared<Node>(opts_, addr, host, port);
  // Close sets closed_ before it lists the nodes under this same mutex. A node added before the
  // listing is closed by Close, and one added after it sees closed_ here, so none is left open.
  if (closed_) node->Close();
  nodes_.emplace(addr, node);
  return node;
}

// Copies the pointers so that callers can close or query the nodes without holding nodes_mu_.
std::vector<std::shared_ptr<Node>> Client::AllNodes() const {
  std::lock_guard lock(nodes_mu_);
  std::vector<std::shared_ptr<Node>> out;
  for (const auto& [addr, node] : nodes_) out.push_back(node);
  return out;
}

// Null until the first successful ReloadSlots. A later reload replaces the pointer and leaves the
// map a caller holds unchanged.
std::shared_ptr<const SlotMap> Client::Slots() const {
  std::lock_guard lock(nodes_mu_);
  return slots_;
}

// Runs on filler_. In a cluster it has nothing to fill until some command has loaded the slot map,
// and then it fills the masters only.
void Client::FillIdle(std::stop_token st) {
  while (!st.stop_requested()) {
    std::vector<std::shared_ptr<Node>> nodes;
    if (cluster_) {
      if (auto m = Slots()) nodes = m->masters;
    } else {
      nodes = {single_};
    }
    bool progress = false;
    for (auto& n : nodes) {
      while (!st.stop_requested() && n->FillOne(st, opts_.MinIdleConns)) progress = true;
    }
    // Look again soon after a connection was dropped (Put wakes us) or every second.
    std::unique_lock lock(fill_mu_);
    // The stop token ends this wait early, so Close does not sit out a full second when it joins
    // the thread.
    fill_cv_.wait_for(lock, st, progress ? std::chrono::milliseconds(100) : std::chrono::seconds(1),
                      [] { return false; });
  }
}

Error Client::ReloadSlots(std::stop_token ctx) {
  // Held during the whole read, so callers that find the map stale together wait here, and those
  // after a successful read return at the check below. nodes_mu_ is only taken inside it and for
  // short moments, never the other way round.
  std::lock_guard reload(reload_mu_);
  {
    std::lock_guard lock(nodes_mu_);
    if (!stale_slots_ && slots_) return nullptr;  // another caller just read it
  }
  // Ask the known masters first, then the seeds.
  std::vector<std::string> addrs;
  if (auto m = Slots()) {
    for (auto& n : m->masters) addrs.push_back(n->addr());
  }
  for (const auto& a : opts_.Addrs) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  auto [cmd, ferr] = Format({"CLUSTER", "SLOTS"});
  Error last = NewTextError("redis: no cluster node answered");
  for (const auto& addr : addrs) {
    if (ctx.stop_requested()) return ErrCanceled();
    auto asked = NodeFor(addr);
    auto [conn, gerr] = asked->Get(ctx);
    if (gerr) {
      last = gerr;
      continue;
    }
    std::vector<Reply> replies;
    Error err = Exchange(*asked, *conn, opts_, cmd, 1, &replies, ctx);
    // The connection goes back even after a failed exchange, since Put drops a broken one.
    asked->Put(std::move(conn));
    if (!err && replies[0].type == Reply::Type::Error) err = ReplyError(replies[0]);
    if (err) {
      last = err;
      continue;
    }
    auto map = std::make_shared<SlotMap>();
    // -1 marks a slot that no master claims; Pick turns it into a CLUSTERDOWN error.
    map->owner.fill(-1);
    std::map<std::string, int16_t> index;
    // Each entry holds the first slot, the last slot and the master as host and port; anything
    // after that is ignored. A master with several ranges appears several times, and index makes
    // them share one place in masters.
    for (const Reply& range : replies[0].elements) {
      if (range.type != Reply::Type::Array || range.elements.size() < 3) continue;
      int64_t from = range.elements[0].integer, to = range.elements[1].integer;
      const Reply& master = range.elements[2];
      if (master.type != Reply::Type::Array || master.elements.size() < 2) continue;
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = asked->host();  // the node we asked
      // An IPv6 host gets brackets: "::1" with port 7000 becomes "[::1]:7000", which can be split
      // again and matches a seed written that way.
      std::string a = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(master.elements[1].integer);
      auto it = index.find(a);
      if (it == index.end()) {
        it = index.emplace(a, static_cast<int16_t>(map->masters.size())).first;
        map->masters.push_back(NodeFor(a));
      }
      // Clamped to 0 through kSlots - 1, so a range outside the slot space cannot write past the
      // owner array.
      for (int64_t s = std::max<int64_t>(from, 0); s <= std::min<int64_t>(to, kSlots - 1); ++s) {
        map->owner[static_cast<size_t>(s)] = it->second;
      }
    }
    if (map->masters.empty()) {
      last = NewTextError("redis: cluster has no slots");
      continue;
    }
    // Locked only now, because NodeFor in the loop above takes the same mutex.
    std::lock_guard lock(nodes_mu_);
    slots_ = std::move(map);
    stale_slots_ = false;
    return nullptr;
  }
  return last;
}

// Finds the master for a slot; a negative slot stands for a command without keys, which any master
// can take. With a single server the slot is not looked at.
std::pair<std::shared_ptr<Node>, Error> Client::Pick(std::stop_token ctx, int slot) {
  if (!cluster_) return {single_, nullptr};
  if (closed_) return {nullptr, ErrClosed()};
  std::shared_ptr<const SlotMap> map;
  bool stale;
  {
    std::lock_guard lock(nodes_mu_);
    map = slots_;
    stale = stale_slots_;
  }
  if (!map || stale) {
    Error err = ReloadSlots(ctx);
    // If the reload fails but an older map exists, the older one is used: a node that no longer
    // owns the slot answers with a redirect. Without any map there is nowhere to send to.
    if (err && !map) return {nullptr, err};
    if (!err) map = Slots();
  }
  if (slot < 0) {
    // Each thread takes the masters in turn with its own counter, so no lock is needed. The
    // division is sound because ReloadSlots does not store a map without masters.
    thread_local uint32_t next = 0;
    return {map->masters[next++ % map->masters.size()], nullptr};
  }
  int16_t owner = map->owner[static_cast<size_t>(slot)];
  if (owner < 0) {
    return {nullptr, NewTextError("CLUSTERDOWN Hash slot not served")};
  }
  return {map->masters[static_cast<size_t>(owner)], nullptr};
}

// Loops until there is an answer or a limit is reached. An unset node means the slot map chooses;
// a set one is the target of the last redirect.
std::pair<Reply, Error> Client::ClusterDo(std::stop_token ctx, int slot, const std::string& cmd) {
  std::shared_ptr<Node> node;
  bool ask = false;
  Error err;
  // Failures and redirects have separate limits. MaxRetries of 3 allows four failed sends before
  // the error is returned; waits for TRYAGAIN or CLUSTERDOWN count as redirects.
  int retries = 0, redirects = 0;
  while (true) {
    if (!node) {
      auto [n, perr] = Pick(ctx, slot);
      if (perr) return {{}, perr};
      node = n;
    }
    auto [conn, gerr] = node->Get(ctx);
    std::vector<Reply> replies;
    if (!gerr) {
      // ASKING holds only for the next command on the same connection, so both go out in one
      // payload. That brings two replies, and the last is the command's own.
      err = ask ? Exchange(*node, *conn, opts_, kAsking + cmd, 2, &replies, ctx)
                : Exchange(*node, *conn, opts_, cmd, 1, &replies, ctx);
      node->Put(std::move(conn));
    } else {
      err = gerr;
    }
    if (err) {
      // A lost node: read the slot map again and retry.
      if (!Retryable(err) || retries++ >= std::max<int64_t>(opts_.MaxRetries, 0)) {
        return {{}, err};
      }
      {
        std::lock_guard lock(nodes_mu_);
        stale_slots_ = true;
      }
      // retries was raised just above, so the first wait is kFirstBackoff itself. It then doubles
      // with each failure, up to 64 times that.
      Pause(ctx, kFirstBackoff * (1 << std::min(retries - 1, 6)));
      if (ctx.stop_requested()) return {{}, ErrCanceled()};
      node = nullptr;
      ask = false;
      continue;
    }
    Reply reply = std::move(replies.back());
    // Once the limit is reached the redirect is no longer followed, and its reply goes back to the
    // caller as a server error.
    if (auto redirect = RedirectOf(reply); redirect && redirects++ < kMaxRedirects) {
      // ASK concerns this one command while a slot is being moved, so the map stays valid. MOVED
      // means the slot has a new owner.
      if (!redirect->ask) {
        std::lock_guard lock(nodes_mu_);
        stale_slots_ = true;  // read the map again before the next command
      }
      std::string addr = redirect->addr;
      if (addr.front() == ':') addr = node->host() + addr;
      node = NodeFor(addr);
      ask = redirect->ask;
      continue;
    }
    if (reply.type == Reply::Type::Error &&
        (reply.str.rfind("TRYAGAIN", 0) == 0 || reply.str.rfind("CLUSTERDOWN", 0) == 0) &&
        redirects++ < kMaxRedirects) {
      Pause(ctx, std::chrono::milliseconds(10));
      node = nullptr;
      ask = false;
      continue;
    }
    // Taken before the reply is moved out. The reply is returned beside the error, for nil as
    // well.
    Error rerr = ReplyError(reply);
    return {std::move(reply), rerr};
  }
}

// Formats and routes before anything is sent, so a malformed command or one that cannot be routed
// fails without reaching a server.
std::pair<Reply, Error> Client::Do(std::stop_token ctx, const Argv& argv) {
  auto [cmd, ferr] = Format(argv);
  if (ferr) return {{}, ferr};
  if (cluster_) {
    auto [slot, serr] = RouteSlot(argv);
    if (serr) return {{}, serr};
    return ClusterDo(ctx, slot, cmd);
  }
  auto [replies, err] = ExchangeRetrying(*single_, opts_, cmd, 1, ctx);
  if (err) return {{}, err};
  Reply reply = std::move(replies[0]);
  Error rerr = ReplyError(reply);
  return {std::move(reply), rerr};
}

// Sends once, without the retries of Do, so that a failure shows. The same deadline bounds the
// wait for a connection and the exchange; in a cluster one master is asked.
Error Client::Ping(std::stop_token ctx, Duration timeout) {
  Deadline cap = After(timeout);
  std::shared_ptr<Node> node;
  if (cluster_) {
    auto [n, err] = Pick(ctx, -1);
    if (err) return err;
    node = n;
  } else {
    node = single_;
  }
  auto [conn, gerr] = node->Get(ctx, cap);
  if (gerr) return gerr;
  std::vector<Reply> replies;
  Error err = Exchange(*node, *conn, opts_, kPing, 1, &replies, ctx, cap);
  node->Put(std::move(conn));
  if (err) return err;
  return ReplyError(replies[0]);
}

std::pair<std::string, Error> Client::String(std::stop_token ctx, const Argv& argv) {
  auto [r, err] = Do(ctx, argv);
  if (err) return {{}, err};
  // An integer reply is turned into text, so 42 comes back as "42". A nil reply does not get this
  // far, because Do has already made it ErrNil.
  if (r.type == Reply::Type::Integer) return {std::to_string(r.integer), nullptr};
  if (r.type != Reply::Type::String && r.type != Reply::Type::Status) {
    return {{}, NewTextError("redis: unexpected reply type")};
  }
  return {std::move(r.str), nullptr};
}

std::pair<int64_t, Error> Client::Int(std::stop_token ctx, const Argv& argv) {
  auto [r, err] = Do(ctx, argv);
  if (err) return {0, err};
  // Text that looks like a number is not parsed: a string reply of "42" is a type error here.
  if (r.type != Reply::Type::Integer) return {0, NewTextError("redis: unexpected reply type")};
  return {r.integer, nullptr};
}

namespace {

// Unlike ReplyError this passes over nil, since a missing value in a batch does not make the batch
// fail.
Error FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.type == Reply::Type::Error) return ReplyError(r);
  }
  return nullptr;
}

}  // namespace

std::pair<std::vector<Reply>, Error> Client::Pipeline(std::stop_token ctx,
                                                      const std::vector<Argv>& cmds) {
  if (cmds.empty()) return {{}, nullptr};
  if (cluster_) return ClusterPipeline(ctx, cmds);
  std::string out;
  for (const auto& argv : cmds) {
    if (Error ferr = AppendCommand(&out, argv)) return {{}, ferr};
  }
  auto [replies, err] = ExchangeRetrying(*single_, opts_, out, cmds.size(), ctx);
  if (err) return {std::move(replies), err};
  // One refused command does not hide the rest: all replies are returned together with the first
  // error among them.
  Error first = FirstError(replies);
  return {std::move(replies), first};
}

std::pair<std::vector<Reply>, Error> Client::ClusterPipeline(std::stop_token ctx,
                                                             const std::vector<Argv>& cmds) {
  std::vector<std::string> formatted(cmds.size());
  std::vector<int> slots(cmds.size());
  // Every command is formatted and routed before the first is sent, so a bad one leaves nothing
  // applied.
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto [cmd, ferr] = Format(cmds[i]);
    if (ferr) return {{}, ferr};
    auto [slot, serr] = RouteSlot(cmds[i]);
    if (serr) return {{}, serr};
    formatted[i] = std::move(cmd);
    slots[i] = slot;
  }
  // Group by node, in the commands' order within each node.
  std::map<Node*, std::pair<std::shared_ptr<Node>, std::vector<size_t>>> groups;
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto [node, perr] = Pick(ctx, slots[i]);
    if (perr) return {{}, perr};
    // The map's key is the raw pointer, and g.first keeps the node alive behind it. If commands 0
    // and 2 go to one node and 1 to another, the groups hold {0, 2} and {1}.
    auto& g = groups[node.get()];
    g.first = node;
    g.second.push_back(i);
  }
  std::vector<Reply> replies(cmds.size());
  std::vector<bool> redo(cmds.size(), false);
  for (auto& [raw, group] : groups) {
    auto& [node, idx] = group;
    std::string payload;
    for (size_t i : idx) payload += formatted[i];
    auto [conn, gerr] = node->Get(ctx);
    std::vector<Reply> got;
    Error err = gerr;
    if (!gerr) {
      err = Exchange(*node, *conn, opts_, payload, idx.size(), &got, ctx);
      node->Put(std::move(conn));
    }
    for (size_t k = 0; k < idx.size(); ++k) {
      if (k < got.size()) {
        // idx leads from the place in the group's payload back to the caller's order: in a group
        // {0, 2} the second reply lands in replies[2].
        replies[idx[k]] = std::move(got[k]);
        if (RedirectOf(replies[idx[k]]) || replies[idx[k]].str.rfind("TRYAGAIN", 0) == 0) {
          redo[idx[k]] = true;
        }
      } else if (got.empty() && Retryable(err)) {
        redo[idx[k]] = true;  // never answered: sent again on its own
      } else {
        // Part of the answers came: the rest may have been applied; report, don't resend.
        return {{}, err};
      }
    }
    // Catches an error that came although every reply of the group is there, a case the loop above
    // does not return on.
    if (err && !got.empty()) return {{}, err};
    if (err) {
      std::lock_guard lock(nodes_mu_);
      stale_slots_ = true;
    }
  }
  // Redirected or unanswered commands go again one by one, redirects followed.
  for (size_t i = 0; i < cmds.size(); ++i) {
    // This runs after all groups have been sent, so a command sent again can take effect after
    // commands that follow it in the list.
    if (!redo[i]) continue;
    auto [r, err] = ClusterDo(ctx, slots[i], formatted[i]);
    // A server error or nil is that command's answer and is stored in its place. Any other error
    // means no answer, and the whole call fails.
    if (err && !IsServerError(err) && err != ErrNil()) return {{}, err};
    replies[i] = std::move(r);
  }
  return {std::move(replies), FirstError(replies)};
}

// For n commands there are n + 2 replies: one for MULTI, one for each queued command, and one for
// EXEC, whose array holds the actual results. In a cluster all keys must share a slot, because the
// transaction runs on a single node.
std::pair<std::vector<Reply>, Error> Client::TxPipeline(std::stop_token ctx,
                                                        const std::vector<Argv>& cmds) {
  std::vector<Argv> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  std::vector<Reply> replies;
  Error err;
  if (cluster_) {
    auto [slot, serr] = SharedSlot(cmds);
    if (serr) return {{}, serr};
    std::tie(replies, err) = ClusterTx(ctx, all, slot);
  } else {
    std::tie(replies, err) = Pipeline(ctx, all);
  }
  // The count is tested and not err, because Pipeline also sets err for an error reply. The
  // replies are then complete, and the checks below find the one that matters.
  if (replies.size() != all.size()) return {{}, err};
  // A queued command the server refused fails EXEC as a whole (EXECABORT).
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    // Reported ahead of EXEC's own error, because it names the cause.
    if (replies[i].type == Reply::Type::Error) return {{}, ReplyError(replies[i])};
  }
  Reply& exec = replies.back();
  if (exec.type == Reply::Type::Error) return {{}, ReplyError(exec)};
  if (exec.type != Reply::Type::Array) return {{}, ErrNil()};  // aborted by a WATCH
  for (const auto& r : exec.elements) {
    // A command that fails while EXEC runs does not undo the others, so their results are returned
    // along with the error.
    if (r.type == Reply::Type::Error) return {exec.elements, ReplyError(r)};
  }
  return {std::move(exec.elements), nullptr};
}

std::pair<std::vector<Reply>, Error> Client::ClusterTx(std::stop_token ctx,
                                                       const std::vector<Argv>& all, int slot) {
  std::string payload;
  for (const auto& argv : all) {
    auto [cmd, ferr] = Format(argv);
    if (ferr) return {{}, ferr};
    payload += cmd;
  }
  std::shared_ptr<Node> node;
  bool ask = false;
  // One first send and up to kMaxRedirects redirected ones.
  for (int round = 0; round <= kMaxRedirects; ++round) {
    if (!node) {
      auto [n, perr] = Pick(ctx, slot);
      if (perr) return {{}, perr};
      node = n;
    }
    auto [conn, gerr] = node->Get(ctx);
    if (gerr) return {{}, gerr};
    std::vector<Reply> replies;
    Error err =
        ask ? Exchange(*node, *conn, opts_, kAsking + payload, all.size() + 1, &replies, ctx)
            : Exchange(*node, *conn, opts_, payload, all.size(), &replies, ctx);
    node->Put(std::move(conn));
    if (err) {
      // Marks the map for the next caller, but the transaction itself is not sent again after a
      // failed exchange, since the server may have applied it.
      if (replies.empty() && Retryable(err)) {
        std::lock_guard lock(nodes_mu_);
        stale_slots_ = true;
      }
      return {{}, err};
    }
    // Drops the reply to ASKING, so that index 0 is MULTI's again, as TxPipeline expects.
    if (ask) replies.erase(replies.begin());
    // A queued command refused with MOVED or ASK: the slot lives elsewhere now.
    std::optional<Redirect> redirect;
    // Looks only at the queued commands, between MULTI and EXEC. A refused one makes EXEC abort,
    // so nothing was applied and the whole transaction can go to the other node.
    for (size_t i = 1; i + 1 < replies.size() && !redirect; ++i) redirect = RedirectOf(replies[i]);
    if (!redirect) return {std::move(replies), nullptr};
    if (!redirect->ask) {
      std::lock_guard lock(nodes_mu_);
      stale_slots_ = true;
    }
    std::string addr = redirect->addr;
    if (addr.front() == ':') addr = node->host() + addr;
    node = NodeFor(addr);
    ask = redirect->ask;
  }
  return {{}, NewTextError("redis: too many cluster redirects")};
}

// Runs fn with a function that sends commands over one connection, as WATCH followed by MULTI
// needs. In a cluster the node is not known until the first command, so the connection is taken
// then and kept for the later ones. Nothing is retried, and redirects come back as errors.
Error Client::WithConn(std::stop_token ctx, const std::function<Error(const ConnExec&)>& fn) {
  std::shared_ptr<Node> node;
  std::shared_ptr<Conn> conn;
  int bound = -1;  // the slot of the connection's keys
  if (!cluster_) {
    node = single_;
    auto [c, err] = node->Get(ctx);
    if (err) return err;
    conn = std::move(c);
  }
  ConnExec exec = [&](const Argv& argv) -> std::pair<Reply, Error> {
    auto [cmd, ferr] = Format(argv);
    if (ferr) return {{}, ferr};
    if (cluster_) {
      auto [slot, serr] = CommandSlot(argv);
      if (serr) return {{}, serr};
      // Commands without keys have a negative slot and neither set the bound slot nor conflict
      // with it.
      if (slot >= 0 && bound >= 0 && slot != bound) return {{}, ErrCrossSlot()};
      if (slot >= 0) bound = slot;
      if (!conn) {
        auto [n, perr] = Pick(ctx, slot);
        if (perr) return {{}, perr};
        node = n;
        auto [c, gerr] = node->Get(ctx);
        if (gerr) return {{}, gerr};
        conn = std::move(c);
      }
    }
    std::vector<Reply> replies;
    if (Error e = Exchange(*node, *conn, opts_, cmd, 1, &replies, ctx)) return {{}, e};
    // Nil is not an error here, unlike in Do, so fn sees the nil reply of an EXEC that a WATCH
    // aborted and can decide what to do.
    Error re = replies[0].type == Reply::Type::Error ? ReplyError(replies[0]) : nullptr;
    return {std::move(replies[0]), re};
  };
  Error ferr = fn(exec);
  // In a cluster this is null when fn sent no command or no connection could be had.
  if (conn) {
    if (!conn->broken()) {
      // Leave no WATCH or open MULTI behind on a pooled connection. An exchange that fails leaves
      // the connection broken, and Put drops it.
      std::vector<Reply> ignored;
      // DISCARD without an open MULTI is answered with an error, which does not matter. Both
      // replies must still be read, or the next user of the connection would take them for its
      // own.
      IgnoreBestEffort(Exchange(*node, *conn, opts_,
                                Format({"DISCARD"}).first + Format({"UNWATCH"}).first, 2, &ignored,
                                ctx));
    }
    if (node->Put(std::move(conn))) fill_cv_.notify_all();
  }
  return ferr;
}

// Tries the short hash first and sends the source only when the server does not know it. With two
// keys and one argument the command is EVALSHA, the hash, "2", both keys, then the argument.
std::pair<Reply, Error> Client::Run(std::stop_token ctx, const Script& script,
                                    const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) {
  auto argv = [&](const char* cmd, const std::string& body) {
    Argv a{cmd, body, std::to_string(keys.size())};
    a.insert(a.end(), keys.begin(), keys.end());
    a.insert(a.end(), args.begin(), args.end());
    return a;
  };
  auto [r, err] = Do(ctx, argv("EVALSHA", script.Hash()));
  // NOSCRIPT means that nothing ran, so sending the source does not apply the script twice.
  if (IsServerError(err) && err.Text().rfind("NOSCRIPT", 0) == 0) {
    return Do(ctx, argv("EVAL", script.Source()));
  }
  return {std::move(r), err};
}

// Walks the masters one after another, because a cursor means something only to the node that gave
// it. fn gets the keys page by page, and an error from it ends the scan.
Error Client::Scan(std::stop_token ctx, const std::string& pattern, int64_t count,
                   const std::function<Error(const std::vector<std::string>&)>& fn) {
  std::vector<std::shared_ptr<Node>> nodes;
  if (cluster_) {
    // Called only to have the slot map loaded or refreshed; the node it picks is not used.
    if (auto [n, err] = Pick(ctx, -1); err) return err;
    auto map = Slots();
    if (!map) return NewTextError("redis: no slot map");
    nodes = map->masters;
  } else {
    nodes = {single_};
  }
  for (const auto& node : nodes) {
    // "0" both starts a scan and, when the server returns it, ends it.
    std::string cursor = "0";
    do {
      auto [cmd, ferr] = Format({"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(count)});
      if (ferr) return ferr;
      auto [replies, err] = ExchangeRetrying(*node, opts_, cmd, 1, ctx);
      if (err) return err;
      const Reply& r = replies[0];
      if (Error rerr = ReplyError(r)) return rerr;
      if (r.type != Reply::Type::Array || r.elements.size() != 2 ||
          r.elements[1].type != Reply::Type::Array) {
        return NewTextError("redis: unexpected SCAN reply");
      }
      cursor = r.elements[0].str;
      std::vector<std::string> keys;
      keys.reserve(r.elements[1].elements.size());
      for (const Reply& k : r.elements[1].elements) keys.push_back(k.str);
      // A page can be empty while the scan goes on, so only the cursor decides when to stop.
      if (!keys.empty()) {
        if (Error e = fn(keys)) return e;
      }
    } while (cursor != "0" && !cursor.empty());
  }
  return nullptr;
}

std::shared_ptr<PubSub> Client::NewPubSub() {
  return std::shared_ptr<PubSub>(new PubSub(shared_from_this()));
}

PoolStats Client::Stats() const {
  PoolStats s;
  for (const auto& n : AllNodes()) n->AddStats(&s);
  return s;
}

Error Client::Close() {
  // The exchange lets only the first caller do the work; a later or concurrent call returns at
  // once, possibly before the nodes are closed.
  if (closed_.exchange(true)) return nullptr;
  // A thread cannot join itself, so the check leaves the join out if Close runs on the filler
  // thread. Otherwise the filler has ended before the nodes are closed below.
  if (filler_.joinable() && filler_.get_id() != std::this_thread::get_id()) {
    filler_.request_stop();
    filler_.join();
  }
  for (const auto& n : AllNodes()) n->Close();
  return nullptr;
}

}  // namespace tarn::redis
