#include "testing/tarnctl/login.h"

#include <cstdlib>

#include "tarn/core/value/value.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/errors.h"
#include "testing/login_client/login_client.h"

namespace tarnctl {

namespace {

std::pair<std::string, int> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  return {addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

std::pair<LoginReply, tarn::Error> Post(const std::string& addr,
                                        std::shared_ptr<tarn::crypto::Signer> signer,
                                        const std::string& path, const tarn::Dyn& payload) {
  LoginReply out;
  auto [body, jerr] = tarn::json::MarshalSorted(payload);
  if (jerr) return {out, jerr};
  auto [host, port] = SplitAddr(addr);
  if (port <= 0) return {out, tarn::errors::New("bad login_web address " + addr)};
  login_client::Client c(host, port, std::move(signer));
  auto [reply, err] = c.Post(path, path.substr(1), body);
  if (err) return {out, err};
  out.status = reply.status;
  if (reply.status != 200 || !reply.parsed) {
    return {out, tarn::errors::New("login_web answered " + std::to_string(reply.status) + ": " +
                                   reply.body)};
  }
  if (reply.signErr) {
    return {out, tarn::errors::New("reply signature: " + reply.signErr.Text())};
  }
  out.data = reply.resp.data.value_or("null");
  const auto& m = reply.resp.value.AsMap();
  auto num = [&](const char* k) -> int64_t {
    const tarn::Dyn* v = m.Find(k);
    return v ? tarn::value::Value(*v).Int64() : 0;
  };
  auto text = [&](const char* k) -> std::string {
    const tarn::Dyn* v = m.Find(k);
    return v ? tarn::value::Value(*v).String() : std::string();
  };
  out.code = m.Find("code") ? num("code") : -1;
  out.uid = num("uid");
  out.token = text("token");
  if (!text("gate").empty()) out.gate = text("gate") + ":" + std::to_string(num("port"));
  return {out, nullptr};
}

}  // namespace

std::pair<std::shared_ptr<tarn::crypto::Signer>, tarn::Error> ClientSigner(
    const RunDir& run, const std::string& padding) {
  using namespace tarn::crypto::rsa;
  auto s =
      NewSigner({WithSignerPublicKey(run.Key("server_public.pem")),
                 WithSignerPrivateKey(run.Key("client_private.pem")), WithSignerPadding(padding)});
  if (s->Err()) return {nullptr, s->Err()};
  return {s, nullptr};
}

std::pair<LoginReply, tarn::Error> Register(const std::string& addr,
                                            std::shared_ptr<tarn::crypto::Signer> signer,
                                            const std::string& account, const std::string& nickname,
                                            const std::string& password) {
  tarn::DynMap m;
  m.Set(tarn::Dyn::Text("login_type"), tarn::Dyn::Int(1));
  m.Set(tarn::Dyn::Text("account"), tarn::Dyn::Text(account));
  m.Set(tarn::Dyn::Text("nickname"), tarn::Dyn::Text(nickname));
  m.Set(tarn::Dyn::Text("password"), tarn::Dyn::Text(password));
  return Post(addr, std::move(signer), "/register", tarn::Dyn::Map(std::move(m)));
}

std::pair<LoginReply, tarn::Error> Login(const std::string& addr,
                                         std::shared_ptr<tarn::crypto::Signer> signer,
                                         const std::string& account, const std::string& password) {
  tarn::DynMap m;
  m.Set(tarn::Dyn::Text("login_type"), tarn::Dyn::Int(1));
  m.Set(tarn::Dyn::Text("account"), tarn::Dyn::Text(account));
  m.Set(tarn::Dyn::Text("password"), tarn::Dyn::Text(password));
  return Post(addr, std::move(signer), "/login", tarn::Dyn::Map(std::move(m)));
}

std::pair<LoginReply, tarn::Error> ExternalLogin(const std::string& addr,
                                                 std::shared_ptr<tarn::crypto::Signer> signer,
                                                 const std::string& provider,
                                                 const std::string& token,
                                                 const std::string& userId,
                                                 const std::string& openId) {
  tarn::DynMap m;
  m.Set(tarn::Dyn::Text("provider"), tarn::Dyn::Text(provider));
  m.Set(tarn::Dyn::Text("sdk_token"), tarn::Dyn::Text(token));
  m.Set(tarn::Dyn::Text("sdk_user_id"), tarn::Dyn::Text(userId));
  m.Set(tarn::Dyn::Text("sdk_open_id"), tarn::Dyn::Text(openId));
  return Post(addr, std::move(signer), "/login/external", tarn::Dyn::Map(std::move(m)));
}

}  // namespace tarnctl
