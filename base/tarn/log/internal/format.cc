#include "tarn/log/internal/format.h"

#include <charconv>
#include <cstring>

namespace tarn::log::internal {
namespace {

void AppendUint(std::string& out, uint64_t v) {
  // UINT64_MAX has 20 digits, so the conversion cannot run out of room and its error code needs no
  // test.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

void AppendLabel(std::string& out, const Level& level, bool console) {
  if (console) out.append(level.Color());
  out.append(level.Label());
  if (console) out.append(kColorReset);
}

}  // namespace

void Buffer::WriteRune(char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; they become the replacement character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    data_.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9, for example, gives 0xC3 from its top bits (3) and 0xA9 from its low six (0x29).
    data_.push_back(static_cast<char>(0xC0 | (r >> 6)));
    data_.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    data_.push_back(static_cast<char>(0xE0 | (r >> 12)));
    data_.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    data_.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    data_.push_back(static_cast<char>(0xF0 | (r >> 18)));
    data_.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    data_.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    data_.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void Buffer::Release() {
  // Must come before Put: once the buffer is back in the pool, another thread may take it.
  data_.clear();
  if (pool_ != nullptr) {
    pool_->Put(this);
  } else {
    // A buffer that no pool handed out deletes itself, so Release on it is only for one made with
    // new.
    delete this;
  }
}

BufferPtr BufferPool::Get() {
  const size_t shard = Pool<Buffer>::ShardIndex();
  Buffer* b = pool_.Get(shard).release();
  b->pool_ = this;
  b->shard_ = shard;
  return BufferPtr(b);
}

// Lines are often written out by another thread than the one that formatted them.
void BufferPool::Put(Buffer* b) { pool_.Put(std::unique_ptr<Buffer>(b), b->shard_); }

void TextFormatter::Append(std::string& out, const Entity& e) const {
  // Every line has these pieces: the room for all of them is made at once and each is copied
  // in, rather than growing the text piece by piece.
  const std::string_view color = console_ ? e.Level.Color() : std::string_view();
  const std::string_view reset = console_ ? kColorReset : std::string_view();
  const std::string_view label = e.Level.Label();
  char id[24];
  const std::string_view task(
      id, static_cast<size_t>(std::to_chars(id, id + sizeof id, e.TaskID).ptr - id));
  // The blank in front is counted with the text, so an empty caller or message leaves no stray
  // blank.
  const size_t caller = e.Caller.empty() ? 0 : 1 + e.Caller.size();
  const size_t message = e.Message.empty() ? 0 : 1 + e.Message.size();
  const size_t at = out.size();
  // The sum must match the pieces copied below byte for byte: the two ones are the brackets, the 4
  // is " go:". Too small a sum would let memcpy write past the end, too large a one would leave
  // zero bytes in the line.
  out.resize(at + color.size() + label.size() + reset.size() + 1 + e.Time.size() + 1 + caller + 4 +
             task.size() + message);
  char* p = out.data() + at;
  auto put = [&p](std::string_view s) {
    if (s.empty()) return;  // an empty view may have no data at all
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(color);
  put(label);
  put(reset);
  *p++ = '[';
  put(e.Time);
  *p++ = ']';
  if (caller != 0) {
    *p++ = ' ';
    put(e.Caller);
  }
  put(" go:");
  put(task);
  if (message != 0) {
    *p++ = ' ';
    put(e.Message);
  }
  // The stack is not part of the sum above. Appending may move the text, so p must not be used
  // from here on.
  if (!e.Frames.empty()) {
    out.append("\nStack:");
    uint64_t n = 0;
    for (const Frame& f : e.Frames) {
      out.push_back('\n');
      AppendUint(out, ++n);
      out.push_back('.');
      out.append(f.Function);
      out.append("\n\t");
      out.append(f.File);
      out.push_back(':');
      out.append(std::to_string(f.Line));
    }
  }
  out.push_back('\n');
}

void AppendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The first byte not yet copied; plain runs are appended whole when an escape or the end is
  // reached.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass through, which keeps UTF-8 text intact.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
}

void JsonFormatter::Append(std::string& out, const Entity& e) const {
  // The colour bytes of the console label are written as they are: a terminal must see them.
  out.append(R"({"level":")");
  AppendLabel(out, e.Level, console_);
  out.append(R"(","time":")");
  AppendJsonEscaped(out, e.Time);
  out.push_back('"');
  if (!e.Caller.empty()) {
    out.append(R"(,"file":")");
    AppendJsonEscaped(out, e.Caller);
    out.push_back('"');
  }
  // The ID is a JSON string, so a reader that holds numbers as doubles does not round one above
  // 2^53.
  out.append(R"(,"go":")");
  AppendUint(out, e.TaskID);
  out.push_back('"');
  if (!e.Message.empty()) {
    out.append(R"(,"msg":")");
    AppendJsonEscaped(out, e.Message);
    out.push_back('"');
  }
  if (!e.Frames.empty()) {
    out.append(R"(,"stack":[)");
    bool first = true;
    for (const Frame& f : e.Frames) {
      if (!first) out.push_back(',');
      first = false;
      out.append(R"({"func":")");
      AppendJsonEscaped(out, f.Function);
      out.append(R"(","file":")");
      AppendJsonEscaped(out, f.File);
      // Path and line share one string, as in "/s/a.cc:1".
      out.push_back(':');
      out.append(std::to_string(f.Line));
      out.append(R"("})");
    }
    out.push_back(']');
  }
  out.append("}\n");
}

std::unique_ptr<Formatter> NewTextFormatter(bool console) {
  return std::make_unique<TextFormatter>(console);
}

std::unique_ptr<Formatter> NewJsonFormatter(bool console) {
  return std::make_unique<JsonFormatter>(console);
}

std::unique_ptr<Formatter> NewFormatter(std::string_view format, bool console) {
  if (format == kFormatJson) return NewJsonFormatter(console);
  return NewTextFormatter(console);
}

}  // namespace tarn::log::internal
