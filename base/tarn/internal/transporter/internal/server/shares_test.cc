// The link server's places in all, per host and per peer: who gives way to a proven newcomer.
#include "tarn/internal/transporter/internal/server/shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarn::transporter::server::internal {
namespace {

using Bound = Shares::Bound;

struct Step {
  const char* what;
  bool give;  // Give(holder) rather than Take
  uint64_t holder;
  const char* host;
  const char* peer;
  Bound bound;         // of the Take
  uint64_t displaced;  // whose place the Take took
  size_t total;        // counted afterwards
};

TEST(LinkShares, AProvenNewcomerTakesThePlaceHeldBeyondAFairShare) {
  Shares s({.total = 6, .perHost = 4, .perPeer = 2});
  const std::vector<Step> steps = {
      {"first of a peer", false, 1, "h1", "a", Bound::None, 0, 1},
      {"second of the peer", false, 2, "h1", "a", Bound::None, 0, 2},
      {"past the peer's share: its oldest goes", false, 3, "h1", "a", Bound::Peer, 1, 2},
      {"another peer of the host", false, 4, "h1", "b", Bound::None, 0, 3},
      {"the host full", false, 5, "h1", "b", Bound::None, 0, 4},
      // a and b hold two each; b got its latest more lately: the one that keeps dialling goes.
      {"a third peer, host full: the most recent of the largest", false, 6, "h1", "c", Bound::Host,
       4, 4},
      {"a third peer again: the largest, a", false, 7, "h1", "c", Bound::Host, 2, 4},
      {"the newcomer's peer at its share: its own oldest", false, 8, "h1", "c", Bound::Peer, 6, 4},
      {"another host", false, 9, "h2", "x", Bound::None, 0, 5},
      {"the server full", false, 10, "h2", "y", Bound::None, 0, 6},
      {"a third host: from the largest host's largest peer", false, 11, "h3", "z", Bound::Total, 7,
       6},
      {"a place given back", true, 10, "", "", Bound::None, 0, 5},
      {"a free place", false, 12, "h3", "z", Bound::None, 0, 6},
      // h1 holds 3 (a, b, c one each), h3 two, h2 one: h1 gives way, by its most recent peer.
      {"the server full again", false, 13, "h2", "x", Bound::Total, 8, 6},
      {"a displaced holder given back: no change", true, 7, "", "", Bound::None, 0, 6},
      {"a holder counted twice: no change", false, 13, "h2", "x", Bound::None, 0, 6},
      // Its own host holds as many as any: the server's bound is met within it, and there by
      // its own peer, which holds as many as any other.
      {"own host among the largest", false, 14, "h1", "a", Bound::Total, 3, 6},
  };
  for (const Step& st : steps) {
    if (st.give) {
      s.Give(st.holder);
    } else {
      Shares::Taken t = s.Take(st.holder, st.host, st.peer);
      EXPECT_EQ(t.bound, st.bound) << st.what;
      EXPECT_EQ(t.holder, st.displaced) << st.what;
    }
    EXPECT_EQ(s.Size(), st.total) << st.what;
  }
  EXPECT_EQ(s.OnHost("h1"), 2u);
  EXPECT_EQ(s.OfPeer("h1", "a"), 1u);
  EXPECT_EQ(s.OfPeer("h1", "b"), 1u);
  EXPECT_EQ(s.OfPeer("h1", "c"), 0u);
  EXPECT_EQ(s.OnHost("h2"), 2u);
  EXPECT_EQ(s.OnHost("h3"), 2u);
  for (uint64_t h : {5, 9, 11, 12, 13, 14}) s.Give(h);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.OnHost("h1"), 0u);
}

// Many peers of one host that each claim their share leave every peer of the host a place: the
// shares even out instead of the first comers keeping the host.
TEST(LinkShares, PeersOfAFullHostEndUpWithEvenShares) {
  Shares s({.total = 4096, .perHost = 512, .perPeer = 16});
  uint64_t next = 1;
  for (int p = 0; p < 34; ++p) {
    for (int i = 0; i < 16; ++i) s.Take(next++, "h", "squat-" + std::to_string(p));
  }
  EXPECT_EQ(s.OnHost("h"), 512u);
  for (int i = 0; i < 4; ++i) s.Take(next++, "h", "gate");
  EXPECT_EQ(s.OfPeer("h", "gate"), 4u);
  size_t least = 16, most = 0;
  for (int p = 0; p < 34; ++p) {
    size_t n = s.OfPeer("h", "squat-" + std::to_string(p));
    least = std::min(least, n);
    most = std::max(most, n);
  }
  EXPECT_EQ(s.OnHost("h"), 512u);
  EXPECT_LE(most - least, 1u);
}

}  // namespace
}  // namespace tarn::transporter::server::internal
