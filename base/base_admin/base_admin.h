// The service manager base: what a game service on a cluster node stands on.
//
//   BattleMgr : BaseMgr            // Proxy and ModeName set by the program, then Init
//   mgr.Init(); mgr.SetUserMgr(users); mgr.SetEventBus(bus);   // Start runs 1 s after Init
//
// BaseMgr keeps the retire switch and the stop-server window (read from Redis every 30 s),
// sweeps the service's users (ToDB every 3 s, stale and retired users every 30 s), feeds a
// 1000-slot event queue to the event bus and fans the node's session events out to every
// manager. BaseUserMgr and BaseUser are the base user registry and user; BaseUserActor,
// SpawnUserActor and ActorRegistry run each user's work in an actor of its own.
//
// Lock order: BaseUserMgr::mu_ before the release queue's lock and before a user's MU (binding
// under mu_ goes to the locator, never back into the registry); every other lock here is a leaf.
// No lock is held while a handler, hook, loader or actor function runs, nor while a removed user's
// bindings are released.
#pragma once

#include "base/base_admin/actor.h"
#include "base/base_admin/base_mgr.h"
#include "base/base_admin/queue.h"
#include "base/base_admin/user.h"
