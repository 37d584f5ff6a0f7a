// The refused-refund drill: the run's user-data service refuses each settle's refund once (its
// SIGHUP knob), and takes it when the battle server asks again. Each refusal leaves the refund
// owed (listed) until that ask makes it; every player ends at start - cost + refund.
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tarn/utils/xfmt/xfmt.h"
#include "testing/tarnctl/energy_drill.h"

namespace tarnctl::energy {

using namespace std::chrono_literals;

namespace {

// How many refusals the fake services said they armed.
int Armed(const RunDir& run) {
  std::istringstream log(ReadFile(run.dir + "/logs/fake_services.log"));
  static const std::string kSaid = "fake_services: the next call refused once";
  int n = 0;
  for (std::string line; std::getline(log, line);) n += line.rfind(kSaid, 0) == 0;
  return n;
}

}  // namespace

int RefusedRefundDrill(Drill& d, const EnergyOptions& o, const Out& out) {
  std::optional<Battles> b = MakeBattles(d, o, out, "refused-refund");
  if (!b) return 1;
  const int pid = PidOf(d.run(), "pids/fake_services");
  if (!Alive(pid)) {
    out("energy refused-refund: fake_services is not running");
    return 1;
  }
  for (int64_t uid : b->uids) {
    const std::string& room = b->rooms[uid];
    int asked = 0;
    const Answer a =
        d.AskUntilFinal([&] { return d.Start(d.NodeAddr(room), uid, room, o.cost); }, &asked);
    if (a.code != 0) {
      out(tarn::Sprintf("energy refused-refund: start of %d: %d %s", uid, a.code, a.msg));
      return 1;
    }
  }
  out(
      tarn::Sprintf("%d players, rooms made and started (cost %d); each settle's refund (%d) is "
                    "refused once, then asked again",
                    o.players, o.cost, o.cost - o.actual));
  int refused = 0, owedListed = 0, madeAgain = 0;
  for (int64_t uid : b->uids) {
    const std::string& room = b->rooms[uid];
    // One refusal armed for the next refund: SIGHUP, then its line in the fake's log.
    const int armed = Armed(d.run());
    ::kill(pid, SIGHUP);
    const auto until = Clock::now() + 10s;
    while (Armed(d.run()) == armed && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (Armed(d.run()) == armed) {
      out("energy refused-refund: fake_services did not arm its refusal (SIGHUP)");
      return 1;
    }
    const Answer first = d.Settle(d.NodeAddr(room), uid, room, o.cost, o.actual);
    auto e = d.Entry(uid, room);
    const bool owed =
        e.count("owed_refund") && e["owed_refund"] == std::to_string(o.cost - o.actual);
    refused += first.code != 0;
    owedListed += owed;
    int asked = 0;
    const Answer again = d.AskUntilFinal(
        [&] { return d.Settle(d.NodeAddr(room), uid, room, o.cost, o.actual); }, &asked);
    madeAgain += again.code == 0;
    out(
        tarn::Sprintf("  uid %d: first settle %d %q; entry %s, owed_refund=%s; asked again: %d "
                      "(%d asks)",
                      uid, first.code, first.msg, e["state"], e["owed_refund"], again.code, asked));
  }
  out(
      tarn::Sprintf("settles: %d of %d refused at first, %d with the refund listed owed, %d made "
                    "when asked again",
                    refused, o.players, owedListed, madeAgain));
  d.PrintAnswers();
  std::map<int64_t, int32_t> want;
  for (int64_t uid : b->uids) want[uid] = b->before[uid] - o.cost + (o.cost - o.actual);
  const bool judged = d.Judge(b->rooms, want);
  d.EndRooms(b->rooms);
  const bool ok =
      judged && refused == o.players && owedListed == o.players && madeAgain == o.players;
  out(std::string("verdict: ") + (ok ? "each refused refund was owed and made when asked again"
                                     : "a refused refund was NOT owed and made when asked again"));
  return ok ? 0 : 1;
}

}  // namespace tarnctl::energy
