#include "tarn/encoding/xml/xml.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "tarn/encoding/internal/mutations.h"
#include "tarn/encoding/json/json.h"

namespace xml_test {

struct Item {
  int32_t Id = 0;
  std::string Label;
};
TARN_RECORD(Item, TARN_FIELD(Id, R"(xml:"id,attr")"), TARN_FIELD(Label, R"(xml:",chardata")"))

struct Order {
  std::string Name;
  int64_t Count = 0;
  bool Paid = false;
  std::vector<std::string> Tags;
  std::string Code;
  std::string Internal;
  std::string Note;
};
TARN_RECORD(Order, TARN_FIELD(Name, R"(xml:"name")"), TARN_FIELD(Count), TARN_FIELD(Paid),
            TARN_FIELD(Tags, R"(xml:"tag")"), TARN_FIELD(Code), TARN_FIELD(Internal, R"(xml:"-")"),
            TARN_FIELD(Note, R"(xml:"note,omitempty")"))

// A record that nests itself, one element a level.
struct Branch {
  std::shared_ptr<Branch> Kid;
  int32_t Id = 0;
};
TARN_RECORD(Branch, TARN_FIELD(Kid), TARN_FIELD(Id, R"(xml:"id,attr")"))

}  // namespace xml_test

namespace tarn::xml {
namespace {

using xml_test::Item;
using xml_test::Order;

TEST(XmlCodec, RecordWritesElementsAttributesAndText) {
  Order o{"book <1>", 3, true, {"a", "b"}, "007", "hidden", ""};
  auto [text, err] = Marshal(Dyn(o));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text,
            "<Order><name>book &lt;1&gt;</name><Count>3</Count><Paid>true</Paid><tag>a</tag>"
            "<tag>b</tag><Code>007</Code></Order>");
  auto [item, err2] = Marshal(Dyn(Item{5, "five"}));
  ASSERT_FALSE(err2);
  EXPECT_EQ(item, "<Item id=\"5\">five</Item>");
}

TEST(XmlCodec, RecordRoundTrip) {
  Order in{"book", 3, true, {"a", "b"}, "007", "hidden", ""};
  auto [text, err] = Marshal(Dyn(in));
  ASSERT_FALSE(err);
  Order out;
  Error e = Unmarshal(text, &out);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out.Name, "book");
  EXPECT_EQ(out.Count, 3);
  EXPECT_TRUE(out.Paid);
  EXPECT_EQ(out.Tags, in.Tags);
  EXPECT_EQ(out.Code, "007");
  EXPECT_EQ(out.Internal, "");
}

TEST(XmlCodec, NumberLikeTextsReachTextFields) {
  Order out;
  Error e = Unmarshal(
      "<Order><name>42</name><Count>7</Count><Code>1.5</Code><Paid>true</Paid></Order>", &out);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out.Name, "42");
  EXPECT_EQ(out.Count, 7);
  EXPECT_EQ(out.Code, "1.5");
  EXPECT_TRUE(out.Paid);
  // A text that is neither still fails where a number is wanted.
  EXPECT_TRUE(Unmarshal("<Order><name>42</name><Count>x</Count></Order>", &out));
}

TEST(XmlCodec, DecodeIgnoresUnknownElementsAndReadsAttributes) {
  Order out;
  Error e = Unmarshal("<Order Count=\"9\"><name>x</name><extra><deep/></extra></Order>", &out);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out.Name, "x");
  EXPECT_EQ(out.Count, 9);
}

TEST(XmlCodec, FillsNoGenericTable) {
  Dyn generic = Dyn::Map(DynMap{});
  ASSERT_FALSE(Unmarshal("<etc><mode>debug</mode></etc>", &generic));
  ASSERT_EQ(generic.type(), Type::Map);
  EXPECT_TRUE(generic.AsMap().empty());
  DynMap m;
  ASSERT_FALSE(Unmarshal("<etc><mode>debug</mode></etc>", &m));
  EXPECT_TRUE(m.empty());
  // A malformed document is still an error.
  EXPECT_TRUE(Unmarshal("<etc><mode>debug</etc>", &generic));
  EXPECT_TRUE(Unmarshal("", &generic));
}

