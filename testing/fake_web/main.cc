// fake_web: the fake signed web service as a program, on 127.0.0.1 only.
//
//   fake_web --public-key caller_pub.pem --private-key service_priv.pem [--port 0]
//            [--script script.json] [--battle-store]
//
// script.json maps a path to its reply:
//   {"/battle_store_get": {"status": 200, "code": 0, "message": "ok", "data": {...},
//                          "sign": "good"|"none"|"bad", "latency_ms": 0, "down": false,
//                          "raw": "<body sent as is>"}}
// --battle-store serves "/battle_store_get" and "/battle_store_set" as the battle-store service
// (before the script, which may replace them).
// Prints "fake_web listening on 127.0.0.1:<port>", then one JSON line per request received
// ({"path","message","data","signValid"}), until SIGINT or SIGTERM. fake_web_server --help lists
// the flags.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "tarn/encoding/json/json.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/fake_web/keys.h"
#include "testing/support/help.h"

namespace {

// A file that cannot be opened reads as an empty string; main relies on this when it tests the two
// keys for emptiness.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One path's reply as the script spells it. The member names are the JSON keys, hence latency_ms,
// and the initial values match those of fakeweb::Reply.
struct ScriptEntry {
  int64_t status = 200;
  int64_t code = 0;
  std::string message = "ok";
  tarn::Dyn data;
  std::string sign = "good";
  int64_t latency_ms = 0;
  bool down = false;
  std::optional<std::string> raw;
};
// The JSON code knows the fields through this list, so a new member has to be added here too.
TARN_RECORD(ScriptEntry, TARN_FIELD(status), TARN_FIELD(code), TARN_FIELD(message),
            TARN_FIELD(data), TARN_FIELD(sign), TARN_FIELD(latency_ms), TARN_FIELD(down),
            TARN_FIELD(raw))

struct Line {
  std::string path, message, data;
  bool signValid = false;
};
TARN_RECORD(Line, TARN_FIELD(path), TARN_FIELD(message), TARN_FIELD(data), TARN_FIELD(signValid))

const char* const kHelp =
    "usage: fake_web_server --public-key FILE --private-key FILE [flags]\n"
    "\n"
    "Serves a fake signed web service on 127.0.0.1 until SIGINT or SIGTERM, printing one JSON\n"
    "line per request received ({\"path\",\"message\",\"data\",\"signValid\"}).\n"
    "\n"
    "  --public-key FILE   PEM public key of the caller, which checks its requests' signatures\n"
    "  --private-key FILE  PEM private key of the service, which signs its replies\n"
    "  --port N            port to listen on (default 0: a free one)\n"
    "  --battle-store      serve /battle_store_get and /battle_store_set as the battle-store\n"
    "                      service (before the script, which may replace them)\n"
    "  --script FILE       JSON: a path to its reply {\"status\", \"code\", \"message\", "
    "\"data\",\n"
    "                      \"sign\": good|none|bad, \"latency_ms\", \"down\", \"raw\"}\n";

}  // namespace

int main(int argc, char** argv) {
  std::string pub, priv, script;
  int port = 0;
  bool battleStore = false;
  // Comes first so that --help works without the two required key files.
  if (tarn::testenv::PrintedHelp(argc, argv, kHelp)) return 0;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--battle-store") {
      battleStore = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fake_web: %s wants a value (--help lists the flags)\n", k.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (k == "--public-key") {
      pub = ReadFile(v);
    } else if (k == "--private-key") {
      priv = ReadFile(v);
    } else if (k == "--script") {
      script = ReadFile(v);
    } else if (k == "--port") {
      port = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "fake_web: unknown flag %s (--help lists the flags)\n", k.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Done before Start makes the server's threads, which inherit the mask. SIGINT and SIGTERM then
  // wait for the sigwait below instead of ending the process before Stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (pub.empty() || priv.empty()) {
    std::fprintf(stderr,
                 "fake_web: --public-key and --private-key name readable PEM files (--help lists "
                 "the flags)\n");
    return 2;
  }
  auto signer = fakeweb::MakeSigner(pub, priv);
  // MakeSigner hands back a signer in any case; keys it cannot use show only in Err().
  if (signer->Err()) {
    std::fprintf(stderr, "fake_web: keys: %s\n", signer->Err().Text().c_str());
    return 2;
  }
  // Locals are destroyed in reverse order, so the store has to be declared ahead of the server
  // whose handlers point to it.
  fakeweb::BattleStore store;  // outlives the server's serving
  fakeweb::Server server(signer);
  // A later Script replaces only the path it names: with "/battle_store_get" in the script,
  // "/battle_store_set" is still served by the store.
  if (battleStore) store.Install(server);
  if (!script.empty()) {
    std::map<std::string, ScriptEntry> entries;
    if (tarn::Error err = tarn::json::Unmarshal(script, &entries)) {
      std::fprintf(stderr, "fake_web: script: %s\n", err.Text().c_str());
      return 2;
    }
    for (const auto& [path, e] : entries) {
      fakeweb::Reply r;
      r.status = static_cast<int>(e.status);
      r.code = e.code;
      r.message = e.message;
      // Missing data leaves the reply without a "data" key. Present data is encoded anew, so the
      // signature covers this encoding and not the script file's own spacing.
      if (!e.data.IsNil()) r.data = tarn::json::MarshalSorted(e.data).first;
      // Text other than "none" or "bad" counts as good.
      r.sign = e.sign == "none"  ? fakeweb::SignMode::kNone
               : e.sign == "bad" ? fakeweb::SignMode::kBad
                                 : fakeweb::SignMode::kGood;
      r.latency = std::chrono::milliseconds(e.latency_ms);
      r.down = e.down;
      // When raw is set, Serve ignores the entry's code, message, data and sign.
      r.rawBody = e.raw;
      server.Script(path, r);
    }
  }
  // The observer holds this by reference on server threads; the Stop below joins them before it
  // goes out of scope.
  std::mutex out;
  // Set before Start, so the first request is printed too.
  server.OnRequest([&out](const fakeweb::Received& got) {
    // The line is built outside the lock, which only keeps two requests from mixing their output.
    std::string line =
        tarn::json::Marshal(Line{got.path, got.message, got.data, got.signValid}).first;
    std::lock_guard<std::mutex> lock(out);
    // The flush lets a reader of the log see each request at once. Since data is a JSON string
    // inside the line, its quotes come out escaped, and goods_drill searches for them in that
    // form.
    std::cout << line << std::endl;
  });
  if (!server.Start("127.0.0.1", port)) {
    std::fprintf(stderr, "fake_web: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // Port() gives the port really bound, which matters when --port is 0.
  std::cout << "fake_web listening on 127.0.0.1:" << server.Port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
