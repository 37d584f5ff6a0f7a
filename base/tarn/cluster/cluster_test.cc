/*
 * Checks the text of the cluster and session enumerations, the JSON form of a push record and the
 * shared cancellation error. The cases call the library directly and need no running node or
 * transport.
 */
#include "tarn/cluster/cluster.h"

#include <gtest/gtest.h>

#include "tarn/encoding/json/json.h"
#include "tarn/session/session.h"

namespace tarn::cluster {
namespace {

TEST(ClusterText, EnumerationsNameKnownValuesAndFallBack) {
  struct Case {
    std::string_view got, want;
  };
  // Casts such as 0, 99 and -1 stand for numbers no enumerator has, and pin down the fallback of
  // each function.
  const Case cases[] = {
      {String(Kind::Gate), "gate"},
      {String(Kind::Node), "node"},
      {String(Kind::Mesh), "mesh"},
      {String(Kind::Master), "master"},
      {String(static_cast<Kind>(0)), "master"},
      {String(static_cast<Kind>(99)), "master"},
      {String(State::Shut), "shut"},
      {String(State::Work), "work"},
      {String(State::Busy), "busy"},
      {String(State::Hang), "hang"},
      {String(static_cast<State>(-1)), "shut"},
      {String(Event::Connect), "connect"},
      {String(Event::Reconnect), "reconnect"},
      {String(Event::Disconnect), "disconnect"},
      {String(static_cast<Event>(0)), ""},
      {String(static_cast<Event>(4)), ""},
      {String(Hook::Init), "init"},
      {String(Hook::Start), "start"},
      {String(Hook::Close), "close"},
      {String(Hook::Destroy), "destroy"},
      {String(static_cast<Hook>(7)), "init"},
      {session::String(session::Kind::Conn), "conn"},
      {session::String(session::Kind::User), "user"},
      {session::String(static_cast<session::Kind>(0)), ""},
      {session::String(static_cast<session::Kind>(3)), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Several rows expect the same word, so the index is what tells a failed row apart.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(ClusterText, ArgsCarryTheirMessageByReference) {
  auto msg = std::make_shared<Message>(Message{7, 2, Dyn(Bytes{1, 2})});
  PushArgs args{"g1", session::Kind::User, 42, msg};
  auto [json, err] = json::Marshal(args);
  ASSERT_FALSE(err) << err.Text();
  // The shared message is written in place as a nested object, the session kind as its number, and
  // the bytes 1 and 2 as the base64 text AQI=.
  EXPECT_EQ(json,
            R"({"GID":"g1","Kind":2,"Target":42,"Message":{"Seq":7,"Route":2,"Data":"AQI="}})");
}

TEST(ClusterText, CanceledIsOneError) {
  EXPECT_EQ(ErrCanceled(), ErrCanceled());
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
}

}  // namespace
}  // namespace tarn::cluster
