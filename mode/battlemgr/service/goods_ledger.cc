#include "mode/battlemgr/service/goods_ledger.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/rpc_admin/rpc_admin.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xuuid/xuuid.h"

namespace battlemgr::service {

using tarn::Error;
using tarn::Sprintf;
namespace lm = ledger;

// One hash per (kind, battle server, uid, room id), kept kGoodsLedgerTTL from its last change
// and kGoodsDoubtTTL while it is listed. Its states and moves are the table of ledger_machine.cc;
// each move is the one script of that table, run atomically by Redis.
//
// A claim (a start, a settle, a removal, a settlement) holds a lease, on Redis's clock, and a
// token: the holder of the token alone moves the entry on, and ends every call before its lease
// does. The token stays on every state the holder leaves, so a holder's move that Redis ran but
// whose answer was lost is made again and answers done. A claim whose lease ran out while a call
// was out (its node died or stalled) is taken over by the next claim, which holds that call in
// doubt (the old holder's token stays, so its late move learns of it): whether the service
// applied it is not known, so it is never made again. The keys a script touches (the entry and
// its battle server's two listings) share a hash tag, so the ledger works on a Redis Cluster.

namespace {

const tarn::redis::Script& script() {
  static const tarn::redis::Script s(lm::Script());
  return s;
}

// The records of the room binding. A value of another kind (an older record's) is none.
constexpr char kReadRoom[] = R"(
if redis.call('TYPE', KEYS[1]).ok ~= 'hash' then return {} end
local b = redis.call('HMGET', KEYS[1], 'server', 'players', 'mode', 'tick')
if not b[1] then return {} end
return {b[1], b[2] or '', b[3] or '0', b[4] or '0'}
)";

// ARGV: server, players, mode, tick, ttl, "replace" or "keep". The record there after the call.
constexpr char kBindRoom[] = R"(
if redis.call('TYPE', KEYS[1]).ok == 'hash' and ARGV[6] ~= 'replace' then
  local b = redis.call('HMGET', KEYS[1], 'server', 'players', 'mode', 'tick')
  if b[1] then return {b[1], b[2] or '', b[3] or '0', b[4] or '0'} end
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'server', ARGV[1], 'players', ARGV[2], 'mode', ARGV[3], 'tick',
           ARGV[4])
redis.call('EXPIRE', KEYS[1], ARGV[5])
return {ARGV[1], ARGV[2], ARGV[3], ARGV[4]}
)";

std::atomic<int64_t> inDoubt{0};
std::atomic<int64_t> outageDoubts{0};

// A script's answer: an array of exactly n texts.
bool shaped(const redis::Reply& r, size_t n) {
  if (r.type != redis::Reply::Type::Array || r.elements.size() != n) return false;
  for (const redis::Reply& e : r.elements) {
    if (e.type != redis::Reply::Type::String) return false;
  }
  return true;
}
const std::string& at(const redis::Reply& r, size_t i) { return r.elements[i].str; }

// The whole text as a decimal integer.
template <class T>
bool toInt(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool knownOp(const std::string& op) {
  for (const char* o : {kOpCost, kOpGrant, kOpRefund, kOpGiveBack, kOpRemove, kOpPay}) {
    if (op == o) return true;
  }
  return false;
}

// "op=amount op=amount " into a map; false when a token is not one, or names no call.
bool parseDoubts(const std::string& s, std::map<std::string, int64_t>* out) {
  out->clear();
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) {
    const size_t eq = tok.find('=');
    if (eq == std::string::npos) return false;
    std::string op = tok.substr(0, eq);
    if (!knownOp(op)) return false;
    if (!toInt(std::string_view(tok).substr(eq + 1), &(*out)[op])) return false;
  }
  return true;
}

std::string seconds(std::chrono::hours h) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(h).count());
}

std::string roomKey(const std::string& roomId) { return "battle_room_server:" + roomId; }
std::string playerRoomKey(int64_t uid) { return Sprintf("battle_player_room:%d", uid); }

// The hash tag of a battle server's keys ("-" for none).
std::string tag(const std::string& server) { return "{" + (server.empty() ? "-" : server) + "}"; }

const char* prefix(lm::Kind k) {
  switch (k) {
    case lm::Kind::kEnergy:
      return "battle_energy";
    case lm::Kind::kItems:
      return "battle_items";
    case lm::Kind::kSettle:
      return "battle_settle";
  }
  return "battle_ledger";
}

