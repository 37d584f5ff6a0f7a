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
  const size_t colon = format.find(':');
  return "\"" + std::string(format.substr(0, colon)) + "\" lines";
}

}  // namespace login_ws::service
