/*
 * Checks the JSON writer and reader against exact texts, exact error messages and a second parser.
 * Small records, tied to their JSON keys by TARN_RECORD, go out through Marshal, which keeps
 * container order, or MarshalSorted, which orders map keys as text and escapes HTML characters,
 * and come back through Unmarshal, either into the same types or into a Dyn. SampleHolder builds a
 * fresh filled record for the writing, round-trip, null and merge tests, so a test may change its
 * copy freely. The last test repeats the basic steps through DefaultCodec.
 */
#include "tarn/encoding/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "tarn/encoding/internal/nested.h"

namespace tarn::json {

struct Route {
  int32_t ID = 0;
  bool Internal = false;
  bool Stateful = false;
};
TARN_RECORD(Route, TARN_FIELD(ID, R"(json:"i")"), TARN_FIELD(Internal, R"(json:"n,omitempty")"),
            TARN_FIELD(Stateful, R"(json:"s,omitempty")"))

struct Item {
  std::string Name;
  double Score = 0;
};
TARN_RECORD(Item, TARN_FIELD(Name, R"(json:"name")"),
            TARN_FIELD(Score, R"(json:"score,omitempty")"))

struct Holder {
  int64_t UserID = 0;
  std::string Secret;
  std::vector<Item> Items;
  std::map<std::string, int32_t> Counts;
  std::shared_ptr<Item> Best;
  std::optional<int32_t> Maybe;
  Bytes Blob;
  Duration Wait{};
  TimePoint At;
  std::vector<std::string> Tags;
  Dyn Extra;
  std::map<int32_t, Route> Routes;
  std::array<uint16_t, 2> Pair{};
};
// The tags cover the ways a key can be chosen. A field without a tag uses its C++ name ("Items",
// "Wait"), a tag with an empty name keeps that name and only adds the option ("Maybe"), "-" leaves
// the field out, and for Pair the json part is picked out from behind a yaml one.
TARN_RECORD(Holder, TARN_FIELD(UserID, R"(json:"uid")"), TARN_FIELD(Secret, R"(json:"-")"),
            TARN_FIELD(Items), TARN_FIELD(Counts, R"(json:"counts,omitempty")"),
            TARN_FIELD(Best, R"(json:"best")"), TARN_FIELD(Maybe, R"(json:",omitempty")"),
            TARN_FIELD(Blob, R"(json:"blob,omitempty")"), TARN_FIELD(Wait),
            TARN_FIELD(At, R"(json:"at")"), TARN_FIELD(Tags, R"(json:"tags,omitempty")"),
            TARN_FIELD(Extra, R"(json:"extra,omitempty")"), TARN_FIELD(Routes, R"(json:"routes")"),
            TARN_FIELD(Pair, R"(yaml:"p" json:"pair")"))

struct Measure {
  std::string Label;
  float Ratio = 0;
  double Value = 0;
};
TARN_RECORD(Measure, TARN_FIELD(Label), TARN_FIELD(Ratio), TARN_FIELD(Value))

// A type with its own JSON form.
struct Point {
  int x = 0, y = 0;
  // The space after the comma is not what the writer itself puts in arrays, so a test can tell
  // that this text is passed on unchanged.
  std::string TarnJson() const { return "[" + std::to_string(x) + ", " + std::to_string(y) + "]"; }
  Error TarnFromJson(std::string_view json) {
    // Reading goes into a temporary first, so x and y keep their old values when the text is
    // refused.
    std::array<int, 2> v{};
    if (Error e = Unmarshal(json, &v)) return e;
    x = v[0];
    y = v[1];
    return nullptr;
  }
};

// A type with its own text form.
struct Level {
  int n = 0;
  // Every non-zero n is written as "high", and reading "high" gives 1, so only 0 and 1 survive a
  // round trip.
  std::string TarnText() const { return n == 0 ? "low" : "high"; }
  Error TarnFromText(std::string_view text) {
    if (text == "low")
      n = 0;
    else if (text == "high")
      n = 1;
    else
      return NewTextError("unknown level");
    return nullptr;
  }
};

// Its text is not valid JSON, which lets a test see that the writer checks what a type's own form
// returns.
struct BadJson {
  std::string TarnJson() const { return "{oops"; }
};

namespace {

Holder SampleHolder() {
  Holder h;
  // A double cannot hold this number and would round it to 9007199254740992, so a detour through
  // floating point shows up in the text.
  h.UserID = 9007199254740993;  // above 2^53: must keep every digit
  h.Secret = "hidden";
  // The first name holds a character that only the sorted style escapes; the second score is zero,
  // so omitempty drops it.
  h.Items = {{"a<b", 1.5}, {"c", 0}};
  h.Counts = {{"z", 1}, {"b", 2}};
  h.Best = std::make_shared<Item>(Item{"best", 2});
  h.Maybe = 7;
  h.Blob = {1, 2, 3};
  h.Wait = std::chrono::seconds(2);
  h.At = TimePoint::FromUnix(1700000000);
  h.Extra = Dyn::Map(DynMap{{Dyn("k"), Dyn(true)}});
  // Keys 2 and 10 sort differently as numbers and as text, where "10" comes before "2", so this
  // map tells the two writing styles apart.
  h.Routes = {{10, Route{10, true, false}}, {2, Route{2, false, true}}};
  h.Pair = {3, 4};
  return h;
}

// ---- writing -----------------------------------------------------------------------------------

TEST(Marshal, RecordFieldsInOrderWithTagsAndOmitEmpty) {
  Holder h = SampleHolder();
  auto [framework, err] = Marshal(h);
  ASSERT_FALSE(err) << err.Text();
  // std::map iterates its int keys numerically; the framework style keeps container order.
  EXPECT_EQ(framework,
            R"({"uid":9007199254740993,"Items":[{"name":"a<b","score":1.5},{"name":"c"}],)"
            R"("counts":{"b":2,"z":1},"best":{"name":"best","score":2},"Maybe":7,)"
            R"("blob":"AQID","Wait":2000000000,"at":"2023-11-14T22:13:20Z","extra":{"k":true},)"
            R"("routes":{"2":{"i":2,"s":true},"10":{"i":10,"n":true}},"pair":[3,4]})");

  auto [sorted, err2] = MarshalSorted(h);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(sorted,
            R"({"uid":9007199254740993,"Items":[{"name":"a\u003cb","score":1.5},{"name":"c"}],)"
            R"("counts":{"b":2,"z":1},"best":{"name":"best","score":2},"Maybe":7,)"
            R"("blob":"AQID","Wait":2000000000,"at":"2023-11-14T22:13:20Z","extra":{"k":true},)"
            R"("routes":{"10":{"i":10,"n":true},"2":{"i":2,"s":true}},"pair":[3,4]})");

  // Empty fields: omitempty ones vanish, the others are written as their zero values.
  auto [empty, err3] = Marshal(Holder{});
  ASSERT_FALSE(err3) << err3.Text();
  // Counts, Maybe, Blob, Tags and Extra are empty and marked omitempty, so they vanish. Items and
  // Routes lack the mark and appear as empty containers, while an unset shared pointer is written
  // as null.
  EXPECT_EQ(empty,
            R"({"uid":0,"Items":[],"best":null,"Wait":0,"at":"0001-01-01T00:00:00Z","routes":{},)"
            R"("pair":[0,0]})");
}

TEST(Marshal, DynAndTypedPathsAgree) {
  Holder h = SampleHolder();
  auto [typed, e1] = MarshalSorted(h);
  // Wrapping the record in a Dyn takes it through the writer for dynamic values, which must give
  // the same bytes as the typed one. Sorting both sides keeps map order from deciding the result.
  auto [dyn, e2] = MarshalSorted(Dyn(h));
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(typed, dyn);
  // The unsorted style can be compared byte for byte here because lists and records have a fixed
  // order and no map is involved.
  auto [typed_f, e3] = Marshal(std::vector<Route>{{1, true, false}, {2, false, false}});
  auto [dyn_f, e4] = Marshal(Dyn(std::vector<Route>{{1, true, false}, {2, false, false}}));
  ASSERT_FALSE(e3);
  ASSERT_FALSE(e4);
  EXPECT_EQ(typed_f, R"([{"i":1,"n":true},{"i":2}])");
  EXPECT_EQ(dyn_f, typed_f);
}

TEST(Marshal, FrameworkStyleLeavesHtmlCharactersAndMapOrderAlone) {
  DynMap m;
  m.Append(Dyn("b"), Dyn("<tag> & more"));
  m.Append(Dyn("a"), Dyn(int32_t{1}));
  auto [out, err] = Marshal(Dyn::Map(m));
  ASSERT_FALSE(err);
  // Searching for the escape prefix proves that "<", ">" and "&" were left as they are; the parsed
  // comparison below could not, since a parser turns escapes back into the same characters.
  EXPECT_EQ(out.find("\\u"), std::string::npos);
  // Order is not promised: compare through an independent parser.
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"({"a":1,"b":"<tag> & more"})"));
  EXPECT_NE(out.back(), '\n');

