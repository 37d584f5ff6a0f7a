/*
 * Checks lookup, merge, write and index parsing on small trees built by hand. Trees are compared
 * through a compact text form, so one expected string covers structure, values and entry order at
 * once. The lookup and write tests run tables of cases in which a null expectation stands for a
 * key not found or a write refused.
 */
#include "tarn/config/tree.h"

#include <gtest/gtest.h>

namespace tarn::config {
namespace {

Dyn Tbl(std::initializer_list<DynMap::Entry> entries) { return MakeTable(DynMap(entries)); }
Dyn Lst(std::initializer_list<Dyn> items) { return Dyn::List(DynList(items)); }
Dyn Txt(const char* s) { return Dyn::Text(s); }

// A readable form for comparing trees: {k:v,...} [a,b] text numbers ~ (nothing).
std::string Show(const Dyn& d) {
  // Texts appear without quotes, so a text "7" and the number 7 look the same. Kinds not handled
  // here, fixed arrays among them, come out as "?".
  switch (d.type()) {
    case Type::Nil:
      return "~";
    case Type::String:
      return d.AsString();
    case Type::Int64:
      return std::to_string(d.AsInt());
    case Type::Map: {
      std::string out = "{";
      for (const auto& [k, v] : d.AsMap()) {
        // The opening bracket is already in out, so a size above 1 means an entry came before and
        // needs a comma.
        if (out.size() > 1) out += ',';
        out += Show(k) + ":" + Show(v);
      }
      return out + "}";
    }
    case Type::List: {
      std::string out = "[";
      for (const auto& v : d.AsList()) {
        if (out.size() > 1) out += ',';
        out += Show(v);
      }
      return out + "]";
    }
    default:
      return "?";
  }
}

// The fixture holds port twice, as 1 in the section local of etc and as 2 in the top-level
// etc.local, so the value found tells which path a lookup took. The only key in odd is a number,
// which makes IsTable refuse it.
DynMap Top() {
  return DynMap{
      {Txt("etc"), Tbl({{Txt("log"), Tbl({{Txt("level"), Txt("warn")}})},
                        {Txt("servers"), Lst({Txt("a"), Txt("b")})},
                        {Txt("local"), Tbl({{Txt("port"), Dyn(int64_t{1})}})},
                        {Txt("rows"), Lst({Tbl({{Txt("id"), Dyn(int64_t{7})}})})},
                        {Txt("name"), Txt("x")}})},
      {Txt("etc.local"), Tbl({{Txt("port"), Dyn(int64_t{2})}})},
      {Txt("odd"), Dyn::Map(DynMap{{Dyn(int64_t{1}), Txt("one")}}, Type::Any)},
  };
}

TEST(LookupKey, WalksTablesListsAndDottedFileNames) {
  DynMap top = Top();
  struct Case {
    const char* key;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"etc.log.level", "warn"},
      {"etc.log", "{level:warn}"},
      {"etc.log.missing", nullptr},
      {"etc.servers.1", "b"},
      {"etc.servers.+0", "a"},
      {"etc.servers.2", nullptr},
      {"etc.servers.x", nullptr},
      {"etc.servers.-1", nullptr},
      {"etc.servers.", nullptr},
      {"etc.rows.0.id", "7"},
      {"etc.name.more", nullptr},  // a text has no children
      {"etc.local.port", "2"},     // the file etc.local wins over the section local of etc
      {"etc.local", "{port:2}"},
      {"odd.1", nullptr},  // tables with other keys are not walked
      {"", nullptr},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    const Dyn* got = LookupKey(top, c.key);
    if (c.want == nullptr) {
      // The message shows the node found by mistake, guarding against null because it is built
      // from the same pointer.
      EXPECT_EQ(got, nullptr) << c.key << " found " << (got ? Show(*got) : "");
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(Show(*got), c.want) << c.key;
    }
  }
  EXPECT_EQ(LookupKey(DynMap{}, "etc"), nullptr);

