// The deadline drill: a battle server whose deadline is the node's own, against a late
// user-data service. None of the doubts it leaves may count as the server's own.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tarn/utils/xfmt/xfmt.h"
#include "testing/tarnctl/energy_drill.h"

namespace tarnctl::energy {

using namespace std::chrono_literals;

// The battle server gives each start the node's own deadline (--deadline-ms, the run's 3 s) while
// the user-data service answers only after it (--late-ms): every start is held in doubt, by a
// slow service, not by the server, so none is counted among the server's own doubts (the bound
// that refuses its starts).
int DeadlineDrill(Drill& d, const EnergyOptions& o, const Out& out) {
  std::optional<Battles> b = MakeBattles(d, o, out, "deadline");
  if (!b) return 1;
  const auto slow = SlowUdata::Make(d.run(), out, "energy deadline", o.lateMs);
  if (!slow) return 1;
  auto count = [&](const std::string& key) {
    auto [r, err] = d.Redis().Do({}, {"ZCARD", key});
    return err ? -1 : r.integer;
  };
  // The rooms' battle server (every room of the run is on one host).
  auto [host, herr] =
      d.Redis().Do({}, {"HGET", "battle_room_server:" + b->rooms.begin()->second, "server"});
  const std::string server = herr ? "" : host.str;
  const std::string own = "battle_doubt_own:{" + server + "}";
  const std::string listed = "battle_doubt:{" + server + "}";
  const int64_t ownBefore = count(own), listedBefore = count(listed);
  d.SetCallDeadline(std::chrono::milliseconds(o.deadlineMs));
  out(
      tarn::Sprintf("%d players on %s: starts with a deadline of %d ms, the user-data service "
                    "answering after %d ms",
                    o.players, server, o.deadlineMs, o.lateMs));
  std::map<int32_t, int> codes;
  std::mutex mu;
  Spread(o.players, 5s, [&](int i) {
    const int64_t uid = b->uids[static_cast<size_t>(i)];
    const Answer a = d.Start(d.NodeAddr(b->rooms[uid]), uid, b->rooms[uid], o.cost);
    std::lock_guard l(mu);
    ++codes[a.failed ? -1000 : a.code];
  });
  // The node holds a start in doubt once its own call ended, after the server stopped waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.deadlineMs) + 3s);
  const int64_t ownAfter = count(own), listedAfter = count(listed);
  std::string answers;
  for (const auto& [code, n] : codes) {
    answers += tarn::Sprintf(" %s %d", code == -1000 ? "deadline" : std::to_string(code), n);
  }
  out("answers:" + answers);
  out(
      tarn::Sprintf("listed under %s: %d before, %d after; the server's own doubts: %d before, %d "
                    "after",
                    server, listedBefore, listedAfter, ownBefore, ownAfter));
  const bool ok = ownAfter == ownBefore && listedAfter > listedBefore;
  out(std::string("verdict: ") + (ok ? "none of a slow service's doubts charged to the server"
                                     : "doubts charged to the server (or none made)"));
  return ok ? 0 : 1;
}

}  // namespace tarnctl::energy
