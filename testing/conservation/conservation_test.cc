// Battles on two battle nodes (processes) against a Redis of the test's own and the fake game
// services, each start, item addition, item removal, game-over, result and settle under a fault
// drawn from a seed; after every round, each player's energy, items and settlements are checked
// against what the services applied, what the node answered and what the ledger lists.
//
//   conservation_test                         # the seed and size CI runs
//   conservation_test --seed=42 --battles=400 # or TARN_CONSERVATION_SEED, _BATTLES
//   conservation_test --cycles=3              # each fault three times at each step
//   TARN_CONSERVATION_SEED=random ...         # a seed from the clock (printed)
//   --faults=node-stopped-mid-call,rogue      # or TARN_CONSERVATION_FAULTS: only these faults
//   --path=FILE                               # or TARN_CONSERVATION_PATH: the path taken, written
//
// The seed decides every draw of the run (players, amounts, faults, where calls go first, whether
// the battle server gives up), all made before the run starts; what the machine's timing decides
// (which call a late answer meets, how many retries a call takes) it does not. A run of a few
// thousand battles fits the fake service's record of applied calls; past it the run says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tarn/utils/xfmt/xfmt.h"
#include "testing/conservation/driver.h"
#include "testing/conservation/world.h"
#include "testing/e2e/harness.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace {

// CI's run: every fault once at a start and once at a settle, a few minutes under the sanitizers.
constexpr uint64_t kSeed = 20240601;

conservation::PlanOptions plan{.seed = kSeed, .battles = 1, .cycles = 1};
std::string pathFile;
std::string rerun;  // the flags that run it again

// "a,b,rogue": the faults the run draws from, a rogue server only when named.
bool ConfigureFaults(const std::string& text) {
  if (text.empty()) return true;
  plan.rogue = false;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    conservation::Fault f;
    if (name == "rogue") {
      plan.rogue = true;
    } else if (conservation::FaultByName(name, &f)) {
      plan.only.insert(f);
    } else {
      std::fprintf(stderr, "conservation_test: no fault %s\n", name.c_str());
      return false;
    }
  }
  // The rogue alone: the steps go without a fault.
  if (plan.only.empty()) plan.only.insert(conservation::Fault::kNone);
  return true;
}

void Configure(const std::string& seedText, const std::string& battlesText,
               const std::string& cyclesText, const std::string& faultsText) {
  if (seedText == "random") {
    plan.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  } else if (!seedText.empty()) {
    plan.seed = std::strtoull(seedText.c_str(), nullptr, 10);
  }
  if (!battlesText.empty()) plan.battles = std::max(1, std::atoi(battlesText.c_str()));
  if (!cyclesText.empty()) plan.cycles = std::max(0, std::atoi(cyclesText.c_str()));
  rerun = tarn::Sprintf("--seed=%d --battles=%d --cycles=%d%s", plan.seed, plan.battles,
                        plan.cycles, faultsText.empty() ? "" : " --faults=" + faultsText);
}

TEST(Conservation, EveryPlayersEnergyIsAccountedForUnderRandomFaults) {
  const std::string etcd = tarn::testenv::EtcdAddr();
  TARN_REQUIRE_SERVICE(!etcd.empty(), "TARN_TEST_ETCD_ADDR");
  // A path left by an earlier run is not this one's.
  if (!pathFile.empty()) std::remove(pathFile.c_str());
  const std::string dir = e2e::TempDir("conservation");
  ASSERT_FALSE(dir.empty());
  std::printf("conservation: seed %llu (rerun: %s), files under %s\n",
              static_cast<unsigned long long>(plan.seed), rerun.c_str(), dir.c_str());
  conservation::World w;
  if (tarn::Error err = w.Up(dir, etcd, tarn::testenv::KafkaAddr())) {
    FAIL() << "the run did not come up (files under " << dir << "): " << err.Text();
  }
  conservation::Driver d(w, {.plan = plan});
  tarn::Error err = d.Run();
  tarn::Error down = w.Down();
  std::printf("conservation: %s\n", d.Summary().c_str());
  if (!pathFile.empty()) {
    std::ofstream out(pathFile);
    for (const std::string& line : d.Path()) out << line << '\n';
    EXPECT_TRUE(out.good()) << "the path could not be written to " << pathFile;
  }
  EXPECT_FALSE(err) << err.Text() << " (seed " << plan.seed << ", files under " << dir << ")";
  EXPECT_FALSE(down) << down.Text();
  for (const auto& f : d.Findings()) ADD_FAILURE() << f.Text();
  if (!d.Findings().empty()) {
    std::printf("conservation: %zu findings (rerun: %s); the nodes' logs are under %s\n",
                d.Findings().size(), rerun.c_str(), dir.c_str());
  }
  if (!HasFailure()) tarn::testenv::Shell("rm -rf '" + dir + "'");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::string seedText = env("TARN_CONSERVATION_SEED");
  std::string battlesText = env("TARN_CONSERVATION_BATTLES");
  std::string cyclesText = env("TARN_CONSERVATION_CYCLES");
  std::string faultsText = env("TARN_CONSERVATION_FAULTS");
  pathFile = env("TARN_CONSERVATION_PATH");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto flag = [&](const char* name, std::string* to) {
      const std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      *to = a.substr(prefix.size());
      return true;
    };
    if (!flag("seed", &seedText) && !flag("battles", &battlesText) &&
        !flag("cycles", &cyclesText) && !flag("faults", &faultsText) && !flag("path", &pathFile)) {
      std::fprintf(stderr,
                   "conservation_test: unknown flag %s (--seed=N, --battles=N, --cycles=N, "
                   "--faults=a,b, --path=FILE)\n",
                   argv[i]);
      return 2;
    }
  }
  Configure(seedText, battlesText, cyclesText, faultsText);
  if (!ConfigureFaults(faultsText)) return 2;
  return RUN_ALL_TESTS();
}