  auto [sorted, err2] = MarshalSorted(Dyn::Map(m));
  ASSERT_FALSE(err2);
  EXPECT_EQ(sorted, R"({"a":1,"b":"\u003ctag\u003e \u0026 more"})");
}

TEST(Marshal, SortedStyleOrdersKeysAsText) {
  std::unordered_map<int32_t, std::string> ids{{2, "two"}, {10, "ten"}, {-1, "neg"}, {100, "x"}};
  auto [typed, err] = MarshalSorted(ids);
  ASSERT_FALSE(err);
  // The keys are compared as written text, not as numbers: "-" has a lower byte value than the
  // digits, "10" is a prefix of "100" and so comes first, and "2" follows both.
  EXPECT_EQ(typed, R"({"-1":"neg","10":"ten","100":"x","2":"two"})");

  // Byte order, as std::map keeps its text keys: long shared prefixes, upper case, UTF-8.
  std::map<std::string, int> ordered;
  std::unordered_map<std::string, int> unordered;
  int i = 0;
  // The keys aim at the edges of a byte comparison: an empty key, keys that are prefixes of
  // others, differences that come only after many equal bytes, and UTF-8 lead bytes, which must
  // count as unsigned and so sort after "z".
  for (const char* k : {"prefix_long_b", "prefix_long_a", "prefix_lon", "prefix_long_", "Z", "a",
                        "\xc3\xa9", "", "prefix_long_aa", "10", "9", "zzzzzzzz", "zzzzzzzA",
                        "azzzzzzz", "\xe4\xb8\xadzzzzzz", "zzzzzAzz"}) {
    ordered[k] = i;
    // The index moves on only after both maps have stored it, so each key has the same value in
    // both and only the order can differ.
    unordered[k] = i++;
  }
  // Marshal keeps the order of std::map, which compares strings by unsigned bytes, so its text
  // serves as the expected answer for the sorted writer.
  auto [want, err3] = Marshal(ordered);
  auto [got, err4] = MarshalSorted(unordered);
  ASSERT_FALSE(err3);
  ASSERT_FALSE(err4);
  EXPECT_EQ(got, want);
  // The same through a Dyn, for small and large maps.
  for (int n : {10, 40}) {
    std::map<std::string, int> o;
    std::unordered_map<std::string, int> u;
    for (int k = 0; k < n; ++k) {
      // The multiplier scatters the keys: k = 0, 1, 2 give "0_k", "919_k", "838_k". It shares no
      // factor with 1000, so no key repeats within these sizes and both maps end up with n
      // entries.
      std::string key = std::to_string((k * 7919) % 1000) + "_k";
      o[key] = k;
      u[key] = k;
    }
    auto [w, e1] = Marshal(o);
    auto [g, e2] = MarshalSorted(Dyn(u));
    ASSERT_FALSE(e2);
    EXPECT_EQ(g, w);
  }

  DynMap m;
  m.Append(Dyn(uint64_t{2}), Dyn(1));
  // The inner map is filled with y before x, so the expected text also shows that sorting reaches
  // nested maps, not just the outer one.
  m.Append(Dyn(uint64_t{10}), Dyn::Map(DynMap{{Dyn("y"), Dyn(1)}, {Dyn("x"), Dyn(2)}}));
  auto [dyn, err2] = MarshalSorted(Dyn::Map(m, Type::Uint64));
  ASSERT_FALSE(err2);
  EXPECT_EQ(dyn, R"({"10":{"x":2,"y":1},"2":1})");
}

