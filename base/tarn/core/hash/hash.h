// Hash names: "sha1", "sha224", "sha256", "sha384", "sha512" (exact, lower case). Any other
// text, the empty one included, names SHA-256.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tarn::hash {

inline constexpr const char* SHA1 = "sha1";
inline constexpr const char* SHA224 = "sha224";
inline constexpr const char* SHA256 = "sha256";
inline constexpr const char* SHA384 = "sha384";
inline constexpr const char* SHA512 = "sha512";

// A running hash state.
class State {
 public:
  explicit State(const EVP_MD* md);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  void Write(std::span<const uint8_t> data);
  // The digest of everything written; the state is then spent.
  std::vector<uint8_t> Sum();

 private:
  EVP_MD_CTX* ctx_;
};

class Hash {
 public:
  Hash() = default;
  Hash(std::string name) : name_(std::move(name)) {}  // NOLINT: a text type
  Hash(const char* name) : name_(name) {}             // NOLINT

  const std::string& String() const { return name_; }
  std::unique_ptr<State> New() const;
  size_t Size() const;
  std::vector<uint8_t> Sum(std::span<const uint8_t> data) const;
  // The function as the signature primitives take it.
  const EVP_MD* MD() const;

 private:
  std::string name_;
};

}  // namespace tarn::hash
