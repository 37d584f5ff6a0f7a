#include "mode/login_ws/service/logs.h"

namespace login_ws::service {

void Clip::Format(std::string& out, char, bool) const {
  if (text_.size() <= max_) {
    out.append(text_);
    return;
  }
  size_t cut = max_;
  // Back to the first byte of a character: a UTF-8 continuation byte is 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;
  out.append(text_.substr(0, cut));
  out.append("...(");
  out.append(std::to_string(text_.size()));
  out.append(" bytes)");
}

std::string KindOf(std::string_view format) {
  const std::string_view head = format.substr(0, format.find(':'));
  std::string kind;
  kind.reserve(head.size() + 8);
  kind.push_back('"');
  kind.append(head);
  kind.append("\" lines");
  return kind;
}

}  // namespace login_ws::service
