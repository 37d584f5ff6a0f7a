#include "tarn/core/redis/reader.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <string>

namespace tarn::redis {
namespace {

// The smallest element on the wire: a type byte and CRLF ("+\r\n").
constexpr size_t kMinElement = 3;
// Room reserved up front for an array; more grows as elements arrive.
constexpr size_t kInitialElements = 64;

}  // namespace

// hiredis's object hooks. The root object is a heap Reply; a child is appended to its parent's
// elements when it arrives (the parent's earlier children are complete by then, so the pointers
// hiredis keeps for unfinished tasks stay valid).
struct ReaderHooks {
  static ReplyReader* Owner(const redisReadTask* task) {
    // The privdata of the reader points back to its owner.
    const redisReadTask* t = task;
    while (t->parent) t = t->parent;
    return static_cast<ReplyReader*>(t->privdata);
  }

  static Reply* Place(const redisReadTask* task) {
    if (task->parent == nullptr) return new Reply();
    auto* parent = static_cast<Reply*>(task->parent->obj);
    parent->elements.emplace_back();
    return &parent->elements.back();
  }

  static void* String(const redisReadTask* task, char* str, size_t len) {
    Reply* r = Place(task);
    switch (task->type) {
      case REDIS_REPLY_ERROR:
        r->type = Reply::Type::Error;
        break;
      case REDIS_REPLY_STATUS:
        r->type = Reply::Type::Status;
        break;
      default:
        r->type = Reply::Type::String;
    }
    r->str.assign(str, len);
    return r;
  }

  static void* Array(const redisReadTask* task, int elements) {
    ReplyReader* owner = Owner(task);
    size_t used = owner->Consumed() - owner->reply_start_;
    size_t left = owner->max_reply_ > used ? owner->max_reply_ - used : 0;
    if (elements < 0 || static_cast<size_t>(elements) > left / kMinElement) {
      owner->too_many_ = true;
      return nullptr;  // hiredis fails the reader
    }
    Reply* r = Place(task);
    r->type = Reply::Type::Array;
    r->elements.reserve(std::min<size_t>(static_cast<size_t>(elements), kInitialElements));
    return r;
  }

  static void* Integer(const redisReadTask* task, long long value) {
    Reply* r = Place(task);
    r->type = Reply::Type::Integer;
    r->integer = value;
    return r;
  }

  static void* Nil(const redisReadTask* task) {
    Reply* r = Place(task);
    r->type = Reply::Type::Nil;
    return r;
  }

  // hiredis frees only the root.
  static void Free(void* obj) { delete static_cast<Reply*>(obj); }
};

namespace {
redisReplyObjectFunctions kHooks = {ReaderHooks::String, ReaderHooks::Array, ReaderHooks::Integer,
                                    ReaderHooks::Nil, ReaderHooks::Free};
}  // namespace

ReplyReader::ReplyReader(size_t maxReply) : max_reply_(maxReply) {
  auto* r = redisReaderCreateWithFunctions(&kHooks);
  if (r) r->privdata = this;
  reader_ = r;
}

ReplyReader::~ReplyReader() {
  if (reader_) redisReaderFree(static_cast<redisReader*>(reader_));
}

size_t ReplyReader::Consumed() const {
  auto* r = static_cast<const redisReader*>(reader_);
  return fed_ - (r->len - r->pos);
}

Error ReplyReader::Feed(std::string_view data) {
  auto* r = static_cast<redisReader*>(reader_);
  if (!r) return NewTextError("redis: out of memory");
  if (data.empty()) return nullptr;
  if (redisReaderFeed(r, data.data(), data.size()) != REDIS_OK) {
    return NewTextError("redis: out of memory");
  }
  fed_ += data.size();
  return nullptr;
}

std::pair<std::optional<Reply>, Error> ReplyReader::Next() {
  auto* r = static_cast<redisReader*>(reader_);
  if (!r) return {std::nullopt, NewTextError("redis: out of memory")};
  void* raw = nullptr;
  if (redisReaderGetReply(r, &raw) != REDIS_OK) {
    if (too_many_) return {std::nullopt, NewTextError("redis: protocol error: array too long")};
    return {std::nullopt, NewTextError(std::string("redis: protocol error: ") + r->errstr)};
  }
  if (!raw) {
    // Everything still buffered belongs to the unfinished reply.
    if (fed_ - reply_start_ > max_reply_) {
      return {std::nullopt, NewTextError("redis: reply too large")};
    }
    return {std::nullopt, nullptr};
  }
  std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  // A whole reply past the cap is refused as an unfinished one is: however its bytes came.
  const size_t size = Consumed() - reply_start_;
  reply_start_ = Consumed();
  if (size > max_reply_) return {std::nullopt, NewTextError("redis: reply too large")};
  return {std::move(*reply), nullptr};
}

}  // namespace tarn::redis