TEST(Marshal, NullAndEmptyContainers) {
  // A null list or map is written as null, but an empty one as [] or {}. Pointers are followed to
  // the value, here through two of them to -3. The float case needs the shortest digits for a
  // float: widened to double first, the same value would print as 0.3333333432674408. The last
  // number is the largest uint64, which a signed path could not hold.
  struct Case {
    Dyn v;
    const char* want;
  } cases[] = {
      {Dyn(), "null"},
      {Dyn::NullList(Type::Int32), "null"},
      {Dyn::List({}, Type::Int32), "[]"},
      {Dyn::NullMap(), "null"},
      {Dyn::Map(DynMap{}), "{}"},
      {Dyn::NullPointer(Type::Int32), "null"},
      {Dyn::Pointer(Dyn::Pointer(Dyn(int8_t{-3}), Type::Int8), Type::Pointer), "-3"},
      {Dyn::Array({Dyn(1), Dyn(2)}, Type::Int), "[1,2]"},
      {Dyn(std::chrono::milliseconds(1)), "1000000"},
      {Dyn(Bytes{}), R"("")"},
      {Dyn(1.0f / 3), "0.33333334"},
      {Dyn(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto [out, err] = Marshal(c.v);
    ASSERT_FALSE(err) << c.want << ": " << err.Text();
    EXPECT_EQ(out, c.want);
  }
}

TEST(Marshal, RefusesWhatJsonCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bad value sits inside a record, a list or a map key in some cases and stands alone in
  // others, so the error has to travel up from within as well as from the top.
  struct Case {
    Dyn v;
    const char* want;
  } cases[] = {
      {Dyn(Measure{"m", 0, nan}), "json: unsupported value: NaN"},
      {Dyn(Measure{"m", std::numeric_limits<float>::infinity(), 0}),
       "json: unsupported value: +Inf"},
      {Dyn::List({Dyn(1), Dyn(-std::numeric_limits<double>::infinity())}),
       "json: unsupported value: -Inf"},
      {Dyn::Other(Type::Func, 0x1234), "json: unsupported type: func()"},
      {Dyn::Other(Type::Chan, 0x1234), "json: unsupported type: chan"},
      {Dyn(std::complex<double>(1, 2)), "json: unsupported type: complex128"},
      {Dyn::Map(DynMap{{Dyn(true), Dyn(1)}}, Type::Bool),
       "json: unsupported type: map[bool]interface {}"},
  };
  for (const auto& c : cases) {
    for (bool sorted : {false, true}) {
      auto [out, err] = sorted ? MarshalSorted(c.v) : Marshal(c.v);
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Text(), c.want);
      // A failed write hands back no text, even where part of the value, such as the list's
      // leading 1, could have been written before the error was met.
      EXPECT_EQ(out, "");
    }
  }
  // The table wraps its records in a Dyn; this call repeats the NaN case through the typed writer,
  // which must give the same message.
  auto [out, err] = Marshal(Measure{"m", 0, nan});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
}

// A typed record that nests itself, as a tree of settings or a reply may.
struct Branch {
  std::vector<Branch> Kids;
};
TARN_RECORD(Branch, TARN_FIELD(Kids, R"(json:"k")"))

// The writer refuses what the reader would: values nested past the one bound both keep, as
// lists, maps, records and typed records, in both styles, without running out of stack however
// deep they are.
TEST(Marshal, OneNestingBoundForWriterAndReader) {
  using encoding::internal::Nest;
  // Each branch is an object holding an array: two levels.
  auto branch = [](int depth) {
    Branch b;
    // The starting branch counts as the first, so the loop adds one fewer than the total. Depth
    // 100 gives 50 branches and 100 levels, as the innermost empty array counts too; an odd depth
    // rounds up, so 101 gives 51 branches and 102 levels.
    for (int i = 1; i < (depth + 1) / 2; ++i) {
      Branch up;
      // Moving hands the whole chain to its new parent; copying would duplicate everything built
      // so far at each step.
      up.Kids.push_back(std::move(b));
      b = std::move(up);
    }
    return b;
  };
  // The values next to kMaxDepth pin the bound exactly: the bound itself must still pass and one
  // more must fail.
  for (int depth : {100, kMaxDepth - 1, kMaxDepth, kMaxDepth + 1, 10000}) {
    for (int kind = 0; kind < 4; ++kind) {
      // Kinds 0 to 2 build a Dyn of lists, maps or both. Kind 3 builds typed branches instead and
      // does not use the shape.
      const Nest shape = kind == 0 ? Nest::kLists : kind == 1 ? Nest::kMaps : Nest::kBoth;
      for (bool sorted : {false, true}) {
        const std::string what = (kind == 3 ? "records" : encoding::internal::NestName(shape)) +
                                 std::string(sorted ? " sorted" : "") + ", depth " +
                                 std::to_string(depth);
        std::string text;
        Error err;
        if (kind == 3) {
          Branch b = branch(depth);
          std::tie(text, err) = sorted ? MarshalSorted(b) : Marshal(b);
        } else {
          Dyn v = encoding::internal::Nested(depth, shape);
          std::tie(text, err) = sorted ? MarshalSorted(v) : Marshal(v);
        }
        // Neither outcome is taken for granted: an error is right only above the bound, and the
        // check after this block allows success only up to it. Together they catch a limit that is
        // off by one in either direction.
        if (err) {
          EXPECT_GT(depth, kMaxDepth) << what;
          EXPECT_EQ(err.Text(), "json: value nested too deeply") << what;
          EXPECT_EQ(text, "") << what;
          continue;
        }
        EXPECT_LE(depth, kMaxDepth) << what;
        // Text the writer accepted must be accepted by the reader too, which would fail if the
        // reader kept a smaller bound.
        Dyn back;
        Error rerr = Unmarshal(text, &back);
        EXPECT_FALSE(rerr) << what << ": " << rerr.Text();
      }
    }
  }
}

TEST(Marshal, OwnJsonAndTextForms) {
  std::map<std::string, Level> levels{{"a", {0}}, {"b", {1}}};
  auto [lv, err] = Marshal(levels);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(lv, R"({"a":"low","b":"high"})");
  // The own form is checked but written as it is, spaces included.
  auto [pts, err1] = Marshal(std::vector<Point>{{1, 2}});
  ASSERT_FALSE(err1) << err1.Text();
  EXPECT_EQ(pts, "[[1, 2]]");

  auto [bad, err2] = Marshal(std::vector<BadJson>(1));
  ASSERT_TRUE(err2);
  // The offset counts within the type's own text: in "{oops" the "o" is at 1. In the surrounding
  // array it would have been at 2.
  EXPECT_EQ(err2.Text(),
            "json: error calling MarshalJSON for type unknown: invalid character 'o' looking for "
            "beginning of object key string at offset 1");
  EXPECT_EQ(bad, "");

  std::vector<Point> back;
  ASSERT_FALSE(Unmarshal("[[5,6]]", &back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].x, 5);
  EXPECT_EQ(back[0].y, 6);
  std::map<std::string, Level> lback;
  ASSERT_FALSE(Unmarshal(R"({"x":"high"})", &lback));
  EXPECT_EQ(lback["x"].n, 1);
  // The hook's error comes back with its text unchanged, with no "json:" prefix. It does not end
  // the reading: "z" comes after the bad entry and is still stored, as the last check shows.
  Error e = Unmarshal(R"({"y":"medium","z":"high"})", &lback);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "unknown level");
  EXPECT_EQ(lback["z"].n, 1);
}

