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
