// scripts/run as a person runs it, with three battle nodes: one node is killed; login_web and the
// other nodes go on serving, the dead node's records leave etcd, and `scripts/run --restart`
// brings the node back, registered and serving. Along the way: run.env can be sourced, no
// program holds the test gate's input open, and a second run in the same folder is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cs_battle_mgr.pb.h"
#include "testing/e2e/harness.h"
#include "testing/support/paths.h"
#include "testing/support/shell.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/login.h"
#include "testing/tarnctl/run_dir.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tarn::testenv::ShellStatus;

std::string Source(const std::string& rel) { return tarn::testenv::SourceDir() + "/" + rel; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The run's program process ids from run.env (PID_<name>).
std::map<std::string, int> Pids(const tarnctl::RunDir& run) {
  std::map<std::string, int> out;
  for (const auto& [k, v] : run.all) {
    if (k.rfind("PID_", 0) == 0) out[k.substr(4)] = std::atoi(v.c_str());
  }
  return out;
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The files a process holds open, by their link text.
std::vector<std::string> OpenFiles(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  return out;
}

// The run in a folder of its own; whatever happens to the test, everything it started is stopped.
class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("run");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (run_.Running()) run_.Stop(90s);
    // A run that could not stop by itself: its programs and services by their recorded ids.
    std::error_code ec;
    for (const std::string sub : {"/pids", "/services"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir_ + sub, ec)) {
        if (sub == "/services" && e.path().extension() != ".pid") continue;
        std::ifstream in(e.path());
        for (int pid = 0; in >> pid;) {
          if (pid > 0) ::kill(pid, SIGKILL);
        }
      }
    }
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts scripts/run and waits for its ready state (run.env written).
  ::testing::AssertionResult Up(int nodes) {
    std::vector<std::string> argv = {"/bin/bash",
                                     Source("scripts/run"),
                                     "--no-build",
                                     "--build-dir",
                                     tarn::testenv::BuildDir(),
                                     "--run-dir",
                                     dir_,
                                     "--nodes",
                                     std::to_string(nodes),
                                     "--port",
                                     std::to_string(FreePort())};
    if (!run_.Start(argv, tarn::testenv::SourceDir(), dir_ + ".out")) {
      return ::testing::AssertionFailure() << "scripts/run did not start";
    }
    // Programs of the sanitizer build start slowly on a loaded machine.
    bool up = Eventually(
        [&] { return !run_.Running() || tarnctl::LoadRunDir(dir_).first.all.count("RUN_PID"); },
        300s, 200ms);
    if (!up || !run_.Running()) {
      return ::testing::AssertionFailure() << "the run did not come up:\n" << run_.Output();
    }
    auto [run, err] = tarnctl::LoadRunDir(dir_);
    if (err) return ::testing::AssertionFailure() << err.Text();
    run_dir_ = run;
    return ::testing::AssertionSuccess();
  }

  std::pair<int64_t, std::string> Login(const std::string& account) {
    auto [signer, serr] = tarnctl::ClientSigner(run_dir_);
    if (serr) return {0, serr.Text()};
    auto [reg, rerr] = tarnctl::Register(run_dir_.loginAddr, signer, account, account, "pw");
    if (rerr) return {0, "register: " + rerr.Text()};
    if (reg.code != 0) return {0, "register: " + reg.data};
    auto [login, lerr] = tarnctl::Login(run_dir_.loginAddr, signer, account, "pw");
    if (lerr) return {0, "login: " + lerr.Text()};
    if (login.code != 0) return {0, "login: " + login.data};
    return {login.uid, ""};
  }

  // A solo room through the node given (route 2 seq 101): its 201 reply and the 204 that comes
  // once the node's battle server made the room.
  std::string Join(tarnctl::TestGate& gate, int64_t uid, const std::string& node) {
    tarnctl::JoinOptions jo;
    jo.timeout = 20s;
    if (tarn::Error err = gate.Deliver(uid, 101, tarnctl::TestGate::JoinReq(uid, jo, 1, 1), node)) {
      return "deliver: " + err.Text();
    }
    auto [reply, rerr] = gate.WaitPush(uid, 201, jo.timeout);
    if (rerr) return "201: " + rerr.Text();
    pb::CSJoinMatcRoomhRes res;
    if (!res.ParseFromString(reply.body) || res.code() != 0) return "201: " + reply.json;
    if (auto [enter, eerr] = gate.WaitPush(uid, 204, jo.timeout); eerr)
      return "204: " + eerr.Text();
    return "";
  }

  std::string dir_;
  Process run_;
  tarnctl::RunDir run_dir_;
};

