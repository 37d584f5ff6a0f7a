/*
 * Checks that an endpoint made by NewEndpoint survives being printed and parsed, and runs
 * ParseEndpoint over a table of accepted and refused texts. Both tests look only at the public
 * accessors and the error text. The table covers the exact spelling of the flag, its escaped form,
 * the lowered scheme and the dropped user info.
 */
#include "tarn/core/endpoint/endpoint.h"

#include <gtest/gtest.h>

namespace tarn::endpoint {
namespace {

TEST(Endpoint, NewRoundTripsThroughParse) {
  for (bool secure : {true, false}) {
    Endpoint e = NewEndpoint("grpc", "10.0.0.5:9000", secure);
    std::string text = e.String();
    EXPECT_EQ(text, secure ? "grpc://10.0.0.5:9000?is_secure=true"
                           : "grpc://10.0.0.5:9000?is_secure=false");
    auto [p, err] = ParseEndpoint(text);
    ASSERT_FALSE(err);
    EXPECT_EQ(p.Scheme(), "grpc");
    EXPECT_EQ(p.Address(), "10.0.0.5:9000");
    EXPECT_EQ(p.IsSecure(), secure);
    EXPECT_EQ(p.Target(), "direct://10.0.0.5:9000");
    // Printing the parsed endpoint again must give the same text, which holds because the raw
    // query is kept as written and not rebuilt from the flag.
    EXPECT_EQ(p.String(), text);
  }
  EXPECT_EQ(NewEndpoint("drpc", "[::1]:7000", false).String(), "drpc://[::1]:7000?is_secure=false");
}

TEST(Endpoint, ParseCases) {
  struct Case {
    std::string text;
    std::string scheme, address;
    bool secure;
    std::string err;  // non-empty: the parse fails with this text
  };
  const Case cases[] = {
      {"grpc://h:1?is_secure=TRUE", "grpc", "h:1", false, ""},
      {"grpc://h:1?a=b&is_secure=true", "grpc", "h:1", true, ""},
      {"grpc://h:1?is_secure=%74rue", "grpc", "h:1", true, ""},
      {"grpc://h:1", "grpc", "h:1", false, ""},
      {"DRPC://[::1]:7000?is_secure=true#frag", "drpc", "[::1]:7000", true, ""},
      {"grpc://user@h:1/path?is_secure=true", "grpc", "h:1", true, ""},
      {"", "", "", false, ""},
      {"://h:1", "", "", false, "parse \"://h:1\": missing protocol scheme"},
      {"10.0.0.5:9000", "", "", false,
       "parse \"10.0.0.5:9000\": first path segment in URL cannot contain colon"},
      {"grpc://h:x1", "", "", false, "parse \"grpc://h:x1\": invalid port \":x1\" after host"},
      {"grpc://h:1\n", "", "", false,
       "parse \"grpc://h:1\n\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    // Names the failing text in the output, since all rows share the same checks.
    SCOPED_TRACE(c.text);
    auto [e, err] = ParseEndpoint(c.text);
    if (!c.err.empty()) {
      // The returned endpoint isn't looked at on failure, so such rows leave scheme and address
      // empty.
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(e.Scheme(), c.scheme);
    EXPECT_EQ(e.Address(), c.address);
    EXPECT_EQ(e.IsSecure(), c.secure);
  }
}

}  // namespace
}  // namespace tarn::endpoint
