// Battles on two battle nodes (processes) against a Redis of the test's own and the fake user-data
// service, each start and settle under a fault drawn from a seed; after every round, each
// player's energy is checked against what the service applied and what the ledger lists in doubt.
//
//   conservation_test                         # the seed and size CI runs
//   conservation_test --seed=42 --battles=400 # or TARN_CONSERVATION_SEED, _BATTLES
//   TARN_CONSERVATION_SEED=random ...         # a seed from the clock (printed)
//   --faults=node-stopped-mid-call,rogue      # or TARN_CONSERVATION_FAULTS: only these faults
//
// The seed decides every draw of the run (players, amounts, faults, which node a call goes to);
// what the machine's timing decides (which call a late answer meets) it does not. A run of a few
// thousand battles fits the fake service's record of applied calls; past it the run says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "testing/conservation/driver.h"
#include "testing/conservation/world.h"
#include "testing/e2e/harness.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace {

// CI's run: a couple of minutes under the sanitizers on two cores.
constexpr uint64_t kSeed = 20240601;
constexpr int kBattles = 36;

uint64_t seed = kSeed;
int battles = kBattles;
std::set<conservation::Fault> only;
bool rogue = true;
std::string faultsFlag;  // " --faults=..." when given

// "a,b,rogue": the faults the run draws from, a rogue server only when named.
bool ConfigureFaults(const std::string& text) {
  if (text.empty()) return true;
  faultsFlag = " --faults=" + text;
  rogue = false;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    conservation::Fault f;
    if (name == "rogue") {
      rogue = true;
    } else if (conservation::FaultByName(name, &f)) {
      only.insert(f);
    } else {
      std::fprintf(stderr, "conservation_test: no fault %s\n", name.c_str());
      return false;
    }
  }
  // The rogue alone: the steps go without a fault.
  if (only.empty()) only.insert(conservation::Fault::kNone);
  return true;
}

void Configure(const std::string& seedText, const std::string& battlesText) {
  if (seedText == "random") {
    seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  } else if (!seedText.empty()) {
    seed = std::strtoull(seedText.c_str(), nullptr, 10);
  }
  if (!battlesText.empty()) battles = std::max(1, std::atoi(battlesText.c_str()));
}

TEST(Conservation, EveryPlayersEnergyIsAccountedForUnderRandomFaults) {
  const std::string etcd = tarn::testenv::EtcdAddr();
  TARN_REQUIRE_SERVICE(!etcd.empty(), "TARN_TEST_ETCD_ADDR");
  const std::string dir = e2e::TempDir("conservation");
  ASSERT_FALSE(dir.empty());
  std::printf("conservation: seed %llu (rerun: --seed=%llu --battles=%d%s), files under %s\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), battles,
              faultsFlag.c_str(), dir.c_str());
  conservation::World w;
  if (tarn::Error err = w.Up(dir, etcd, tarn::testenv::KafkaAddr())) {
    FAIL() << "the run did not come up (files under " << dir << "): " << err.Text();
  }
  conservation::Driver d(w, {.seed = seed, .battles = battles, .only = only, .rogue = rogue});
  tarn::Error err = d.Run();
  tarn::Error down = w.Down();
  std::printf("conservation: %s\n", d.Summary().c_str());
  EXPECT_FALSE(err) << err.Text() << " (seed " << seed << ", files under " << dir << ")";
  EXPECT_FALSE(down) << down.Text();
  for (const auto& f : d.Findings()) ADD_FAILURE() << f.Text();
  if (!d.Findings().empty()) {
    std::printf(
        "conservation: %zu findings (rerun: --seed=%llu --battles=%d%s); the nodes' logs "
        "are under %s\n",
        d.Findings().size(), static_cast<unsigned long long>(seed), battles, faultsFlag.c_str(),
        dir.c_str());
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
  std::string faultsText = env("TARN_CONSERVATION_FAULTS");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seed=", 0) == 0) {
      seedText = a.substr(7);
    } else if (a.rfind("--battles=", 0) == 0) {
      battlesText = a.substr(10);
    } else if (a.rfind("--faults=", 0) == 0) {
      faultsText = a.substr(9);
    } else {
      std::fprintf(stderr,
                   "conservation_test: unknown flag %s (--seed=N, --battles=N, --faults=a,b)\n",
                   argv[i]);
      return 2;
    }
  }
  Configure(seedText, battlesText);
  if (!ConfigureFaults(faultsText)) return 2;
  return RUN_ALL_TESTS();
}
