// Fakes of the game's gRPC services, served on 127.0.0.1 and registered in etcd as one "mesh"
// instance listing every fake it carries, so programs reach them through "discovery://<name>".
//
//   fake_services::Host host;
//   auto logindb = std::make_shared<fake_services::LoginDB>();
//   host.Add(logindb);
//   host.Start({.etcdAddr = "127.0.0.1:2379", .ns = "test"});
//   logindb->AddAccount("alice", "pw", 1001);
//   logindb->knobs.code = -10;  // every login now answers -10
//
// Each fake keeps an account or record table, counts its calls, records what it received and
// has knobs (answer code, missing player, latency, down). Another game service joins by
// deriving from Fake and being added to the Host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ss_game.grpc.pb.h"
#include "tarn/errors/error.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/transport.h"
#include "testing/support/hold.h"

namespace fake_services {

// One fake gRPC service.
class Fake {
 public:
  virtual ~Fake() = default;
  // The service name it is registered under ("logindb").
  virtual std::string Name() const = 0;
  virtual ::grpc::Service* Service() = 0;
};

// Knobs shared by the fakes.
struct Knobs {
  std::atomic<int32_t> code{0};       // non-zero: every answer carries this code
  std::atomic<bool> noPlayer{false};  // answers carry no player record
  std::atomic<int64_t> latencyMs{0};  // sleep before answering
  std::atomic<bool> down{false};      // answer UNAVAILABLE
};

// The login storage service pb.LoginDB.
class LoginDB final : public Fake, public pb::LoginDB::Service {
 public:
  struct Account {
    std::string password;  // empty: any password is accepted (only AddAccount makes such)
    int64_t uid = 0;
    std::string nickname;
  };

  // What a login of an account the store does not know does (autoCreate below).
  enum Unknown { kRefuseUnknown, kCreateOnLogin };
  explicit LoginDB(Unknown unknown = kRefuseUnknown) : autoCreate(unknown == kCreateOnLogin) {}

  std::string Name() const override { return "logindb"; }
  ::grpc::Service* Service() override { return this; }

  // Adds or replaces an account; uid 0 takes the next free one. Returns the uid. Uids handed out
  // later never repeat one given here.
  int64_t AddAccount(const std::string& account, const std::string& password, int64_t uid = 0);
  // While true, an unknown account logging in is created with the password of that login (as if
  // registered first); while false (the default, as the real store) it is refused with -10.
  std::atomic<bool> autoCreate;
  // While false, calls are counted but what they carried is not kept: a long load keeps the
  // store's memory and its lock's hold times flat.
  std::atomic<bool> recordCalls{true};
  Knobs knobs;

  // Calls per method name ("SSLogin_ws", "SSExternalLogin", "SSRegister").
  int64_t Calls(const std::string& method) const;
  // Calls of the method from now on wait until Release (or until their callers give up).
  void Hold(const std::string& method) { holds_.Hold(method); }
  void Release(const std::string& method) { holds_.Release(method); }
  // Calls of the method waiting in its hold now.
  int64_t Holding(const std::string& method) const { return holds_.Holding(method); }
  // What the service received, in order.
  std::vector<pb::SSLoginReqDB> Logins() const;
  std::vector<pb::SSExternalLoginReqDB> ExternalLogins() const;
  std::vector<pb::SSRegisterReqDB> Registers() const;
  // The last token issued to the uid, empty when none.
  std::string TokenOf(int64_t uid) const;

  ::grpc::Status SSLogin_ws(::grpc::ServerContext*, const pb::SSLoginReqDB* req,
                            pb::SSLoginResDB* res) override;
  ::grpc::Status SSLogin(::grpc::ServerContext* c, const pb::SSLoginReqDB* req,
                         pb::SSLoginResDB* res) override {
    return SSLogin_ws(c, req, res);
  }
  ::grpc::Status SSExternalLogin(::grpc::ServerContext*, const pb::SSExternalLoginReqDB* req,
                                 pb::SSLoginResDB* res) override;
  ::grpc::Status SSRegister(::grpc::ServerContext*, const pb::SSRegisterReqDB* req,
                            pb::SSRegisterResDB* res) override;

 private:
  // Applies a hold, latency and down; counts the call. A non-OK status ends the call.
  ::grpc::Status Enter(::grpc::ServerContext* ctx, const std::string& method);
  // A logged-in answer for the account (mu_ held).
  void Answer(const Account& a, pb::SSLoginResDB* res);
  // The next uid no account holds (mu_ held).
  int64_t NewUid();

  tarn::testenv::Holds holds_;
  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::set<int64_t> uids_;  // of every account
  std::map<std::string, int64_t> calls_;
  std::map<int64_t, std::string> tokens_;
  std::vector<pb::SSLoginReqDB> logins_;
  std::vector<pb::SSExternalLoginReqDB> externals_;
  std::vector<pb::SSRegisterReqDB> registers_;
  int64_t nextUid_ = 10001;
  int64_t nextToken_ = 1;
};

// Serves the fakes on one gRPC server and registers them in etcd.
class Host {
 public:
  struct Options {
    std::string etcdAddr;  // empty: not registered
    std::string ns;        // etcd namespace (etc.registry.etcd.namespace)
    std::string addr = "127.0.0.1:0";
    std::string id = "fake-services";
    // The address registered in etcd ("" the one served): a relay in front of the fakes.
    std::string advertise{};
  };
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Before Start.
  void Add(std::shared_ptr<Fake> fake);
  tarn::Error Start(const Options& opts);
  // Deregisters and stops serving.
  void Stop();
  // Leaves etcd and goes on serving (callers still connected end their calls).
  void Deregister();
  // Stops serving as a process that died does: the registration stays, so callers still find
  // the address and are refused there. Up serves again on the same address, as the service
  // restarted.
  void Down();
  tarn::Error Up();
  // The address served ("127.0.0.1:port").
  std::string Addr() const;

 private:
  // Serves the fakes on addr until Down or Stop.
  tarn::Error serve(const std::string& addr);

  std::vector<std::shared_ptr<Fake>> fakes_;
  std::string addr_;  // where it serves, kept across Down
  std::shared_ptr<tarn::transport::Transporter> transporter_;
  std::shared_ptr<tarn::transport::Server> server_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> registry_;
  tarn::registry::ServiceInstance instance_;
  std::thread serving_;
};

}  // namespace fake_services
