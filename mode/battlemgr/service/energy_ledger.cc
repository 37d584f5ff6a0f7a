#include "mode/battlemgr/service/energy_ledger.h"

#include <atomic>
#include <charconv>
#include <sstream>
#include <string_view>

#include "base/rpc_admin/rpc_admin.h"
#include "tarn/errors/errors.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xuuid/xuuid.h"

namespace battlemgr::service {

using tarn::Error;
using tarn::Sprintf;

// One hash per (uid, room id), kept kEnergyLedgerTTL from its last change (kEnergyDoubtTTL once a
// call of it is held in doubt). Its states, each transition one script run atomically by Redis:
//
//   (none)  -- a start claims, its call goes out --------> precost
//   precost -- the service took the energy --------------> pre      "pre": what it took
//   precost -- refused, or the call never went out ------> (none)   a start may try again
//   precost -- outcome not known (deadline, cut, lease) -> doubt    "doubt_cost"
//   (none), pre -- a settle claims ----------------------> settle   "give", "actual" fixed once
//   settle  -- a call goes out --------------------------> settle   "out", "out_amount"
//   settle  -- the service answered it ------------------> settle   "grant", "refund": its answer
//   settle  -- its outcome is not known -----------------> settle   "doubt_grant", "doubt_refund"
//   settle  -- every call ended -------------------------> done, or doubt when one is in doubt
//   settle  -- a call never went out --------------------> pre      the answers kept, the rest owed
//
// A claim (precost, settle) holds a lease, on Redis's clock, and a token: the holder of the token
// alone moves the entry on, and ends every call before its lease does. A claim whose lease ran out
// while a call was out (its node died or stalled) is taken over by the next start or settle, which
// holds that call in doubt: whether the service applied it is not known, so it is never made
// again. "server" is the caller that made the start (or the first settle): no other is answered.
// Only the one key is touched by a script, so the ledger works on a Redis Cluster as well.

namespace {

#define TARN_LEDGER_PRELUDE                                                                 \
  "local t = redis.call('TIME')\n"                                                          \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"                 \
  "local function doubts()\n"                                                               \
  "  local d = redis.call('HMGET', KEYS[1], 'doubt_cost', 'doubt_grant', 'doubt_refund')\n" \
  "  local ops, s = {'cost', 'grant', 'refund'}, ''\n"                                      \
  "  for i = 1, 3 do if d[i] then s = s .. ops[i] .. '=' .. d[i] .. ' ' end end\n"          \
  "  return s\n"                                                                            \
  "end\n"                                                                                   \
  "local function keep()\n"                                                                 \
  "  if doubts() ~= '' then redis.call('EXPIRE', KEYS[1], ARGV[2])\n"                       \
  "  else redis.call('EXPIRE', KEYS[1], ARGV[1]) end\n"                                     \
  "end\n"

// ARGV: ttl, doubt ttl, lease, token, server, cost. {"claimed"}, {"busy"}, {"taken", state},
// {"doubt", doubts, new doubts}, {"stranger", server}.
constexpr char kClaimPreCost[] = TARN_LEDGER_PRELUDE R"(
local e = redis.call('HMGET', KEYS[1], 'state', 'lease', 'server', 'pre')
if e[1] then
  if e[3] and e[3] ~= '' and ARGV[5] ~= '' and e[3] ~= ARGV[5] then return {'stranger', e[3]} end
  if e[1] == 'doubt' then return {'doubt', doubts(), ''} end
  if e[1] ~= 'precost' then return {'taken', e[1]} end
  if tonumber(e[2] or '0') > now then return {'busy'} end
  redis.call('HSET', KEYS[1], 'state', 'doubt', 'doubt_cost', e[4] or '0')
  redis.call('HDEL', KEYS[1], 'token', 'lease', 'out', 'out_amount')
  keep()
  return {'doubt', doubts(), 'cost=' .. (e[4] or '0')}
end
redis.call('HSET', KEYS[1], 'state', 'precost', 'pre', ARGV[6], 'server', ARGV[5], 'token', ARGV[4],
           'lease', now + tonumber(ARGV[3]), 'out', 'cost', 'out_amount', ARGV[6])
keep()
return {'claimed'}
)";

// ARGV: ttl, doubt ttl, lease, token, server, pre asked, actual asked. {"claimed", found, pre,
// give, actual, grant, refund, doubts, new doubts}, {"done", code, msg}, {"doubt", doubts, new
// doubts, msg}, {"busy"}, {"stranger", server}.
constexpr char kClaimSettle[] = TARN_LEDGER_PRELUDE R"(
local f = redis.call('HMGET', KEYS[1], 'state', 'lease', 'server', 'pre', 'give', 'actual',
                     'grant', 'refund', 'code', 'msg', 'out', 'out_amount')
local s = f[1]
if f[3] and f[3] ~= '' and ARGV[5] ~= '' and f[3] ~= ARGV[5] then return {'stranger', f[3]} end
if s == 'done' then return {'done', f[9] or '0', f[10] or ''} end
if s == 'doubt' then return {'doubt', doubts(), '', f[10] or ''} end
local fresh = ''
if s == 'precost' or s == 'settle' then
  if tonumber(f[2] or '0') > now then return {'busy'} end
  if s == 'precost' then
    redis.call('HSET', KEYS[1], 'state', 'doubt', 'doubt_cost', f[4] or '0')
    redis.call('HDEL', KEYS[1], 'token', 'lease', 'out', 'out_amount')
    keep()
    return {'doubt', doubts(), 'cost=' .. (f[4] or '0'), ''}
  end
  if f[11] and f[11] ~= '' then
    redis.call('HSET', KEYS[1], 'doubt_' .. f[11], f[12] or '0')
    fresh = f[11] .. '=' .. (f[12] or '0')
  end
end
local pre = 0
if s == 'pre' or s == 'settle' then pre = tonumber(f[4] or '0') end
local give, actual = f[5], f[6]
if not give then
  give = math.min(tonumber(ARGV[6]), pre)
  actual = math.min(tonumber(ARGV[7]), give)
end
redis.call('HSET', KEYS[1], 'state', 'settle', 'pre', pre, 'give', give, 'actual', actual,
           'token', ARGV[4], 'lease', now + tonumber(ARGV[3]))
redis.call('HDEL', KEYS[1], 'out', 'out_amount')
if not f[3] then redis.call('HSET', KEYS[1], 'server', ARGV[5]) end
keep()
return {'claimed', s or 'none', tostring(pre), tostring(give), tostring(actual), f[7] or '',
        f[8] or '', doubts(), fresh}
)";

