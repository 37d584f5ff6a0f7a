// Prepared key-operation contexts, each used by one caller at a time. Setting an operation up
// (finding the algorithm's implementation, padding, digest) costs more than a small operation
// itself and takes the library's shared locks; a context that is ready is taken from the pool and
// given back after the call instead. The pool holds as many contexts as calls ever ran at once.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace tarn::crypto::rsa {

class CtxPool {
 public:
  // Builds a ready context, or returns null.
  using Make = std::function<EVP_PKEY_CTX*()>;

  explicit CtxPool(Make make) : make_(std::move(make)) {}
  ~CtxPool();
  CtxPool(const CtxPool&) = delete;
  CtxPool& operator=(const CtxPool&) = delete;

  // A context lent for one call; given back when it goes.
  class Lease {
   public:
    Lease(CtxPool* pool, EVP_PKEY_CTX* ctx) : pool_(pool), ctx_(ctx) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), ctx_(o.ctx_) { o.ctx_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (ctx_) pool_->Give(ctx_);
    }
    EVP_PKEY_CTX* get() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }
    // Frees the context instead of giving it back (after an operation that failed in it).
    void Discard();

   private:
    CtxPool* pool_;
    EVP_PKEY_CTX* ctx_;
  };

  // A free context, else a new one (a null lease when it cannot be built).
  Lease Take();

 private:
  void Give(EVP_PKEY_CTX* ctx);

  Make make_;
  std::mutex mu_;
  std::vector<EVP_PKEY_CTX*> free_;
};

}  // namespace tarn::crypto::rsa
