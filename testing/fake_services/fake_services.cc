/*
 * Answers login and registration calls from an in-memory account table, and hosts such fakes on
 * one gRPC server with optional etcd registration. Every LoginDB call is first recorded if
 * recording is on, then passes Enter for counting, holds, latency and outage, then the forced
 * code, and only then touches the accounts under mu_. Business refusals travel as a code inside an
 * OK gRPC status; only Enter returns a failing status. Host serves before it registers and
 * deregisters before it stops, and Down and Up restart the server without touching the
 * registration.
 */
#include "testing/fake_services/fake_services.h"

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/support/keepalive.h"
#include "testing/support/listening.h"

namespace fake_services {

// A given uid goes into uids_ so that NewUid skips it. Replacing an account leaves its old uid in
// the set, so that uid is not handed out again.
int64_t LoginDB::AddAccount(const std::string& account, const std::string& password, int64_t uid) {
  std::lock_guard lock(mu_);
  if (uid == 0) uid = NewUid();
  uids_.insert(uid);
  accounts_[account] = Account{password, uid, account};
  return uid;
}

// Skips uids already taken and reserves the one it returns. With 10001 given to a preset account,
// the first call moves on to 10002, returns it and leaves nextUid_ at 10003.
int64_t LoginDB::NewUid() {
  while (uids_.count(nextUid_) != 0) ++nextUid_;
  uids_.insert(nextUid_);
  return nextUid_++;
}

int64_t LoginDB::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}
std::vector<pb::SSLoginReqDB> LoginDB::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}
std::vector<pb::SSExternalLoginReqDB> LoginDB::ExternalLogins() const {
  std::lock_guard lock(mu_);
  return externals_;
}
std::vector<pb::SSRegisterReqDB> LoginDB::Registers() const {
  std::lock_guard lock(mu_);
  return registers_;
}
std::string LoginDB::TokenOf(int64_t uid) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(uid);
  return it == tokens_.end() ? std::string() : it->second;
}

::grpc::Status LoginDB::Enter(::grpc::ServerContext* ctx, const std::string& method) {
  {
    // Counted before the hold, so a call that is held, cancelled or turned away still shows in
    // Calls. The lock ends here because a waiting call must not block the others.
    std::lock_guard lock(mu_);
    ++calls_[method];
  }
  // A null context, as when a test calls the method directly, never counts as cancelled.
  if (!holds_.Wait(method, [ctx] { return ctx != nullptr && ctx->IsCancelled(); })) {
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, "logindb call cancelled");
  }
  if (int64_t ms = knobs.latencyMs.load(); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  // Read after the hold and the sleep, so an outage switched on while a call waits applies to that
  // call too.
  if (knobs.down.load()) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "logindb is down");
  return ::grpc::Status::OK;
}

// The counter is shared by all accounts, so two logins of uid 1001 get different tokens, such as
// tok-1001-1 and tok-1001-2, and only the later one stays in tokens_.
void LoginDB::Answer(const Account& a, pb::SSLoginResDB* res) {
  std::string token = "tok-" + std::to_string(a.uid) + "-" + std::to_string(nextToken_++);
  tokens_[a.uid] = token;
  res->set_code(0);
  res->set_message("ok");
  res->set_token(token);
  res->set_login_type(1);
  if (!knobs.noPlayer.load()) {
    res->mutable_player()->set_uid(a.uid);
    res->mutable_player()->set_nickname(a.nickname);
    res->mutable_player()->set_level(1);
  }
}

::grpc::Status LoginDB::SSLogin_ws(::grpc::ServerContext* ctx, const pb::SSLoginReqDB* req,
                                   pb::SSLoginResDB* res) {
  // Recorded ahead of Enter, so Logins also lists calls that never got an answer.
  if (recordCalls.load()) {
    std::lock_guard lock(mu_);
    logins_.push_back(*req);
  }
  if (auto st = Enter(ctx, "SSLogin_ws"); !st.ok()) return st;
  // A forced code ends the call before the accounts are read: no account is created and no token
  // is issued.
  if (int32_t code = knobs.code.load(); code != 0) {
    res->set_code(code);
    res->set_message("forced");
    return ::grpc::Status::OK;
  }
  // Held to the end, since NewUid and Answer both change state guarded by mu_.
  std::lock_guard lock(mu_);
  auto it = accounts_.find(req->account());
  if (it == accounts_.end()) {
    if (!autoCreate.load()) {
      res->set_code(-10);
      res->set_message("no such account");
      return ::grpc::Status::OK;
    }
    it =
        accounts_.emplace(req->account(), Account{req->password(), NewUid(), req->account()}).first;
  }
  // An empty stored password matches whatever the request carries. A mismatch gives the same -10
  // as an unknown account; only the message differs.
  if (!it->second.password.empty() && it->second.password != req->password()) {
    res->set_code(-10);
    res->set_message("wrong account or password");
    return ::grpc::Status::OK;
  }
  Answer(it->second, res);
  return ::grpc::Status::OK;
}

