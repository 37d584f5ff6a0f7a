/*
 * Turns messages into single-line text with secret strings masked, and enum numbers into names.
 * Format looks up the printer for the message's type, which is built on first use by walking every
 * message type reachable through its fields, so a secret is masked at any depth of nesting. The
 * printers are shared by all callers for the life of the process.
 */
#include "proto/pb/pbtext.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tarn::pbtext {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

bool Secret(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_STRING &&
         (f->name() == "password" || f->name() == "token");
}

class MaskPrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value,
                   TextFormat::BaseTextGenerator* generator) const override {
    // An empty value stays empty, so the log still tells it from a set one; the fixed mask also
    // hides the length.
    TextFormat::FastFieldValuePrinter::PrintString(value.empty() ? value : kMasked, generator);
  }
};

// A printer per message type: secret fields get the masking printer. Built on first use of the
// type and kept; printers are read-only afterwards, so formatting needs no lock.
class Printers {
 public:
  const TextFormat::Printer& For(const Descriptor* d) {
    // Held while a printer is built, so two threads can't both build one for the same type.
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = by_type_[d];
    if (!slot) {
      slot = std::make_unique<TextFormat::Printer>();
      slot->SetSingleLineMode(true);
      slot->SetUseUtf8StringEscaping(true);
      std::set<const Descriptor*> seen;
      Mask(slot.get(), d, &seen);
    }
    // The reference outlives the lock: entries are never erased, and the printer sits behind its
    // own pointer.
    return *slot;
  }

 private:
  // Registers the masking printer for every secret field reachable from d.
  static void Mask(TextFormat::Printer* p, const Descriptor* d, std::set<const Descriptor*>* seen) {
    // Message types can contain themselves; without this check the walk would not end.
    if (!seen->insert(d).second) return;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // The printer takes ownership of the MaskPrinter.
      if (Secret(f)) p->RegisterFieldValuePrinter(f, new MaskPrinter());
      if (f->message_type() != nullptr) Mask(p, f->message_type(), seen);
    }
  }

  std::mutex mu_;
  std::map<const Descriptor*, std::unique_ptr<TextFormat::Printer>> by_type_;
};

Printers& AllPrinters() {
  // Never deleted, so formatting still works while other static objects are being destroyed.
  static auto* printers = new Printers();
  return *printers;
}

}  // namespace

std::string Format(const google::protobuf::Message& msg) {
  std::string out;
  // Single-line mode leaves a space after the last field, which the loop below removes.
  AllPrinters().For(msg.GetDescriptor()).PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string EnumName(const google::protobuf::EnumDescriptor* e, int number) {
  if (e != nullptr) {
    if (const auto* v = e->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

}  // namespace tarn::pbtext
