// Hostile protobuf bytes into a message that may nest itself (google.protobuf.Struct: maps,
// lists, texts, numbers): decoding refuses or accepts without fault, and what it accepts writes
// out and reads back to an equal message.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarn/encoding/proto/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  if (!google::protobuf::util::MessageDifferencer::Equals(first, back)) {
    std::fprintf(stderr, "round trip changed the message\n");
    std::abort();
  }
  return 0;
}
