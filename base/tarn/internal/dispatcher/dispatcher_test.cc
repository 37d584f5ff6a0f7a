/*
 * Checks selection and lookup through the dispatcher's public methods, on instance lists built by
 * hand. Ins uses the instance id as the endpoint's host, so Pick can turn a selection back into an
 * id, and Picks repeats that on route 7 to give a sequence that compares with plain strings. The
 * tests go from single-threaded order and state rules to the copies each thread keeps and to
 * rebuilds under concurrent readers.
 */
#include "tarn/internal/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"

namespace tarn::dispatcher {
namespace {

// An instance serving the given routes; its endpoint names its id as host.
registry::InstancePtr Ins(std::string id, std::string state, std::vector<registry::Route> routes,
                          int64_t weight = 0, std::vector<cluster::Event> events = {}) {
  auto ins = std::make_shared<registry::ServiceInstance>();
  ins->ID = id;
  ins->Name = "node";
  ins->Kind = "node";
  ins->Alias = "alias-" + id;
  ins->State = std::move(state);
  ins->Routes = std::move(routes);
  ins->Events = std::move(events);
  ins->Endpoint = "drpc://" + id + ":1?is_secure=false";
  ins->Weight = weight;
  return ins;
}

const registry::Route kR7{.ID = 7};

// The instance id behind a selection's endpoint ("host:1" -> "host").
std::string Pick(const RoutePtr& route, std::string_view insID = {}) {
  auto [ep, err] = route->FindEndpoint(insID);
  // The angle brackets keep a failed selection from passing for an instance id.
  if (err) return "<" + err.Text() + ">";
  return ep->Address().substr(0, ep->Address().find(':'));
}

std::vector<std::string> Picks(Dispatcher& d, int n) {
  // The counter and current weights live in the route, not in the handle, so another call without
  // a rebuild in between carries the sequence on.
  auto [route, err] = d.FindRoute(7);
  EXPECT_FALSE(err);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Pick(route));
  return out;
}

using Strings = std::vector<std::string>;

TEST(Dispatcher, LookupsFailBeforeAnyListAndAfterAnEmptyOne) {
  Dispatcher d("rr");
  // Round 0 meets the empty tables a dispatcher starts with, round 1 those built from an empty
  // list after an instance had been there.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(d.FindRoute(7).second, errors::ErrNotFoundRoute);
    EXPECT_EQ(d.FindEvent(cluster::Event::Connect).second, errors::ErrNotFoundEvent);
    EXPECT_EQ(d.FindEndpoint("a").second, errors::ErrNotFoundEndpoint);
    EXPECT_TRUE(d.Endpoints()->empty());
    d.ReplaceServices({Ins("a", "work", {kR7})});
    d.ReplaceServices({});
  }
}

TEST(Dispatcher, RoundRobinStartsAtIndexOneAndRestartsAfterRebuild) {
  Dispatcher d("rr");
  // Given out of order: the lists are sorted by id.
  registry::Instances list{Ins("c", "work", {kR7}), Ins("a", "work", {kR7}),
                           Ins("b", "work", {kR7})};
  d.ReplaceServices(list);
  // Sorted, the list is a, b, c, and the counter gives indices 1, 2, 0, 1, 2.
  EXPECT_EQ(Picks(d, 5), (Strings{"b", "c", "a", "b", "c"}));
  d.ReplaceServices(list);
  // The rebuilt route counts from 0 again; had the old counter gone on, the next index would be 6
  // % 3 = 0, which is a.
  EXPECT_EQ(Picks(d, 3), (Strings{"b", "c", "a"}));
}

