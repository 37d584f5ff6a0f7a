#include "mode/battlemgr/service/energy_ledger.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/rpc_admin/rpc_admin.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xuuid/xuuid.h"

namespace battlemgr::service {

using tarn::Error;
using tarn::Sprintf;

// One hash per (uid, room id), kept kEnergyLedgerTTL from its last change (kEnergyDoubtTTL while
// a call of it is held in doubt). Its states, each transition one script run atomically by Redis:
//
//   (none), void -- a start claims, its call goes out ---> precost
//   precost  -- the service took the energy -------------> pre       "pre": what it took
//   precost  -- refused, or the call never went out -----> void      holds none; may start again
//   precost  -- outcome not known (deadline, cut) -------> doubt     "doubt_cost"
//   doubt    -- (taken over, below) the energy was taken > giveback  the give-back's call out
//   giveback -- given back ------------------------------> void      "given_back": taken, returned
//   giveback -- outcome not known -----------------------> doubt     "doubt_giveback"
//   giveback -- refused, or never went out --------------> doubt     "owed_giveback"
//   pre, void, (none) -- a settle claims ----------------> settle    "give", "actual" fixed once
//   settle   -- a call goes out -------------------------> settle    "out", "out_amount"
//   settle   -- the service answered it -----------------> settle    "grant", "refund": its answer
//   settle   -- its outcome is not known ----------------> settle    "doubt_grant", "doubt_refund"
//   settle   -- every call ended ------------------------> done; doubt when one is in doubt, with
//                                                                    the calls still owed listed
//                                                                    ("owed_grant", ...); pre when
//                                                                    calls are owed, none in doubt
//   doubt    -- a settle claims the calls owed ----------> settle
//   (none)   -- a settle of a start that took energy ----> doubt     "doubt_cost": its record lost
//   (none)   -- a start that took energy, its entry gone -> doubt     "doubt_cost": its record lost
//
// A claim (precost, giveback, settle) holds a lease, on Redis's clock, and a token: the holder of
// the token alone moves the entry on, and ends every call before its lease does. The token stays
// on every state the holder leaves, so a holder's move that Redis ran but whose answer was lost is
// made again and answers done. A claim whose lease ran out while a call was out (its node died or
// stalled) is taken over by the next start or settle, which holds that call in doubt ("lapsed": the
// old holder's token stays, so its late move learns of it): whether the service applied it is not
// known, so it is never made again. "server" is the battle server the room is bound to: no other
// is answered. Only the one key is touched by a script, so the ledger works on a Redis Cluster.

namespace {

#define TARN_LEDGER_PRELUDE                                                                   \
  "local t = redis.call('TIME')\n"                                                            \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"                   \
  "local OPS = {'cost', 'grant', 'refund', 'giveback'}\n"                                     \
  "local function listed(prefix)\n"                                                           \
  "  local d = redis.call('HMGET', KEYS[1], prefix .. OPS[1], prefix .. OPS[2], prefix .. "   \
  "OPS[3],\n"                                                                                 \
  "                       prefix .. OPS[4])\n"                                                \
  "  local s = ''\n"                                                                          \
  "  for i = 1, 4 do if d[i] then s = s .. OPS[i] .. '=' .. d[i] .. ' ' end end\n"            \
  "  return s\n"                                                                              \
  "end\n"                                                                                     \
  "local function doubts() return listed('doubt_') end\n"                                     \
  "local function keep()\n"                                                                   \
  "  if doubts() ~= '' or redis.call('HGET', KEYS[1], 'state') == 'doubt' then\n"             \
  "    redis.call('EXPIRE', KEYS[1], ARGV[2])\n"                                              \
  "  else redis.call('EXPIRE', KEYS[1], ARGV[1]) end\n"                                       \
  "end\n"                                                                                     \
  "local function lapse(state)\n"                                                             \
  "  local f = redis.call('HMGET', KEYS[1], 'out', 'out_amount', 'pre')\n"                    \
  "  redis.call('HDEL', KEYS[1], 'lease', 'out', 'out_amount')\n"                             \
  "  if state == 'precost' or state == 'giveback' then\n"                                     \
  "    local op = 'cost'\n"                                                                   \
  "    if state == 'giveback' then op = 'giveback' end\n"                                     \
  "    redis.call('HSET', KEYS[1], 'state', 'doubt', 'doubt_' .. op, f[3] or '0', 'lapsed', " \
  "'1')\n"                                                                                    \
  "    return op .. '=' .. (f[3] or '0')\n"                                                   \
  "  end\n"                                                                                   \
  "  if f[1] and f[1] ~= '' then\n"                                                           \
  "    redis.call('HSET', KEYS[1], 'doubt_' .. f[1], f[2] or '0')\n"                          \
  "    return f[1] .. '=' .. (f[2] or '0')\n"                                                 \
  "  end\n"                                                                                   \
  "  return ''\n"                                                                             \
  "end\n"

// ARGV: ttl, doubt ttl, lease, token, server, cost. {"claimed"}, {"busy"}, {"taken", state},
// {"doubt", doubts, new doubts, "", owed}, {"stranger", server}.
constexpr char kClaimPreCost[] = TARN_LEDGER_PRELUDE R"(
local e = redis.call('HMGET', KEYS[1], 'state', 'lease', 'server', 'token')
local s = e[1]
if s then
  if e[3] and e[3] ~= '' and ARGV[5] ~= '' and e[3] ~= ARGV[5] then return {'stranger', e[3]} end
  if s == 'doubt' then return {'doubt', doubts(), '', '', listed('owed_')} end
  if e[4] == ARGV[4] then
    if s == 'precost' then return {'claimed'} end
    return {'taken', s}
  end
  if s == 'precost' or s == 'giveback' then
    if tonumber(e[2] or '0') > now then return {'busy'} end
    local fresh = lapse(s)
    keep()
    return {'doubt', doubts(), fresh, '', listed('owed_')}
  end
  if s ~= 'void' then return {'taken', s} end
  redis.call('DEL', KEYS[1])
end
redis.call('HSET', KEYS[1], 'state', 'precost', 'pre', ARGV[6], 'server', ARGV[5], 'token', ARGV[4],
           'lease', now + tonumber(ARGV[3]), 'out', 'cost', 'out_amount', ARGV[6])
keep()
return {'claimed'}
)";

// ARGV: ttl, doubt ttl, lease, token, server, pre asked, actual asked. {"claimed", found, pre,
// give, actual, grant, refund, doubts, new doubts}, {"done", code, msg}, {"doubt", doubts, new
// doubts, msg, owed}, {"busy"}, {"stranger", server}.
constexpr char kClaimSettle[] = TARN_LEDGER_PRELUDE R"(
local f = redis.call('HMGET', KEYS[1], 'state', 'lease', 'server', 'pre', 'give', 'actual',
                     'code', 'msg', 'token', 'found', 'owed_grant', 'owed_refund')
local s = f[1]
if f[3] and f[3] ~= '' and ARGV[5] ~= '' and f[3] ~= ARGV[5] then return {'stranger', f[3]} end
local function claimed(found, fresh)
  local d = redis.call('HMGET', KEYS[1], 'pre', 'give', 'actual', 'grant', 'refund')
  return {'claimed', found, d[1] or '0', d[2] or '0', d[3] or '0', d[4] or '', d[5] or '',
          doubts(), fresh}
end
if s == 'settle' and f[9] == ARGV[4] then return claimed(f[10] or 'settle', '') end
local fresh = ''
if not s then
  if tonumber(ARGV[6]) > 0 then
    redis.call('HSET', KEYS[1], 'state', 'doubt', 'doubt_cost', ARGV[6], 'server', ARGV[5],
               'token', ARGV[4], 'note', 'no record of the start')
    keep()
    return {'doubt', doubts(), 'cost=' .. ARGV[6], '', ''}
  end
elseif s == 'done' then
  return {'done', f[7] or '0', f[8] or ''}
elseif s == 'doubt' then
  if f[9] == ARGV[4] then return {'doubt', doubts(), doubts(), f[8] or '', listed('owed_')} end
  if not f[11] and not f[12] then return {'doubt', doubts(), '', f[8] or '', listed('owed_')} end
elseif s == 'precost' or s == 'giveback' or s == 'settle' then
  if tonumber(f[2] or '0') > now then return {'busy'} end
  fresh = lapse(s)
  if s ~= 'settle' then
    keep()
    return {'doubt', doubts(), fresh, '', listed('owed_')}
  end
end
local pre = 0
if s == 'pre' or s == 'settle' or s == 'doubt' then pre = tonumber(f[4] or '0') end
local give, actual = f[5], f[6]
if not give then
  give = math.min(tonumber(ARGV[6]), pre)
  actual = math.min(tonumber(ARGV[7]), give)
end
local found = s or 'none'
redis.call('HSET', KEYS[1], 'state', 'settle', 'pre', pre, 'give', give, 'actual', actual,
           'token', ARGV[4], 'lease', now + tonumber(ARGV[3]), 'found', found)
redis.call('HDEL', KEYS[1], 'out', 'out_amount', 'owed_grant', 'owed_refund')
if not f[3] then redis.call('HSET', KEYS[1], 'server', ARGV[5]) end
keep()
return claimed(found, fresh)
)";

