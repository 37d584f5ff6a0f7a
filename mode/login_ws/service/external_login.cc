// POST "/login/external": a token of the account platform, checked with the platform, then a
// login of the platform user at the storage service, refused inside the stop-server window
// unless white-listed.
#include <charconv>
#include <tuple>

#include "base/redis/redis.h"
#include "mode/login_ws/service/login_api.h"
#include "mode/login_ws/service/login_db.h"
#include "mode/login_ws/service/logs.h"
#include "mode/login_ws/service/signed_request.h"
#include "ss_game.pb.h"
#include "tarn/core/redis/redis.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/transport/transport.h"

namespace login_ws::service {

namespace log = tarn::log;
using tarn::Error;

namespace {

int64_t UnixNow(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

// Cuts at each comma and keeps empty pieces, so the result has at least one element. Nothing is
// trimmed: in "7, 9" the second piece is " 9", which ParseInt64 refuses.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t comma = s.find(',', from);
    out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// True only when the whole text is one number: from_chars takes no leading space or plus sign, and
// "12x" leaves end short of the text's end. In that case *v has been written all the same (12), so
// read it only after true.
bool ParseInt64(const std::string& s, int64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Collects the new state in locals and publishes it at the end. A timestamp that cannot be read or
// parsed ends the refresh before CheckServerTs moves, so the earlier state stays and the next
// check tries again instead of waiting out the 300 seconds.
void LoginApi::checkStopServerTs() {
  // Redis is read without the state lock; the lock only guards reading and writing the state.
  if (!RedisClient) return;
  const int64_t now = UnixNow(*deps_.clock);
  auto [tsText, err] = RedisClient->Get("vq-stop_server_ts");
  if (err) return;
  int64_t ts = 0;
  if (!ParseInt64(tsText, &ts)) {
    log::Errorf("获取停服时间戳失败 str_key:%s ,err: %v\n", "vq-stop_server_ts",
                tarn::errors::New("strconv.ParseInt: parsing \"" + tsText + "\": invalid syntax"));
    return;
  }
  if (ts > 0) log::Infof("checkStopServerTs StopServerTs %d, now %d", ts, now);
  // Unset means not read this time: the list held so far then stays in force, and only a list that
  // was read replaces it.
  std::optional<std::vector<std::string>> ips;
  std::optional<std::vector<int64_t>> uids;
  if (now < ts) {
    log::Infof("checkStopServerTs StopServerTs %d, now %d", ts, now);
    auto [ipText, ierr] = RedisClient->Get("vq-stop_server_white_ip_list");
    if (!ierr) {
      ips = Split(ipText);
    } else if (ierr != tarn::redis::ErrNil()) {
      log::Errorf("获取停服白名单失败 str_key:%s ,err: %v\n", "vq-stop_server_white_ip_list", ierr);
    }
    auto [uidText, uerr] = RedisClient->Get("vq-stop_server_white_uid_list");
    if (!uerr) {
      std::vector<int64_t> list;
      // One bad piece is logged and skipped without losing the rest: "7,x,9" gives 7 and 9.
      for (const auto& piece : Split(uidText)) {
        int64_t uid = 0;
        if (ParseInt64(piece, &uid)) {
          list.push_back(uid);
        } else {
          log::Errorf(
              "解析停服白名单UID失败 str_key:%s ,err: %v\n", "vq-stop_server_white_uid_list",
              tarn::errors::New("strconv.ParseInt: parsing \"" + piece + "\": invalid syntax"));
        }
      }
      uids = std::move(list);
    } else if (uerr != tarn::redis::ErrNil()) {
      log::Errorf("获取停服白名单失败 str_key:%s ,err: %v\n", "vq-stop_server_white_uid_list",
                  uerr);
    }
  }
  // Taken only after the Redis reads and held over the four writes together, so that a login never
  // sees a new timestamp beside a half-replaced list.
  std::lock_guard lock(stopMu_);
  CheckServerTs = now;
  StopServerTs = ts;
  if (ips) WhiteIpList = std::move(*ips);
  if (uids) WhiteUidList = std::move(*uids);
}

// Tells whether the login may go on: true outside the window, or for a listed address or uid. The
// state in memory is reused until it is older than 300 seconds, so a change made in Redis can go
// unseen that long.
bool LoginApi::checkStopWhiteList(const std::string& ip, int64_t uid) {
  const int64_t now = UnixNow(*deps_.clock);
  bool refresh;
  {
    // checkStopServerTs takes stopMu_ itself, so the lock must be released before the refresh.
    // Several workers may therefore refresh at once; each stores what it read.
    std::lock_guard lock(stopMu_);
    // The age must exceed 300: checked at 700, the state still serves at 1000 and is renewed at
    // 1001.
    refresh = now - CheckServerTs > 300;
  }
  if (refresh) {
    // Within the bound of Redis calls in flight; past it the state stays as it was, as when
    // Redis fails.
    if (auto call = sessions_.Enter(ip)) {
      tarn::http::PeerWait wait;  // another worker runs meanwhile
      checkStopServerTs();
    }
  }
  std::lock_guard lock(stopMu_);
  // A StopServerTs of 0 or less means no window, and the end is exclusive: with 1000 stored, a
  // login at 999 goes on to the lists and one at 1000 passes.
  if (StopServerTs <= 0 || now >= StopServerTs) return true;
  log::Infof("checkStopServerTs StopServerTs %d, now %d", StopServerTs, now);
  for (const auto& w : WhiteIpList) {
    if (w == ip) {
      log::Infof("用户 uid:%d IP:%s 在停服白名单中，允许登录", uid, ip);
      return true;
    }
  }
  for (int64_t w : WhiteUidList) {
    if (w == uid) {
      log::Infof("用户 %d 在停服白名单中，允许登录", uid);
      return true;
    }
  }
  log::Infof("用户 %d ,ip:%s 不在停服白名单中，禁止登录", uid, ip);
  return false;
}

// Runs the whole external login on the request's worker, without the queue that Login uses. The
// platform is asked before the storage service, so storage hears only of users the platform has
// confirmed. Each outcome is answered through ctx.Success, with its reason in res.code.
Error LoginApi::ExternalLogin(tarn::http::Context& ctx) {
  LoginRes res;
  ExternalLoginReq req;
  if (!ReadSignedRequest(ctx, &req, lines_, "parse external login signature failed: %v",
                         "unmarshal external login request failed: %v")) {
    res.code = code::kBadRequest;
    return ctx.Success(res);
  }
  if (Error err = Validate(req)) {
    Refused(lines_, "validate external login request failed: %v", err);
    res.code = code::kBadRequest;
    return ctx.Success(res);
  }
  log::Debugf("ctx.IP()=%s", ctx.IP());
  if (req.provider != lunvikProvider_) {
    Refused(lines_, "unsupported external login provider: %s", Clip(req.provider));
    res.code = code::kPlatformRefused;
    return ctx.Success(res);
  }
  if (!lunvik_) {
    Refused(lines_, "lunvik login validate failed: %v",
            tarn::errors::New("lunvik validate url is empty"));
    res.code = code::kPlatformRefused;
    return ctx.Success(res);
  }
  LunvikLoginData identity;
  Error verr;
  if (auto call = platform_.Enter(ctx.IP())) {
    tarn::http::PeerWait wait;  // another worker runs meanwhile
    std::tie(identity, verr) = lunvik_(req.sdk_token);
  } else {
    verr = platform_.Busy(ctx.IP());  // answered at once: the platform holds its bound of calls
  }
  if (verr) {
    // Mostly a token the platform does not take: a refused request.
    Refused(lines_, "lunvik login validate failed: %v", verr);
    res.code = code::kPlatformRefused;
    return ctx.Success(res);
  }
  // The ids the client sent must agree with what the token proved. The account key and the storage
  // request below then take their ids from identity, not from the request.
  if (Error err = validateExternalLoginIdentity(&req, &identity)) {
    Refused(lines_,
            "external login identity mismatch: provider=%s sdk_user_id=%s sdk_open_id=%s "
            "lunvik_user_id=%s lunvik_open_id=%s err=%v",
            Clip(req.provider), Clip(req.sdk_user_id), Clip(req.sdk_open_id), Clip(identity.UserID),
            Clip(identity.OpenID), err);
    res.code = code::kPlatformRefused;
    return ctx.Success(res);
  }
  const std::string account = req.provider + ":" + identity.UserID;
  if (auto held = playerManager_.GetPlayerByAccount(account); held && held->Uid != 0) {
    log::Infof(
        "external login will replace previous session: provider=%s provider_user_id=%s uid=%d",
        Clip(req.provider), Clip(identity.UserID), held->Uid);
  }
  auto [client, cerr] = GetRPCClient(proxy_, "logindb");
  if (cerr) {
    Say(lines_, "failed storage clients", log::kInfoLevel, "create client failed: %v", cerr);
    res.code = code::kStorageUnavailable;
    return ctx.Success(res);
  }
  pb::SSExternalLoginReqDB dbReq;
  dbReq.set_provider(req.provider);
  dbReq.set_provider_user_id(identity.UserID);
  dbReq.set_open_id(identity.OpenID);
  dbReq.set_is_white(identity.IsWhite);
  dbReq.set_client_ip(ctx.IP());
  dbReq.set_device_id(req.device_id);
  pb::SSLoginResDB dbRes;
  Error err = callLoginDB(ctx.IP(), client, dbReq, &dbRes);
  if (err) {
    Say(lines_, "failed external logins", log::kInfoLevel, "external login failed: %v", err);
    res.code = code::kStorageUnavailable;
    return ctx.Success(res);
  }
  if (!acceptLoginDB(dbRes, account, res)) return ctx.Success(res);
  const int64_t uid = dbRes.player().uid();
  // The uid list can be judged only once storage has named the uid, hence after its call; it comes
  // before finishLogin so that a refused login writes no session.
  if (!checkStopWhiteList(ctx.IP(), uid)) {
    Say(lines_, "logins refused in the stop-server window", log::kInfoLevel,
        "server is stopping, ip=%s, uid=%d", ctx.IP(), uid);
    res.code = code::kServerStopping;
    return ctx.Success(res);
  }
  std::vector<uint8_t> key;
  finishLogin(res, ctx.IP(), uid, dbRes.token(), account, &key);
  if (res.code != code::kOK) return ctx.Success(res);
  res.login_type = dbRes.login_type();

  const SysTime now = deps_.clock->Now();
  // The record is added already finished, after the session is written, so a failed external login
  // adds none. No password is involved, so PwdDigest keeps its default.
  Player p;
  p.Account = account;
  p.Uid = uid;
  p.CreateTime = now;
  p.ReadyTime = now;
  p.ResInfo = res;
  p.AesKey = std::move(key);
  playerManager_.AddPlayer(std::move(p));
  return ctx.Success(res);
}

}  // namespace login_ws::service
