#include "mode/battlemgr/service/events.h"

#include "define/define.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/eventbus/kafka/kafka.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace log = tarn::log;

// The Dyn holds its own copy of the record, so a caller that changes its record later does not
// change the queued event.
void BattleMgr::BattleEnterEvent(int64_t, const define::Event_BattleEnter& ev) {
  PublishEvent(kBattleEnterTopic, tarn::Dyn(ev));
  log::Infof("BattleEnterEvent: Topic %s, %+v", kBattleEnterTopic, ev);
}

void BattleMgr::BattleResultEvent(int64_t, const define::Event_BattleResult& ev) {
  PublishEvent(kBattleResultTopic, tarn::Dyn(ev));
  log::Infof("BattleResultEvent: Topic %s, %+v", kBattleResultTopic, ev);
}

void BattleMgr::BattleMonsterEvent(int64_t uid, const define::Event_BattleMonster& ev) {
  if (!lookupEventUser(uid)) {
    log::Errorf("user not found: uid=%d", uid);
    return;
  }
  PublishEvent(kBattleMonsterTopic, tarn::Dyn(ev));
  log::Infof("BattleMonsterEvent: Topic %s, %+v", kBattleMonsterTopic, ev);
}

bool BattleMgr::lookupEventUser(int64_t uid) {
  // The registry creates a user on its first lookup; only id 0 has none.
  if (uid == 0) return false;
  auto users = Users();
  return !users || users->GetUser(uid) != nullptr;
}

void BattleMgr::InitEvent() { SetEventBus(tarn::eventbus::kafka::NewEventbus()); }

}  // namespace battlemgr::service