// The answer kinds every claim may give besides its own, decoded; false when r is none of these
// (c->result is kBadReply when it is one of them in the wrong shape, or one m never gives).
bool decodeCommon(const redis::Reply& r, lm::Move m, Claim* c) {
  c->result = ClaimResult::kBadReply;
  if (r.type != redis::Reply::Type::Array || r.elements.empty() ||
      r.elements[0].type != redis::Reply::Type::String) {
    return true;
  }
  const std::string& kind = r.elements[0].str;
  if (kind == "busy") {
    if (shaped(r, 1) && lm::Gives(m, lm::Answer::kBusy)) c->result = ClaimResult::kBusy;
  } else if (kind == "doubt") {
    if (!lm::Gives(m, lm::Answer::kDoubt) || !shaped(r, 5) || !parseDoubts(at(r, 1), &c->doubts) ||
        !parseDoubts(at(r, 2), &c->newDoubts) || !parseDoubts(at(r, 4), &c->owed)) {
      return true;
    }
    c->result = ClaimResult::kDoubt;
    c->msg = at(r, 3);
  } else {
    return false;
  }
  return true;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// The score below which a listing's members are past their keeping time.
int64_t oldestKept() {
  return nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kGoodsDoubtTTL).count();
}

// ZCOUNT's bound of the members still kept: "(" and the score below which they go. (Appended, not
// concatenated to a literal: GCC 12 warns of an overlap there that cannot happen.)
std::string keptBound() {
  std::string bound = "(";
  bound += std::to_string(oldestKept());
  return bound;
}

// The first error among a pipeline's replies.
Error firstError(const std::vector<redis::Reply>& replies, Error err) {
  if (err) return err;
  for (const redis::Reply& r : replies) {
    if (r.type == redis::Reply::Type::Error) return tarn::errors::New(r.str);
  }
  return nullptr;
}

}  // namespace

namespace {

constexpr const char* kPersistenceConfig[] = {"appendonly", "appendfsync", "save"};

// CONFIG GET's answers ([name, value]) of appendonly, appendfsync and save.
std::pair<RedisPersistence, std::string> persistenceOf(const std::vector<redis::Reply>& r) {
  std::string v[3];
  for (size_t i = 0; i < 3; ++i) {
    if (i >= r.size() || r[i].type != redis::Reply::Type::Array || r[i].elements.size() != 2) {
      const std::string why = i < r.size() && r[i].type == redis::Reply::Type::Error
                                  ? r[i].str
                                  : Sprintf("CONFIG GET %s: no value", kPersistenceConfig[i]);
      return {RedisPersistence::kCannotTell, why};
    }
    v[i] = r[i].elements[1].str;
  }
  if (v[0] == "yes") {
    if (v[1] == "always") return {RedisPersistence::kPersists, ""};
    return {RedisPersistence::kLosesASecond, v[1]};
  }
  if (!v[2].empty()) return {RedisPersistence::kSnapshots, v[2]};
  return {RedisPersistence::kNone, ""};
}

void warnPersistence(RedisPersistence p, const std::string& detail) {
  switch (p) {
    case RedisPersistence::kPersists:
      return;
    case RedisPersistence::kLosesASecond:
      tarn::log::Warnf(
          "goods ledger: its Redis does not sync every write (appendfsync %s): a crash loses the "
          "last writes, and a call asked again after them is made twice; set appendfsync always",
          detail);
      return;
    case RedisPersistence::kSnapshots:
      tarn::log::Warnf(
          "goods ledger: its Redis keeps only snapshots (appendonly no, save \"%s\"): a restart "
          "of it loses the ledger's changes since the last; turn on appendonly, appendfsync always",
          detail);
      return;
    case RedisPersistence::kNone:
      tarn::log::Warnf(
          "goods ledger: its Redis keeps no data across a restart (appendonly no, save \"\"): "
          "a restart of it loses the ledger; turn on appendonly, appendfsync always");
      return;
    case RedisPersistence::kCannotTell:
      tarn::log::Warnf(
          "goods ledger: could not tell whether its Redis keeps every write across a restart "
          "(CONFIG GET refused: %s); it must (appendonly yes, appendfsync always)",
          detail);
      return;
  }
}

// What was said of the ledger's Redis last, and when it is looked at again: at most once a
// minute, in the pipeline of a ledger move. A change for the worse is said at once, and a Redis
// that does not keep every write is said again each hour.
struct PersistenceWatch {
  std::mutex mu;
  RedisPersistence said = RedisPersistence::kPersists;
  int64_t saidMs = 0;
  std::atomic<int64_t> nextMs{0};
};
PersistenceWatch& persistenceWatch() {
  static PersistenceWatch w;
  return w;
}
constexpr int64_t kPersistenceEveryMs = 60 * 1000;
constexpr int64_t kPersistenceSayAgainMs = 3600 * 1000;

bool persistenceDue() {
  PersistenceWatch& w = persistenceWatch();
  int64_t next = w.nextMs.load(std::memory_order_relaxed);
  const int64_t now = nowMs();
  return now >= next && w.nextMs.compare_exchange_strong(next, now + kPersistenceEveryMs,
                                                         std::memory_order_relaxed);
}

void notePersistence(RedisPersistence p, const std::string& detail, bool atStart) {
  PersistenceWatch& w = persistenceWatch();
  std::lock_guard lock(w.mu);
  const int64_t now = nowMs();
  const bool say = p != RedisPersistence::kPersists &&
                   (atStart || p != w.said || now - w.saidMs >= kPersistenceSayAgainMs);
  if (say) {
    warnPersistence(p, detail);
    w.saidMs = now;
  } else if (p == RedisPersistence::kPersists && w.said != p && !atStart) {
    tarn::log::Infof("goods ledger: its Redis keeps every write again (appendfsync always)");
  }
  w.said = p;
}

}  // namespace

