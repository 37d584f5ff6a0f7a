/*
 * Runs the client against a fake platform server and checks what went over the wire, the error
 * text of refusals, and the settings with their defaults. The Platform fixture starts a new server
 * for each of its tests, and the server's mode picks the reply; the other tests need no server.
 * Order matters in the refusal test: the server is stopped only after the cases that need it, and
 * its old URL then serves as a peer that is down.
 */
#include "mode/login_ws/service/lunvik/lunvik_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/fake_platform/fake_platform.h"
#include "testing/support/settings.h"

namespace login_ws::service {
namespace {

using fakeplatform::Mode;

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

struct Platform : ::testing::Test {
  void SetUp() override {
    // A proxy set in the environment must not come between the client and the fake platform.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    ASSERT_TRUE(platform.Start());
  }
  fakeplatform::Server platform;
};

TEST_F(Platform, ValidTokenGivesTheIdentityAndTheTokenTravelsAsAForm) {
  platform.SetIdentity({"u-42", "o-42", true});
  LunvikClient client(platform.URL(), std::chrono::seconds(3));
  // One token with several kinds of character: a space, reserved signs, a two-byte é and the
  // unreserved ~; the body below shows how each travels, é as %C3%A9.
  const std::string token = "a b+c&d=é/~";
  auto [data, err] = client.ValidateLogin(token);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data.UserID, "u-42");
  EXPECT_EQ(data.OpenID, "o-42");
  EXPECT_TRUE(data.IsWhite);

  auto got = platform.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].body, "token=a+b%2Bc%26d%3D%C3%A9%2F~");
  EXPECT_EQ(got[0].token, token);

  // The same through the login service's function type.
  auto validate = LunvikClient::Validator(
      std::make_shared<LunvikClient>(platform.URL(), std::chrono::seconds(3)));
  EXPECT_EQ(validate("t").first.UserID, "u-42");
  EXPECT_EQ(LunvikClient::Validator(nullptr)("t").second.Text(), "lunvik validate url is empty");
}

TEST_F(Platform, EveryRefusalHasItsError) {
  struct Case {
    Mode mode;
    std::string want;
    bool prefix;
  } cases[] = {
      {Mode::kStatus500, "lunvik validate http status 500: platform is down", false},
      {Mode::kCode7, "lunvik validate failed code=7 msg=invalid token", false},
      {Mode::kEmptyUserID, "lunvik validate missing user_id", false},
      {Mode::kGarbage, "invalid character '<' looking for beginning of value", true},
  };
  // Far above both the 300 ms time-out and the 10 s bound below, so only the client's time-out can
  // end the slow call in time.
  platform.SetLatency(std::chrono::seconds(30));
  // Time enough for every refusal on a loaded machine; the slow platform meets a short one below.
  LunvikClient client(platform.URL(), std::chrono::seconds(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(fakeplatform::ModeName(c.mode));
    platform.SetMode(c.mode);
    auto [data, err] = client.ValidateLogin("tok");
    ASSERT_TRUE(err);
    EXPECT_TRUE(data.UserID.empty());
    // Only the start of the JSON reader's text is held to; the rest may vary.
    if (c.prefix) {
      EXPECT_TRUE(StartsWith(err.Text(), c.want)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  // A reply longer than the cap is refused, not read whole.
  platform.SetMode(Mode::kSuccess);
  EXPECT_EQ(
      LunvikClient(platform.URL(), std::chrono::seconds(3), 16).ValidateLogin("tok").second.Text(),
      "Post \"" + platform.URL() + "\": response body exceeds 16 bytes");
  // A platform that never answers is cut at the client's time-out.
  platform.SetMode(Mode::kSlow);
  auto start = std::chrono::steady_clock::now();
  auto [slow, slowErr] =
      LunvikClient(platform.URL(), std::chrono::milliseconds(300)).ValidateLogin("tok");
  ASSERT_TRUE(slowErr);
  EXPECT_TRUE(StartsWith(slowErr.Text(), "Post \"" + platform.URL() + "\": ")) << slowErr.Text();
  EXPECT_NE(slowErr.Text().find("timed out"), std::string::npos) << slowErr.Text();
  // Well over 300 ms to allow for a loaded machine, well under the 30 s latency, so waiting the
  // reply out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  platform.Stop();  // cuts the slow reply short
  // Nothing answers here any more. The first row below uses it with an empty token, which is
  // refused before any connection.
  const std::string down = platform.URL();

  struct Local {
    std::string url, token, want;
  } local[] = {
      {down, "", "lunvik token is empty"},
      {"", "tok", "lunvik validate url is empty"},
      {"ftp://127.0.0.1:1/validate", "tok", "invalid URL protocol: ftp://127.0.0.1:1/validate"},
  };
  for (const Local& c : local) {
    EXPECT_EQ(LunvikClient(c.url, std::chrono::seconds(1)).ValidateLogin(c.token).second.Text(),
              c.want);
  }
  auto [data, err] = LunvikClient(down, std::chrono::seconds(1)).ValidateLogin("tok");
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.Text(), "Post \"" + down + "\": ")) << err.Text();
}

TEST(LunvikClientSettings, FromSettingsWithDefaults) {
  // Has to run before TempSettings puts a URL in place: the empty URL and 3 s are the struct's own
  // defaults.
  auto d = NewLunvikClient();
  EXPECT_EQ(d->validateURL(), "");
  EXPECT_EQ(d->timeout(), std::chrono::seconds(3));

  tarn::testenv::TempSettings settings(
      "etc.yaml",
      "sdk:\n  lunvik:\n    loginValidateURL: https://127.0.0.1:1/v\n    timeout: 750ms\n");
  auto c = NewLunvikClient();
  EXPECT_EQ(c->validateURL(), "https://127.0.0.1:1/v");
  EXPECT_EQ(c->timeout(), std::chrono::milliseconds(750));
}

TEST(FormEscape, StandardFormEncoding) {
  EXPECT_EQ(FormEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(FormEscape(" +&=%/?#\n"), "+%2B%26%3D%25%2F%3F%23%0A");
  // The length is given because a plain C string would end at the zero byte; 0xff checks a byte
  // above 0x7F.
  EXPECT_EQ(FormEscape(std::string("\x00\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace login_ws::service
