// Hostile JSON for the message form of asynchronous RPC. The first byte picks one of the package's
// message types (every type of every schema file, nested ones included); the rest is the document.
// Reading refuses or accepts without fault, and a message it fills writes out and reads back to
// the same text. A text field that is not UTF-8 is written with \ufffd for its bad bytes, which
// reads back as U+FFFD and is then written as is: such input need only be stable from the second
// writing on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pb/pbjson.h"
#include "proto/pb/registry.h"
#include "tarn/encoding/internal/utf8.h"

namespace {

namespace gp = google::protobuf;

void AddTypes(const gp::Descriptor* d, std::vector<const gp::Message*>* out) {
  if (d->options().map_entry()) return;
  out->push_back(gp::MessageFactory::generated_factory()->GetPrototype(d));
  for (int i = 0; i < d->nested_type_count(); ++i) AddTypes(d->nested_type(i), out);
}

const std::vector<const gp::Message*>& Types() {
  static const auto* types = [] {
    auto* out = new std::vector<const gp::Message*>();
    if (tarn::Error err = tarn::pbreg::Register()) {
      std::fprintf(stderr, "register: %s\n", err.Text().c_str());
      std::abort();
    }
    for (const std::string& name : tarn::pbreg::FileNames()) {
      const gp::FileDescriptor* f = gp::DescriptorPool::generated_pool()->FindFileByName(name);
      for (int i = 0; f && i < f->message_type_count(); ++i) AddTypes(f->message_type(i), out);
    }
    return out;
  }();
  return *types;
}

// Writes m and reads it into back; the text written, or nothing when m can't be written.
std::optional<std::string> RoundTrip(const gp::Message& m, gp::Message* back) {
  auto [text, err] = tarn::pbjson::Marshal(m);
  if (err) return std::nullopt;
  if (tarn::Error e = tarn::pbjson::Unmarshal(text, back)) {
    std::fprintf(stderr, "%s: own output refused: %s\n%s\n", m.GetTypeName().c_str(),
                 e.Text().c_str(), text.c_str());
    std::abort();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& types = Types();
  if (size == 0 || types.empty()) return 0;
  const gp::Message* proto = types[data[0] % types.size()];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::unique_ptr<gp::Message> m(proto->New());
  (void)tarn::pbjson::Unmarshal(in, m.get());
  // Even a refused document leaves a message that must write (or fail cleanly) and read back.
  std::unique_ptr<gp::Message> back(proto->New()), again(proto->New());
  auto once = RoundTrip(*m, back.get());
  if (!once) return 0;
  auto twice = RoundTrip(*back, again.get());
  std::optional<std::string> expect = once;
  if (!tarn::encoding::internal::ValidUtf8(in)) expect = RoundTrip(*again, m.get());
  if (!twice || twice != expect) {
    std::fprintf(stderr, "%s: round trip changed the text\n%s\n%s\n", proto->GetTypeName().c_str(),
                 once->c_str(), twice ? twice->c_str() : "(refused)");
    std::abort();
  }
  return 0;
}