// The holder's moves. ARGV: ttl, doubt ttl, lease, token, then the move's own; 0 when the token is
// not the entry's (the claim was taken over), else 1.
#define TARN_LEDGER_HOLDER \
  TARN_LEDGER_PRELUDE      \
  "if redis.call('HGET', KEYS[1], 'token') ~= ARGV[4] then return 0 end\n"

// The start took the energy, or a settle leaves the calls that never went out to the next one.
constexpr char kToPre[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'state', 'pre')
redis.call('HDEL', KEYS[1], 'token', 'lease', 'out', 'out_amount')
keep()
return 1
)";
constexpr char kDropPreCost[] = TARN_LEDGER_HOLDER R"(
redis.call('DEL', KEYS[1])
return 1
)";
// ARGV[5..6]: op, amount.
constexpr char kBeginCall[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'out', ARGV[5], 'out_amount', ARGV[6], 'lease', now + tonumber(ARGV[3]))
keep()
return 1
)";
// ARGV[5..6]: op, the service's answer.
constexpr char kRecordAnswer[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], ARGV[5], ARGV[6], 'lease', now + tonumber(ARGV[3]))
redis.call('HDEL', KEYS[1], 'out', 'out_amount')
keep()
return 1
)";
constexpr char kNotSent[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'lease', now + tonumber(ARGV[3]))
redis.call('HDEL', KEYS[1], 'out', 'out_amount')
keep()
return 1
)";
// ARGV[5..6]: op, amount. A start in doubt is done with; a settle goes on with its other call.
constexpr char kDoubt[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'doubt_' .. ARGV[5], ARGV[6], 'lease', now + tonumber(ARGV[3]))
redis.call('HDEL', KEYS[1], 'out', 'out_amount')
if ARGV[5] == 'cost' then
  redis.call('HSET', KEYS[1], 'state', 'doubt')
  redis.call('HDEL', KEYS[1], 'token', 'lease')
