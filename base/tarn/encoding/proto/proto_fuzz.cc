// Hostile protobuf bytes into a message that may nest itself (google.protobuf.Struct: maps,
// lists, texts, numbers): decoding refuses or accepts without fault, and what it accepts writes
// out and reads back to an equal message (a NaN equal to itself).
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarn/encoding/proto/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library's own lines on each text that is not UTF-8 would drown the findings.
  [[maybe_unused]] static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  google::protobuf::Struct first;
  if (tarn::proto::DefaultCodec->Unmarshal(in, &first)) return 0;
  auto [bytes, err] = tarn::proto::DefaultCodec->Marshal(tarn::proto::Ref(first));
  if (err) {
    std::fprintf(stderr, "what was read is refused at the write: %s\n", err.Text().c_str());
    std::abort();
  }
  google::protobuf::Struct back;
  if (tarn::Error e = tarn::proto::DefaultCodec->Unmarshal(bytes, &back)) {
    std::fprintf(stderr, "own output refused: %s\n", e.Text().c_str());
    std::abort();
  }
  google::protobuf::util::DefaultFieldComparator numbers;
  numbers.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer same;
  same.set_field_comparator(&numbers);
  if (!same.Compare(first, back)) {
    std::fprintf(stderr, "round trip changed the message\n");
    std::abort();
  }
  return 0;
}