std::string EnergyAnswer::Encode() const { return Sprintf("%d|%d|%s", code, energy, msg); }

bool EnergyAnswer::Decode(const std::string& s, std::optional<EnergyAnswer>* out) {
  out->reset();
  if (s.empty()) return true;
  const size_t bar1 = s.find('|');
  const size_t bar2 = bar1 == std::string::npos ? bar1 : s.find('|', bar1 + 1);
  if (bar2 == std::string::npos) return false;
  EnergyAnswer a;
  if (!toInt(std::string_view(s).substr(0, bar1), &a.code) ||
      !toInt(std::string_view(s).substr(bar1 + 1, bar2 - bar1 - 1), &a.energy)) {
    return false;
  }
  a.msg = s.substr(bar2 + 1);
  *out = std::move(a);
  return true;
}

Claim DecodeClaimPreCost(const redis::Reply& r) {
  Claim c;
  if (decodeCommon(r, lm::Move::kStart, &c)) return c;
  const std::string& kind = at(r, 0);
  if (kind == "claimed" && shaped(r, 1)) {
    c.result = ClaimResult::kClaimed;
  } else if (kind == "taken" && shaped(r, 2)) {
    c.result = ClaimResult::kTaken;
    c.state = at(r, 1);
  }
  return c;
}

Claim DecodeClaimSettle(const redis::Reply& r) {
  Claim c;
  if (decodeCommon(r, lm::Move::kSettle, &c)) return c;
  const std::string& kind = at(r, 0);
  if (kind == "claimed" && shaped(r, 9)) {
    if (toInt(at(r, 2), &c.pre) && toInt(at(r, 3), &c.give) && toInt(at(r, 4), &c.actual) &&
        EnergyAnswer::Decode(at(r, 5), &c.grant) && EnergyAnswer::Decode(at(r, 6), &c.refund) &&
        parseDoubts(at(r, 7), &c.doubts) && parseDoubts(at(r, 8), &c.newDoubts)) {
      c.result = ClaimResult::kClaimed;
      c.found = at(r, 1);
    }
  } else if (kind == "done" && shaped(r, 3)) {
    if (toInt(at(r, 1), &c.code)) {
      c.result = ClaimResult::kDone;
      c.msg = at(r, 2);
    }
  }
  return c;
}

Claim DecodeClaimOut(const redis::Reply& r, lm::Move m) {
  Claim c;
  if (decodeCommon(r, m, &c)) return c;
  const std::string& kind = at(r, 0);
  if (kind == "claimed" && shaped(r, 1)) {
    c.result = ClaimResult::kClaimed;
  } else if (kind == "done" && shaped(r, 3) && lm::Gives(m, lm::Answer::kDone)) {
    if (toInt(at(r, 1), &c.code)) {
      c.result = ClaimResult::kDone;
      c.msg = at(r, 2);
    }
  }
  return c;
}

HolderResult DecodeHolder(const redis::Reply& r) {
  if (r.type != redis::Reply::Type::Integer) return HolderResult::kBadReply;
  switch (r.integer) {
    case 0:
      return HolderResult::kTakenOver;
    case 1:
      return HolderResult::kDone;
    case 2:
      return HolderResult::kLapsed;
    case 3:
      return HolderResult::kResolved;
    default:
      return HolderResult::kBadReply;
  }
}

std::string DoubtText(const std::map<std::string, int64_t>& doubts) {
  std::string s;
  for (const char* op : {kOpCost, kOpGrant, kOpRefund, kOpGiveBack, kOpRemove, kOpPay}) {
    auto it = doubts.find(op);
    if (it == doubts.end()) continue;
    if (!s.empty()) s += ' ';
    s += Sprintf("%s=%d", op, it->second);
  }
  return s;
}

Ledger::Ledger(std::shared_ptr<redis::Client> rc, int64_t uid, const std::string& roomId,
               std::string server, lm::Kind kind)
    : rc_(std::move(rc)),
      kind_(kind),
      server_(std::move(server)),
      key_(EntryKey(kind, server_, uid, roomId)),
      token_(tarn::xuuid::UUID()) {}