// churn judges growth after its first minute against the last third of its samples: a run too
// short to have both is refused at once rather than judged against nothing.
TEST(Churn, RunsTooShortForAVerdictAreRefused) {
  struct Case {
    const char* args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"--minutes 1", 2, "--minutes 2 or more"},
      {"--minutes 0", 2, "--minutes 2 or more"},
      {"--minutes x", 2, "--minutes wants a number"},
      {"--minutes 2", 1, "no run is up"},  // judged, once a run is up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto [out, status] = ShellStatus("bash " + Source("scripts/churn") + " " + c.args +
                                     " --run-dir /nonexistent/run 2>&1");
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST_F(RunScript, ABattleNodeEndsTheRestServesAndItRestarts) {
  ASSERT_TRUE(Up(3));
  const auto pids = Pids(run_dir_);
  ASSERT_EQ(pids.count("battle_node_2"), 1u) << run_.Output();

  // run.env is a shell file.
  auto [addrs, status] = ShellStatus("bash -c 'set -eu; source " + Quote(dir_ + "/run.env") +
                                     "; set -- $BATTLE_ADDRS; echo $# $LOGIN_ADDR'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(addrs, "3 " + run_dir_.loginAddr + "\n");

  // Only the gate reads gate.in; no program started after it holds the FIFO open (its writer
  // would keep the gate from ever seeing the end of its input).
  for (const auto& [name, pid] : pids) {
    if (name == "link_gate") continue;
    for (const std::string& f : OpenFiles(pid)) {
      EXPECT_EQ(f.find("gate.in"), std::string::npos) << name << " holds " << f;
    }
  }

  // A second run in the same folder is refused before it touches anything of this one (it would
  // take over the logs, service data and process ids, and this run's stop would end its programs).
  {
    auto [out, rc] = ShellStatus("timeout 120 bash " + Quote(Source("scripts/run")) +
                                 " --no-build --build-dir " + Quote(tarn::testenv::BuildDir()) +
                                 " --run-dir " + Quote(dir_) + " --nodes 0 2>&1");
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("a run is already up in " + dir_), std::string::npos) << out;
    auto [same, serr] = tarnctl::LoadRunDir(dir_);
    ASSERT_FALSE(serr);
    EXPECT_EQ(same.all, run_dir_.all);
    for (const auto& [name, pid] : pids) EXPECT_TRUE(Alive(pid)) << name;
  }

  auto [uid1, lerr1] = Login("run-e2e-1");
  ASSERT_TRUE(lerr1.empty()) << lerr1;
  {
    tarnctl::TestGate gate;
    ASSERT_FALSE(gate.Start(run_dir_));
    ASSERT_TRUE(Eventually([&] { return gate.Nodes().size() == 3; }, 60s, 100ms));
    ASSERT_FALSE(gate.WaitReady(20s));
    EXPECT_EQ(Join(gate, uid1, "102"), "");
    gate.Stop();
  }

  // The node dies; the run reports it and goes on.
  ASSERT_EQ(::kill(pids.at("battle_node_2"), SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] { return run_.Output().find("battle_node_2 ended") != std::string::npos; }, 60s, 100ms))
      << run_.Output();
  EXPECT_NE(run_.Output().find("scripts/run --restart battle_node_2"), std::string::npos);
  EXPECT_TRUE(run_.Running());
  for (const auto& [name, pid] : pids) {
    if (name != "battle_node_2") {
      EXPECT_TRUE(Alive(pid)) << name;
    }
  }

  // login_web serves; the node's records expire from etcd (its lease is not kept alive) and the
  // other nodes take rooms.
  auto [uid2, lerr2] = Login("run-e2e-2");
  ASSERT_TRUE(lerr2.empty()) << lerr2;
  auto [uid2b, lerr2b] = Login("run-e2e-2b");
  ASSERT_TRUE(lerr2b.empty()) << lerr2b;
  {
    tarnctl::TestGate gate;
    ASSERT_FALSE(gate.Start(run_dir_));
    ASSERT_TRUE(Eventually([&] { return gate.Nodes().count("102") == 0; }, 60s, 200ms))
        << "the dead node is still in etcd";
    EXPECT_EQ(gate.Nodes().size(), 2u);
    ASSERT_FALSE(gate.WaitReady(20s));
    EXPECT_EQ(Join(gate, uid2, "101"), "");
    EXPECT_EQ(Join(gate, uid2b, "103"), "");
    gate.Stop();
  }

  // Restarted from another shell: it registers again and takes rooms, its battle server with it.
  auto [out, rc] = ShellStatus("bash " + Quote(Source("scripts/run")) +
                               " --restart battle_node_2 --run-dir " + Quote(dir_) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  auto [again, aerr] = tarnctl::LoadRunDir(dir_);
  ASSERT_FALSE(aerr);
  const int restarted = Pids(again).at("battle_node_2");
  EXPECT_NE(restarted, pids.at("battle_node_2"));
  EXPECT_TRUE(Alive(restarted));
  ASSERT_TRUE(Eventually(
      [&] { return run_.Output().find("battle_node_2 runs again") != std::string::npos; }, 20s,
      100ms))
      << run_.Output();
  auto [uid3, lerr3] = Login("run-e2e-3");
  ASSERT_TRUE(lerr3.empty()) << lerr3;
  {
    tarnctl::TestGate gate;
    ASSERT_FALSE(gate.Start(run_dir_));
    ASSERT_TRUE(Eventually([&] { return gate.Nodes().count("102") == 1; }, 60s, 100ms));
    ASSERT_FALSE(gate.WaitReady(20s));
    EXPECT_EQ(Join(gate, uid3, "102"), "");
    gate.Stop();
  }

  // SIGTERM stops everything, the restarted node too.
  auto [st, ended] = run_.Stop(120s);
  ASSERT_TRUE(ended) << run_.Output() << "\nwhen killed:\n" << run_.Stuck();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run_.Output();
  for (const auto& [name, pid] : Pids(again)) EXPECT_FALSE(Alive(pid)) << name;
}

