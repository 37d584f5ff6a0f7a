// Turning one record into one line of text or JSON, in a pooled buffer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tarn/log/internal/entity.h"
#include "tarn/log/internal/pool.h"

namespace tarn::log::internal {

// A formatted line. Bytes stay valid until Release, which hands the buffer back to its pool.
class Buffer {
 public:
  static constexpr size_t kInitialCapacity = 1024;

  Buffer() { data_.reserve(kInitialCapacity); }

  std::string_view Bytes() const { return data_; }
  // Empties the buffer and puts it back into the pool it came from; it must not be used after.
  void Release();

  void Write(std::string_view b) { data_.append(b); }
  void WriteByte(char c) { data_.push_back(c); }
  void WriteRune(char32_t r);
  void WriteString(std::string_view s) { data_.append(s); }
  std::string& data() { return data_; }

 private:
  friend class BufferPool;
  std::string data_;
  class BufferPool* pool_ = nullptr;
  size_t shard_ = 0;  // the pool shard of the thread that took it
};

struct BufferRelease {
  void operator()(Buffer* b) const { b->Release(); }
};
// Owns a line; dropping it releases the buffer.
using BufferPtr = std::unique_ptr<Buffer, BufferRelease>;

class BufferPool {
 public:
  BufferPtr Get();
  void Put(Buffer* b);

 private:
  Pool<Buffer> pool_;
};

// The name of a line format: "text" or "json".
using Format = std::string;
inline constexpr std::string_view kFormatText = "text";
inline constexpr std::string_view kFormatJson = "json";

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the record as one finished line, ending in a line feed.
  virtual void Append(std::string& out, const Entity& entity) const = 0;
  // The line in a pooled buffer.
  BufferPtr Format(const Entity& entity) {
    BufferPtr buf = pool_.Get();
    Append(buf->data(), entity);
    return buf;
  }

 private:
  BufferPool pool_;
};

// LABEL[time] caller go:N message, then the stack when the record has one.
class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(bool console) : console_(console) {}
  void Append(std::string& out, const Entity& entity) const override;

 private:
  bool console_;
};

// {"level":...,"time":...,"file":...,"go":...,"msg":...,"stack":[...]}. Texts taken from the
// record are escaped, so a message with quotes or line feeds still gives one valid line.
class JsonFormatter final : public Formatter {
 public:
  explicit JsonFormatter(bool console) : console_(console) {}
  void Append(std::string& out, const Entity& entity) const override;

 private:
  bool console_;
};

std::unique_ptr<Formatter> NewTextFormatter(bool console);
std::unique_ptr<Formatter> NewJsonFormatter(bool console);
// The JSON formatter for exactly "json", the text formatter for anything else.
std::unique_ptr<Formatter> NewFormatter(std::string_view format, bool console);

// Appends s as the inside of a JSON string: quote, backslash and control characters escaped.
void AppendJsonEscaped(std::string& out, std::string_view s);

}  // namespace tarn::log::internal
