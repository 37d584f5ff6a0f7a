#include "tarn/core/dyn/tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

struct Tag {
  int32_t N = 0;
};
TARN_RECORD(Tag, TARN_FIELD(N))

const std::string kLong(100, 'L');  // beyond any in-object text

// {"name": "short", "long": kLong, "list": ["a", 1.5, {"k": kLong}]}
Dyn BuildSample() {
  DynTree tree;
  std::vector<DynMap::Entry> inner;
  inner.emplace_back(tree.Text("k"), tree.Text(kLong));
  std::vector<Dyn> items;
  items.push_back(tree.Text("a"));
  items.push_back(Dyn::Float(Type::Float64, 1.5));
  items.push_back(tree.Map(inner.data(), inner.size()));
  std::vector<DynMap::Entry> top;
  top.emplace_back(tree.Text("name"), tree.Text("short"));
  top.emplace_back(tree.Text("long"), tree.Text(kLong));
  top.emplace_back(tree.Text("list"), tree.List(items.data(), items.size()));
  return tree.Finish(tree.Map(top.data(), top.size()));
}

TEST(DynTreeTest, PartsCopiedOutOutliveTheRoot) {
  Dyn root = BuildSample();
  ASSERT_EQ(root.type(), Type::Map);
  EXPECT_EQ(root.key(), Type::String);
  EXPECT_EQ(root.AsMap().Find("name")->AsString(), "short");
  Dyn list = *root.AsMap().Find("list");
  Dyn text = *root.AsMap().Find("long");
  root = Dyn();
  // The block stays while a part is held (ASan would flag a read of freed memory).
  ASSERT_EQ(list.AsList().size(), 3u);
  EXPECT_EQ(list.AsList()[0].AsString(), "a");
  EXPECT_EQ(list.AsList()[1].AsFloat(), 1.5);
  EXPECT_EQ(list.AsList()[2].AsMap().Find("k")->AsString(), kLong);
  EXPECT_EQ(text.AsString(), kLong);

  // A copy of a container is the caller's own, on the heap.
  DynList copy = list.AsList();
  EXPECT_EQ(copy.get_allocator().arena(), nullptr);
  copy.push_back(Dyn(1));
  DynMap map_copy = list.AsList()[2].AsMap();
  map_copy.Set(Dyn("k"), Dyn("changed"));
  list = Dyn();
  EXPECT_EQ(copy.size(), 4u);
  EXPECT_EQ(copy[2].AsMap().Find("k")->AsString(), kLong);
  EXPECT_EQ(map_copy.Find("k")->AsString(), "changed");
  EXPECT_EQ(text.AsString(), kLong);
  // Made into values of their own, the copies hold nothing of the tree.
  Dyn own = Dyn::List(std::move(copy));
  text = Dyn();
  EXPECT_EQ(own.AsList()[2].AsMap().Find("k")->AsString(), kLong);
}

TEST(DynTreeTest, AssigningAPartToItsRoot) {
  Dyn d = BuildSample();
  d = *d.AsMap().Find("list");
  d = d.AsList()[2];
  EXPECT_EQ(d.AsMap().Find("k")->AsString(), kLong);
  Dyn& self = d;
  d = self;
  EXPECT_EQ(d.AsMap().size(), 1u);
  Dyn moved = std::move(d);
  EXPECT_TRUE(d.IsNil());  // NOLINT(bugprone-use-after-move): moved-from values are nothing
  EXPECT_EQ(moved.AsMap().Find("k")->AsString(), kLong);
}

TEST(DynTreeTest, SharedPartsAreOneNode) {
  DynTree tree;
  Dyn key = tree.Text("id");
  std::vector<DynMap::Entry> a, b;
  a.emplace_back(tree.Share(key), Dyn(1));
  b.emplace_back(std::move(key), Dyn(2));
  std::vector<Dyn> items;
  items.push_back(tree.Map(a.data(), a.size()));
  items.push_back(tree.Map(b.data(), b.size()));
  Dyn root = tree.Finish(tree.List(items.data(), items.size()));
  const DynList& l = root.AsList();
  EXPECT_EQ(&l[0].AsMap().begin()->first.AsString(), &l[1].AsMap().begin()->first.AsString());
  EXPECT_EQ(l[1].AsMap().Find("id")->AsInt(), 2);
}