std::string Ledger::EntryKey(lm::Kind kind, const std::string& server, int64_t uid,
                             const std::string& roomId) {
  return Sprintf("%s:%s:%d:%s", prefix(kind), tag(server), uid, roomId);
}
std::string Ledger::ServerDoubtIndex(const std::string& server) {
  return "battle_doubt:" + tag(server);
}
std::string Ledger::OwnDoubtIndex(const std::string& server) {
  return "battle_doubt_own:" + tag(server);
}

std::chrono::milliseconds Ledger::Lease() {
  rpc_admin::RPCMgr* m = rpc_admin::globalRPCMgr();
  const std::chrono::nanoseconds calls =
      m ? m->defaultCallTimeout() : std::chrono::nanoseconds(std::chrono::seconds(5));
  return std::chrono::duration_cast<std::chrono::milliseconds>(calls) + kLeaseMargin;
}

std::pair<redis::Reply, Error> Ledger::eval(lm::Move m, std::vector<std::string> args,
                                            std::chrono::steady_clock::time_point* sent) {
  if (sent) *sent = std::chrono::steady_clock::now();
  if (!rc_) return {{}, tarn::errors::New("no redis client")};
  // Every move writes its host into the set of hosts with listings just before the script, in one
  // round trip: no listing is ever where nobody looks, not even after Redis lost its data.
  const std::string host = server_.empty() ? "-" : server_;
  auto send = [&](const redis::Argv& cmd) -> std::pair<redis::Reply, Error> {
    // Now and then the Redis's keeping of writes is looked at again, in the same round trip.
    const bool look = persistenceDue();
    auto [replies, err] = rc_->PipelineExec([&](redis::Pipeline& p) {
      p.Do({"ZADD", kDoubtHosts, std::to_string(nowMs()), host});
      p.Do(cmd);
      if (look) {
        for (const char* name : kPersistenceConfig) p.Do({"CONFIG", "GET", name});
      }
    });
    if (replies.size() != (look ? 5u : 2u)) {
      if (look) RecheckLedgerPersistence();
      return {{}, err ? err : tarn::errors::New("unexpected answer")};
    }
    if (look) {
      auto [p, detail] = persistenceOf({replies.begin() + 2, replies.end()});
      notePersistence(p, detail, false);
    }
    if (Error zerr = tarn::redis::ReplyError(replies[0])) {
      tarn::log::Errorf("goods ledger: host %s not written into %s: %v", host, kDoubtHosts, zerr);
    }
    Error rerr = tarn::redis::ReplyError(replies[1]);
    return {std::move(replies[1]), rerr == tarn::redis::ErrNil() ? nullptr : rerr};
  };
  redis::Argv argv{"EVALSHA",
                   script().Hash(),
                   "3",
                   key_,
                   ServerDoubtIndex(server_),
                   OwnDoubtIndex(server_),
                   seconds(kGoodsLedgerTTL),
                   seconds(kGoodsDoubtTTL),
                   std::to_string(Lease().count()),
                   token_,
                   lm::Name(m)};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  std::pair<redis::Reply, Error> out;
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50) * i);
    out = send(argv);
    if (tarn::redis::IsServerError(out.second) && out.second.Text().rfind("NOSCRIPT", 0) == 0) {
      redis::Argv full = argv;
      full[0] = "EVAL";
      full[1] = script().Source();
      out = send(full);
    }
    // An error Redis answered is its answer; only a command left unanswered is sent again.
    if (!out.second || tarn::redis::IsServerError(out.second)) break;
  }
  return out;
}

std::pair<Claim, Error> Ledger::claim(lm::Move m, std::vector<std::string> args,
                                      Claim (*decode)(const redis::Reply&)) {
  std::chrono::steady_clock::time_point sent;
  auto [r, err] = eval(m, std::move(args), &sent);
  if (err) return {{}, err};
  Claim c = decode ? decode(r) : DecodeClaimOut(r, m);
  c.leaseEnd = sent + Lease();
  return {c, nullptr};
}

std::pair<HolderResult, Error> Ledger::holder(lm::Move m, std::vector<std::string> args,
                                              std::chrono::steady_clock::time_point* leaseEnd) {
  std::chrono::steady_clock::time_point sent;
  auto [r, err] = eval(m, std::move(args), &sent);
  if (err) return {HolderResult::kBadReply, err};
  HolderResult h = DecodeHolder(r);
  if (h == HolderResult::kDone && leaseEnd) *leaseEnd = sent + Lease();
  return {h, nullptr};
}

std::pair<redis::Reply, Error> Ledger::Step(lm::Move m, std::vector<std::string> args) {
  return eval(m, std::move(args));
}

namespace {
const char* causeText(DoubtCause c) { return c == DoubtCause::kOwn ? "own" : "outage"; }
}  // namespace