// The holder's moves. ARGV: ttl, doubt ttl, lease, token, then the move's own; 0 when the token is
// not the entry's or the entry is in no state the move comes from, else as each says.
#define TARN_LEDGER_HOLDER                                                                \
  TARN_LEDGER_PRELUDE                                                                     \
  "local h = redis.call('HMGET', KEYS[1], 'state', 'token')\n"                            \
  "if h[2] ~= ARGV[4] then return 0 end\n"                                                \
  "local lease = now + tonumber(ARGV[3])\n"                                               \
  "local function lapsed(op)\n"                                                           \
  "  local d = redis.call('HMGET', KEYS[1], 'lapsed', 'doubt_' .. op)\n"                  \
  "  return h[1] == 'doubt' and d[1] and d[2] and doubts() == op .. '=' .. d[2] .. ' '\n" \
  "end\n"

// The start took the energy. 2: its claim was taken over meanwhile (held in doubt).
constexpr char kRecordPreCost[] = TARN_LEDGER_HOLDER R"(
if h[1] == 'precost' then
  redis.call('HSET', KEYS[1], 'state', 'pre')
  redis.call('HDEL', KEYS[1], 'lease', 'out', 'out_amount')
  keep()
  return 1
end
if h[1] == 'pre' then return 1 end
if lapsed('cost') then return 2 end
return 0
)";
// ARGV[5]: why. The start took nothing. 3: its claim was taken over meanwhile and held in doubt,
// which it no longer is.
constexpr char kDropPreCost[] = TARN_LEDGER_HOLDER R"(
if h[1] == 'precost' then
  redis.call('HSET', KEYS[1], 'state', 'void', 'note', ARGV[5])
  redis.call('HDEL', KEYS[1], 'pre', 'lease', 'out', 'out_amount')
  keep()
  return 1