  // Without the file etc.local, the section local inside etc answers.
  DynMap only_etc{{Txt("etc"), *top.Find("etc")}};
  // Stops the test on null, as the next line dereferences the result of the same lookup.
  ASSERT_NE(LookupKey(only_etc, "etc.local.port"), nullptr);
  EXPECT_EQ(Show(*LookupKey(only_etc, "etc.local.port")), "1");
}

TEST(MergeTables, OverridesAtEveryDepthAndKeepsRemovedKeys) {
  DynMap old{{Txt("etc"),
              Tbl({{Txt("log"), Tbl({{Txt("level"), Txt("warn")}, {Txt("file"), Txt("a.log")}})},
                   {Txt("list"), Lst({Txt("a"), Txt("b"), Txt("c")})},
                   {Txt("n"), Dyn(int64_t{1})},
                   {Txt("t"), Tbl({{Txt("k"), Txt("v")}})}})}};
  // Each entry covers one merge rule: log merges and keeps file, list is replaced whole, n is
  // overridden by an explicit empty value, t changes from table to text, and new and other are
  // added.
  DynMap add{{Txt("etc"), Tbl({{Txt("log"), Tbl({{Txt("level"), Txt("info")}})},
                               {Txt("list"), Lst({Txt("z")})},
                               {Txt("n"), Dyn()},
                               {Txt("t"), Txt("flat")},
                               {Txt("new"), Txt("y")}})},
             {Txt("other"), Tbl({})}};
  DynMap merged = MergeTables(old, add);
  // The string pins the order too: a replaced key keeps its place and an added one goes last.
  EXPECT_EQ(Show(MakeTable(merged)),
            "{etc:{log:{level:info,file:a.log},list:[z],n:~,t:flat,new:y},other:{}}");
  // The old tree is untouched.
  EXPECT_EQ(Show(*LookupKey(old, "etc.log.level")), "warn");
}

TEST(SetKey, BuildsTablesAndListsOrFailsWithoutChange) {
  // For etc.servers.4.k the list grows from 2 to 5 elements, slots 2 and 3 stay empty, and slot 4
  // becomes a table for k. For etc.new.0.1 index 0 fits the new list, but the list made inside it
  // has one element too, so index 1 overflows.
  struct Case {
    const char* key;
    const char* want;  // the etc file afterwards, or nullptr when Set fails
  } cases[] = {
      {"etc.a.b", "{servers:[a,b],a:{b:V}}"},
      {"etc.servers.3", "{servers:[a,b,~,V]}"},
      {"etc.servers.0", "{servers:[V,b]}"},
      {"etc.servers.1.k", "{servers:[a,{k:V}]}"},
      {"etc.servers.4.k", "{servers:[a,b,~,~,{k:V}]}"},
      {"etc.new.0", "{servers:[a,b],new:[V]}"},
      {"etc.new.0.1", nullptr},  // a fresh list has one element
      {"etc.new.2", nullptr},
      {"etc.servers.-1", nullptr},
      {"etc.servers.x", "{servers:{x:V}}"},  // a key segment replaces the list by a table
      {"etc.servers", "{servers:V}"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, since a successful write changes top.
    DynMap top{{Txt("etc"), Tbl({{Txt("servers"), Lst({Txt("a"), Txt("b")})}})}};
    Error err = SetKey(top, c.key, Txt("V"));
    if (c.want == nullptr) {
      EXPECT_EQ(err, ErrIndexOverflow) << c.key;
    } else {
      EXPECT_FALSE(err) << c.key << ": " << err.Text();
    }
    // After a refused write the starting tree is expected, which proves that no partly built
    // branch was kept.
    EXPECT_EQ(Show(*top.Find("etc")), c.want ? c.want : "{servers:[a,b]}") << c.key;
  }
  EXPECT_EQ(ErrIndexOverflow.Text(), "index overflow");

  // A new top-level file, and a dotted file name.
  DynMap top{{Txt("etc.local"), Tbl({})}};
  // The existing etc.local has to be matched as one segment; split at each dot, the key would
  // create a separate etc table instead.
  ASSERT_FALSE(SetKey(top, "etc.local.port", Dyn(int64_t{9})));
  ASSERT_FALSE(SetKey(top, "fresh.x", Txt("y")));
  EXPECT_EQ(Show(MakeTable(top)), "{etc.local:{port:9},fresh:{x:y}}");
}

TEST(ParseIndex, AcceptsSignedDecimalsOnly) {
  EXPECT_EQ(ParseIndex("12"), 12);
  EXPECT_EQ(ParseIndex("+3"), 3);
  EXPECT_EQ(ParseIndex("-1"), -1);
  EXPECT_EQ(ParseIndex("007"), 7);
  // The last entry is all digits but too large for int64_t, so it gets past the character check
  // and fails in the conversion.
  for (const char* bad : {"", "+", "-", "1a", "0x1", " 1", "99999999999999999999"}) {
    EXPECT_EQ(ParseIndex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tarn::config
