/*
 * Runs the signed call against a fake web server in the same process and checks both ends: the
 * request the server recorded and the text or error the caller gets. The fixture makes the key
 * pairs once for the suite and starts a new server for each test. A test scripts a reply for a
 * path, makes the call through GetHttpData or straight through PostSigned, then compares the
 * results. The last test needs no server and covers only how the options are read from the
 * settings.
 */
#include "utils/func/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <map>

#include "define/define.h"
#include "tarn/crypto/envelope/envelope.h"
#include "tarn/errors/errors.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/fake_web/keys.h"
#include "testing/support/log.h"
#include "testing/support/settings.h"

namespace func {
namespace {

using fakeweb::Reply;
using fakeweb::SignMode;
using Signer = std::shared_ptr<tarn::crypto::rsa::Signer>;

// Score is a double so that a test can pass NaN, which the writer refuses. Record fields are
// written in the order declared here, uid before score, while map keys are sorted.
struct Payload {
  int64_t Uid = 0;
  double Score = 0;
};
TARN_RECORD(Payload, TARN_FIELD(Uid, R"(json:"uid")"), TARN_FIELD(Score, R"(json:"score")"))

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The game's node and the web service each hold a key pair made here: each signs with its own
// private key and checks the other's signatures with the other's public key.
struct SignedWeb : ::testing::Test {
  static void SetUpTestSuite() {
    // A proxy set in the environment could take the requests meant for the fake server, so the
    // variables go before any call is made.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    auto node = fakeweb::MakeKeyPair();
    auto web = fakeweb::MakeKeyPair();
    auto stranger = fakeweb::MakeKeyPair();
    nodeSigner = fakeweb::MakeSigner(web.publicPem, node.privatePem);
    webSigner = fakeweb::MakeSigner(node.publicPem, web.privatePem);
    // The stranger signs with a key the web service does not know, but holds the service's real
    // public key. Its requests fail the server's check while signed replies still verify on its
    // side.
    strangerSigner = fakeweb::MakeSigner(web.publicPem, stranger.privatePem);
    ASSERT_FALSE(nodeSigner->Err());
    ASSERT_FALSE(webSigner->Err());
  }
  static void TearDownTestSuite() {
    nodeSigner.reset();
    webSigner.reset();
    strangerSigner.reset();
  }

  void SetUp() override { ASSERT_TRUE(web.Start()); }

  // Goes straight to PostSigned with a ready payload text, so the options are those given here and
  // the settings play no part.
  [[nodiscard]] std::pair<std::string, tarn::Error> Call(const std::string& path,
                                                         const WebClientOptions& o = {}) {
    return PostSigned(web.URL(path), R"({"uid":7})", "battle_store_get", nodeSigner.get(), o);
  }

  static inline Signer nodeSigner, webSigner, strangerSigner;
  // The signer is taken when the fixture object is built, which gtest does after SetUpTestSuite,
  // so webSigner is already set.
  fakeweb::Server web{webSigner};
};

// The reply data is scripted with unsorted keys, so the first check also shows that the caller
// gets them sorted.
TEST_F(SignedWeb, RequestIsASortedEscapedSignedEnvelope) {
  Reply r;
  r.data = std::string(R"({"uid":12345,"content":"x","code":0})");
  web.Script("/battle_store_get", r);
  std::map<std::string, std::string> payload{{"z", "<a&b>"}, {"a", "1"}};
  auto [data, err] =
      GetHttpData(web.URL("/battle_store_get"), payload, "battle_store_get", nodeSigner.get());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data, R"({"code":0,"content":"x","uid":12345})");

  auto got = web.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_TRUE(got[0].envelope);
  EXPECT_EQ(got[0].message, "battle_store_get");
  EXPECT_EQ(got[0].data, R"({"a":"1","z":"\u003ca\u0026b\u003e"})");
  EXPECT_TRUE(got[0].signValid);