// ---- reading -----------------------------------------------------------------------------------

TEST(Unmarshal, RoundTripsARecordWithNestedContainers) {
  Holder h = SampleHolder();
  auto [text, err] = Marshal(h);
  ASSERT_FALSE(err);
  Holder back;
  Error e = Unmarshal(text, &back);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(back.UserID, h.UserID);
  EXPECT_EQ(back.Secret, "");  // "-" fields are neither written nor read
  ASSERT_EQ(back.Items.size(), 2u);
  EXPECT_EQ(back.Items[0].Name, "a<b");
  EXPECT_EQ(back.Items[0].Score, 1.5);
  EXPECT_EQ(back.Counts, h.Counts);
  ASSERT_TRUE(back.Best);
  EXPECT_EQ(back.Best->Name, "best");
  EXPECT_EQ(back.Maybe, std::optional<int32_t>(7));
  EXPECT_EQ(back.Blob, h.Blob);
  EXPECT_EQ(back.Wait, h.Wait);
  EXPECT_EQ(back.At, h.At);
  // Extra has no fixed type, so the reader builds a Dyn map for it from the JSON object.
  EXPECT_EQ(back.Extra.AsMap().Find("k")->AsBool(), true);
  ASSERT_EQ(back.Routes.size(), 2u);
  EXPECT_TRUE(back.Routes[10].Internal);
  EXPECT_TRUE(back.Routes[2].Stateful);
  EXPECT_EQ(back.Pair, h.Pair);
  auto [again, err2] = Marshal(back);
  ASSERT_FALSE(err2);
  // Writing the copy again compares the members not checked one by one above, such as the second
  // item and the route numbers.
  EXPECT_EQ(again, text);
}