end
if h[1] == 'void' then return 1 end
if lapsed('cost') then
  redis.call('HSET', KEYS[1], 'state', 'void', 'note', ARGV[5] .. ', after a takeover held it')
  redis.call('HDEL', KEYS[1], 'pre', 'doubt_cost', 'lapsed')
  keep()
  return 3
end
return 0
)";
// ARGV[5..6]: server, cost. The start took the energy and its entry is gone (Redis lost its
// data): it says so, in doubt, so a start asked again takes nothing. 0 when an entry is there.
constexpr char kLostPreCost[] = TARN_LEDGER_PRELUDE R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'state', 'doubt', 'doubt_cost', ARGV[6], 'server', ARGV[5],
           'token', ARGV[4], 'note', 'no record of the start, which took energy')
keep()
return 1
)";
// From a start held in doubt by a takeover that is known to have taken the energy.
constexpr char kGiveBack[] = TARN_LEDGER_HOLDER R"(
if h[1] == 'giveback' then
  redis.call('HSET', KEYS[1], 'lease', lease)
  return 1
end
if not lapsed('cost') then return 0 end
local pre = redis.call('HGET', KEYS[1], 'pre') or '0'
redis.call('HSET', KEYS[1], 'state', 'giveback', 'out', 'giveback', 'out_amount', pre, 'lease',
           lease)
