// BaseMgr: start-up, the sweep, the stop-server window, the retire switch and the event queue.
#include "base/base_admin/base_mgr.h"

#include <cstdlib>
#include <ctime>

#include "base/base_admin/actor.h"
#include "base/redis/redis.h"
#include "cs_login_gate.pb.h"
#include "tarn/cluster/cluster.h"
#include "tarn/component/component.h"
#include "tarn/core/redis/redis.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/flag/flag.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xsync/xsync.h"

namespace base_admin {

namespace log = tarn::log;
namespace cluster = tarn::cluster;

namespace {

constexpr std::string_view kStopServerTs = "vq-stop_server_ts";
constexpr std::string_view kWhiteIpList = "vq-stop_server_white_ip_list";
constexpr std::string_view kWhiteUidList = "vq-stop_server_white_uid_list";
constexpr std::string_view kWhiteVersionList = "vq-stop_server_white_version_list";
constexpr int64_t kOfflineKeep = 24 * 3600;
// In seconds, like kOfflineKeep. The test in checkUserState is a strict "more than", so two
// records are at least 181 seconds apart.
constexpr int64_t kOnlineRecordEvery = 180;

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and an empty text gives one empty piece, not
// an empty list.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(',', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// Tells a key that does not exist from a read that failed. Callers stay quiet about the first and
// log the second.
bool IsNil(const Error& err) { return tarn::Is(err, tarn::redis::ErrNil()); }

// A signed decimal 64-bit number, the whole text.
[[nodiscard]] std::pair<int64_t, Error> ParseInt(const std::string& s) {
  auto invalid = [&](const char* why) {
    return std::pair<int64_t, Error>{
        0, tarn::errors::New(tarn::Sprintf("strconv.ParseInt: parsing %q: %s", s, why))};
  };
  if (s.empty()) return invalid("invalid syntax");
  // strtoll sets errno on a range error but never clears it, so an older ERANGE would make a good
  // number look out of range.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll stops at the first character it can't use, so "12a" leaves end short of the text's
  // end. It also skips leading white space without a word, so " 12" has to be refused by hand.
  if (end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return invalid("invalid syntax");
  }
  if (errno == ERANGE) {
    return invalid("value out of range");
  }
  return {static_cast<int64_t>(v), nullptr};
}

// The day in the process's local time zone, as year, month and day without separators. tm_year
// counts from 1900 and tm_mon from 0, hence the two additions.
std::string Today() {
  std::time_t t = static_cast<std::time_t>(NowUnix());
  std::tm tm{};
  localtime_r(&t, &tm);
  // Room for three ints of any value ("-2147483648" is 11 characters), so nothing is cut.
  char buf[3 * 11 + 1];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The manager's settings, under etc.
struct mgrSettings {
  std::string nodeId;
  bool needEncrypt = false;
  tarn::Duration shutdownMaxWaitTime{};  // the container's bound of the whole close
};
TARN_RECORD(mgrSettings, TARN_FIELD(nodeId, R"(etc:"cluster.node.id")"),
            TARN_FIELD(needEncrypt, R"(etc:"cluster.node.needEncrypt")"),
            TARN_FIELD(shutdownMaxWaitTime, R"(etc:"shutdownMaxWaitTime")"))

mgrSettings Settings() {
  // Read afresh on each call, so ParseArgs at start and ReleaseDeadline at the close each take
  // what the configuration holds at that moment.
  mgrSettings s;
  tarn::etc::ReadInto("etc", &s);
  return s;
}

}  // namespace

// The worker threads hold a plain pointer to this object, so they have to be joined before its
// members go.
BaseMgr::~BaseMgr() { StopTasks(); }

// The order matters: first the sources that could still reach the manager are cut off, then the
// publisher thread ends, and only then is the queue closed and emptied by the calling thread.
// Draining earlier would have two threads taking events at once.
void BaseMgr::StopTasks() {
  stopRedisTries();
  StopSweep();
  defaultBaseEventDispatcher().UnregisterMgr(this);
  publisher_.request_stop();
  // Not joinable when the manager is stopped before Start ran; join would throw then.
  if (publisher_.joinable()) publisher_.join();
  // What is still queued goes to the bus, which delivers it before it closes; later events are
  // refused with a line each.
  auto ch = GetKafkaEventChan();
  if (!ch) return;
  // Closing comes before the drain, so PublishEvent can't keep adding events while the loop below
  // empties the queue.
  ch->Close();
  size_t left = 0;
  // A deadline of now means no waiting: the loop takes what is there and ends at the first empty
  // pop.
  while (auto ev = ch->PopUntil(std::chrono::steady_clock::now())) {
    ++left;
    tarn::xcall::Call([&] { processKafkaEvents(*ev); });
  }
  if (left == 0) return;
  if (EventBus()) {
    log::Infof("BaseMgr stopping: %d queued events handed to the event bus", left);
  } else {
    log::Errorf("BaseMgr stopping: %d queued events dropped: no event bus", left);
  }
}

// Used by both Close and StopTasks; a second call finds nothing left to join. It must not be
// called from the sweep thread itself, for instance out of RetireHandler, because a thread can't
// join itself.
void BaseMgr::StopSweep() {
  if (start_guard_) {
    // The timer's callback holds this mutex for the whole of Start. Taking it here waits for a
    // Start under way, and a callback that comes later finds no manager, so no new sweep thread
    // appears after the join below.
    std::lock_guard l(start_guard_->mu);
    start_guard_->mgr = nullptr;
  }
  start_timer_.Stop();
  // Held through the join, so nothing that runs on the sweep thread may take sweep_mu_.
  std::lock_guard l(sweep_mu_);
  sweep_.request_stop();
  if (sweep_.joinable()) sweep_.join();
}

// Copies the flag and the node settings into the process environment, replacing values already
// there. setenv can clash with other threads reading the environment, so this belongs in Init,
// ahead of the timer that starts the manager's threads.
void BaseMgr::ParseArgs() {
  int s_env = static_cast<int>(tarn::flag::Int("s_env", 0));
  log::Infof("server env: %d\n", s_env);
  s_env_.store(s_env);
  const mgrSettings settings = Settings();
  ::setenv("node_id", settings.nodeId.c_str(), 1);
  ::setenv("need_encrypt", settings.needEncrypt ? "true" : "false", 1);
  ::setenv("s_env", std::to_string(s_env).c_str(), 1);
}

// Without a proxy nothing is set up and only a line is logged. Otherwise the names, the queue and
// the guard are made before the timer is armed, as Start relies on them. Redis comes last, and
// failing to reach it does not stop the start-up.
void BaseMgr::Init() {
  if (!Proxy) {
    log::Errorf("BaseMgr Init: proxy is nil");
    return;
  }
  SetGProxy(Proxy);
  // checkIsRetire acts on changes only, so starting from false lets a "1" already in Redis take
  // effect on the first check.
  is_retire_.store(false);
  Self = this;
  ParseArgs();
  std::string name = Proxy->GetName();
  // Takes the part of the name before the first colon: name "game:3" with ID "n1" gives
  // "retire_conf:game_n1". Without a colon find returns npos and the whole name is used.
  retire_key_ = "retire_conf:" + name.substr(0, name.find(':')) + "_" + Proxy->GetID();
  // Users are bound under the mode name too: what a run that ended left there goes as well.
  if (!ModeName.empty()) Proxy->ReclaimBindings({ModeName});
  {
    std::lock_guard l(slots_mu_);
    kafka_event_ch_ = std::make_shared<KafkaEventChan>(kKafkaEventQueueSize);
  }
  start_guard_ = std::make_shared<StartGuard>();
  start_guard_->mgr = this;
  // The callback owns the guard, not the manager, so it can still run after the manager is gone
  // and then does nothing.
  start_timer_ = Proxy->AfterFunc(std::chrono::seconds(1), [g = start_guard_] {
    std::lock_guard l(g->mu);
    if (g->mgr) g->mgr->Start();
  });
  log::Infof("BaseMgr initialized");
  defaultBaseEventDispatcher().RegisterMgr(this);
  defaultBaseEventDispatcher().attach(*Proxy);

  if (RedisClient()) return;  // a test put one in already
  auto [rc, err] = redis::NewRedisClient();
  if (err) {
    log::Errorf("failed to connect to redis: %v", err);
    // Away at start is no reason to go without it for the process's life.
    auto tries = std::make_shared<RedisTries>();
    tries->mgr = this;
    {
      std::lock_guard l(redis_tries_mu_);
      redis_tries_ = tries;
    }
    // The task gets its own share of tries and a copy of the interval, so it needs nothing from
    // the manager while it sleeps or connects.
    tarn::task::AddTask([tries, every = RedisRetry] { tryRedis(tries, every); });
    return;
  }
  log::Infof("Redis connected successfully");
  SetRedisClient(std::move(rc));
}

// Runs on a task that nobody joins, so it reaches the manager only through tries->mgr, under
// tries->mu. It sleeps before the first try because Init has just failed one, and ends on a stop,
// on success or when a client is already set.
void BaseMgr::tryRedis(const std::shared_ptr<RedisTries>& tries, std::chrono::nanoseconds every) {
  constexpr auto kLogEvery = std::chrono::minutes(1);
  auto logged = std::chrono::steady_clock::now();
  for (int64_t n = 1; tarn::xsync::Sleep(tries->stop.get_token(), every); ++n) {
    // Connecting happens outside the lock; otherwise stopRedisTries would have to wait for a slow
    // attempt to finish.
    auto [rc, err] = redis::NewRedisClient();
    if (!err) {
      std::lock_guard l(tries->mu);
      if (!tries->mgr || tries->mgr->RedisClient()) return;
      log::Infof("Redis connected successfully (after %d more tries)", n);
      tries->mgr->SetRedisClient(std::move(rc));
      return;
    }
    // At most one line a minute, counted from the start of the task. If tries are 5 seconds apart
    // and fail at once, about 12 of them share a line.
    if (std::chrono::steady_clock::now() - logged >= kLogEvery) {
      logged = std::chrono::steady_clock::now();
      log::Errorf("failed to connect to redis, %d tries since start, trying every %v: %v", n,
                  tarn::xfmt::DurationString(every), err);
    }
  }
}

void BaseMgr::stopRedisTries() {
  std::shared_ptr<RedisTries> tries;
  {
    std::lock_guard l(redis_tries_mu_);
    // Swapping the slot empty means a second call finds nothing to stop, and the lock is not held
    // while waiting on the task's own mutex below.
    tries.swap(redis_tries_);
  }
  if (!tries) return;
  tries->stop.request_stop();
  // Waits for a SetRedisClient in progress. Once mgr is null, a try that is still connecting drops
  // its client and ends by itself.
  std::lock_guard l(tries->mu);
  tries->mgr = nullptr;
}

// Called by the timer a second after Init; later calls return at once. A missing registry is only
// logged, since the sweep asks for it anew on every pass and it may be set later. A missing queue
// is different: publishLoop then ends straight away.
void BaseMgr::Start() {
  {
    std::lock_guard l(start_mu_);
    if (started_) return;
    started_ = true;
  }
  log::Infof("BaseMgr Start s.ModeName: %s,Gid: %s", ModeName, Proxy ? Proxy->GetID() : "");
  if (!UserMgr()) log::Errorf("BaseMgr Start: user registry is not set, user checks are skipped");
  if (!GetKafkaEventChan()) {
    log::Errorf("BaseMgr Start: event queue is not set, events are not published");
  }
  {
    // StopSweep may run on another thread, so the thread object is assigned under the mutex it
    // joins under.
    std::lock_guard l(sweep_mu_);
    sweep_ = std::jthread([this](std::stop_token st) { sweepLoop(st); });
  }
  publisher_ = std::jthread([this](std::stop_token st) { publishLoop(st); });
}

std::optional<std::chrono::steady_clock::time_point> BaseMgr::ReleaseDeadline() {
  const auto now = std::chrono::steady_clock::now();
  if (auto closeBy = tarn::component::CloseDeadline()) {
    // A fifth of what is left, at most kEventsShare, stays for the events.
    auto left = std::max(std::chrono::steady_clock::duration::zero(), *closeBy - now);
    // With 10 seconds left a fifth is 2, so releases end 8 seconds from now, or later if
    // kEventsShare is smaller than 2 seconds. When the close is already overdue left is zero and
    // the deadline lies in the past, so Close releases nobody.
    return *closeBy - std::min<std::chrono::steady_clock::duration>(kEventsShare, left / 5);
  }
  // Outside a stop the whole close is etc.shutdownMaxWaitTime: the releases take at most three
  // quarters of it, so the close is over before the node goes.
  tarn::Duration bound = Settings().shutdownMaxWaitTime;
  // No deadline at all: Close then releases every user and waits without a bound of its own.
  if (bound <= tarn::Duration::zero()) return std::nullopt;
  // Multiplied before dividing, to lose no precision: a bound of 8 seconds gives 6.
  return now + bound * 3 / 4;
}

Error BaseMgr::Close() {
  // Every user is released here so a closing node does not wait on their bindings or actors.
  // Their bindings go to the locator many at a time, within the shutdown's bound. The sweep ends
  // first: its look-ups would make users again (a registry may create on look-up).
  StopSweep();
  const auto deadline = ReleaseDeadline();
  if (auto users = UserMgr()) {
    const std::vector<int64_t> uids = users->GetAllUidLiist();
    size_t kept = 0;
    for (size_t i = 0; i < uids.size(); ++i) {
      // Past the deadline the rest stay as they are (the process is ending): counted as left.
      if (deadline && i % 64 == 0 && std::chrono::steady_clock::now() >= *deadline) {
        // The clock is read only at every 64th user. With 200 users and the deadline passing at
        // user 70, the loop goes on to 128 and counts 72 as kept.
        kept = uids.size() - i;
        break;
      }
      users->RemoveUser(uids[i]);
    }
    size_t left = kept;
    // Only a BaseUserMgr can be asked to wait for its releases. For another kind of registry the
    // count covers just the users never reached.
    if (auto base = std::dynamic_pointer_cast<BaseUserMgr>(users)) {
      left += base->WaitReleases(deadline);
    }
    if (left > 0) log::Warnf("BaseMgr Close: %d users left bound after the shutdown bound", left);
  }
  if (!Proxy) return nullptr;
  // Ending thousands of actors takes a while: past the deadline they are left to the process's
  // end, so that what follows (the events' flush and its lines) still fits in the bound.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    log::Warnf("BaseMgr Close: user actors left running after the shutdown bound");
    return nullptr;
  }
  KillUserActors(*Proxy);
  return nullptr;
}

// ---- slots ----

std::shared_ptr<KafkaEventChan> BaseMgr::GetKafkaEventChan() {
  // The accessors in this section hand out a shared_ptr copied under the lock, so the caller's
  // object stays alive even if the slot is replaced meanwhile. Fetch it once, test it for null and
  // use that copy.
  std::lock_guard l(slots_mu_);
  return kafka_event_ch_;
}
void BaseMgr::SetUserMgr(std::shared_ptr<BUserMgrInterface> users) {
  std::lock_guard l(slots_mu_);
  user_mgr_ = std::move(users);
}
std::shared_ptr<BUserMgrInterface> BaseMgr::UserMgr() const {
  std::lock_guard l(slots_mu_);
  return user_mgr_;
}
void BaseMgr::SetEventBus(std::shared_ptr<tarn::eventbus::Eventbus> bus) {
  std::lock_guard l(slots_mu_);
  event_bus_ = std::move(bus);
}
std::shared_ptr<tarn::eventbus::Eventbus> BaseMgr::EventBus() const {
  std::lock_guard l(slots_mu_);
  return event_bus_;
}
std::shared_ptr<redis::Client> BaseMgr::RedisClient() const {
  std::lock_guard l(slots_mu_);
  return redis_;
}
void BaseMgr::SetRedisClient(std::shared_ptr<redis::Client> client) {
  std::lock_guard l(slots_mu_);
  redis_ = std::move(client);
}
std::vector<std::string> BaseMgr::WhiteIpList() const {
  std::lock_guard l(lists_mu_);
  return white_ip_list_;
}
std::vector<std::string> BaseMgr::WhilteVersionList() const {
  std::lock_guard l(lists_mu_);
  return white_version_list_;
}
std::vector<int64_t> BaseMgr::WhiteUidList() const {
  std::lock_guard l(lists_mu_);
  return white_uid_list_;
}

// ---- events ----

void BaseMgr::PublishEvent(const std::string& topic, const tarn::Dyn& payload) {
  auto ch = GetKafkaEventChan();
  if (!ch) {
    log::Errorf("PublishEvent: event queue is not set, dropping event: Topic=%s", topic);
    return;
  }
  // Never waits for room: an event that finds the queue full is lost and logged. Closed() is asked
  // only after the push failed, to choose the right line.
  if (!ch->TryPush(KafkaEvent{topic, payload})) {
    if (ch->Closed()) {
      log::Errorf("Kafka event channel is closed, dropping event: Topic=%s, Payload=%v", topic,
                  payload);
      return;
    }
    log::Errorf("Kafka event channel is full, dropping event: Topic=%s, Payload=%v", topic,
                payload);
  }
}

// Hands the event to the bus without waiting for its delivery, so a broker that is down or slow
// holds up neither this queue nor the events behind it; the bus bounds what it keeps and reports
// each event it could not deliver.
void BaseMgr::processKafkaEvents(const KafkaEvent& ev) {
  auto bus = EventBus();
  // Without a topic or a bus the event is dropped here with no line.
  if (ev.Topic.empty() || !bus) return;
  // The callback may run after ev and the manager are gone, so it copies the topic and captures
  // nothing else.
  bus->PublishAsync(ev.Topic, ev.Payload, [topic = ev.Topic](Error err) {
    if (err) log::Errorf("Failed to publish kafka event: topic=%s, error=%v", topic, err);
  });
  // Says that the event was handed over, not that it was delivered.
  log::Infof("PublishEvent Topic %s, Payload %v", ev.Topic, ev.Payload);
}

void BaseMgr::publishLoop(std::stop_token st) {
  auto ch = GetKafkaEventChan();
  if (!ch) return;
  while (!st.stop_requested()) {
    // The hour is only an upper bound on one wait; an empty result just goes round again, and the
    // stop token ends the wait early.
    auto ev = ch->PopUntil(std::chrono::steady_clock::now() + std::chrono::hours(1), st);
    if (ev) tarn::xcall::Call([&] { processKafkaEvents(*ev); });
  }
}

// ---- sweep ----

void BaseMgr::sweepLoop(std::stop_token st) {
  using clock = std::chrono::steady_clock;
  // One thread does the checks, the periodic save and the users' DB messages, so these never run
  // side by side. The first pass of each comes a full tick after the start.
  auto next_db = clock::now() + DBTick, next_check = clock::now() + CheckTick;
  while (!st.stop_requested()) {
    // The ticks are looked at before every pop, so a queue that never runs empty can't hold them
    // back. If both are due, the checks go first.
    auto now = clock::now();
    if (now >= next_check) {
      // Counted from the start of this pass, so ticks missed during a long one are not made up.
      next_check = now + CheckTick;
      tarn::xcall::Call([&] {
        // The order counts: checkUserState reads the retire flag and the stop time that the two
        // calls before it have just refreshed.
        checkIsRetire();
        checkStopServerTs();
        checkUserState(st);
      });
      continue;
    }
    if (now >= next_db) {
      next_db = now + DBTick;
      tarn::xcall::Call([&] { checkToDB(); });
      continue;
    }
    auto deadline = std::min(next_db, next_check);
    auto users = UserMgr();
    // Fetched on every round, so a registry set after the start is picked up by the next round.
    auto q = users ? users->GetDBChan() : nullptr;
    if (!q) {
      // Nobody notifies this condition variable and its predicate is always false: it serves as a
      // sleep that ends at the deadline or on a stop request.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait_until(l, st, deadline, [] { return false; });
      continue;
    }
    if (auto m = q->PopUntil(deadline, st)) tarn::xcall::Call([&] { handleDB(*m); });
  }
}

void BaseMgr::handleDB(const MgrDB& m) {
  auto users = UserMgr();
  // The user may have been removed between queueing the message and this point, so null is an
  // expected answer.
  UserPtr u = users ? users->LookupUser(m.Uid) : nullptr;
  if (!u) {
    log::Errorf("user %d not found", m.Uid);
    return;
  }
  u->UpdateDBInfo(m, 1);
}

void BaseMgr::checkToDB() {
  auto users = UserMgr();
  if (!users) return;
  // The ids are a snapshot, so each user is looked up again and one that has gone since is
  // skipped.
  for (int64_t uid : users->GetAllUidLiist()) {
    UserPtr u = users->LookupUser(uid);
    if (!u) {
      log::Errorf("user %d not found", uid);
      continue;
    }
    u->ToDB();
  }
}

// Acts only when the value differs from the current state, so the same value read on each pass
// calls the handler once. A missing key or any other text changes nothing: leaving retirement
// takes an explicit "0".
void BaseMgr::checkIsRetire() {
  auto rc = RedisClient();
  if (!rc) return;
  auto [val, err] = rc->Get(retire_key_);
  if (err) {
    if (!IsNil(err)) log::Infof("获取哈希字段失败 str_key:%s ,err: %v\n", retire_key_, err);
    return;
  }
  if (val.size() != 1) return;
  // A state the registry did not take leaves the node's records telling the old one.
  auto setNodeState = [this](cluster::State state) {
    if (!Proxy) return;
    if (Error serr = Proxy->SetState(state)) {
      log::Errorf("BaseMgr set node state %s failed: %v", cluster::String(state), serr);
    }
  };
  if (val == "1" && !is_retire_.load()) {
    // Set before the handler runs, so RetireHandler already sees the new state, and checkUserState
    // in the same pass starts removing users.
    is_retire_.store(true);
    log::Infof("BaseMgr Retire str_key: %s", retire_key_);
    setNodeState(cluster::State::Hang);
    if (Self) Self->RetireHandler(true);
  } else if (val == "0" && is_retire_.load()) {
    is_retire_.store(false);
    log::Infof("BaseMgr Not Retire str_key: %s", retire_key_);
    setNodeState(cluster::State::Work);
    if (Self) Self->RetireHandler(false);
  }
}

// The timestamp is the window's end, not its start. With 1000 it is open at 999 and closed at
// 1000; zero or less means no window.
bool BaseMgr::stopWindowOpen(int64_t now) const {
  int64_t ts = stop_server_ts_.load();
  return ts > 0 && now < ts;
}

// The version list is refreshed on every pass, the IP and uid lists only while the window is open.
// Outside it they keep their last contents.
void BaseMgr::checkStopServerTs() {
  auto rc = RedisClient();
  if (!rc) return;
  // A list key: found replaces, missing keeps, an error is logged and keeps.
  auto read_list = [&](std::string_view key, std::vector<std::string>& into) {
    auto [v, err] = rc->Get(key);
    if (err) {
      if (!IsNil(err)) log::Errorf("获取停服白名单失败 str_key:%s ,err: %v\n", key, err);
      return;
    }
    auto parts = Split(v);
    // into refers to a member that other threads copy under this lock. The Redis read and the
    // split are done before taking it, so readers don't wait on the network.
    std::lock_guard l(lists_mu_);
    into = std::move(parts);
  };
  read_list(kWhiteVersionList, white_version_list_);

  auto [ts_text, ts_err] = rc->Get(kStopServerTs);
  // Any failure, a missing key included, keeps the last timestamp, as does a text that is not a
  // number. Writing 0 closes the window early.
  if (ts_err) return;
  auto [ts, perr] = ParseInt(ts_text);
  if (perr) {
    log::Errorf("获取停服时间戳失败 str_key:%s ,err: %v\n", kStopServerTs, perr);
    return;
  }
  stop_server_ts_.store(ts);
  int64_t now = NowUnix();
  if (ts > 0) log::Infof("BaseMgr StopServerTs %d, now %d", ts, now);
  if (!stopWindowOpen(now)) return;
  log::Infof("BaseMgr StopServerTs %d, now %d", ts, now);

  read_list(kWhiteIpList, white_ip_list_);

  auto [uids, uerr] = rc->Get(kWhiteUidList);
  if (uerr) {
    if (!IsNil(uerr)) log::Errorf("获取停服白名单失败 str_key:%s ,err: %v\n", kWhiteUidList, uerr);
    return;
  }
  // A fresh list every pass: the same value read again gives the same list.
  std::vector<int64_t> parsed;
  // A bad piece is logged and skipped and the others still count: "7,x,9" gives 7 and 9. A space
  // after a comma makes a piece bad too, so "7, 9" gives only 7.
  for (const std::string& piece : Split(uids)) {
    auto [id, err] = ParseInt(piece);
    if (err) {
      log::Errorf("解析停服白名单UID失败 str_key:%s ,err: %v\n", kWhiteUidList, err);
      continue;
    }
    parsed.push_back(id);
  }
  std::lock_guard l(lists_mu_);
  white_uid_list_ = std::move(parsed);
}

// Two rounds over one snapshot of ids: the first removes users and refreshes their gates, the
// second sends the stop notice while the window is open. A stop request abandons the whole pass,
// online record included.
void BaseMgr::checkUserState(std::stop_token st) {
  auto users = UserMgr();
  if (!users) return;
  std::vector<int64_t> uids = users->GetAllUidLiist();
  int32_t online_count = 0;
  for (int64_t uid : uids) {
    // A pass over many users with Redis away takes a look-up's time-out each: a close that stops
    // the sweep must not wait for all of them.
    if (st.stop_requested()) return;
    UserPtr u = users->LookupUser(uid);
    if (!u) continue;
    if (is_retire_.load()) {
      users->RemoveUser(uid);
      continue;
    }
    bool online = u->IsOnline();
    // A user offline for exactly 86400 seconds is still kept; the removal needs at least one
    // second more.
    if (!online && NowUnix() - u->GetOfflineTime() > kOfflineKeep) {
      log::Infof("user %d is not ready, remove from player manager", uid);
      users->RemoveUser(uid);
    } else if (online) {
      std::string cached = u->GetUserGID();
      if (!Proxy) continue;
      auto [gid, same, err] = Proxy->AskGate(st, cached, uid);
      (void)same;
      if (err) {
        lookup_lines_.Printf("failed gate look-ups", log::kInfoLevel,
                             "failed to ask gate for user %d: %v", uid, err);
        // When the gate can't be asked, the user is marked offline and left out of this pass's
        // online count.
        u->SetOffline();
        continue;
      }
      ++online_count;
      if (gid != cached && !gid.empty()) {
        log::Infof("user %d gate id %s differs from cached gate id %s, cached one changes to %s",
                   uid, gid, cached, gid);
      }
      u->SetUserGID(gid);
    }
  }

  auto rc = RedisClient();
  if (!uids.empty() && ModeName == "udataapi") {
    std::string nid = Proxy ? Proxy->GetID() : "";
    log::Warnf("User list GID:%s, len %d, onlineCount %d, uidlist %v", nid, uids.size(),
               online_count, tarn::Dyn(uids));
    int64_t now = NowUnix();
    int64_t last = online_record_ts_.load();
    // Zero means no record has been written by this process yet, so the first pass with Redis
    // present writes one at once.
    if (rc && (last == 0 || now - last > kOnlineRecordEvery)) {
      // Set before the write, whose result is ignored, so a failed record is not tried again until
      // the interval has passed.
      online_record_ts_.store(now);
      std::string key = "online_" + Today();
      // Node and time form the field, so several nodes can share one hash per day: node "n1" at
      // 1000 writes "n1_1000".
      std::map<std::string, std::string> fields{
          {tarn::Sprintf("%s_%d", nid, now), std::to_string(online_count)}};
      tarn::IgnoreBestEffort(rc->HMSet(key, fields));
      // Renewed with each record, so the hash lasts 180 days from the day's last write.
      tarn::IgnoreBestEffort(rc->Expire(key, std::chrono::hours(24 * 180)));
    }
  }

  int64_t now = NowUnix();
  if (!stopWindowOpen(now)) return;
  log::Infof("Stop server now, StopServerTs %d, now %d", stop_server_ts_.load(), now);
  std::vector<int64_t> white = WhiteUidList();
  for (int64_t uid : uids) {
    // Looked up again because the first round may have removed this user.
    UserPtr u = users->LookupUser(uid);
    if (!u) continue;
    if (std::find(white.begin(), white.end(), uid) != white.end()) {
      log::Infof("User %d is in white uid list, not kick", uid);
      continue;
    }
    // The user gets the notice but is not removed from the registry here, so one who stays is told
    // again on each pass until the window ends.
    pb::CSKickUserRes kick;
    kick.set_uid(uid);
    kick.set_code(2);
    kick.set_reason("服务器停服维护中，请稍后登录");
    tarn::IgnoreLogged(u->SendMsg(1, 203, tarn::proto::Message(kick)));
  }
}

// ---- replies ----

Error BaseMgr::SendMsg(NodeContext& ctx, int32_t route, int32_t seq, const tarn::Dyn& data) {
  return SendMsg(ctx.GetProxy(), ctx.GID(), ctx.CID(), ctx.UID(), route, seq, data);
}

Error BaseMgr::SendMsg(NodeProxy& proxy, const std::string& gid, int64_t cid, int64_t uid,
                       int32_t route, int32_t seq, const tarn::Dyn& data) {
  log::Debugf("send message to user %d, route %d, seq %d, data %v", uid, route, seq, data);
  // Uid 0 stands for no user and is refused before anything is pushed.
  if (uid == 0) return tarn::errors::New(tarn::Sprintf("user %d not found", 0));
  cluster::PushArgs args;
  // The push is addressed by gate and connection id; uid serves only the check above and the log
  // lines.
  args.GID = gid;
  args.Kind = tarn::session::Kind::Conn;
  args.Target = cid;
  args.Message = std::make_shared<cluster::Message>(cluster::Message{seq, route, data});
  if (Error err = proxy.Push({}, args)) {
    log::Errorf("failed to send message to user %d: %v", uid, err);
    return err;
  }
  return nullptr;
}

}  // namespace base_admin
