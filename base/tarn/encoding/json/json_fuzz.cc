// Hostile JSON: the reader, into a Dyn and into a typed record, refuses or accepts without fault,
// and whatever it accepts writes out and reads back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/encoding/json/json.h"

namespace {

struct Leaf {
  std::string Name;
  double Score = 0;
  tarn::Bytes Blob;
};
TARN_RECORD(Leaf, TARN_FIELD(Name, R"(json:"name")"),
            TARN_FIELD(Score, R"(json:"score,omitempty")"),
            TARN_FIELD(Blob, R"(json:"blob,omitempty")"))

struct Root {
  // The members mix integer widths, a float, nested records, integer map keys, an optional, time
  // types and a Dyn, so one input can reach many typed read paths.
  int64_t ID = 0;
  uint16_t Small = 0;
  float Ratio = 0;
  std::vector<Leaf> Items;
  std::map<int32_t, std::string> ByID;
  std::optional<bool> Flag;
  tarn::Duration Wait{};
  tarn::TimePoint At;
  tarn::Dyn Extra;
};
TARN_RECORD(Root, TARN_FIELD(ID, R"(json:"id")"), TARN_FIELD(Small), TARN_FIELD(Ratio),
            TARN_FIELD(Items, R"(json:"items")"), TARN_FIELD(ByID, R"(json:"by_id")"),
            TARN_FIELD(Flag), TARN_FIELD(Wait), TARN_FIELD(At, R"(json:"at")"),
            TARN_FIELD(Extra, R"(json:"extra")"))

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  // Aborting turns a broken rule into a crash, which the fuzzer reports together with its input.
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view carries its length and no terminating zero is promised, so the reader must stop at
  // size.
  std::string_view in(reinterpret_cast<const char*>(data), size);

  tarn::Dyn v;
  // Refusal is a normal answer and ends this half; only accepted input goes on to the writer.
  if (!tarn::json::Unmarshal(in, &v)) {
    auto [once, err] = tarn::json::Marshal(v);
    if (!err) {
      tarn::Dyn back;
      if (tarn::Error e = tarn::json::Unmarshal(once, &back))
        Fail("own output refused", once, e.Text());
      auto [twice, err2] = tarn::json::Marshal(back);
      // The second text is compared with the first, not with the input, whose spacing may differ:
      // "[ 1 ]" comes out as "[1]".
      if (err2 || twice != once) Fail("round trip changed the text", once, twice);
    }
  }

  Root r;
  if (!tarn::json::Unmarshal(in, &r)) {
    auto [once, err] = tarn::json::Marshal(r);
    if (!err) {
      Root back;
      if (tarn::Error e = tarn::json::Unmarshal(once, &back))
        Fail("own record refused", once, e.Text());
    }
  }
  return 0;
}