redis.call('HDEL', KEYS[1], 'doubt_cost', 'lapsed')
keep()
return 1
)";
constexpr char kGivenBack[] = TARN_LEDGER_HOLDER R"(
if h[1] == 'giveback' then
  local a = redis.call('HGET', KEYS[1], 'out_amount') or '0'
  redis.call('HSET', KEYS[1], 'state', 'void', 'given_back', a, 'note', 'taken and given back')
  redis.call('HDEL', KEYS[1], 'pre', 'lease', 'out', 'out_amount')
  keep()
  return 1
end
if h[1] == 'void' then return 1 end
return 0
)";
constexpr char kOweGiveBack[] = TARN_LEDGER_HOLDER R"(
if h[1] == 'giveback' then
  local a = redis.call('HGET', KEYS[1], 'out_amount') or '0'
  redis.call('HSET', KEYS[1], 'state', 'doubt', 'owed_giveback', a)
  redis.call('HDEL', KEYS[1], 'lease', 'out', 'out_amount')
  keep()
  return 1
end
if h[1] == 'doubt' and redis.call('HEXISTS', KEYS[1], 'owed_giveback') == 1 then return 1 end
return 0
)";
// ARGV[5..6]: op, amount.
constexpr char kBeginCall[] = TARN_LEDGER_HOLDER R"(
if h[1] ~= 'settle' then return 0 end
redis.call('HSET', KEYS[1], 'out', ARGV[5], 'out_amount', ARGV[6], 'lease', lease)
keep()
return 1
)";
// ARGV[5..6]: op, the service's answer.
constexpr char kRecordAnswer[] = TARN_LEDGER_HOLDER R"(
if h[1] ~= 'settle' then return 0 end
redis.call('HSET', KEYS[1], ARGV[5], ARGV[6], 'lease', lease)
redis.call('HDEL', KEYS[1], 'out', 'out_amount')
keep()
return 1
)";
constexpr char kNotSent[] = TARN_LEDGER_HOLDER R"(
if h[1] ~= 'settle' then return 0 end
redis.call('HSET', KEYS[1], 'lease', lease)
redis.call('HDEL', KEYS[1], 'out', 'out_amount')
keep()
return 1
)";
// ARGV[5..6]: op, amount. 2: the start's claim was taken over meanwhile (held in doubt by it).
constexpr char kDoubt[] = TARN_LEDGER_HOLDER R"(
if h[1] == 'settle' then
  redis.call('HSET', KEYS[1], 'doubt_' .. ARGV[5], ARGV[6], 'lease', lease)
  redis.call('HDEL', KEYS[1], 'out', 'out_amount')
  keep()
  return 1
end
if (h[1] == 'precost' and ARGV[5] == 'cost') or (h[1] == 'giveback' and ARGV[5] == 'giveback') then
  redis.call('HSET', KEYS[1], 'state', 'doubt', 'doubt_' .. ARGV[5], ARGV[6])
  redis.call('HDEL', KEYS[1], 'lease', 'out', 'out_amount')
  keep()
  return 1
end
if lapsed(ARGV[5]) then return 2 end
if h[1] == 'doubt' and redis.call('HGET', KEYS[1], 'doubt_' .. ARGV[5]) == ARGV[6] then return 1 end
return 0
)";
// ARGV[5..6]: code, msg.
constexpr char kFinishSettle[] = TARN_LEDGER_HOLDER R"(
if h[1] == 'done' or h[1] == 'doubt' or h[1] == 'pre' then return 1 end
if h[1] ~= 'settle' then return 0 end
local f = redis.call('HMGET', KEYS[1], 'give', 'actual', 'grant', 'refund', 'doubt_grant',
                     'doubt_refund')
local give, actual = tonumber(f[1] or '0'), tonumber(f[2] or '0')
local owed = false
redis.call('HDEL', KEYS[1], 'owed_grant', 'owed_refund', 'lease', 'out', 'out_amount')
if not f[3] and not f[5] then
  redis.call('HSET', KEYS[1], 'owed_grant', actual)
  owed = true
end
if give > actual and not f[4] and not f[6] then
  redis.call('HSET', KEYS[1], 'owed_refund', give - actual)
  owed = true
