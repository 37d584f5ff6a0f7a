#include "tarn/encoding/proto/proto.h"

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

}  // namespace
}  // namespace tarn::proto