TEST(Dispatcher, SmoothWeightedRoundRobin) {
  struct Case {
    std::string name;
    std::vector<int64_t> weights;  // of instances a, b, c, ...
    int picks;
    Strings want;
  };
  // Fourteen picks are two cycles of 5-1-1, whose weights sum to 7. With 2-2 both stand at 2 and
  // the strict comparison keeps a, which drops to -2; next b wins with 4 against 0. With zero
  // weights no current weight ever moves, so the first entry wins each time.
  const Case cases[] = {
      {"5-1-1",
       {5, 1, 1},
       14,
       {"a", "a", "b", "a", "c", "a", "a", "a", "a", "b", "a", "c", "a", "a"}},
      {"tie goes to the earlier", {2, 2}, 4, {"a", "b", "a", "b"}},
      {"all zero", {0, 0, 0}, 3, {"a", "a", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d("wrr");
    registry::Instances list;
    for (size_t i = 0; i < c.weights.size(); ++i) {
      list.push_back(Ins(std::string(1, static_cast<char>('a' + i)), "work", {kR7}, c.weights[i]));
    }
    d.ReplaceServices(list);
    EXPECT_EQ(Picks(d, c.picks), c.want);
    // The same list again resets the current weights.
    d.ReplaceServices(list);
    EXPECT_EQ(Picks(d, c.picks), c.want);
  }
}

TEST(Dispatcher, StrategiesTakeWorkThenBusyAndNeverHangShutOrUnknown) {
  struct Case {
    std::string name;
    registry::Instances list;
    std::set<std::string> allowed;  // empty: "not found endpoint"
  };
  const Case cases[] = {
      {"work before busy",
       {Ins("a", "busy", {kR7}, 1), Ins("b", "work", {kR7}, 1), Ins("c", "hang", {kR7}, 9),
        Ins("d", "work", {kR7}, 1)},
       {"b", "d"}},
      {"busy when no work",
       {Ins("a", "busy", {kR7}, 1), Ins("b", "hang", {kR7}, 9), Ins("c", "shut", {kR7}, 9)},
       {"a"}},
      {"only hang, shut and unknown",
       {Ins("a", "hang", {kR7}, 1), Ins("b", "shut", {kR7}, 1), Ins("c", "idle", {kR7}, 1)},
       {}},
  };
  // The empty name and "random" both end up as the random strategy.
  for (const char* strategy : {"rr", "wrr", "", "random"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strategy) + ": " + c.name);
      Dispatcher d(strategy);
      d.ReplaceServices(c.list);
      std::set<std::string> seen;
      // Forty picks give each of two candidates twenty turns under "rr" and "wrr"; at even random
      // odds, missing one of them has a chance of about 2 in 2 to the 40th.
      for (const auto& p : Picks(d, 40)) seen.insert(p);
      if (c.allowed.empty()) {
        EXPECT_EQ(seen, std::set<std::string>{"<not found endpoint>"});
      } else {
        EXPECT_EQ(seen, c.allowed);
      }
      // A direct selection finds every instance, whatever its state.
      auto [route, err] = d.FindRoute(7);
      ASSERT_FALSE(err);
      for (const auto& ins : c.list) EXPECT_EQ(Pick(route, ins->ID), ins->ID);
      EXPECT_EQ(Pick(route, "zz"), "<not found endpoint>");
    }
  }
}

TEST(Dispatcher, RouteFlagsAndGroupComeFromTheFirstDeclaringInstance) {
  Dispatcher d("rr");
  // b comes first in the list and so creates both routes, though a sorts before it: the sort by id
  // comes later and moves entries only. The flags a declares are not merged in.
  d.ReplaceServices({
      Ins("b", "work", {{.ID = 7, .Internal = true}, {.ID = 8}}),
      Ins("a", "work",
          {{.ID = 7, .Stateful = true, .Authorized = true}, {.ID = 8, .Stateful = true}}),
  });
  auto [r7, err7] = d.FindRoute(7);
  ASSERT_FALSE(err7);
  EXPECT_EQ(r7->ID(), 7);
  EXPECT_TRUE(r7->Internal());
  EXPECT_FALSE(r7->Stateful());
  EXPECT_FALSE(r7->Authorized());
  EXPECT_EQ(r7->Group(), "alias-b");
  auto [r8, err8] = d.FindRoute(8);
  ASSERT_FALSE(err8);
  EXPECT_FALSE(r8->Stateful());
  EXPECT_EQ(r8->Group(), "alias-b");
}

