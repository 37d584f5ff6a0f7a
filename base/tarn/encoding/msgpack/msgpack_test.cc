#include "tarn/encoding/msgpack/msgpack.h"

#include <gtest/gtest.h>

#include <map>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "tarn/encoding/internal/mutations.h"
#include "tarn/encoding/internal/nested.h"
#include "tarn/encoding/json/json.h"

namespace msgpack_test {

struct Player {
  int64_t Id = 0;
  std::string Name;
};
TARN_RECORD(Player, TARN_FIELD(Id), TARN_FIELD(Name))

struct Tagged {
  int32_t Level = 0;
  std::string Nick;
  std::string Password;
  std::string Guild;
  int32_t secret = 0;
};
TARN_RECORD(Tagged, TARN_FIELD(Level, R"(msgpack:"lv")"), TARN_FIELD(Nick, R"(json:"n")"),
            TARN_FIELD(Password, R"(msgpack:"-")"),
            TARN_FIELD(Guild, R"(msgpack:"guild,omitempty")"), TARN_FIELD(secret))

}  // namespace msgpack_test

namespace tarn::msgpack {
namespace {

using msgpack_test::Player;
using msgpack_test::Tagged;

// The keys of a top-level map as a second reader (msgpack-cxx itself) sees them.
std::vector<std::string> MapKeys(const std::string& bytes) {
  ::msgpack::object_handle h = ::msgpack::unpack(bytes.data(), bytes.size());
  const ::msgpack::object& o = h.get();
  EXPECT_EQ(o.type, ::msgpack::type::MAP);
  std::vector<std::string> keys;
  if (o.type != ::msgpack::type::MAP) return keys;
  for (uint32_t i = 0; i < o.via.map.size; ++i)
    keys.push_back(o.via.map.ptr[i].key.as<std::string>());
  return keys;
}

TEST(MsgpackCodec, RecordIsAMapFromFieldName) {
  auto [bytes, err] = DefaultCodec->Marshal(Dyn(Player{7, "x"}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(MapKeys(bytes), (std::vector<std::string>{"Id", "Name"}));
  ::msgpack::object_handle h = ::msgpack::unpack(bytes.data(), bytes.size());
  auto m = h.get().as<std::map<std::string, ::msgpack::object>>();
  EXPECT_EQ(m["Id"].as<int64_t>(), 7);
  EXPECT_EQ(m["Name"].as<std::string>(), "x");
}

TEST(MsgpackCodec, TagsRenameSkipAndOmit) {
  auto [bytes, err] = DefaultCodec->Marshal(Dyn(Tagged{3, "n", "pw", "", 9}));
  ASSERT_FALSE(err);
  // Password is left out, the empty Guild is omitted, the lower-case field never takes part.
  EXPECT_EQ(MapKeys(bytes), (std::vector<std::string>{"lv", "Nick"}));
  auto [with_guild, err2] = DefaultCodec->Marshal(Dyn(Tagged{3, "n", "pw", "g", 9}));
  ASSERT_FALSE(err2);
  EXPECT_EQ(MapKeys(with_guild), (std::vector<std::string>{"lv", "Nick", "guild"}));
}

TEST(MsgpackCodec, TaggedRecordRoundTrip) {
  auto [bytes, err] = DefaultCodec->Marshal(Dyn(Tagged{3, "nick", "pw", "g", 9}));
  ASSERT_FALSE(err);
  Tagged out;
  ASSERT_FALSE(DefaultCodec->Unmarshal(bytes, &out));
  EXPECT_EQ(out.Level, 3);      // "lv" in the message
  EXPECT_EQ(out.Nick, "nick");  // "Nick" in the message, "n" in JSON
  EXPECT_EQ(out.Guild, "g");
  EXPECT_EQ(out.Password, "");
  EXPECT_EQ(out.secret, 0);
  // A key naming a left-out field doesn't fill it.
  auto [sneaky, err2] = DefaultCodec->Marshal(
      Dyn::Map({{Dyn("Password"), Dyn("x")}, {Dyn("secret"), Dyn(int32_t(1))}}));
  ASSERT_FALSE(err2);
  ASSERT_FALSE(DefaultCodec->Unmarshal(sneaky, &out));
  EXPECT_EQ(out.Password, "");
  EXPECT_EQ(out.secret, 0);
}

TEST(MsgpackCodec, RecordRoundTrip) {
  auto [bytes, err] = DefaultCodec->Marshal(Dyn(Player{-42, "ann"}));
  ASSERT_FALSE(err);
  Player out;
  Error e = DefaultCodec->Unmarshal(bytes, &out);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out.Id, -42);
  EXPECT_EQ(out.Name, "ann");
  std::vector<Player> many;
  auto [list, err2] = DefaultCodec->Marshal(Dyn(std::vector<Player>{{1, "a"}, {2, "b"}}));
  ASSERT_FALSE(err2);
  ASSERT_FALSE(DefaultCodec->Unmarshal(list, &many));
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[1].Name, "b");
}

TEST(MsgpackCodec, GenericRoundTripKeepsTypes) {
  TimePoint when = TimePoint::FromUnix(1709964307, 123);
  TimePoint old = TimePoint::FromUnix(-5, 1);
  DynMap m{{Dyn("neg"), Dyn(int64_t(-5))},
           {Dyn("big"), Dyn(uint64_t(18446744073709551615ull))},
           {Dyn("f32"), Dyn(1.5f)},
           {Dyn("f64"), Dyn(0.1)},
           {Dyn("text"), Dyn("hé")},
           {Dyn("bytes"), Dyn(Bytes{0, 255})},
           {Dyn("nil"), Dyn()},
           {Dyn("yes"), Dyn(true)},
           {Dyn("when"), Dyn(when)},
           {Dyn("old"), Dyn(old)},
           {Dyn("list"), Dyn(std::vector<int32_t>{1, 2})},
           {Dyn("nested"), Dyn(std::map<int64_t, std::string>{{1, "one"}})}};
  auto [bytes, err] = DefaultCodec->Marshal(Dyn::Map(m));
  ASSERT_FALSE(err);
  Dyn back;
  ASSERT_FALSE(DefaultCodec->Unmarshal(bytes, &back));
  const DynMap& b = back.AsMap();
  EXPECT_EQ(back.key(), Type::String);
  EXPECT_EQ(b.Find("neg")->AsInt(), -5);
  EXPECT_EQ(b.Find("big")->type(), Type::Uint64);
  EXPECT_EQ(b.Find("big")->AsUint(), 18446744073709551615ull);
  EXPECT_EQ(b.Find("f32")->type(), Type::Float32);
  EXPECT_EQ(b.Find("f64")->AsFloat(), 0.1);
  EXPECT_EQ(b.Find("text")->AsString(), "hé");
  EXPECT_EQ(b.Find("bytes")->AsBytes(), (Bytes{0, 255}));
  EXPECT_TRUE(b.Find("nil")->IsNil());
  EXPECT_TRUE(b.Find("yes")->AsBool());
  EXPECT_TRUE(b.Find("when")->AsTime() == when);
  EXPECT_TRUE(b.Find("old")->AsTime() == old);
  EXPECT_EQ(b.Find("list")->AsList()[1].AsInt(), 2);
  const Dyn* nested = b.Find("nested");
  EXPECT_EQ(nested->key(), Type::Any);
  EXPECT_EQ(nested->AsMap().Find(Dyn(int64_t(1)))->AsString(), "one");
}

// Floats keep their formats even when they hold whole numbers (msgpack-c would write those as
// integers), checked byte for byte against the format.
TEST(MsgpackCodec, WholeFloatsStayFloats) {
  struct Case {
    Dyn value;
    std::string bytes;
    Type type;
  };
  const Case cases[] = {
      {Dyn(2.0f), std::string("\xca\x40\x00\x00\x00", 5), Type::Float32},
      {Dyn(0.0f), std::string("\xca\x00\x00\x00\x00", 5), Type::Float32},
      {Dyn(-3.0), std::string("\xcb\xc0\x08\x00\x00\x00\x00\x00\x00", 9), Type::Float64},
      {Dyn(1e300), std::string("\xcb\x7e\x37\xe4\x3c\x88\x00\x75\x9c", 9), Type::Float64},
      {Dyn(1.5), std::string("\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00", 9), Type::Float64},
  };
  for (const Case& c : cases) {
    auto [bytes, err] = DefaultCodec->Marshal(c.value);
    ASSERT_FALSE(err);
    EXPECT_EQ(bytes, c.bytes) << c.value.AsFloat();
    Dyn back;
    ASSERT_FALSE(DefaultCodec->Unmarshal(bytes, &back));
    EXPECT_EQ(back.type(), c.type) << c.value.AsFloat();
    EXPECT_EQ(back.AsFloat(), c.value.AsFloat());
  }
}

TEST(MsgpackCodec, HostileInputIsRefusedCheaply) {
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"array of 2^32-1 announced in 5 bytes", std::string("\xdd\xff\xff\xff\xff", 5)},
      {"map of 2^32-1 announced", std::string("\xdf\xff\xff\xff\xff", 5)},
      {"text of 4 GiB announced", std::string("\xdb\xff\xff\xff\xff", 5)},
      {"truncated int", std::string("\xcd\x01", 2)},
      {"empty", std::string()},
      {"reserved byte", std::string("\xc1", 1)},
  };
  for (const auto& c : cases) {
    Dyn out;
    EXPECT_TRUE(DefaultCodec->Unmarshal(c.bytes, &out)) << c.name;
  }
  // A timestamp whose seconds no calendar holds stays bytes.
  std::string far("\xc7\x0c\xff\x00\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff", 15);
  Dyn ext;
  ASSERT_FALSE(DefaultCodec->Unmarshal(far, &ext));
  EXPECT_EQ(ext.type(), Type::Bytes);
  std::string deep(2000, '\x91');  // arrays nested 2000 deep
  deep += '\xc0';
  Dyn out;
  EXPECT_TRUE(DefaultCodec->Unmarshal(deep, &out));
}