end
local s = 'done'
if doubts() ~= '' then
  s = 'doubt'
elseif owed then
  s = 'pre'
end
redis.call('HSET', KEYS[1], 'state', s, 'code', ARGV[5], 'msg', ARGV[6])
keep()
return 1
)";

// The record: {server, players}, or {} when none (a value of another kind, an older record's, is
// none).
constexpr char kReadRoom[] = R"(
if redis.call('TYPE', KEYS[1]).ok ~= 'hash' then return {} end
local b = redis.call('HMGET', KEYS[1], 'server', 'players')
if not b[1] then return {} end
return {b[1], b[2] or ''}
)";

// ARGV: server, players, ttl, "replace" or "keep". The record there after the call: {server,
// players}. A value of another kind (an older record's) is no record.
constexpr char kBindRoom[] = R"(
if redis.call('TYPE', KEYS[1]).ok == 'hash' and ARGV[4] ~= 'replace' then
  local b = redis.call('HMGET', KEYS[1], 'server', 'players')
  if b[1] then return {b[1], b[2] or ''} end
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'server', ARGV[1], 'players', ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return {ARGV[1], ARGV[2]}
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
    if (op != kOpCost && op != kOpGrant && op != kOpRefund && op != kOpGiveBack) return false;
    if (!toInt(std::string_view(tok).substr(eq + 1), &(*out)[op])) return false;
  }
  return true;
}

std::string seconds(std::chrono::hours h) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(h).count());
}

std::string roomKey(const std::string& roomId) { return "battle_room_server:" + roomId; }

// What every claim may answer besides its own. False when r is none of these; c->result is
// kBadReply when it is one of them in the wrong shape.
bool decodeCommon(const redis::Reply& r, Claim* c) {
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
    if (!shaped(r, 5) || !parseDoubts(at(r, 1), &c->doubts) ||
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
  if (decodeCommon(r, &c)) return c;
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
  if (decodeCommon(r, &c)) return c;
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
  for (const char* op : {kOpCost, kOpGrant, kOpRefund, kOpGiveBack}) {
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

std::pair<redis::Reply, Error> Ledger::eval(const char* script, std::vector<std::string> args,
                                            std::chrono::steady_clock::time_point* sent) {
  if (sent) *sent = std::chrono::steady_clock::now();
  if (!rc_) return {{}, tarn::errors::New("no redis client")};
  args.insert(args.begin(), {seconds(kEnergyLedgerTTL), seconds(kEnergyDoubtTTL),
                             std::to_string(Lease().count()), token_});
  std::pair<redis::Reply, Error> out;
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50) * i);
    out = rc_->EvalArgs(script, {key_}, args);
    // An error Redis answered is its answer; only a command left unanswered is sent again.
    if (!out.second || tarn::redis::IsServerError(out.second)) break;
  }
  return out;
}

std::pair<Claim, Error> Ledger::ClaimPreCost(int32_t cost) {
  std::chrono::steady_clock::time_point sent;
  auto [r, err] = eval(kClaimPreCost, {server_, std::to_string(cost)}, &sent);
  if (err) return {{}, err};
  Claim c = DecodeClaimPreCost(r);
  c.leaseEnd = sent + Lease();
  return {c, nullptr};
}

std::pair<Claim, Error> Ledger::ClaimSettle(int32_t pre, int32_t actual) {
  std::chrono::steady_clock::time_point sent;
  auto [r, err] = eval(kClaimSettle, {server_, std::to_string(pre), std::to_string(actual)}, &sent);
  if (err) return {{}, err};
  Claim c = DecodeClaimSettle(r);
  c.leaseEnd = sent + Lease();
  return {c, nullptr};
}

std::pair<HolderResult, Error> Ledger::holder(const char* script, std::vector<std::string> args,
                                              std::chrono::steady_clock::time_point* leaseEnd) {
  std::chrono::steady_clock::time_point sent;
  auto [r, err] = eval(script, std::move(args), &sent);
  if (err) return {HolderResult::kBadReply, err};
  HolderResult h = DecodeHolder(r);
  if (h == HolderResult::kDone && leaseEnd) *leaseEnd = sent + Lease();
  return {h, nullptr};
}