std::pair<Claim, Error> Ledger::ClaimPreCost(int32_t cost) {
  return claim(lm::Move::kStart, {std::to_string(cost)}, &DecodeClaimPreCost);
}
std::pair<HolderResult, Error> Ledger::RecordPreCost(int32_t cost) {
  return holder(lm::Move::kCostMade, {std::to_string(cost)});
}
std::pair<HolderResult, Error> Ledger::UnseenPreCost(int32_t cost) {
  return holder(lm::Move::kCostUnseen, {std::to_string(cost)});
}
std::pair<HolderResult, Error> Ledger::DropPreCost(const std::string& why) {
  return holder(lm::Move::kCostNone, {why});
}
std::pair<HolderResult, Error> Ledger::GiveBack(std::chrono::steady_clock::time_point* leaseEnd) {
  return holder(lm::Move::kGiveBack, {}, leaseEnd);
}
std::pair<HolderResult, Error> Ledger::GivenBack() { return holder(lm::Move::kGivenBack, {}); }
std::pair<HolderResult, Error> Ledger::OweGiveBack() { return holder(lm::Move::kOweGiveBack, {}); }

std::pair<Claim, Error> Ledger::ClaimSettle(int32_t pre, int32_t actual) {
  return claim(lm::Move::kSettle, {std::to_string(pre), std::to_string(actual)},
               &DecodeClaimSettle);
}
std::pair<HolderResult, Error> Ledger::BeginCall(const char* op, int64_t amount,
                                                 std::chrono::steady_clock::time_point* leaseEnd) {
  return holder(lm::Move::kBeginCall, {op, std::to_string(amount)}, leaseEnd);
}
std::pair<HolderResult, Error> Ledger::RecordAnswer(const char* op, const EnergyAnswer& a) {
  return holder(lm::Move::kAnswer, {op, a.Encode()});
}
std::pair<HolderResult, Error> Ledger::NotSent() { return holder(lm::Move::kNotSent, {}); }
std::pair<HolderResult, Error> Ledger::Doubt(const char* op, int64_t amount, DoubtCause cause) {
  return holder(lm::Move::kDoubt, {op, std::to_string(amount), causeText(cause)});
}
std::pair<HolderResult, Error> Ledger::FinishSettle(int32_t code, const std::string& msg) {
  return holder(lm::Move::kFinish, {std::to_string(code), msg});
}

std::pair<Claim, Error> Ledger::ClaimRemove(int64_t count, const std::string& items) {
  return claim(lm::Move::kRemove, {std::to_string(count), items}, nullptr);
}
std::pair<HolderResult, Error> Ledger::Removed(int64_t count, const std::string& items) {
  return holder(lm::Move::kRemoved, {std::to_string(count), items});
}
std::pair<HolderResult, Error> Ledger::RemoveNone(const std::string& why) {
  return holder(lm::Move::kRemoveNone, {why});
}
std::pair<HolderResult, Error> Ledger::RemoveDoubt(DoubtCause cause) {
  return holder(lm::Move::kRemoveDoubt, {causeText(cause)});
}
std::pair<HolderResult, Error> Ledger::UnseenRemove(int64_t count, const std::string& items) {
  return holder(lm::Move::kRemoveUnseen, {std::to_string(count), items});
}

std::pair<Claim, Error> Ledger::ClaimPay() { return claim(lm::Move::kPay, {}, nullptr); }
std::pair<HolderResult, Error> Ledger::Paid(const std::string& display) {
  return holder(lm::Move::kPaid, {display});
}
std::pair<HolderResult, Error> Ledger::Unpaid(const std::string& why) {
  return holder(lm::Move::kUnpaid, {why});
}
std::pair<HolderResult, Error> Ledger::PayDoubt(DoubtCause cause) {
  return holder(lm::Move::kPayDoubt, {causeText(cause)});
}

std::pair<HolderResult, Error> Ledger::Resolve(const std::string& op, bool made,
                                               const std::string& who) {
  return holder(lm::Move::kResolve, {op, made ? "made" : "none", who});
}

bool Ledger::ParseKey(const std::string& key, KeyParts* out) {
  // "<prefix>:{<host>}:<uid>:<room id>" (the room id may hold ':').
  const size_t open = key.find(":{");
  const size_t close = open == std::string::npos ? open : key.find("}:", open);
  if (close == std::string::npos) return false;
  const std::string pre = key.substr(0, open);
  bool known = false;
  for (lm::Kind k : {lm::Kind::kEnergy, lm::Kind::kItems, lm::Kind::kSettle}) {
    if (pre == prefix(k)) {
      out->kind = k;
      known = true;
    }
  }
  const std::string host = key.substr(open + 2, close - open - 2);
  const size_t colon = key.find(':', close + 2);
  if (!known || colon == std::string::npos) return false;
  out->server = host == "-" ? "" : host;
  out->roomId = key.substr(colon + 1);
  return toInt(std::string_view(key).substr(close + 2, colon - close - 2), &out->uid) &&
         EntryKey(out->kind, out->server, out->uid, out->roomId) == key;
}

