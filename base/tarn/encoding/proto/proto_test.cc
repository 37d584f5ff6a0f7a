#include "tarn/encoding/proto/proto.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "tarn/encoding/json/json.h"

namespace proto_test {

struct Player {
  int64_t Id = 0;
  std::string Name;
};
TARN_RECORD(Player, TARN_FIELD(Id), TARN_FIELD(Name))

}  // namespace proto_test

namespace tarn::proto {
namespace {

using google::protobuf::StringValue;

constexpr const char* kRefuseMarshal =
    "can't marshal a value that not implements proto.Buffer interface";
constexpr const char* kRefuseUnmarshal =
    "can't unmarshal to a value that not implements proto.Buffer";

TEST(ProtoCodec, MarshalsMessagesInEveryCarrier) {
  StringValue sv;
  sv.set_value("hello");
  const std::string want = sv.SerializeAsString();
  auto shared = std::make_shared<StringValue>(sv);
  Dyn carriers[] = {Dyn(sv), Message(sv), Ref(sv), Message(shared),
                    Dyn::Pointer(Dyn(sv), Type::Record)};
  for (const Dyn& d : carriers) {
    auto [bytes, err] = DefaultCodec->Marshal(d);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(bytes, want);
  }
  EXPECT_EQ(DefaultCodec->Name(), "proto");
}

TEST(ProtoCodec, RefusesWhatIsNoMessage) {
  Dyn others[] = {Dyn(proto_test::Player{7, "x"}), Dyn(5), Dyn(), Dyn("text"),
                  Dyn::NullPointer(Type::Record)};
  for (const Dyn& d : others) {
    auto [bytes, err] = DefaultCodec->Marshal(d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), kRefuseMarshal);
    EXPECT_TRUE(bytes.empty());
  }
  proto_test::Player p;
  Dyn d;
  EXPECT_EQ(DefaultCodec->Unmarshal("", &p).Text(), kRefuseUnmarshal);
  EXPECT_EQ(DefaultCodec->Unmarshal("", &d).Text(), kRefuseUnmarshal);
}

TEST(ProtoCodec, UnmarshalsIntoMessages) {
  StringValue in;
  in.set_value("round trip");
  auto [bytes, err] = DefaultCodec->Marshal(Ref(in));
  ASSERT_FALSE(err);
  StringValue out;
  ASSERT_FALSE(DefaultCodec->Unmarshal(bytes, &out));
  EXPECT_EQ(out.value(), "round trip");
  // A truncated field is the wire format's error.
  Error bad = DefaultCodec->Unmarshal(std::string("\x0a\x05hi", 4), &out);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "proto: cannot parse invalid wire-format data");
}

// The writer refuses what the reader would: a message nested past the reader's bound (100
// messages below the top, a map's entries counting as messages) is refused at the write, and
// every message written reads back equal, nested in lists or in maps.
TEST(ProtoCodec, OneNestingBoundForWriterAndReader) {
  using google::protobuf::Value;
  auto nest = [](int depth, bool maps) {
    auto v = std::make_shared<Value>();
    v->set_string_value("x");
    for (int i = 0; i < depth; ++i) {
      auto up = std::make_shared<Value>();
      if (maps) {
        (*up->mutable_struct_value()->mutable_fields())["k"] = *v;  // Struct, entry, Value
      } else {
        *up->mutable_list_value()->add_values() = *v;  // ListValue, Value
      }
      v = up;
    }
    return v;
  };
  int refused = 0;
  for (int depth : {10, 33, 34, 49, 50, 51, 100, 1000}) {
    for (bool maps : {false, true}) {
      auto v = nest(depth, maps);
      auto [bytes, err] = DefaultCodec->Marshal(Message(v));
      if (err) {
        EXPECT_EQ(err.Text(), "proto: message nested too deeply");
        ++refused;
        continue;
      }
      Value back;
      Error rerr = DefaultCodec->Unmarshal(bytes, &back);
      ASSERT_FALSE(rerr) << depth << (maps ? " maps" : " lists") << ": " << rerr.Text();
      EXPECT_EQ(back.SerializeAsString(), v->SerializeAsString()) << depth;
    }
  }
  EXPECT_GT(refused, 0);
  // A message type that cannot hold itself is written without a look at its depth.
  StringValue flat;
  flat.set_value("x");
  EXPECT_FALSE(DefaultCodec->Marshal(Ref(flat)).second);
}

}  // namespace
}  // namespace tarn::proto
