/*
 * Checks each name's digest size and the first eight hex digits of its digest of "abc". Names that
 * don't match exactly must behave as SHA-256, and a State fed in two pieces must end with the same
 * digest as the one-call Sum.
 */
#include "tarn/core/hash/hash.h"

#include <gtest/gtest.h>

namespace tarn::hash {
namespace {

std::string Hex(const std::vector<uint8_t>& d) {
  std::string s;
  // Two hex digits and the closing zero that snprintf writes.
  char b[3];
  for (uint8_t c : d) snprintf(b, sizeof b, "%02x", c), s += b;
  return s;
}

TEST(Hash, NamesSizesAndDigests) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  struct Case {
    Hash hash;
    size_t size;
    std::string prefix;  // of the digest of "abc"
  };
  const Case cases[] = {
      {"sha1", 20, "a9993e36"},   {"sha224", 28, "23097d22"}, {"sha256", 32, "ba7816bf"},
      {"sha384", 48, "cb00753f"}, {"sha512", 64, "ddaf35a1"}, {"", 32, "ba7816bf"},
      {"md5", 32, "ba7816bf"},    {"SHA512", 32, "ba7816bf"},  // exact match only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash.String());
    EXPECT_EQ(c.hash.Size(), c.size);
    std::string sum = Hex(c.hash.Sum(abc));
    EXPECT_EQ(sum.size(), 2 * c.size);
    EXPECT_EQ(sum.substr(0, 8), c.prefix);
    auto st = c.hash.New();
    st->Write(std::span(abc).first(1));
    st->Write(std::span(abc).subspan(1));
    EXPECT_EQ(Hex(st->Sum()), sum) << "streamed in pieces";
  }
}

}  // namespace
}  // namespace tarn::hash