TEST(Unmarshal, KeysMatchExactlyElseWithoutCaseAndUnknownKeysAreIgnored) {
  Item item;
  // The unknown key holds nested containers, so the reader has to skip a whole value, not just one
  // token, to find "SCORE" after it.
  Error e = Unmarshal(R"({"NAME":"x","Unknown":{"deep":[1,2,{"a":null}]},"SCORE":2.5})", &item);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(item.Name, "x");
  EXPECT_EQ(item.Score, 2.5);

  // An exact match wins over an earlier case-insensitive one.
  Route r;
  ASSERT_FALSE(Unmarshal(R"({"I":1,"i":2})", &r));
  EXPECT_EQ(r.ID, 2);
  // With the exact key first the result is 4: both spellings reach the same field, and the one
  // that comes later in the text stays.
  ASSERT_FALSE(Unmarshal(R"({"i":3,"I":4})", &r));
  EXPECT_EQ(r.ID, 4);
}

TEST(Unmarshal, NullClearsMapsListsAndPointersAndLeavesTheRestAlone) {
  // Starting from a filled record makes the difference visible. Null also empties the optional,
  // the bytes and the Dyn, while the number, the duration, the time and the fixed-size array keep
  // what they had.
  Holder h = SampleHolder();
  Error e =
      Unmarshal(R"({"uid":null,"Items":null,"counts":null,"best":null,"Maybe":null,)"
                R"("blob":null,"Wait":null,"at":null,"extra":null,"routes":null,"pair":null})",
                &h);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(h.UserID, 9007199254740993);
  EXPECT_TRUE(h.Items.empty());
  EXPECT_TRUE(h.Counts.empty());
  EXPECT_FALSE(h.Best);
  EXPECT_FALSE(h.Maybe);
  EXPECT_TRUE(h.Blob.empty());
  EXPECT_EQ(h.Wait, std::chrono::seconds(2));
  EXPECT_EQ(h.At, TimePoint::FromUnix(1700000000));
  EXPECT_TRUE(h.Extra.IsNil());
  EXPECT_TRUE(h.Routes.empty());
  EXPECT_EQ(h.Pair, (std::array<uint16_t, 2>{3, 4}));

  Route r{5, true, true};
  ASSERT_FALSE(Unmarshal("null", &r));
  EXPECT_EQ(r.ID, 5);
}