std::pair<int64_t, Error> Ledger::DoubtsOf(redis::Client& rc, const std::string& server) {
  auto [r, err] = rc.Do({"ZCOUNT", OwnDoubtIndex(server), keptBound(), "+inf"});
  if (err) return {0, err};
  if (r.type != redis::Reply::Type::Integer) return {0, tarn::errors::New("ZCOUNT: not a number")};
  return {r.integer, nullptr};
}

bool RoomBinding::Has(int64_t uid) const {
  return std::find(players.begin(), players.end(), uid) != players.end();
}

namespace {

std::string playersText(const std::vector<int64_t>& players) {
  std::string s;
  for (int64_t uid : players) {
    if (!s.empty()) s += ',';
    s += std::to_string(uid);
  }
  return s;
}

// A record read back ({server, players, mode, tick}); false when it is not one this code writes.
bool parseBinding(const redis::Reply& r, RoomBinding* out) {
  if (!shaped(r, 4)) return false;
  out->server = at(r, 0);
  out->players.clear();
  std::string_view rest = at(r, 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    int64_t uid = 0;
    if (!toInt(rest.substr(0, comma), &uid)) return false;
    out->players.push_back(uid);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return !out->server.empty() && toInt(at(r, 2), &out->mode) && toInt(at(r, 3), &out->tick);
}

std::pair<RoomBinding, Error> bindRoom(redis::Client& rc, const std::string& roomId,
                                       const RoomBinding& b, const char* how) {
  auto [r, err] = rc.EvalArgs(kBindRoom, {roomKey(roomId)},
                              {b.server, playersText(b.players), std::to_string(b.mode),
                               std::to_string(b.tick), seconds(kGoodsLedgerTTL), how});
  if (err) return {{}, err};
  RoomBinding there;
  if (!parseBinding(r, &there)) return {{}, tarn::errors::New("unexpected answer")};
  return {there, nullptr};
}

}  // namespace

Error RecordRoomServer(redis::Client& rc, const std::string& roomId, const RoomBinding& b) {
  if (Error err = bindRoom(rc, roomId, b, "replace").second) return err;
  // Each player's latest room: the battle store names no room, only the player.
  auto [replies, err] = rc.PipelineExec([&](redis::Pipeline& p) {
    for (int64_t uid : b.players) {
      p.Do({"SET", playerRoomKey(uid), roomId, "EX", seconds(kGoodsLedgerTTL)});
    }
  });
  return firstError(replies, err);
}

std::pair<RoomBinding, Error> BindRoomServer(redis::Client& rc, const std::string& roomId,
                                             const RoomBinding& b) {
  return bindRoom(rc, roomId, b, "keep");
}

std::pair<RoomBindingRead, Error> ReadRoomBinding(redis::Client& rc, const std::string& roomId,
                                                  const std::string& server) {
  // By the script's hash; its text only when Redis does not know it yet (NOSCRIPT).
  static const tarn::redis::Script read(kReadRoom);
  auto send = [&](bool byHash) {
    return rc.PipelineExec([&](redis::Pipeline& p) {
      p.Do({byHash ? "EVALSHA" : "EVAL", byHash ? read.Hash() : read.Source(), "1",
            roomKey(roomId)});
      p.Do({"ZCOUNT", Ledger::OwnDoubtIndex(server), keptBound(), "+inf"});
    });
  };
  auto [replies, err] = send(true);
  const bool unknown =
      (!replies.empty() && replies[0].type == redis::Reply::Type::Error &&
       replies[0].str.rfind("NOSCRIPT", 0) == 0) ||
      (err && tarn::redis::IsServerError(err) && err.Text().rfind("NOSCRIPT", 0) == 0);
  if (unknown) std::tie(replies, err) = send(false);
  if (Error e = firstError(replies, err)) return {{}, e};
  if (replies.size() != 2 || replies[0].type != redis::Reply::Type::Array ||
      replies[1].type != redis::Reply::Type::Integer) {
    return {{}, tarn::errors::New("unexpected answer")};
  }
  RoomBindingRead out;
  out.doubts = replies[1].integer;
  if (replies[0].elements.empty()) return {out, nullptr};
  RoomBinding b;
  if (!parseBinding(replies[0], &b)) return {{}, tarn::errors::New("unexpected room record")};
  out.binding = std::move(b);
  return {out, nullptr};
}

std::pair<std::string, Error> PlayerRoom(redis::Client& rc, int64_t uid) {
  auto [r, err] = rc.Do({"GET", playerRoomKey(uid)});
  // No room recorded for the player: none, not a failure.
  if (err == tarn::redis::ErrNil()) return {"", nullptr};
  if (err) return {"", err};
  if (r.type == redis::Reply::Type::Nil) return {"", nullptr};
  if (r.type != redis::Reply::Type::String) return {"", tarn::errors::New("unexpected answer")};
  return {r.str, nullptr};
}

std::pair<RedisPersistence, std::string> LedgerPersistence(redis::Client& rc) {
  auto [replies, err] = rc.PipelineExec([&](redis::Pipeline& p) {
    for (const char* name : kPersistenceConfig) p.Do({"CONFIG", "GET", name});
  });
  if (err) return {RedisPersistence::kCannotTell, err.Text()};
  return persistenceOf(replies);
}

void WarnIfLedgerNotPersisted(redis::Client& rc) {
  auto [p, detail] = LedgerPersistence(rc);
  persistenceWatch().nextMs.store(nowMs() + kPersistenceEveryMs, std::memory_order_relaxed);
  notePersistence(p, detail, true);
}

void RecheckLedgerPersistence() { persistenceWatch().nextMs.store(0, std::memory_order_relaxed); }

namespace {

// The records kept: one task sends them again, the oldest first, each after a pause that grows
// while Redis does not answer.
class Keeper {
 public:
  struct Record {
    Ledger ledger;
    lm::Move move;
    std::vector<std::string> args;
    std::optional<SeenCall> seen;
    std::chrono::steady_clock::time_point due;
    int tries = 0;
    // Set once the record became the resolution of a takeover's doubt: tried until then while a
    // takeover still holds the entry.
    std::chrono::steady_clock::time_point resolveUntil{};
  };