end
keep()
return 1
)";
// ARGV[5..6]: code, msg.
constexpr char kFinishSettle[] = TARN_LEDGER_HOLDER R"(
local s = 'done'
if doubts() ~= '' then s = 'doubt' end
redis.call('HSET', KEYS[1], 'state', s, 'code', ARGV[5], 'msg', ARGV[6])
redis.call('HDEL', KEYS[1], 'token', 'lease', 'out', 'out_amount')
keep()
return 1
)";

// ARGV: host, "bind" or "need", ttl. The host bound ("" when none).
constexpr char kBindRoom[] = R"(
local b = redis.call('GET', KEYS[1])
if b then return b end
if ARGV[2] ~= 'bind' then return '' end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3])
return ARGV[1]
)";

#undef TARN_LEDGER_HOLDER
#undef TARN_LEDGER_PRELUDE

std::atomic<int64_t> inDoubt{0};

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

// "op=amount op=amount " into a map; false when a token is not one, or names no call.
bool parseDoubts(const std::string& s, std::map<std::string, int64_t>* out) {
  out->clear();
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) {
    const size_t eq = tok.find('=');
    if (eq == std::string::npos) return false;
    std::string op = tok.substr(0, eq);
    if (op != kOpCost && op != kOpGrant && op != kOpRefund) return false;
    if (!toInt(std::string_view(tok).substr(eq + 1), &(*out)[op])) return false;
  }
  return true;
}

std::string seconds(std::chrono::hours h) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(h).count());
}

std::string roomKey(const std::string& roomId) { return "battle_room_server:" + roomId; }