std::pair<HolderResult, Error> Ledger::RecordPreCost() { return holder(kRecordPreCost, {}); }
std::pair<HolderResult, Error> Ledger::LostPreCost(int32_t cost) {
  auto [r, err] = eval(kLostPreCost, {server_, std::to_string(cost)});
  if (err) return {HolderResult::kBadReply, err};
  return {DecodeHolder(r), nullptr};
}
std::pair<HolderResult, Error> Ledger::DropPreCost(const std::string& why) {
  return holder(kDropPreCost, {why});
}
std::pair<HolderResult, Error> Ledger::GiveBack(std::chrono::steady_clock::time_point* leaseEnd) {
  return holder(kGiveBack, {}, leaseEnd);
}
std::pair<HolderResult, Error> Ledger::GivenBack() { return holder(kGivenBack, {}); }
std::pair<HolderResult, Error> Ledger::OweGiveBack() { return holder(kOweGiveBack, {}); }
std::pair<HolderResult, Error> Ledger::BeginCall(const char* op, int64_t amount,
                                                 std::chrono::steady_clock::time_point* leaseEnd) {
  return holder(kBeginCall, {op, std::to_string(amount)}, leaseEnd);
}
std::pair<HolderResult, Error> Ledger::RecordAnswer(const char* op, const EnergyAnswer& a) {
  return holder(kRecordAnswer, {op, a.Encode()});
}
std::pair<HolderResult, Error> Ledger::NotSent() { return holder(kNotSent, {}); }
std::pair<HolderResult, Error> Ledger::Doubt(const char* op, int64_t amount) {
  return holder(kDoubt, {op, std::to_string(amount)});
}
std::pair<HolderResult, Error> Ledger::FinishSettle(int32_t code, const std::string& msg) {
  return holder(kFinishSettle, {std::to_string(code), msg});
}

std::string Ledger::ServerDoubtIndex(const std::string& server) {
  return std::string(kEnergyDoubtIndex) + ":" + server;
}

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// The score below which an index's members are past their keeping time.
int64_t oldestKept() {
  return nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kEnergyDoubtTTL).count();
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

Error Ledger::IndexDoubt() {
  if (!rc_) return tarn::errors::New("no redis client");
  const std::string score = std::to_string(nowMs()), oldest = std::to_string(oldestKept());
  std::vector<std::string> indexes{kEnergyDoubtIndex};
  if (!server_.empty()) indexes.push_back(ServerDoubtIndex(server_));
  auto [replies, err] = rc_->PipelineExec([&](redis::Pipeline& p) {
    for (const std::string& index : indexes) {
      p.Do({"ZADD", index, score, key_});
      // Entries past their keeping time leave the index too.
      p.Do({"ZREMRANGEBYSCORE", index, "-inf", oldest});
      p.Do({"EXPIRE", index, seconds(kEnergyDoubtTTL)});
    }
  });
  return firstError(replies, err);
}

Error Ledger::UnindexDoubt() {
  if (!rc_) return tarn::errors::New("no redis client");
  auto [replies, err] = rc_->PipelineExec([&](redis::Pipeline& p) {
    p.Do({"ZREM", kEnergyDoubtIndex, key_});
    if (!server_.empty()) p.Do({"ZREM", ServerDoubtIndex(server_), key_});
  });
  return firstError(replies, err);
}

std::pair<int64_t, Error> Ledger::DoubtsOf(redis::Client& rc, const std::string& server) {
  auto [r, err] = rc.Do({"ZCOUNT", ServerDoubtIndex(server), keptBound(), "+inf"});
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

// A record read back; false when it is not one this code writes.
bool parseBinding(const std::string& server, const std::string& players, RoomBinding* out) {
  out->server = server;
  out->players.clear();
  std::string_view rest = players;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    int64_t uid = 0;
    if (!toInt(rest.substr(0, comma), &uid)) return false;
    out->players.push_back(uid);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return !server.empty();
}

}  // namespace