::grpc::Status LoginDB::SSExternalLogin(::grpc::ServerContext* ctx,
                                        const pb::SSExternalLoginReqDB* req,
                                        pb::SSLoginResDB* res) {
  if (recordCalls.load()) {
    std::lock_guard lock(mu_);
    externals_.push_back(*req);
  }
  if (auto st = Enter(ctx, "SSExternalLogin"); !st.ok()) return st;
  if (int32_t code = knobs.code.load(); code != 0) {
    res->set_code(code);
    res->set_message("forced");
    return ::grpc::Status::OK;
  }
  std::lock_guard lock(mu_);
  // External users share the table with ordinary accounts under a joined key: provider "p" and
  // user id "42" become "p:42". An unknown one is created whatever autoCreate says.
  const std::string account = req->provider() + ":" + req->provider_user_id();
  auto it = accounts_.find(account);
  if (it == accounts_.end()) {
    it = accounts_.emplace(account, Account{"", NewUid(), account}).first;
  }
  Answer(it->second, res);
  return ::grpc::Status::OK;
}

::grpc::Status LoginDB::SSRegister(::grpc::ServerContext* ctx, const pb::SSRegisterReqDB* req,
                                   pb::SSRegisterResDB* res) {
  if (recordCalls.load()) {
    std::lock_guard lock(mu_);
    registers_.push_back(*req);
  }
  if (auto st = Enter(ctx, "SSRegister"); !st.ok()) return st;
  if (int32_t code = knobs.code.load(); code != 0) {
    res->set_code(code);
    res->set_message("forced");
    return ::grpc::Status::OK;
  }
  std::lock_guard lock(mu_);
  // A duplicate is refused before anything is written, so the existing password and uid stay.
  if (accounts_.count(req->account()) != 0) {
    res->set_code(102);
    res->set_message("account exists");
    return ::grpc::Status::OK;
  }
  accounts_[req->account()] = Account{req->password(), NewUid(), req->nickname()};
  res->set_code(0);
  res->set_message("ok");
  return ::grpc::Status::OK;
}

// ---- Host
// ----------------------------------------------------------------------------------------

Host::~Host() { Stop(); }

void Host::Add(std::shared_ptr<Fake> fake) { fakes_.push_back(std::move(fake)); }

// Shared by Start and Up, so a restarted host carries the same fakes.
tarn::Error Host::serve(const std::string& addr) {
  namespace tg = tarn::transport::grpc;
  transporter_ = tg::NewTransporter({[addr](tg::Options& o) { o.Server.Addr = addr; },
                                     tg::WithServerOptions({tarn::testenv::PermitKeepalivePings})});
  auto [server, err] = transporter_->NewServer();
  if (err) return err;
  server_ = server;
  // gRPC takes services only before the server starts, so all are registered ahead of the serving
  // thread.
  for (auto& f : fakes_) {
    if (tarn::Error e = server_->RegisterService(f->Service())) return e;
  }
  // A server that does not serve fails the callers' calls.
  serving_ = std::thread([s = server_] { tarn::IgnoreBestEffort(s->Start()); });
  // Start listens on that thread: a caller may call as soon as this returns.
  if (!tarn::testenv::WaitListening(server_->Addr(), std::chrono::seconds(10))) {
    // The serving thread exists by now; Stop, which the destructor also calls, ends and joins it.
    return tarn::errors::New("the server at " + server_->Addr() + " does not listen");
  }
  // Taken from the server rather than from addr, so that Up returns to the port really in use
  // after a start on port 0.
  addr_ = server_->Addr();
  return nullptr;
}

// Serving comes first, so an address found through etcd already accepts calls.
tarn::Error Host::Start(const Options& opts) {
  if (tarn::Error err = serve(opts.addr)) return err;
  if (opts.etcdAddr.empty()) return nullptr;
  registry_ = tarn::registry::etcd::NewRegistry({tarn::registry::etcd::WithAddrs({opts.etcdAddr}),
                                                 tarn::registry::etcd::WithNamespace(opts.ns)});
  instance_.ID = opts.id;
  instance_.Name = "mesh";
  instance_.Kind = "mesh";
  instance_.Alias = opts.id;
  instance_.State = "work";
  for (auto& f : fakes_) instance_.Services.push_back(f->Name());
  // Only the address is replaced by advertise; the scheme and the security flag still come from
  // the real server.
  instance_.Endpoint = opts.advertise.empty() ? server_->Endpoint()->String()
                                              : tarn::endpoint::NewEndpoint(
                                                    server_->Endpoint()->Scheme(), opts.advertise,
                                                    server_->Endpoint()->IsSecure())
                                                    .String();
  return registry_->Register({}, instance_);
}

void Host::Deregister() {
  if (!registry_) return;
  tarn::IgnoreOnTeardown(registry_->Deregister({}, instance_));
  tarn::IgnoreOnTeardown(registry_->Close());
  // Cleared so that a later call, such as the one in Stop, returns at once.
  registry_.reset();
}

void Host::Stop() {
  // Leave discovery first, so new callers stop finding the address before it goes dead.
  Deregister();
  if (server_) tarn::IgnoreOnTeardown(server_->Stop());
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

void Host::Down() {
  if (server_) tarn::IgnoreOnTeardown(server_->Stop());
  // The thread returns from the server's Start only once the server has stopped, hence this order.
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

tarn::Error Host::Up() {
  // Already serving counts as success, so a repeated Up changes nothing.
  if (server_) return nullptr;
  if (addr_.empty()) return tarn::errors::New("the host never served");
  return serve(addr_);
}

// Empty while down, although addr_ still remembers the address for Up.
std::string Host::Addr() const { return server_ ? server_->Addr() : std::string(); }

}  // namespace fake_services