TEST(Unmarshal, MergesIntoExistingValues) {
  Holder h = SampleHolder();
  ASSERT_FALSE(
      Unmarshal(R"({"counts":{"b":5,"new":1},"best":{"score":9},"Items":[{"name":"q"}]})", &h));
  // Entries merge by key: "b" goes from 2 to 5, "new" is added, and "z" stays because the text
  // does not mention it.
  EXPECT_EQ(h.Counts, (std::map<std::string, int32_t>{{"b", 5}, {"new", 1}, {"z", 1}}));
  ASSERT_TRUE(h.Best);
  EXPECT_EQ(h.Best->Name, "best");  // the pointed-to record is filled in place
  EXPECT_EQ(h.Best->Score, 9);
  ASSERT_EQ(h.Items.size(), 1u);  // lists take the length of the text
  EXPECT_EQ(h.Items[0].Name, "q");

  std::array<int, 3> arr{1, 2, 3};
  // A fixed-size array cannot shrink, so elements past the end of the text are reset to zero, not
  // kept. Text that is too long is no error: in the next case 4 and 5 are dropped.
  ASSERT_FALSE(Unmarshal("[7]", &arr));
  EXPECT_EQ(arr, (std::array<int, 3>{7, 0, 0}));
  ASSERT_FALSE(Unmarshal("[1,2,3,4,5]", &arr));
  EXPECT_EQ(arr, (std::array<int, 3>{1, 2, 3}));
}

// Reads into a fresh zero value and returns the error text. Success gives an empty string, so a
// case that should fail but does not shows up as a plain mismatch in the tables below.
template <class T>
std::string ErrorOf(std::string_view text) {
  T v{};
  Error e = Unmarshal(text, &v);
  return e ? e.Text() : "";
}