  bool Keep(Record r) {
    std::lock_guard lock(mu_);
    if (records_.size() >= kMaxKeptRecords) return false;
    if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
    records_.push_back(std::move(r));
    kept_.fetch_add(1, std::memory_order_relaxed);
    ++added_;
    cv_.notify_all();
    return true;
  }
  int64_t Kept() const { return kept_.load(std::memory_order_relaxed); }

  ~Keeper() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    for (const Record& r : records_) {
      tarn::log::Errorf(
          "goods ledger: a record this node saw was never taken by Redis: key=%s move=%s",
          r.ledger.Key(), lm::Name(r.move));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (records_.empty()) {
        cv_.wait(lock, st, [&] { return !records_.empty(); });
        continue;
      }
      auto next = std::min_element(records_.begin(), records_.end(),
                                   [](const Record& a, const Record& b) { return a.due < b.due; });
      if (next->due > Clock::now()) {
        const uint64_t added = added_;
        cv_.wait_until(lock, st, next->due, [&] { return added_ != added; });
        continue;
      }
      Record r = std::move(*next);
      records_.erase(next);
      lock.unlock();
      const bool again = send(r);
      lock.lock();
      if (again) {
        records_.push_back(std::move(r));
      } else {
        kept_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  // One try of r; true when it is to be tried again (r.due set).
  static bool send(Record& r) {
    auto [reply, err] = r.ledger.Step(r.move, r.args);
    if (err && !tarn::redis::IsServerError(err)) {
      // Still no answer: again, a little later.
      r.tries++;
      r.due = Clock::now() +
              std::min<std::chrono::milliseconds>(
                  std::chrono::milliseconds(100 << std::min(r.tries, 5)), std::chrono::seconds(2));
      return true;
    }
    const HolderResult h = err ? HolderResult::kBadReply : DecodeHolder(reply);
    const bool resolving = r.move == lm::Move::kResolve;
    if (err || h == HolderResult::kBadReply) {
      tarn::log::Errorf("goods ledger: a record this node saw was refused: key=%s move=%s err=%v",
                        r.ledger.Key(), lm::Name(r.move),
                        err ? err : tarn::errors::New("unexpected answer"));
      return false;
    }
    if (resolving) {
      if (h == HolderResult::kDone) {
        tarn::log::Warnf(
            "goods ledger: a call a takeover held in doubt is resolved as this node saw it: "
            "key=%s op=%s made=%v",
            r.ledger.Key(), r.args[0], r.args[1] == "made");
        return false;
      }
      // A takeover still holds the entry (its settle runs): once it lets go, the doubt it made
      // is there to resolve.
      if (Clock::now() < r.resolveUntil) {
        r.due = Clock::now() + std::chrono::milliseconds(500);
        return true;
      }
      tarn::log::Errorf(
          "goods ledger: a call this node saw could not be written over a takeover; resolve it "
          "by hand as %s: key=%s op=%s",
          r.args[1] == "made" ? "made" : "not made", r.ledger.Key(), r.args[0]);
      return false;
    }
    if (r.seen && (h == HolderResult::kLapsed || h == HolderResult::kTakenOver)) {
      // Another claim took the entry over before the record landed and held the call in doubt:
      // the node knows its outcome, so the doubt is resolved as the node saw it.
      tarn::log::Infof(
          "goods ledger: a record this node saw found its claim taken over: key=%s move=%s",
          r.ledger.Key(), lm::Name(r.move));
      r.args = {r.seen->op, r.seen->made ? "made" : "none", "the node that saw it"};
      r.move = lm::Move::kResolve;
      r.seen.reset();
      r.due = Clock::now();
      r.resolveUntil = Clock::now() + 4 * Ledger::Lease();
      return true;
    }
    tarn::log::Infof("goods ledger: a record this node saw is written: key=%s move=%s tries=%d",
                     r.ledger.Key(), lm::Name(r.move), r.tries + 1);
    return false;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Record> records_;
  std::atomic<int64_t> kept_{0};
  uint64_t added_ = 0;
  std::jthread task_;
};

Keeper& keeper() {
  static Keeper k;
  return k;
}

}  // namespace

bool KeepRecord(const Ledger& ledger, lm::Move m, std::vector<std::string> args,
                std::optional<SeenCall> seen) {
  if (!ledger.HasClient()) return false;
  return keeper().Keep(
      {ledger, m, std::move(args), std::move(seen), std::chrono::steady_clock::now(), 0});
}
int64_t RecordsKept() { return keeper().Kept(); }

std::pair<HolderResult, Error> Ledger::Seen(lm::Move m, std::vector<std::string> args,
                                            std::optional<SeenCall> seen, bool* kept) {
  *kept = false;
  auto [h, err] = holder(m, args);
  if (err && !tarn::redis::IsServerError(err) && KeepRecord(*this, m, std::move(args), seen)) {
    *kept = true;
    return {HolderResult::kDone, nullptr};
  }
  return {h, err};
}

int64_t SweepLapsedDoubts(redis::Client& rc) {
  auto [hosts, herr] = rc.Do({"ZRANGE", kDoubtHosts, "0", "-1"});
  if (herr || hosts.type != redis::Reply::Type::Array) return 0;
  int64_t n = 0;
  const std::string lapsed = "(" + std::to_string(oldestKept());
  for (const redis::Reply& h : hosts.elements) {
    const std::string list = Ledger::ServerDoubtIndex(h.str == "-" ? "" : h.str);
    auto [keys, kerr] = rc.Do({"ZRANGEBYSCORE", list, "-inf", lapsed, "LIMIT", "0", "1000"});
    if (kerr || keys.type != redis::Reply::Type::Array) continue;
    for (const redis::Reply& k : keys.elements) {
      auto [fields, ferr] = rc.HGetAll(k.str);
      std::string held;
      for (const auto& [f, v] : fields) {
        if (f.rfind("doubt_", 0) == 0 || f.rfind("owed_", 0) == 0 || f == "out" || f == "state") {
          held += (held.empty() ? "" : " ") + f + "=" + v;
        }
      }
      tarn::log::Errorf(
          "goods ledger: an entry lapsed unresolved (listed past its keeping): key=%s host=%s "
          "held: %s",
          k.str, h.str, ferr ? "(unread: " + ferr.Text() + ")" : held);
      // Left listed, it is logged again at the next sweep.
      tarn::IgnoreBestEffort(rc.Do({"ZREM", list, k.str}).second);
      ++n;
    }
  }
  return n;
}

namespace {

// The clients of the ledgers whose lapsed entries the node sweeps, on its own task.
class Sweeper {
 public:
  void Watch(const std::shared_ptr<redis::Client>& rc) {
    std::lock_guard lock(mu_);
    clients_.push_back(rc);
    if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Sweeper() {
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      std::vector<std::weak_ptr<redis::Client>> clients = clients_;
      lock.unlock();
      for (auto& w : clients) {
        if (auto rc = w.lock()) SweepLapsedDoubts(*rc);
      }
      lock.lock();
      cv_.wait_for(lock, st, kSweepEvery, [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::weak_ptr<redis::Client>> clients_;
  std::jthread task_;
};

}  // namespace

void WatchLedger(const std::shared_ptr<redis::Client>& rc) {
  if (!rc) return;
  WarnIfLedgerNotPersisted(*rc);
  static Sweeper sweeper;
  sweeper.Watch(rc);
}

int64_t GoodsInDoubt() { return inDoubt.load(std::memory_order_relaxed); }
int64_t OutageDoubts() { return outageDoubts.load(std::memory_order_relaxed); }
void CountGoodsInDoubt(DoubtCause cause) {
  inDoubt.fetch_add(1, std::memory_order_relaxed);
  if (cause == DoubtCause::kOutage) outageDoubts.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace battlemgr::service