// Inputs fuzzing found: what a document reads as writes out as something that reads back the
// same, in type and in bytes. A timestamp's nanoseconds may carry whole seconds, which count
// against the seconds' range.
TEST(MsgpackCodec, ReadsBackWhatItWrites) {
  struct Case {
    const char* name;
    std::string doc;
    Type type;
  };
  auto ts12 = [](uint32_t nsec, uint64_t sec) {
    std::string d("\xc7\x0c\xff", 3);
    for (int i = 0; i < 4; ++i) d += static_cast<char>(nsec >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) d += static_cast<char>(sec >> (56 - 8 * i));
    return d;
  };
  const uint64_t top = (uint64_t{1} << 62) - 1;
  std::vector<Case> cases = {
      {"seconds just under 2^62, nanoseconds of 4 s", ts12(0xffffffff, top), Type::Bytes},
      {"seconds just under 2^62, nanoseconds of 1 s", ts12(1000000000, top), Type::Bytes},
      {"seconds 2 under 2^62, nanoseconds of 1 s", ts12(1000000000, top - 1), Type::Time},
      {"seconds just over -2^62, nanoseconds of 4 s", ts12(0xffffffff, ~top + 1), Type::Time},
      {"seconds just under 2^62, nanoseconds under 1 s", ts12(999999999, top), Type::Time},
      {"64-bit form, nanoseconds over 1 s",
       std::string("\xd7\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10), Type::Time},
  };
  for (const Case& c : cases) {
    Dyn first;
    ASSERT_FALSE(DefaultCodec->Unmarshal(c.doc, &first)) << c.name;
    EXPECT_EQ(first.type(), c.type) << c.name;
    auto [once, err] = DefaultCodec->Marshal(first);
    ASSERT_FALSE(err) << c.name;
    Dyn back;
    ASSERT_FALSE(DefaultCodec->Unmarshal(once, &back)) << c.name;
    EXPECT_EQ(back.type(), first.type()) << c.name;
    auto [twice, err2] = DefaultCodec->Marshal(back);
    ASSERT_FALSE(err2) << c.name;
    EXPECT_EQ(twice, once) << c.name;
  }
}

// The writer refuses what the reader would: values nested past the one bound both keep (1,000
// containers), as lists, maps, map keys and records, without running out of stack.
TEST(MsgpackCodec, OneNestingBoundForWriterAndReader) {
  using encoding::internal::Nest;
  for (int depth : {100, 999, 1000, 1001, 10000}) {
    for (Nest shape : {Nest::kLists, Nest::kMaps, Nest::kBoth, Nest::kInKeys}) {
      const std::string what =
          std::string(encoding::internal::NestName(shape)) + ", depth " + std::to_string(depth);
      auto [bytes, err] = DefaultCodec->Marshal(encoding::internal::Nested(depth, shape));
      if (err) {
        EXPECT_GT(depth, 1000) << what;
        EXPECT_EQ(err.Text(), "msgpack: value nested too deeply") << what;
        continue;
      }
      EXPECT_LE(depth, 1000) << what;
      Dyn back;
      Error rerr = DefaultCodec->Unmarshal(bytes, &back);
      EXPECT_FALSE(rerr) << what << ": " << rerr.Text();
    }
  }
}

// A map of 320 entries (past the size at which maps are indexed) whose keys repeat: nil 32 times,
// 7 three times. It always reads as one entry per distinct key, the last value winning, and
// writes back to what reads the same.
TEST(MsgpackCodec, RepeatedKeysOfALargeMapAreOneEntry) {
  std::string doc("\xde\x01\x40", 3);  // map 16 of 320 entries
  for (int i = 0; i < 320; ++i) {
    if (i % 10 == 0) {
      doc += '\xc0';  // nil
    } else if (i == 7 || i == 77 || i == 177) {
      doc += '\x07';
    } else {
      doc += "\xcd";  // uint 16
      doc += static_cast<char>(i >> 8);
      doc += static_cast<char>(i & 0xff);
    }
    doc += static_cast<char>(i % 100);  // the value: a positive fixint
  }
  for (int round = 0; round < 50; ++round) {
    Dyn v;
    ASSERT_FALSE(DefaultCodec->Unmarshal(doc, &v));
    const DynMap& m = v.AsMap();
    ASSERT_EQ(m.size(), 320u - 31 - 2) << "round " << round;
    ASSERT_NE(m.Find(Dyn()), nullptr);
    EXPECT_EQ(m.Find(Dyn())->AsInt(), 10);  // the last nil key's value: entry 310
    ASSERT_NE(m.Find(Dyn(int64_t{7})), nullptr);
    EXPECT_EQ(m.Find(Dyn(int64_t{7}))->AsInt(), 77);  // entry 177
    auto [once, err] = DefaultCodec->Marshal(v);
    ASSERT_FALSE(err);
    Dyn back;
    ASSERT_FALSE(DefaultCodec->Unmarshal(once, &back));
    EXPECT_EQ(DefaultCodec->Marshal(back).first, once) << "round " << round;
  }
}

TEST(MsgpackCodec, Errors) {
  EXPECT_EQ(DefaultCodec->Marshal(Dyn(std::complex<double>(1, 2))).second.Text(),
            "msgpack: Encode(unsupported complex128)");
  Player p;
  auto [bytes, err] = DefaultCodec->Marshal(Dyn::Map({{Dyn("Id"), Dyn("seven")}}));
  ASSERT_FALSE(err);
  EXPECT_TRUE(DefaultCodec->Unmarshal(bytes, &p));
  EXPECT_EQ(DefaultCodec->Name(), "msgpack");
}

// Mutated documents must fail or decode, never crash or read out of bounds (run under ASan).
TEST(MsgpackCodec, MutatedInputNeverCrashes) {
  const std::string seed = std::string(
      "\x83\xa2Id\x07\xa4Name\xa1x\xa1L\x93\x01\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00\xd6\xff\x00\x00"
      "\x00\x01",
      31);
  encoding::internal::ForEachMutation(seed, 3000, [](const std::string& doc) {
    Dyn generic;
    Player out;
    (void)DefaultCodec->Unmarshal(doc, &generic);
    (void)DefaultCodec->Unmarshal(doc, &out);
  });
}

}  // namespace
}  // namespace tarn::msgpack