TEST(Unmarshal, NumbersMustFitTheirTarget) {
  int8_t i8 = 0;
  ASSERT_FALSE(Unmarshal("-128", &i8));
  EXPECT_EQ(i8, -128);
  uint64_t u64 = 0;
  ASSERT_FALSE(Unmarshal("18446744073709551615", &u64));
  EXPECT_EQ(u64, 18446744073709551615u);
  float f = 0;
  // A number too small for a float rounds to zero and is accepted, unlike 1e39 below, which is too
  // large and is refused.
  ASSERT_FALSE(Unmarshal("1e-50", &f));
  EXPECT_EQ(f, 0.0f);
  double d = 0;
  ASSERT_FALSE(Unmarshal("-0.25e2", &d));
  EXPECT_EQ(d, -25);

  // Integer targets go by the spelling as well as the value: 1.0 and 1e2 are whole numbers but are
  // refused for their point and exponent. The others fall just outside their range, such as 128
  // for int8 and 2^63 for int64. Offsets point at the start of the number, so the leading space in
  // " 1e2" gives 1. A very long number is cut short in the message.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {ErrorOf<int8_t>("128"),
       "json: cannot unmarshal number 128 into Go value of type int8 at offset 0"},
      {ErrorOf<int32_t>("1.0"),
       "json: cannot unmarshal number 1.0 into Go value of type int32 at offset 0"},
      {ErrorOf<int32_t>(" 1e2"),
       "json: cannot unmarshal number 1e2 into Go value of type int32 at offset 1"},
      {ErrorOf<uint32_t>("-1"),
       "json: cannot unmarshal number -1 into Go value of type uint32 at offset 0"},
      {ErrorOf<int64_t>("9223372036854775808"),
       "json: cannot unmarshal number 9223372036854775808 into Go value of type int64 at offset 0"},
      {ErrorOf<float>("1e39"),
       "json: cannot unmarshal number 1e39 into Go value of type float32 at offset 0"},
      {ErrorOf<double>("1e309"),
       "json: cannot unmarshal number 1e309 into Go value of type float64 at offset 0"},
      {ErrorOf<int32_t>("1" + std::string(100, '0')),
       "json: cannot unmarshal number 1000000000000000000000000000000000000000... into Go value "
       "of type int32 at offset 0"},
      {ErrorOf<Duration>("1.5"),
       "json: cannot unmarshal number 1.5 into Go value of type time.Duration at offset 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Unmarshal, WrongJsonTypesAreErrorsAndTheRestIsStillRead) {
  // Inside records the message names the innermost record type and then the path of JSON keys. For
  // {"best":{"name":5}} that is Item.best.name, with the 5 at byte 16. Map keys are left out of
  // the path, so the route under "1" reads Route.routes.i. An integer map key is parsed as a
  // number, and the message gives the key's own offset.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {ErrorOf<int32_t>(R"("12")"),
       "json: cannot unmarshal string into Go value of type int32 at offset 0"},
      {ErrorOf<std::string>("12"),
       "json: cannot unmarshal number into Go value of type string at offset 0"},
      {ErrorOf<bool>("{}"), "json: cannot unmarshal object into Go value of type bool at offset 0"},
      {ErrorOf<std::vector<int>>("{}"),
       "json: cannot unmarshal object into Go value of type []int32 at offset 0"},
      {ErrorOf<Route>("[1]"),
       "json: cannot unmarshal array into Go value of type Route at offset 0"},
      {ErrorOf<std::map<std::string, bool>>("true"),
       "json: cannot unmarshal bool into Go value of type map[string]bool at offset 0"},
      {ErrorOf<std::map<int32_t, bool>>(R"({"x":true})"),
       "json: cannot unmarshal number x into Go value of type int32 at offset 1"},
      {ErrorOf<std::complex<double>>("1"),
       "json: cannot unmarshal number into Go value of type complex128 at offset 0"},
      {ErrorOf<Holder>(R"({"best":{"name":5}})"),
       "json: cannot unmarshal number into Go struct field Item.best.name of type string at offset "
       "16"},
      {ErrorOf<Holder>(R"({"routes":{"1":{"i":"x"}}})"),
       "json: cannot unmarshal string into Go struct field Route.routes.i of type int32 at offset "
       "20"},
      {ErrorOf<Bytes>(R"("!!")"), "illegal base64 data at input byte 0"},
      {ErrorOf<TimePoint>(R"("yesterday")"),
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse)"},
      {ErrorOf<DynMap>("[]"),
       "json: cannot unmarshal array into Go value of type map[string]interface {} at offset 0"},
      // A syntax error wins over an earlier type error.
      {ErrorOf<Route>(R"({"i":"x",})"),
       "invalid character '}' looking for beginning of object key string at offset 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  Item item;
  Error e = Unmarshal(R"({"name":1,"score":2})", &item);
  ASSERT_TRUE(e);
  // The mismatched field keeps its old value, and the score after it is still read although the
  // call returns an error.
  EXPECT_EQ(item.Name, "");
  EXPECT_EQ(item.Score, 2);
}

struct Node {
  std::string Name;
  std::shared_ptr<Node> Next;
};
TARN_RECORD(Node, TARN_FIELD(Name), TARN_FIELD(Next))