// The lines the ready screen and the README print work as printed, in the order a newcomer runs
// them: the screen's from a clone with no build of its own (the run used --build-dir, --run-dir
// and --port), the README's from the checkout that started the run. Once the run stops, the
// checkout no longer names it.
TEST_F(RunScript, ItsLinesWorkAsPrinted) {
  ASSERT_TRUE(Up(1));
  // The ready screen follows run.env.
  ASSERT_TRUE(Eventually([&] { return run_.Output().find("Ctrl-C here") != std::string::npos; },
                         30s, 100ms))
      << run_.Output();
  const std::string screen = run_.Output();
  auto printed = [&](const std::string& command) {
    const size_t at = screen.find("bash scripts/tarnctl " + command);
    if (at == std::string::npos) return std::string();
    return screen.substr(at, screen.find('\n', at) - at);
  };
  const std::string registerLine = printed("register"), loginLine = printed("login"),
                    joinLine = printed("join"), teamLine = printed("team");
  for (const auto* line : {&registerLine, &loginLine, &joinLine, &teamLine}) {
    ASSERT_FALSE(line->empty()) << screen;
  }

  // The README's lines of tarnctl that end (soak and flood are loads to watch).
  std::map<std::string, std::string> readme;
  std::ifstream in(Source("README.md"));
  for (std::string line; std::getline(in, line);) {
    for (const std::string key : {"register", "login --account", "login --token", "join", "team"}) {
      if (line.rfind("    bash scripts/tarnctl " + key, 0) == 0) {
        readme[key] = line.substr(4, line.find('#') - 4);
      }
    }
  }
  ASSERT_EQ(readme.size(), 5u);

  const std::string clone = TempDir("clone");
  std::filesystem::create_directories(clone + "/scripts");
  std::filesystem::copy(Source("scripts"), clone + "/scripts",
                        std::filesystem::copy_options::recursive);
  auto step = [&](const std::string& where, const std::string& line, const std::string& want) {
    auto [out, rc] = ShellStatus("cd " + Quote(where) + " && " + line + " 2>&1");
    EXPECT_EQ(rc, 0) << line << " in " << where << ":\n" << out;
    EXPECT_NE(out.find(want), std::string::npos) << line << " in " << where << ":\n" << out;
    return out;
  };
  const std::string source = tarn::testenv::SourceDir(), entered = R"("seq":204)";
  step(source, readme["register"], "code 0");  // registers alice
  const std::string login = step(clone, loginLine, "code 0");
  std::smatch uid;
  ASSERT_TRUE(std::regex_search(login, uid, std::regex(R"("uid":"?([0-9]+))"))) << login;
  step(source, readme["login --account"], "code 0");
  std::string join = joinLine;
  const std::string placeholder = "<uid from login>";
  ASSERT_NE(join.find(placeholder), std::string::npos) << join;
  join.replace(join.find(placeholder), placeholder.size(), uid[1].str());
  step(clone, join, entered);
  step(source, readme["login --token"], "code 0");
  step(source, readme["join"], entered);
  step(source, readme["team"], entered);
  step(clone, teamLine, entered);
  // The screen's register line, in the clone: alice is known by now.
  auto [out, rc] = ShellStatus("cd " + Quote(clone) + " && " + registerLine + " 2>&1");
  EXPECT_NE(out.find("code 102 AccountExists"), std::string::npos) << registerLine << ":\n" << out;

  auto [st, ended] = run_.Stop(120s);
  ASSERT_TRUE(ended) << run_.Output() << "\nwhen killed:\n" << run_.Stuck();
  std::string last;
  std::ifstream(Source("build/last-run")) >> last;
  EXPECT_NE(last, dir_);
  std::error_code ec;
  std::filesystem::remove_all(clone, ec);
}

// Without --no-build, the run builds the folder whose programs it runs: a new folder is
// configured with the release preset there, one configured before is built as it is; the
// checkout's own build/release is left alone. A cmake of its own records what it is asked.
TEST_F(RunScript, BuildsWhereItRuns) {
  const std::string bin = dir_ + "/bin", calls = dir_ + "/cmake.calls";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/cmake") << "#!/bin/sh\necho \"$*\" >>" << Quote(calls) << "\n";
  std::filesystem::permissions(bin + "/cmake", std::filesystem::perms::owner_all);
  const std::string fresh = dir_ + "/fresh", configured = dir_ + "/configured";
  std::filesystem::create_directories(configured);
  std::ofstream(configured + "/CMakeCache.txt") << "# a build configured before\n";
  std::ofstream(configured + "/build.ninja") << "# its build file\n";
  struct Case {
    std::string build;
    std::vector<std::string> want;
  } cases[] = {
      {fresh,
       {"--preset release -B " + fresh, "--build " + fresh + " --target help",
        "--build " + fresh + " -j 1 --target login_web"}},
      {configured,
       {"--build " + configured + " --target help",
        "--build " + configured + " -j 1 --target login_web"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(calls);
    auto [out, rc] = ShellStatus("PATH=" + Quote(bin) + ":\"$PATH\" JOBS=1 bash " +
                                 Quote(Source("scripts/run")) + " --build-only --build-dir " +
                                 Quote(c.build) + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> got;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) got.push_back(line);
    ASSERT_EQ(got.size(), c.want.size()) << c.build << ":\n" << out;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i] << "\nwanted: " << c.want[i];
    }
  }
}

}  // namespace
}  // namespace e2e