// What every claim may answer besides its own (doubtSize: the length of its doubt answer). False
// when r is none of these; c->result is kBadReply when it is one of them in the wrong shape.
bool decodeCommon(const redis::Reply& r, size_t doubtSize, Claim* c) {
  c->result = ClaimResult::kBadReply;
  if (r.type != redis::Reply::Type::Array || r.elements.empty() ||
      r.elements[0].type != redis::Reply::Type::String) {
    return true;
  }
  const std::string& kind = r.elements[0].str;
  if (kind == "busy") {
    if (shaped(r, 1)) c->result = ClaimResult::kBusy;
  } else if (kind == "stranger") {
    if (!shaped(r, 2)) return true;
    c->result = ClaimResult::kStranger;
    c->server = at(r, 1);
  } else if (kind == "doubt") {
    if (!shaped(r, doubtSize) || !parseDoubts(at(r, 1), &c->doubts) ||
        !parseDoubts(at(r, 2), &c->newDoubts)) {
      return true;
    }
    c->result = ClaimResult::kDoubt;
    if (doubtSize > 3) c->msg = at(r, 3);
  } else {
    return false;
  }
  return true;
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
  if (decodeCommon(r, 3, &c)) return c;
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
  if (decodeCommon(r, 4, &c)) return c;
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

HolderResult DecodeHolder(const redis::Reply& r) {
  if (r.type != redis::Reply::Type::Integer) return HolderResult::kBadReply;
  if (r.integer == 1) return HolderResult::kDone;
  if (r.integer == 0) return HolderResult::kTakenOver;
  return HolderResult::kBadReply;
}

std::string DoubtText(const std::map<std::string, int64_t>& doubts) {
  std::string s;
  for (const char* op : {kOpCost, kOpGrant, kOpRefund}) {
    auto it = doubts.find(op);
    if (it == doubts.end()) continue;
    if (!s.empty()) s += ' ';
    s += Sprintf("%s=%d", op, it->second);
  }
  return s;
}

Ledger::Ledger(std::shared_ptr<redis::Client> rc, int64_t uid, const std::string& roomId,
               std::string server)
    : rc_(std::move(rc)),
      key_(Sprintf("battle_energy:%d:%s", uid, roomId)),
      server_(std::move(server)),
      token_(tarn::xuuid::UUID()) {}

std::chrono::milliseconds Ledger::Lease() {
  rpc_admin::RPCMgr* m = rpc_admin::globalRPCMgr();
  const std::chrono::nanoseconds calls =
      m ? m->defaultCallTimeout() : std::chrono::nanoseconds(std::chrono::seconds(5));
  return std::chrono::duration_cast<std::chrono::milliseconds>(calls) + kLeaseMargin;
}

std::pair<redis::Reply, Error> Ledger::eval(const char* script, std::vector<std::string> args) {
  if (!rc_) return {{}, tarn::errors::New("no redis client")};
  args.insert(args.begin(), {seconds(kEnergyLedgerTTL), seconds(kEnergyDoubtTTL),
                             std::to_string(Lease().count()), token_});
  return rc_->EvalArgs(script, {key_}, args);
}

std::pair<Claim, Error> Ledger::ClaimPreCost(int32_t cost) {
  const auto sent = std::chrono::steady_clock::now();
  auto [r, err] = eval(kClaimPreCost, {server_, std::to_string(cost)});
  if (err) return {{}, err};
  Claim c = DecodeClaimPreCost(r);
  c.leaseEnd = sent + Lease();
  return {c, nullptr};
}

std::pair<Claim, Error> Ledger::ClaimSettle(int32_t pre, int32_t actual) {
  const auto sent = std::chrono::steady_clock::now();
  auto [r, err] = eval(kClaimSettle, {server_, std::to_string(pre), std::to_string(actual)});
  if (err) return {{}, err};
  Claim c = DecodeClaimSettle(r);
  c.leaseEnd = sent + Lease();
  return {c, nullptr};
}

std::pair<HolderResult, Error> Ledger::holder(const char* script, std::vector<std::string> args,
                                              std::chrono::steady_clock::time_point* leaseEnd) {
  const auto sent = std::chrono::steady_clock::now();
  auto [r, err] = eval(script, std::move(args));
  if (err) return {HolderResult::kBadReply, err};
  HolderResult h = DecodeHolder(r);
  if (h == HolderResult::kDone && leaseEnd) *leaseEnd = sent + Lease();
  return {h, nullptr};
}

std::pair<HolderResult, Error> Ledger::RecordPreCost() { return holder(kToPre, {}); }
std::pair<HolderResult, Error> Ledger::DropPreCost() { return holder(kDropPreCost, {}); }
std::pair<HolderResult, Error> Ledger::BeginCall(const char* op, int64_t amount,
                                                 std::chrono::steady_clock::time_point* leaseEnd) {
  return holder(kBeginCall, {op, std::to_string(amount)}, leaseEnd);
}
std::pair<HolderResult, Error> Ledger::RecordAnswer(const char* op, const EnergyAnswer& a) {
  return holder(kRecordAnswer, {op, a.Encode()});
}
std::pair<HolderResult, Error> Ledger::NotSent(std::chrono::steady_clock::time_point* leaseEnd) {
  return holder(kNotSent, {}, leaseEnd);
}
std::pair<HolderResult, Error> Ledger::Doubt(const char* op, int64_t amount) {
  return holder(kDoubt, {op, std::to_string(amount)});
}
std::pair<HolderResult, Error> Ledger::FinishSettle(int32_t code, const std::string& msg) {
  return holder(kFinishSettle, {std::to_string(code), msg});
}
std::pair<HolderResult, Error> Ledger::ReleaseSettle() { return holder(kToPre, {}); }

Error Ledger::IndexDoubt() {
  if (!rc_) return tarn::errors::New("no redis client");
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto [r, err] = rc_->Do({"ZADD", kEnergyDoubtIndex, std::to_string(nowMs), key_});
  if (err) return err;
  // Entries past their keeping time leave the index too.
  const int64_t oldest =
      nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(kEnergyDoubtTTL).count();
  auto [p, perr] = rc_->Do({"ZREMRANGEBYSCORE", kEnergyDoubtIndex, "-inf", std::to_string(oldest)});
  return perr;
}

std::pair<std::string, Error> BindRoomServer(redis::Client& rc, const std::string& roomId,
                                             const std::string& host, RoomBinding how) {
  auto [r, err] =
      rc.EvalArgs(kBindRoom, {roomKey(roomId)},
                  {host, how == RoomBinding::kBind ? "bind" : "need", seconds(kEnergyLedgerTTL)});
  if (err) return {"", err};
  return {r.str, nullptr};
}

Error RecordRoomServer(redis::Client& rc, const std::string& roomId, const std::string& host) {
  auto [r, err] = rc.Do({"SET", roomKey(roomId), host, "EX", seconds(kEnergyLedgerTTL)});
  return err;
}

int64_t EnergyInDoubt() { return inDoubt.load(std::memory_order_relaxed); }
void CountEnergyInDoubt() { inDoubt.fetch_add(1, std::memory_order_relaxed); }

}  // namespace battlemgr::service