TEST(XmlCodec, Errors) {
  EXPECT_EQ(Marshal(Dyn::Map({{Dyn("a"), Dyn(1)}})).second.Text(),
            "xml: unsupported type: map[string]interface {}");
  Order out;
  EXPECT_TRUE(Unmarshal("<Order><Count>many</Count></Order>", &out));
  auto [scalar, err] = Marshal(Dyn(int64_t(5)));
  ASSERT_FALSE(err);
  EXPECT_EQ(scalar, "<int64>5</int64>");
  EXPECT_EQ(Marshal(Dyn()).first, "");
}

TEST(XmlCodec, CodecInterface) {
  EXPECT_EQ(DefaultCodec->Name(), "xml");
  Item item;
  ASSERT_FALSE(DefaultCodec->Unmarshal("<Item id=\"4\">four</Item>", &item));
  EXPECT_EQ(item.Id, 4);
  EXPECT_EQ(item.Label, "four");
}

// Records read back as they were written, lists of every length included.
TEST(XmlCodec, RecordsReadBackAsWritten) {
  const Order orders[] = {
      {"none", 1, false, {}, "", "", ""},
      {"one", 2, true, {"a"}, "x", "", "n"},
      {"two", 3, false, {"a", "b"}, "007", "", ""},
      {"blank", 0, false, {""}, " ", "", ""},
      {"breaks", 0, false, {"a\rb", "\r\n"}, "\t", "", " x "},
  };
  for (const Order& in : orders) {
    auto [text, err] = Marshal(Dyn(in));
    ASSERT_FALSE(err) << in.Name << ": " << err.Text();
    Order out;
    Error rerr = Unmarshal(text, &out);
    ASSERT_FALSE(rerr) << text << ": " << rerr.Text();
    EXPECT_EQ(out.Name, in.Name) << text;
    EXPECT_EQ(out.Count, in.Count) << text;
    EXPECT_EQ(out.Tags, in.Tags) << text;
    EXPECT_EQ(out.Code, in.Code) << text;
    EXPECT_EQ(Marshal(Dyn(out)).first, text);
  }
}

// One bound of element nesting for the writer and the reader: a record written deeper is refused
// at the write, a document nested deeper is refused however it is read, and a record read at the
// bound writes back to the same document.
TEST(XmlCodec, OneNestingBoundForWriterAndReader) {
  using xml_test::Branch;
  auto branch = [](int depth) {
    Branch b;
    b.Id = depth;
    for (int i = 1; i < depth; ++i) {
      Branch up;
      up.Id = depth - i;
      up.Kid = std::make_shared<Branch>(std::move(b));
      b = std::move(up);
    }
    return b;
  };
  for (int depth : {10, kMaxDepth - 1, kMaxDepth, kMaxDepth + 1, 5000}) {
    auto [text, err] = Marshal(Dyn(branch(depth)));
    if (err) {
      EXPECT_GT(depth, kMaxDepth) << depth;
      EXPECT_EQ(err.Text(), "xml: value nested too deeply") << depth;
      continue;
    }
    EXPECT_LE(depth, kMaxDepth) << depth;
    Branch back;
    Error rerr = Unmarshal(text, &back);
    ASSERT_FALSE(rerr) << depth << ": " << rerr.Text();
    EXPECT_EQ(Marshal(Dyn(back)).first, text) << depth;
  }
  for (int depth : {kMaxDepth + 1, 100000}) {
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += "<Kid>";
    for (int i = 0; i < depth; ++i) doc += "</Kid>";
    Dyn generic;
    Branch b;
    EXPECT_EQ(Unmarshal(doc, &generic).Text(), "xml: document nested too deeply") << depth;
    EXPECT_EQ(Unmarshal(doc, &b).Text(), "xml: document nested too deeply") << depth;
  }
}

// Mutated documents must fail or decode, never crash or read out of bounds (run under ASan).
TEST(XmlCodec, MutatedInputNeverCrashes) {
  const std::string seed =
      "<Order a=\"1\"><name>x</name><Count>2</Count><tag>t</tag><![CDATA[c]]></Order>";
  encoding::internal::ForEachMutation(seed, 3000, [](const std::string& doc) {
    Dyn generic;
    Order out;
    (void)Unmarshal(doc, &generic);
    (void)Unmarshal(doc, &out);
  });
}

}  // namespace
}  // namespace tarn::xml