// Values from outside a tree are held by it until it goes; copies of the tree's own values put
// back into it do not hold it (LeakSanitizer reports the block otherwise).
TEST(DynTreeTest, ValuesFromOutsideAndCopiesInside) {
  auto object = std::make_shared<const Tag>(Tag{7});
  Dyn record = Dyn::Record(RecordRef{object, &RecordTypeOf<Tag>()});
  ASSERT_EQ(object.use_count(), 2);
  Dyn root;
  {
    DynTree tree;
    Dyn text = tree.Text(kLong);
    std::vector<Dyn> items{record, Dyn(text), Dyn(text), std::move(text)};
    std::vector<DynMap::Entry> entries;
    entries.emplace_back(Dyn("outside key"), Dyn(record));
    items.push_back(tree.Map(entries.data(), entries.size()));
    root = tree.Finish(tree.List(items.data(), items.size()));
  }
  record = Dyn();
  EXPECT_EQ(object.use_count(), 2);  // the record value lives on in the tree
  const DynList& l = root.AsList();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].AsRecord().object.get(), object.get());
  EXPECT_EQ(l[2].AsString(), kLong);
  EXPECT_EQ(l[4].AsMap().Find("outside key")->AsRecord().type, &RecordTypeOf<Tag>());
  root = Dyn();
  EXPECT_EQ(object.use_count(), 1);
}

TEST(DynTreeTest, UnfinishedTreesAndScalarRootsAreFreed) {
  {
    DynTree tree;
    Dyn t = tree.Text(kLong);
    std::vector<Dyn> items{std::move(t)};
    Dyn list = tree.List(items.data(), items.size());
  }  // abandoned, as on a syntax error
  DynTree tree;
  Dyn ignored = tree.Text(kLong);
  Dyn root = tree.Finish(Dyn(int64_t{5}));
  EXPECT_EQ(root.AsInt(), 5);
  // The builder starts over after Finish.
  std::vector<Dyn> items{tree.Text(kLong), tree.Text("s")};
  Dyn second = tree.Finish(tree.List(items.data(), items.size()));
  EXPECT_EQ(second.AsList()[0].AsString(), kLong);
}

// Many texts of every length and a list far larger than one chunk of the block.
TEST(DynTreeTest, LargeTrees) {
  constexpr int kN = 100000;
  DynTree tree(16);
  std::vector<Dyn> items;
  for (int i = 0; i < kN; ++i) items.push_back(tree.Text(std::string(i % 40, 'a' + i % 26)));
  std::vector<DynMap::Entry> entries;
  for (int i = 0; i < 1000; ++i) entries.emplace_back(tree.Text("k" + std::to_string(i)), Dyn(i));
  items.push_back(tree.Map(entries.data(), entries.size()));
  Dyn root = tree.Finish(tree.List(items.data(), items.size()));
  const DynList& l = root.AsList();
  ASSERT_EQ(l.size(), static_cast<size_t>(kN + 1));
  for (int i = 0; i < kN; i += 997) EXPECT_EQ(l[i].AsString(), std::string(i % 40, 'a' + i % 26));
  const DynMap& m = l.back().AsMap();
  for (int i = 0; i < 1000; i += 37) EXPECT_EQ(m.Find("k" + std::to_string(i))->AsInt(), i);
  EXPECT_EQ(m.Find("k1000"), nullptr);
}

// Threads copy parts of one tree and drop them while the root is dropped: the block goes once,
// after the last of them.
TEST(DynTreeTest, PartsHeldAcrossThreads) {
  Dyn root = BuildSample();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&good, mine = root] {
      for (int i = 0; i < 1000; ++i) {
        Dyn list = *mine.AsMap().Find("list");
        Dyn inner = list.AsList()[2];
        if (inner.AsMap().Find("k")->AsString() == kLong) ++good;
      }
    });
  }
  root = Dyn();
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4000);
}

}  // namespace
}  // namespace tarn
