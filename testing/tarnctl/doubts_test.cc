// The doubts tool against a real Redis: an entry held in doubt is listed under its battle
// server's host, and resolving it moves the ledger on as the node would have, had it seen the
// outcome; an entry owed stays listed until the next call makes it.
#include "testing/tarnctl/doubts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stop_token>
#include <string>

#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/testing/fixture.h"
#include "testing/support/services.h"

namespace tarnctl {
namespace {

namespace svc = battlemgr::service;

class Doubts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!battlemgr::fixture::RequireEtcdAndRedis()) GTEST_SKIP();
    redis::Config cfg;
    cfg.Addrs = {tarn::testenv::RedisAddr()};
    auto [inst, err] = redis::NewInstance(cfg);
    ASSERT_FALSE(err) << err.Text();
    rc_ = std::make_shared<redis::Client>(inst, std::stop_token{});
    host_ = "10.97.0." + std::to_string(::getpid() % 250);
    ASSERT_FALSE(rc_->Do({"DEL", svc::Ledger::ServerDoubtIndex(host_)}).second);
  }
  // The entries listed under this test's host, by key.
  std::map<std::string, DoubtEntry> Listed() {
    auto [entries, err] = ListDoubts(*rc_, host_);
    EXPECT_FALSE(err) << err.Text();
    std::map<std::string, DoubtEntry> out;
    for (auto& e : entries) out[e.key] = e;
    return out;
  }
  std::shared_ptr<redis::Client> rc_;
  std::string host_;
};

// One entry of each kind held in doubt, resolved one way or the other; what each leaves.
TEST_F(Doubts, ListedPerHostAndResolvedThroughTheLedgersMoves) {
  const std::string room = "doubts-" + std::to_string(::getpid());
  // A start's cost in doubt.
  svc::Ledger start(rc_, 8001, room, host_);
  ASSERT_EQ(start.ClaimPreCost(10).first.result, svc::ClaimResult::kClaimed);
  ASSERT_EQ(start.Doubt(svc::kOpCost, 10).first, svc::HolderResult::kDone);
  // A removal in doubt.
  svc::Ledger removal(rc_, 8002, room, host_, svc::ledger::Kind::kItems);
  ASSERT_EQ(removal.ClaimRemove(2, "10000x2").first.result, svc::ClaimResult::kClaimed);
  ASSERT_EQ(removal.RemoveDoubt(svc::DoubtCause::kOutage).first, svc::HolderResult::kDone);
  // A settlement in doubt.
  svc::Ledger pay(rc_, 8003, room, host_, svc::ledger::Kind::kSettle);
  ASSERT_EQ(pay.ClaimPay().first.result, svc::ClaimResult::kClaimed);
  ASSERT_EQ(pay.PayDoubt(svc::DoubtCause::kOutage).first, svc::HolderResult::kDone);

  auto listed = Listed();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[start.Key()].fields["doubt_cost"], "10");
  EXPECT_NE(DoubtLine(listed[removal.Key()]).find("doubt_remove=2"), std::string::npos);

  // Not in doubt there: refused, nothing moves.
  EXPECT_TRUE(ResolveDoubt(rc_, start.Key(), svc::kOpRefund, true, "test"));
  EXPECT_TRUE(ResolveDoubt(rc_, "battle_energy:nothing", svc::kOpCost, true, "test"));

  // The cost was made: the energy is taken, and the settle gives back what was not used.
  ASSERT_FALSE(ResolveDoubt(rc_, start.Key(), svc::kOpCost, true, "test"));
  EXPECT_TRUE(ResolveDoubt(rc_, start.Key(), svc::kOpCost, true, "test")) << "resolved twice";
  svc::Ledger settle(rc_, 8001, room, host_);
  auto [claim, err] = settle.ClaimSettle(10, 4);
  ASSERT_FALSE(err);
  EXPECT_EQ(claim.result, svc::ClaimResult::kClaimed);
  EXPECT_EQ(claim.found, "pre");
  EXPECT_EQ(claim.give - claim.actual, 6);
  // The removal was not made: the player's next removal goes.
  ASSERT_FALSE(ResolveDoubt(rc_, removal.Key(), svc::kOpRemove, false, "test"));
  svc::Ledger next(rc_, 8002, room, host_, svc::ledger::Kind::kItems);
  EXPECT_EQ(next.ClaimRemove(1, "10000x1").first.result, svc::ClaimResult::kClaimed);
  // The settlement was not made: owed, and listed until a report settles it.
  ASSERT_FALSE(ResolveDoubt(rc_, pay.Key(), svc::kOpPay, false, "test"));
  listed = Listed();
  EXPECT_EQ(listed.count(pay.Key()), 1u);
  EXPECT_EQ(listed[pay.Key()].fields["owed_pay"], "1");
  svc::Ledger report(rc_, 8003, room, host_, svc::ledger::Kind::kSettle);
  EXPECT_EQ(report.ClaimPay().first.result, svc::ClaimResult::kClaimed);
  ASSERT_EQ(report.Paid("shown").first, svc::HolderResult::kDone);
  EXPECT_EQ(Listed().count(pay.Key()), 0u);
}

// The tool's own command line: lists, resolves, and says what it could not.
TEST_F(Doubts, TheCommand) {
  const std::string room = "doubts-cmd-" + std::to_string(::getpid());
  svc::Ledger start(rc_, 8011, room, host_);
  ASSERT_EQ(start.ClaimPreCost(10).first.result, svc::ClaimResult::kClaimed);
  ASSERT_EQ(start.Doubt(svc::kOpCost, 10).first, svc::HolderResult::kDone);
  std::string printed;
  auto out = [&](const std::string& l) { printed += l + "\n"; };
  EXPECT_EQ(DoubtsCommand(tarn::testenv::RedisAddr(), {"list"}, {{"host", host_}}, out), 0);
  EXPECT_NE(printed.find(start.Key()), std::string::npos) << printed;
  EXPECT_NE(printed.find("host " + host_ + ": 1 listed"), std::string::npos) << printed;
  EXPECT_EQ(DoubtsCommand(tarn::testenv::RedisAddr(), {"resolve"},
                          {{"key", start.Key()}, {"op", "cost"}}, out),
            1);
  EXPECT_EQ(DoubtsCommand(tarn::testenv::RedisAddr(), {"resolve"},
                          {{"key", start.Key()}, {"op", "cost"}, {"none", ""}}, out),
            0);
  EXPECT_TRUE(Listed().empty());
}

}  // namespace
}  // namespace tarnctl