TEST(Dispatcher, ModuloOneNode) {
  struct Case {
    std::string name;
    registry::Instances list;
    int64_t uid;
    std::string want;  // instance id, or "" for "not found endpoint"
  };
  // In sorted order 7 % 3 = 1 names b. The busy list holds one entry, so 3 % 1 = 0 names it.
  // INT64_MAX is odd, so modulo 2 it gives index 1, again b.
  const Case cases[] = {
      {"uid 7 of three goes to the second",
       {Ins("c", "work", {kR7}), Ins("a", "work", {kR7}), Ins("b", "work", {kR7})},
       7,
       "b"},
      {"busy when no work", {Ins("a", "hang", {kR7}), Ins("b", "busy", {kR7})}, 3, "b"},
      {"largest uid", {Ins("a", "work", {kR7}), Ins("b", "work", {kR7})}, INT64_MAX, "b"},
      {"zero uid", {Ins("a", "work", {kR7})}, 0, ""},
      {"negative uid", {Ins("a", "work", {kR7}), Ins("b", "work", {kR7})}, -1, ""},
      {"smallest uid", {Ins("a", "work", {kR7})}, INT64_MIN, ""},
      {"only hang and shut", {Ins("a", "hang", {kR7}), Ins("b", "shut", {kR7})}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d("");
    d.ReplaceServices(c.list);
    auto [route, rerr] = d.FindRoute(7);
    ASSERT_FALSE(rerr);
    auto [id, name, err] = route->ModuloOneNode(c.uid);
    if (c.want.empty()) {
      EXPECT_EQ(err, errors::ErrNotFoundEndpoint);
      continue;
    }
    ASSERT_FALSE(err);
    EXPECT_EQ(id, c.want);
    EXPECT_EQ(name, "alias-" + c.want);
  }
}

TEST(Dispatcher, AnUnparsableEndpointLeavesOnlyThatInstanceOut) {
  Dispatcher d("rr");
  auto bad = Ins("bad", "work", {kR7}, 0, {cluster::Event::Connect});
  // Ins always writes an endpoint that parses, so it is overwritten here. The cast is allowed
  // because the object itself was created non-const, and it has to come before the list is handed
  // over, as the tables keep this same pointer.
  const_cast<registry::ServiceInstance&>(*bad).Endpoint = "://bad:1";
  d.ReplaceServices({bad, Ins("a", "work", {kR7}), Ins("b", "hang", {})});

  EXPECT_EQ(d.FindEndpoint("bad").second, errors::ErrNotFoundEndpoint);
  // Only the skipped instance declared this event, so the event has no table entry at all.
  EXPECT_EQ(d.FindEvent(cluster::Event::Connect).second, errors::ErrNotFoundEvent);
  auto [ep, err] = d.FindEndpoint("b");  // any state
  ASSERT_FALSE(err);
  EXPECT_EQ(ep.Address(), "b:1");
  EXPECT_EQ(ep.Scheme(), "drpc");
  // Instance b declares no route, which leaves a as the one entry: any counter value modulo 1 is
  // index 0.
  EXPECT_EQ(Picks(d, 2), (Strings{"a", "a"}));

  std::map<std::string, std::string> visited;
  d.VisitEndpoints([&](const std::string& id, const endpoint::Endpoint& e) {
    visited[id] = e.Address();
    return true;
  });
  EXPECT_EQ(visited, (std::map<std::string, std::string>{{"a", "a:1"}, {"b", "b:1"}}));
  EXPECT_EQ(d.Endpoints()->size(), 2u);
  int calls = 0;
  // The visitor says false on its first call, so the second instance is not visited.
  d.VisitEndpoints([&](const std::string&, const endpoint::Endpoint&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

TEST(Dispatcher, EventVisitsWorkBusyHangShutInListOrderAndStops) {
  Dispatcher d("rr");
  auto ev = [](std::string id, std::string state) {
    return Ins(std::move(id), std::move(state), {}, 0, {cluster::Event::Disconnect});
  };
  // x1 has a state that belongs to no list and n declares no event, so the visit reaches neither.
  // w2 stands before w1 to show that events are not sorted by id.
  d.ReplaceServices({ev("s1", "shut"), ev("h1", "hang"), ev("w2", "work"), ev("b1", "busy"),
                     ev("w1", "work"), ev("x1", "idle"), Ins("n", "work", {})});
  auto [event, err] = d.FindEvent(cluster::Event::Disconnect);
  ASSERT_FALSE(err);
  EXPECT_EQ(event->event(), cluster::Event::Disconnect);
  Strings order;
  event->VisitEndpoints([&](const ServiceEndpoint& e) {
    order.push_back(e.insID);
    return true;
  });
  EXPECT_EQ(order, (Strings{"w2", "w1", "b1", "h1", "s1"}));
  order.clear();
  event->VisitEndpoints([&](const ServiceEndpoint& e) {
    order.push_back(e.insID);
    // The third entry is recorded before the visitor says false, so the visit ends within the busy
    // list, before h1.
    return order.size() < 3;
  });
  EXPECT_EQ(order, (Strings{"w2", "w1", "b1"}));
}

TEST(Dispatcher, ManyDispatchersOnOneThreadKeepTheirOwnTables) {
  std::vector<std::unique_ptr<Dispatcher>> all;
  // Seven dispatchers are more than the four copies a thread keeps, so on each turn through them a
  // dispatcher finds its copy already replaced.
  for (int i = 0; i < 7; ++i) {
    all.push_back(std::make_unique<Dispatcher>("rr"));
    all.back()->ReplaceServices({Ins("d" + std::to_string(i), "work", {kR7})});
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < all.size(); ++i) {
      auto [route, err] = all[i]->FindRoute(7);
      ASSERT_FALSE(err);
      // In round 0 the fifth dispatcher takes over the first one's slot, and both are at version
      // 1: only clearing the slot's tables keeps this lookup from answering with d0.
      EXPECT_EQ(Pick(route), "d" + std::to_string(i + round));
      // The next round sees each rebuild at once.
      all[i]->ReplaceServices({Ins("d" + std::to_string(i + round + 1), "work", {kR7})});
    }
  }
}

TEST(Dispatcher, HeldRouteSurvivesRebuildsWhileOthersPick) {
  Dispatcher d("wrr");
  registry::Instances one{Ins("a", "work", {kR7}, 1), Ins("b", "work", {kR7}, 2)};
  registry::Instances two{Ins("c", "work", {kR7}, 1)};
  d.ReplaceServices(one);
  auto [held, err] = d.FindRoute(7);
  ASSERT_FALSE(err);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto [r, e] = d.FindRoute(7);
        if (e) {
          bad++;
          continue;
        }
        std::string p = Pick(r);
        // A reader may see either list at any moment, so all three ids are right; an error or any
        // other id counts as bad.
        if (p != "a" && p != "b" && p != "c") bad++;
      }
    });
  }
  for (int i = 0; i < 200; ++i) d.ReplaceServices(i % 2 ? one : two);
  stop = true;
  // Destroying the jthreads joins them. That has to follow the store to stop, the one thing their
  // loops watch, and precede the final read of bad.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // The old snapshot still answers from its own tables.
  std::set<std::string> seen;
  // Weights 1 and 2 cycle as b, a, b, so six picks show both ids wherever the readers left the
  // current weights.
  for (int i = 0; i < 6; ++i) seen.insert(Pick(held));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tarn::dispatcher