  // An absent payload is the text null, signed as such; a stranger's signature does not verify.
  web.ClearRequests();
  // The script set above still answers, and a scripted path replies whether or not the request's
  // sign is valid. Both calls therefore succeed, and the difference shows only in signValid.
  ASSERT_FALSE(
      GetHttpData(web.URL("/battle_store_get"), std::shared_ptr<Payload>(), "op", nodeSigner.get())
          .second);
  ASSERT_FALSE(
      GetHttpData(web.URL("/battle_store_get"), Payload{1, 0.5}, "op", strangerSigner.get())
          .second);
  got = web.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "null");
  // The envelope carries the payload as a JSON string, so an absent one appears as the quoted word
  // null and not as a bare null.
  EXPECT_NE(got[0].body.find(R"("data":"null")"), std::string::npos);
  EXPECT_TRUE(got[0].signValid);
  EXPECT_EQ(got[1].data, R"({"uid":1,"score":0.5})");
  EXPECT_FALSE(got[1].signValid);
}

TEST_F(SignedWeb, ReplyDataComesBackReencoded) {
  // Numbers pass through a double on the way. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it becomes 9007199254740992. 9223372036854775807 rounds to 2^63 and is written with
  // the shortest digits that read back the same, 9223372036854776000.
  struct Case {
    const char* name;
    std::optional<std::string> data;
    int64_t code;
    SignMode sign;
    std::string want;
  } cases[] = {
      {"sorted keys", R"({"uid":12345,"content":"x","code":0})", 0, SignMode::kGood,
       R"({"code":0,"content":"x","uid":12345})"},
      {"no data", std::nullopt, 0, SignMode::kGood, "null"},
      {"above 2^53 rounds to a double", R"({"n":9007199254740993,"m":-9007199254740993})", 0,
       SignMode::kGood, R"({"m":-9007199254740992,"n":9007199254740992})"},
      {"2^63", R"([9223372036854775807,1e21,0.1])", 0, SignMode::kGood,
       R"([9223372036854776000,1e+21,0.1])"},
      {"failed code still gives its data", R"({"content":"kept"})", 7, SignMode::kGood,
       R"({"content":"kept"})"},
      {"unsigned reply accepted", R"("plain <text>")", 0, SignMode::kNone,
       R"("plain \u003ctext\u003e")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    r.data = c.data;
    r.code = c.code;
    r.sign = c.sign;
    // The same path is scripted anew for each case, so the reply set last must be the one served.
    web.Script("/x", r);
    auto [data, err] = Call("/x");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(data, c.want);
  }
}

TEST_F(SignedWeb, EveryFailureHasItsError) {
  // Starts from a good reply and lets edit spoil one thing, so that each URL has a single cause of
  // failure.
  auto script = [&](const std::string& path, auto edit) {
    Reply r;
    r.data = R"({"uid":7})";
    edit(r);
    web.Script(path, r);
    return web.URL(path);
  };
  const std::string url500 = script("/500", [](Reply& r) { r.status = 500; });
  const std::string urlMoved = script("/moved", [](Reply& r) { r.status = 302; });
  const std::string urlEmpty = script("/empty", [](Reply& r) { r.rawBody = ""; });
  const std::string urlText = script("/text", [](Reply& r) { r.rawBody = "<html>"; });
  const std::string urlList = script("/list", [](Reply& r) { r.rawBody = "[1]"; });
  // 1e400 is well-formed JSON but beyond the largest double, about 1.8e308, so the parse fails
  // rather than the later re-encoding.
  const std::string urlHuge = script("/huge", [](Reply& r) { r.rawBody = R"({"data":1e400})"; });
  const std::string urlBadSign = script("/badsign", [](Reply& r) { r.sign = SignMode::kBad; });
  const std::string urlDown = script("/down", [](Reply& r) { r.down = true; });
  // 5 << 20 is 5242880 letters plus two quotes, over the default limit of 4 << 20, which is
  // 4194304 bytes.
  const std::string urlBig =
      script("/big", [](Reply& r) { r.data = "\"" + std::string(5 << 20, 'a') + "\""; });

  // Started only to obtain an address, then stopped, so that nothing listens there when the case
  // runs.
  fakeweb::Server gone(webSigner);
  ASSERT_TRUE(gone.Start());
  const std::string urlRefused = gone.URL("/x");
  gone.Stop();

  // This signer's own Err() text is expected back unchanged: EncodeRequest reports it before
  // anything is posted.
  auto noKey = fakeweb::MakeSigner("", "");
  struct Case {
    std::string url;
    // Borrowed: the fixture's static signer and noKey own the objects and outlive the table.
    const tarn::crypto::Signer* signer;
    std::string want;  // the whole text, or its start when prefix
    // Set where the tail of the text comes from the transport or the JSON parser and its wording
    // is not pinned down.
    bool prefix;
  } cases[] = {
      {"", nodeSigner.get(), "empty URL", false},
      {"HTTP://127.0.0.1:1/x", nodeSigner.get(), "invalid URL protocol: HTTP://127.0.0.1:1/x",
       false},
      {"ftp://127.0.0.1:1/x", nodeSigner.get(), "invalid URL protocol: ftp://127.0.0.1:1/x", false},
      // the query may carry a secret: the text names the address without it
      {"ftp://127.0.0.1:1/x?key=secret#f", nodeSigner.get(),
       "invalid URL protocol: ftp://127.0.0.1:1/x", false},
      {web.URL("/x"), noKey.get(), noKey->Err().Text(), false},
      {urlRefused, nodeSigner.get(), "Post \"" + urlRefused + "\": ", true},
      {url500, nodeSigner.get(), "unexpected status code: 500", false},
      {urlMoved, nodeSigner.get(), "unexpected status code: 302", false},
      {urlEmpty, nodeSigner.get(), "empty response body", false},
      {urlText, nodeSigner.get(), "failed to unmarshal response body as JSON: ", true},
      {urlList, nodeSigner.get(), "failed to unmarshal response body as JSON: ", true},
      {urlHuge, nodeSigner.get(), "failed to unmarshal response body as JSON: ", true},
      {urlBadSign, nodeSigner.get(), "verify response sign failed: signature mismatch", false},
      {urlDown, nodeSigner.get(), "Post \"" + urlDown + "\": ", true},
      {urlBig, nodeSigner.get(),
       "Post \"" + urlBig + "\": response body exceeds " + std::to_string(4 << 20) + " bytes",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // GetHttpData takes its bounds from the settings, so the oversized case relies on maxBody
    // being at its default.
    auto [data, err] = GetHttpData(c.url, Payload{7, 1}, "battle_store_get", c.signer);
    ASSERT_TRUE(err);
    EXPECT_EQ(data, "");
    if (c.prefix) {
      EXPECT_TRUE(StartsWith(err.Text(), c.want)) << err.Text();
      // Something must follow the prefix: an error that lost its cause would otherwise pass.
      EXPECT_GT(err.Text().size(), c.want.size());
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  // A payload the writer refuses never reaches the network.
  auto [data, err] = GetHttpData(web.URL("/x"), Payload{7, std::nan("")}, "op", nodeSigner.get());
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.Text(), "marshal data failed: json: unsupported value: NaN"))
      << err.Text();
  // A mismatched sign is refused whatever the reply says otherwise.
  auto [d2, e2] = Call("/badsign");
  // The text alone would not show this: the mismatch has to stay in the error chain under the
  // added message.
  EXPECT_TRUE(tarn::Is(e2, tarn::crypto::envelope::ErrSignMismatch));
}

TEST_F(SignedWeb, LogsTheOutlineNeverThePayload) {
  // The capture has to exist before the call whose lines it collects.
  tarn::testenv::LogCapture logs;
  const std::string secret = "s3cr3t-battle-data";
  Reply r;
  r.data = "{\"content\":\"" + secret + "\"}";
  // Without a sign the call logs the warning as well as the outline, so both lines can be checked
  // for leaks.
  r.sign = SignMode::kNone;
  web.Script("/x", r);
  auto [data, err] = GetHttpData(web.URL("/x?key=hidden"), Payload{7, 1}, "op", nodeSigner.get());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(data.find(secret), std::string::npos);
  // The size is that of the data text as received. Here {"content":"..."} adds 14 characters
  // around an 18-character value, so the line reads Data:<32 bytes>.
  EXPECT_EQ(logs.Messages("info"),
            std::vector<std::string>{"respJson={Code:0 Message:ok Data:<" +
                                     std::to_string(r.data->size()) + " bytes> Sign:<0 bytes>}"});
  // The warning names the address without its query, so key=hidden does not appear.
  EXPECT_EQ(logs.Messages("warn"),
            std::vector<std::string>{"response of " + web.URL("/x") +
                                     " carries no sign, accepted unverified"});
  for (const auto& rec : logs.Records()) {
    EXPECT_EQ(rec.message.find(secret), std::string::npos) << rec.message;
    EXPECT_EQ(rec.message.find("hidden"), std::string::npos) << rec.message;
  }
}

// The set must come before the get, since both work on the one store installed here. The content
// is JSON text inside a JSON payload inside the envelope, and it has to come back unchanged
// through all those layers of escaping.
TEST_F(SignedWeb, BattleStoreRoundTrip) {
  fakeweb::BattleStore store;
  store.Install(web);
  auto [setText, setErr] = GetHttpData(web.URL("/battle_store_set"),
                                       define::BattleSetStoreReq{77, R"({"hp":3,"w":"<x>"})"},
                                       "battle_store_set", nodeSigner.get());
  ASSERT_FALSE(setErr) << setErr.Text();
  define::CommWebRes setRes;
  ASSERT_FALSE(tarn::json::Unmarshal(setText, &setRes));
  EXPECT_EQ(setRes.Uid, 77);
  EXPECT_EQ(setRes.Code, 0);

  auto [getText, getErr] = GetHttpData(web.URL("/battle_store_get"), define::BattleGetStoreReq{77},
                                       "battle_store_get", nodeSigner.get());
  ASSERT_FALSE(getErr) << getErr.Text();
  define::BattleGetStoreRes got;
  ASSERT_FALSE(tarn::json::Unmarshal(getText, &got));
  EXPECT_EQ(got.Uid, 77);
  EXPECT_EQ(got.Content, R"({"hp":3,"w":"<x>"})");

  // A request the store cannot verify is refused in the envelope's code; its data is absent.
  auto [refused, err] = GetHttpData(web.URL("/battle_store_get"), define::BattleGetStoreReq{77},
                                    "battle_store_get", strangerSigner.get());
  // A refusal is not an error of the call: PostSigned does not look at the reply's code, so the
  // caller sees only null data.
  ASSERT_FALSE(err);
  EXPECT_EQ(refused, "null");
}

TEST_F(SignedWeb, SilentServerIsCutAtTheTimeout) {
  Reply r;
  r.latency = std::chrono::seconds(30);
  web.Script("/silent", r);
  WebClientOptions o;
  // Only the limit on the whole exchange is shortened; the connect limit stays at its 3 seconds.
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto [data, err] = Call("/silent", o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.Text(), "Post \"" + web.URL("/silent") + "\": ")) << err.Text();
  EXPECT_NE(err.Text().find("timed out"), std::string::npos) << err.Text();
  // Far above the 300 ms limit to allow for a slow machine, yet well below the 30 s latency, so
  // waiting for the reply would fail the test.
  EXPECT_LT(took, std::chrono::seconds(10));
  web.Stop();  // cuts the waiting reply short
}

TEST(WebClientOptions, SettingsWithDefaults) {
  // Expects that no webclient settings are in force yet, so this must come before the temporary
  // file is made.
  WebClientOptions d = WebClientOptionsFromSettings();
  EXPECT_EQ(d.connectTimeout, std::chrono::seconds(3));
  EXPECT_EQ(d.timeout, std::chrono::seconds(5));
  EXPECT_EQ(d.maxBody, 4 << 20);

  tarn::testenv::TempSettings settings(
      "etc.yaml", "webclient:\n  connectTimeout: 250ms\n  timeout: 2s\n  maxBody: 1K\n");
  WebClientOptions o = WebClientOptionsFromSettings();
  EXPECT_EQ(o.connectTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o.timeout, std::chrono::seconds(2));
  // The size unit is binary: 1K gives 1024.
  EXPECT_EQ(o.maxBody, 1024);
  settings.Write("etc.yaml", "webclient:\n  timeout: -1s\n");
  // The options are read afresh at each call, and a refused value falls back to the default of 5
  // s, not to the 2 s read before.
  EXPECT_EQ(WebClientOptionsFromSettings().timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace func