namespace {

std::pair<RoomBinding, Error> bindRoom(redis::Client& rc, const std::string& roomId,
                                       const RoomBinding& b, const char* how) {
  auto [r, err] = rc.EvalArgs(kBindRoom, {roomKey(roomId)},
                              {b.server, playersText(b.players), seconds(kEnergyLedgerTTL), how});
  if (err) return {{}, err};
  RoomBinding there;
  if (!shaped(r, 2) || !parseBinding(at(r, 0), at(r, 1), &there)) {
    return {{}, tarn::errors::New("unexpected answer")};
  }
  return {there, nullptr};
}

}  // namespace

Error RecordRoomServer(redis::Client& rc, const std::string& roomId, const RoomBinding& b) {
  return bindRoom(rc, roomId, b, "replace").second;
}

std::pair<RoomBinding, Error> BindRoomServer(redis::Client& rc, const std::string& roomId,
                                             const RoomBinding& b) {
  return bindRoom(rc, roomId, b, "keep");
}

std::pair<RoomBindingRead, Error> ReadRoomBinding(redis::Client& rc, const std::string& roomId,
                                                  const std::string& server) {
  auto [replies, err] = rc.PipelineExec([&](redis::Pipeline& p) {
    p.Do({"EVAL", kReadRoom, "1", roomKey(roomId)});
    p.Do({"ZCOUNT", Ledger::ServerDoubtIndex(server), keptBound(), "+inf"});
  });
  if (Error e = firstError(replies, err)) return {{}, e};
  if (replies.size() != 2 || replies[0].type != redis::Reply::Type::Array ||
      replies[1].type != redis::Reply::Type::Integer) {
    return {{}, tarn::errors::New("unexpected answer")};
  }
  RoomBindingRead out;
  out.doubts = replies[1].integer;
  if (replies[0].elements.empty()) return {out, nullptr};
  RoomBinding b;
  if (!shaped(replies[0], 2) || !parseBinding(at(replies[0], 0), at(replies[0], 1), &b)) {
    return {{}, tarn::errors::New("unexpected room record")};
  }
  out.binding = std::move(b);
  return {out, nullptr};
}

std::pair<RedisPersistence, std::string> LedgerPersistence(redis::Client& rc) {
  // CONFIG GET answers [name, value] pairs.
  auto config = [&](const char* name) -> std::pair<std::optional<std::string>, Error> {
    auto [r, err] = rc.Do({"CONFIG", "GET", name});
    if (err) return {std::nullopt, err};
    if (r.type != redis::Reply::Type::Array || r.elements.size() != 2) {
      return {std::nullopt, tarn::errors::New(Sprintf("CONFIG GET %s: no value", name))};
    }
    return {r.elements[1].str, nullptr};
  };
  auto [aof, aerr] = config("appendonly");
  if (aerr) return {RedisPersistence::kCannotTell, aerr.Text()};
  if (*aof == "yes") return {RedisPersistence::kPersists, ""};
  auto [save, serr] = config("save");
  if (serr) return {RedisPersistence::kCannotTell, serr.Text()};
  if (!save->empty()) return {RedisPersistence::kSnapshots, *save};
  return {RedisPersistence::kNone, ""};
}

void WarnIfLedgerNotPersisted(redis::Client& rc) {
  auto [p, detail] = LedgerPersistence(rc);
  switch (p) {
    case RedisPersistence::kPersists:
      return;
    case RedisPersistence::kSnapshots:
      tarn::log::Warnf(
          "energy ledger: its Redis keeps only snapshots (appendonly no, save \"%s\"): a restart "
          "of it loses the ledger's changes since the last; turn on appendonly",
          detail);
      return;
    case RedisPersistence::kNone:
      tarn::log::Warnf(
          "energy ledger: its Redis keeps no data across a restart (appendonly no, save \"\"): "
          "a restart of it loses the ledger; turn on appendonly");
      return;
    case RedisPersistence::kCannotTell:
      tarn::log::Warnf(
          "energy ledger: could not tell whether its Redis keeps its data across a restart "
          "(CONFIG GET refused: %s); it must (appendonly yes)",
          detail);
      return;
  }
}

int64_t EnergyInDoubt() { return inDoubt.load(std::memory_order_relaxed); }
void CountEnergyInDoubt() { inDoubt.fetch_add(1, std::memory_order_relaxed); }

}  // namespace battlemgr::service
