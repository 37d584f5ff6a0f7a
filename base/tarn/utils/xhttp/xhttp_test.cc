/*
 * Checks the scheme test and the address shortening against one table, then runs a real Post that
 * fails on the loopback address, so no server is needed.
 */
#include "tarn/utils/xhttp/xhttp.h"

#include <gtest/gtest.h>

namespace tarn::xhttp {
namespace {

TEST(XHttp, SchemeAndLogURL) {
  struct Case {
    std::string url;
    bool http;
    std::string logged;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/a?token=x", true, "http://127.0.0.1:1/a"},
      {"https://127.0.0.1/a#frag", true, "https://127.0.0.1/a"},
      {"ftp://127.0.0.1/a", false, "ftp://127.0.0.1/a"},
      {"HTTP://127.0.0.1/", false, "HTTP://127.0.0.1/"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasHTTPScheme(c.url), c.http) << c.url;
    EXPECT_EQ(LogURL(c.url), c.logged) << c.url;
  }
}

TEST(XHttp, FailedExchangeNamesTheAddressWithoutQuery) {
  PostRequest req;
  req.url = "http://127.0.0.1:1/validate?secret=1";  // nothing listens on port 1
  req.body = "a=b";
  req.contentType = "application/x-www-form-urlencoded";
  req.timeout = std::chrono::seconds(2);
  req.maxBody = 1024;
  auto [reply, err] = Post(req);
  ASSERT_TRUE(err);
  // Only the prefix is compared, since the reason after it is libcurl's own wording.
  EXPECT_EQ(err.Text().rfind("Post \"http://127.0.0.1:1/validate\": ", 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarn::xhttp
