// Hostile XML: decoding into a Dyn (a well-formedness check) and into a record refuses or accepts
// without fault, and a record it fills writes out and reads back, the second writing equal to the
// first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/encoding/json/json.h"
#include "tarn/encoding/xml/xml.h"

namespace {

struct Item {
  int32_t Id = 0;
  std::string Label;
};
TARN_RECORD(Item, TARN_FIELD(Id, R"(xml:"id,attr")"), TARN_FIELD(Label, R"(xml:",chardata")"))

struct Order {
  std::string Name;
  int64_t Count = 0;
  bool Paid = false;
  double Price = 0;
  std::vector<std::string> Tags;
  std::vector<Item> Items;
  std::string Note;
};
TARN_RECORD(Order, TARN_FIELD(Name, R"(xml:"name,attr")"), TARN_FIELD(Count), TARN_FIELD(Paid),
            TARN_FIELD(Price), TARN_FIELD(Tags, R"(xml:"tag")"), TARN_FIELD(Items, R"(xml:"item")"),
            TARN_FIELD(Note, R"(xml:"note,omitempty")"))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarn::Dyn v;
  (void)tarn::xml::Unmarshal(in, &v);

  Order r;
  if (tarn::xml::Unmarshal(in, &r)) return 0;
  auto [once, err] = tarn::xml::Marshal(tarn::Dyn(r));
  if (err) return 0;
  Order back;
  if (tarn::Error e = tarn::xml::Unmarshal(once, &back)) {
    std::fprintf(stderr, "own output refused: %s\n---\n%s\n---\n", e.Text().c_str(), once.c_str());
    std::abort();
  }
  auto [twice, err2] = tarn::xml::Marshal(tarn::Dyn(back));
  if (err2 || twice != once) {
    std::fprintf(stderr, "round trip changed the text\n---\n%s\n---\n%s\n---\n", once.c_str(),
                 twice.c_str());
    std::abort();
  }
  return 0;
}
