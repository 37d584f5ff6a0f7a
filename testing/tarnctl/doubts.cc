/*
 * Reads the goods ledger's listed entries straight from Redis, but changes one only through
 * svc::Ledger. DoubtsCommand checks the words, connects, then either prints what ListDoubts
 * gathers, one DoubtLine each, or hands a key and op to ResolveDoubt. Errors travel back as
 * values, and the command turns them into a printed line and exit code 1.
 */
#include "testing/tarnctl/doubts.h"

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "mode/battlemgr/service/goods_ledger.h"
#include "tarn/errors/errors.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarnctl {

namespace svc = battlemgr::service;

// Walks from hosts to each host's sorted set of keys to each key's hash. Entries run by ascending
// score within a host, and the order starts over at the next one. A failed call returns no entries
// at all, so a partial list can't pass for a full one.
std::pair<std::vector<DoubtEntry>, tarn::Error> ListDoubts(redis::Client& rc,
                                                           const std::string& host) {
  std::vector<std::string> hosts;
  if (!host.empty()) {
    hosts.push_back(host);
  } else {
    auto [r, err] = rc.Do({"ZRANGE", svc::kDoubtHosts, "0", "-1"});
    if (err) return {{}, err};
    for (const redis::Reply& h : r.elements) hosts.push_back(h.str);
  }
  std::vector<DoubtEntry> out;
  for (const std::string& h : hosts) {
    // "-" stands for entries without a battle server, whose index is built from an empty host.
    const std::string list = svc::Ledger::ServerDoubtIndex(h == "-" ? "" : h);
    auto [r, err] = rc.Do({"ZRANGE", list, "0", "-1", "WITHSCORES"});
    if (err) return {{}, err};
    // The reply is read as a flat run of key, score, key, score, hence the step of two.
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      DoubtEntry e;
      e.host = h;
      e.key = r.elements[i].str;
      e.listedMs = std::atoll(r.elements[i + 1].str.c_str());
      // The index and the hash are read separately, so a listed key may have no fields left; it is
      // kept, and DoubtLine shows its state as (gone).
      auto [fields, ferr] = rc.HGetAll(e.key);
      if (ferr) return {{}, ferr};
      e.fields.insert(fields.begin(), fields.end());
      out.push_back(std::move(e));
    }
  }
  return {out, nullptr};
}

std::string DoubtLine(const DoubtEntry& e) {
  auto get = [&](const std::string& f) {
    auto it = e.fields.find(f);
    return it == e.fields.end() ? std::string() : it->second;
  };
  std::string line = tarn::Sprintf("%s host=%s state=%s", e.key, e.host,
                                   e.fields.empty() ? "(gone)" : get("state"));
  for (const auto& [f, v] : e.fields) {
    if (f.rfind("doubt_", 0) == 0 || f.rfind("owed_", 0) == 0 || f == "out" || f == "pre" ||
        f == "note") {
      line += " " + f + "=" + v;
    }
  }
  return line;
}

tarn::Error ResolveDoubt(const std::shared_ptr<redis::Client>& rc, const std::string& key,
                         const std::string& op, bool made, const std::string& who) {
  // The key alone names the entry: its parsed parts rebuild the ledger that Resolve works on.
  svc::Ledger::KeyParts k;
  if (!svc::Ledger::ParseKey(key, &k)) {
    return tarn::errors::New("not a goods ledger entry: " + key);
  }
  svc::Ledger ledger(rc, k.uid, k.roomId, k.server, k.kind);
  auto [h, err] = ledger.Resolve(op, made, who);
  if (err) return err;
  // Resolving the same op twice ends here, as it is no longer in doubt.
  if (h != svc::HolderResult::kDone) {
    return tarn::errors::New(tarn::Sprintf("%s holds no %s in doubt", key, op));
  }
  return nullptr;
}

int DoubtsCommand(const std::string& redisAddr, const std::vector<std::string>& words,
                  const std::map<std::string, std::string>& flags,
                  const std::function<void(const std::string&)>& out) {
  auto flag = [&](const char* name) {
    auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  };
  if (words.size() != 1 || (words[0] != "list" && words[0] != "resolve")) {
    out("doubts: list or resolve");
    return 1;
  }
  redis::Config cfg;
  cfg.Addrs = {redisAddr};
  auto [inst, ierr] = redis::NewInstance(cfg);
  if (ierr) {
    out("doubts: redis " + redisAddr + ": " + ierr.Text());
    return 1;
  }
  auto rc = std::make_shared<redis::Client>(inst, std::stop_token{});
  if (words[0] == "list") {
    auto [entries, err] = ListDoubts(*rc, flag("host"));
    if (err) {
      out("doubts: " + err.Text());
      return 1;
    }
    std::map<std::string, int> perHost;
    for (const DoubtEntry& e : entries) {
      out(DoubtLine(e));
      ++perHost[e.host];
    }
    for (const auto& [h, n] : perHost) out(tarn::Sprintf("host %s: %d listed", h, n));
    out(tarn::Sprintf("%d listed", entries.size()));
    return 0;
  }
  // Only presence counts, so --made needs no value; made == none rejects both flags together as
  // well as neither.
  const bool made = flags.count("made") > 0, none = flags.count("none") > 0;
  if (flag("key").empty() || flag("op").empty() || made == none) {
    out("doubts resolve: --key, --op and one of --made or --none are needed");
    return 1;
  }
  const std::string who = flag("who").empty() ? "tarnctl" : flag("who");
  if (tarn::Error err = ResolveDoubt(rc, flag("key"), flag("op"), made, who)) {
    out("doubts resolve: " + err.Text());
    return 1;
  }
  out(tarn::Sprintf("%s: %s resolved as %s", flag("key"), flag("op"), made ? "made" : "not made"));
  return 0;
}

}  // namespace tarnctl