TEST(Unmarshal, ErrorsStaySmallForDeepOrLongInput) {
  // A chain of records deep enough that the full field path would be long.
  std::string text;
  // Each prefix is 8 bytes long, so 200 of them take 1600, and the 7 stands 8 bytes into the last
  // record: offset 1608, as expected below.
  for (int i = 0; i < 200; ++i) text += R"({"Next":)";
  text += R"({"Name":7})" + std::string(200, '}');
  Node n;
  Error e = Unmarshal(text, &n);
  ASSERT_TRUE(e);
  EXPECT_LT(e.Text().size(), 400u) << e.Text();
  // A search from the right limited to position 0 can match only at the start, so this is a prefix
  // test. The message keeps both ends of the path, the record name here and the last keys in the
  // next check, and puts dots for the middle.
  EXPECT_EQ(e.Text().rfind("json: cannot unmarshal number into Go struct field Node....", 0), 0u)
      << e.Text();
  EXPECT_NE(e.Text().find(".Next.Next.Name of type string at offset 1608"), std::string::npos)
      << e.Text();

  // The string holds 1048576 characters. The integer error names only the kind of value, and the
  // time error, which quotes its input, has to shorten it to stay under the limit.
  std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  int32_t i = 0;
  e = Unmarshal(big, &i);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into Go value of type int32 at offset 0");
  TimePoint t;
  e = Unmarshal(big, &t);
  ASSERT_TRUE(e);
  EXPECT_LT(e.Text().size(), 200u);
}

TEST(Unmarshal, IntoDynGivesFloat64NumbersAndMapsOfText) {
  Dyn v;
  ASSERT_FALSE(Unmarshal(R"({"n":1})", &v));
  // Find gives a pointer that is null when the key is absent, so the check has to stop the test
  // before the pointer is used.
  const Dyn* n = v.AsMap().Find("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type(), Type::Float64);
  EXPECT_EQ(n->AsFloat(), 1.0);

  DynMap m{{Dyn("keep"), Dyn(1)}, {Dyn("n"), Dyn(0)}};
  ASSERT_FALSE(Unmarshal(R"({"n":2,"add":"x"})", &m));
  // The existing map is added to, not replaced: "keep" stays an integer, "n" is overwritten with a
  // float64, and "add" makes three entries.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.Find("n")->AsFloat(), 2.0);
  EXPECT_EQ(m.Find("keep")->AsInt(), 1);

  // The casts give the null pointer a type, which the message then names; the call returns an
  // error and does not write through the pointer.
  EXPECT_EQ(Unmarshal("{}", static_cast<Dyn*>(nullptr)).Text(),
            "json: Unmarshal(nil *interface {})");
  EXPECT_EQ(Unmarshal("{}", static_cast<Route*>(nullptr)).Text(), "json: Unmarshal(nil *Route)");
}

TEST(Unmarshal, AgreesWithAnIndependentParser) {
  // In the raw string the backslashes reach the reader as JSON escapes, including a surrogate pair
  // that stands for one character.
  const char* doc = R"({"a":[1,-2.5e-3,true,false,null,"\u00e9\ud83d\ude00"],"b":{"c":{}},)"
                    R"("d":"tab\there","e":1e300})";
  Dyn v;
  ASSERT_FALSE(Unmarshal(doc, &v));
  auto [ours, err] = MarshalSorted(v);
  ASSERT_FALSE(err);
  // Comparing parsed values ignores spelling, so escapes and number formats may differ from the
  // document as long as they mean the same.
  EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(doc));
}

// ---- codec -------------------------------------------------------------------------------------

TEST(Codec, DefaultCodecFillsDynAndTypedTargets) {
  const encoding::Codec& c = *DefaultCodec;
  EXPECT_EQ(c.Name(), "json");
  // The record is wrapped in a Dyn for writing, yet its tags and omitempty still apply: Stateful
  // is false and leaves no "s" in the text.
  auto [text, err] = c.Marshal(Dyn(Route{7, true, false}));
  ASSERT_FALSE(err);
  EXPECT_EQ(text, R"({"i":7,"n":true})");

  Dyn any;
  ASSERT_FALSE(c.Unmarshal(text, &any));
  EXPECT_EQ(any.AsMap().Find("i")->AsFloat(), 7.0);
  Route r;
  ASSERT_FALSE(c.Unmarshal(text, &r));
  EXPECT_EQ(r.ID, 7);
  EXPECT_TRUE(r.Internal);
  std::vector<Route> list;
  ASSERT_FALSE(c.Unmarshal("[" + text + "]", &list));
  ASSERT_EQ(list.size(), 1u);
  int32_t n = 0;
  // Errors keep the same wording through the codec as from a direct Unmarshal call.
  Error e = c.Unmarshal(text, &n);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal object into Go value of type int32 at offset 0");
}

}  // namespace
}  // namespace tarn::json
