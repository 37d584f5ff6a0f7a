// Init and Close of the battle manager: the order in which its parts are built and armed, and
// what ends at shutdown.
#include "mode/battlemgr/service/battle_mgr.h"

#include <chrono>

#include "base/base_admin/base_admin.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "tarn/component/component.h"
#include "tarn/etc/read_into.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace log = tarn::log;

namespace {

// etc.web_url: the game's web service.
struct webSettings {
  std::string web_url;
};
TARN_RECORD(webSettings, TARN_FIELD(web_url, R"(etc:"web_url")"))

}  // namespace

void BattleMgr::CleanRoomsOnFailure() {
  // The health monitor's cleanup reaches the room managers through these.
  RemoveErrorMatchRoom = [m = std::weak_ptr<MatchRoomMgr>(MatchMgr)](int32_t svrId) {
    if (auto mm = m.lock()) mm->RemoveErrorMatchRoom(svrId);
  };
  RemoveErrorRoom = [r = std::weak_ptr<BattleRoomMgr>(RoomMgr)](int32_t svrId,
                                                                const std::string& reporter) {
    if (auto rm = r.lock()) rm->RemoveErrorRoomOnLoop(svrId, reporter);
  };
}

void BattleMgr::Init() {
  BaseMgr::Init();
  log::Infof("BattleMgr initialized");
  WatchLedger(RedisClient());
  InitAddrMap();
  const std::string nodeId = Proxy ? Proxy->GetID() : "";

  RoomMgr = std::make_shared<BattleRoomMgr>(this, nodeId);
  MatchMgr = std::make_shared<MatchRoomMgr>(this, nodeId);
  CleanRoomsOnFailure();

  SetUserMgr(std::make_shared<service::UserMgr>(
      this, std::make_shared<base_admin::MgrDBChan>(kUserDBQueueSize)));

  router = std::make_shared<BattleMgrRouter>(this);
  router->Init();
  rpc = std::make_shared<BattleMgrRpc>(this);
  rpc->Init();

  webSettings web;
  tarn::etc::ReadInto("etc", &web);
  WebUrl = web.web_url;
  log::Infof("BattleMgr WebUrl=%s", WebUrl);

  StartBattleMonitor();
  InitEvent();
  log::Infof("BattleMgr Init with polling monitor");

  if (!Proxy) return;
  std::lock_guard l(statsMu_);
  if (closed_) return;
  statsTimer_ = Proxy->AfterInvoke(kFirstJobDelay, [this] { GetLeastPlayerBattleInfo(); });
  checkRoomTimer_ = Proxy->AfterInvoke(kFirstJobDelay, [r = std::weak_ptr<BattleRoomMgr>(RoomMgr)] {
    if (auto rm = r.lock()) rm->CheckRoom();
  });
}

Error BattleMgr::Close() {
  {
    std::unique_lock l(battleListMutex);
    for (const auto& b : battleList) {
      std::unique_lock rl(b->mu);
      if (b->monitorCancel) {
        b->monitorCancel();
        b->monitorCancel = nullptr;
      }
    }
  }
  StopBattleMonitor();
  // Armed work holds the closing node until it has run: the statistics job and the room check
  // are stopped, and none is armed again.
  {
    std::lock_guard l(statsMu_);
    closed_ = true;
    statsTimer_.Stop();
    checkRoomTimer_.Stop();
  }
  if (RoomMgr) RoomMgr->StopCheckRoom();
  // Room starts in flight end by their calls' deadlines; none begins from now on.
  if (router) {
    router->StopStarts(tarn::component::Within(CreateRoomTimeout() + std::chrono::seconds(1),
                                               tarn::component::CloseDeadline()));
  }
  // No new reports once the node goes: the plain server stops here (its calls in flight end).
  if (rpc) {
    if (Error err = rpc->Close()) log::Errorf("BattleMgrApi server close: %v", err);
  }
  // Users stay bound and their actors counted until released: the node's close would wait for
  // them until its bound. Release them all now.
  Error err = BaseMgr::Close();
  // The events still queued go to the bus, which delivers what it can within its close bound and
  // logs what it drops, while the logger still runs (the manager itself goes after it).
  StopTasks();
  if (auto bus = EventBus()) {
    if (Error berr = bus->Close()) log::Errorf("BattleMgr close: event bus: %v", berr);
  }
  return err;
}

}  // namespace battlemgr::service
