/*
 * Builds the shared codes, turns them into errors and text, and recovers a code from an error.
 * Convert prefers the code an error holds and otherwise parses the wording String writes, so the
 * two must change together.
 */
#include "tarn/codes/codes.h"

#include <charconv>

#include "tarn/errors/fixed.h"

namespace tarn::codes {

CodePtr NewCode(int64_t code, std::string message) {
  return std::make_shared<const Code>(Code::Key{}, code, std::move(message));
}

// Made ahead of every default-priority static initialiser, so that other packages' statics may
// use them, and never destroyed, so that threads still running at exit may.
#define TARN_PREDEFINED_CODE(name, number, message) \
  TARN_NEVER_DESTROYED_AT(200, CodePtr, name, NewCode(number, message))

TARN_PREDEFINED_CODE(OK, 0, "ok");
TARN_PREDEFINED_CODE(Canceled, 1, "canceled");
TARN_PREDEFINED_CODE(Unknown, 2, "unknown");
TARN_PREDEFINED_CODE(InvalidArgument, 3, "invalid argument");
TARN_PREDEFINED_CODE(DeadlineExceeded, 4, "deadline exceeded");
TARN_PREDEFINED_CODE(NotFound, 5, "not found");
TARN_PREDEFINED_CODE(InternalError, 6, "internal error");
TARN_PREDEFINED_CODE(Unauthorized, 7, "unauthorized");
TARN_PREDEFINED_CODE(IllegalInvoke, 8, "illegal invoke");
TARN_PREDEFINED_CODE(IllegalRequest, 9, "illegal request");
TARN_PREDEFINED_CODE(TooManyRequests, 10, "too many requests");

#undef TARN_PREDEFINED_CODE

std::string Code::String() const {
  return "code error: code = " + std::to_string(code_) + " desc = " + message_;
}

Error Code::Err() const {
  // Only the number is compared, so a zero code with another message is no error either.
  if (code_ == OK->code_) return Error();
  return Error(std::make_shared<const CodeError>(shared_from_this()));
}

void Code::Format(std::string& out, char verb, bool) const {
  switch (verb) {
    case 's':
      out += std::to_string(code_);
      if (!message_.empty()) {
        out += ':';
        out += message_;
      }
      return;
    case 'v':
      out += String();
      return;
    default:
      return;
  }
}

CodePtr Convert(const Error& err) {
  // No error gives Unknown here, not OK.
  if (!err) return Unknown;
  if (CodePtr held = err.node()->Code()) return held;

  // Read back the text form of a code error that crossed a process boundary as text.
  std::string text = err.Text();
  // The first marker wins, so a later one inside the description stays part of the message.
  size_t at = text.find("code error:");
  if (at == std::string::npos) return Unknown;
  std::string_view rest =
      std::string_view(text).substr(at + std::string_view("code error:").size());
  constexpr std::string_view kCode = " code = ";
  constexpr std::string_view kDesc = "desc = ";
  if (!rest.starts_with(kCode)) return Unknown;
  rest.remove_prefix(kCode.size());
  // The number ends at the first blank; a doubled blank before it leaves it empty, which is
  // refused below.
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return Unknown;
  std::string_view number = rest.substr(0, blank);
  std::string_view desc = rest.substr(blank + 1);
  // from_chars takes no leading plus, so "+3" is cut to "3", while "+-5" keeps its plus and fails
  // to parse.
  if (number.size() > 1 && number[0] == '+' && number[1] != '-') number.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text must be consumed and fit in 64 bits, so "5x" and an overflowing number both
  // give Unknown.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return Unknown;
  if (!desc.starts_with(kDesc)) return Unknown;
  desc.remove_prefix(kDesc.size());
  return NewCode(value, std::string(desc));
}

}  // namespace tarn::codes
