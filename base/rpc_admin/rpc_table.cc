// The service table, names, kinds, errors and call options.
#include <cxxabi.h>

#include <cctype>
#include <cstdlib>

#include "base/rpc_admin/rpc_admin.h"
#include "ss_activities.grpc.pb.h"
#include "ss_battle.grpc.pb.h"
#include "ss_chat.grpc.pb.h"
#include "ss_chat_db.grpc.pb.h"
#include "ss_game.grpc.pb.h"
#include "ss_rank.grpc.pb.h"
#include "ss_team.grpc.pb.h"
#include "tarn/errors/fixed.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace rpc_admin {

namespace {

// value ": " detail; Unwrap gives value, so identity checks still match.
class WrappedRPCError final : public tarn::ErrorNode {
 public:
  WrappedRPCError(Error value, std::string detail)
      : value_(std::move(value)), detail_(std::move(detail)) {}
  // Built on demand from the wrapped error's own text, so wrapping twice lists the details in the
  // order they were added.
  std::string Text() const override { return value_.Text() + ": " + detail_; }
  Error Unwrap() const override { return value_; }

 private:
  Error value_;
  std::string detail_;
};

Error Fixed(const char* text) { return Error(std::make_shared<RPCError>(text)); }

// NewStub returns a unique_ptr to the concrete stub; it is turned into a shared_ptr of the
// service's abstract StubInterface before the client takes it.
template <class Service>
RPCClient Build(std::shared_ptr<::grpc::ChannelInterface> conn) {
  return RPCClient(
      std::shared_ptr<typename Service::StubInterface>(Service::NewStub(std::move(conn))));
}

}  // namespace

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, ErrInvalidRPCType, Fixed("invalid rpc type"));
TARN_NEVER_DESTROYED(Error, ErrRPCClientUnavailable, Fixed("rpc client unavailable"));
TARN_NEVER_DESTROYED(Error, ErrRPCClientTypeMismatch, Fixed("rpc client type mismatch"));
TARN_NEVER_DESTROYED(Error, ErrNilRPCCallFunc, Fixed("nil rpc call func"));
TARN_NEVER_DESTROYED(Error, ErrInvalidRPCTimeout, Fixed("invalid rpc timeout"));
TARN_NEVER_DESTROYED(Error, ErrRPCManagerNotInitialized, Fixed("rpc manager not initialized"));
TARN_NEVER_DESTROYED(Error, ErrEmptyRPCNodeID, Fixed("empty rpc node id"));
TARN_NEVER_DESTROYED(Error, ErrRPCServiceNodeUnavailable, Fixed("rpc service node unavailable"));

Error wrapRPCError(const Error& value, std::string detail) {
  return Error(std::make_shared<WrappedRPCError>(value, std::move(detail)));
}

// Keys have the form normalizeRPCType returns, lower case and without a '-', so a name has to pass
// through it before the look-up. std::less<> allows a look-up by string_view without building a
// string.
const std::map<std::string, RPCConnBuilder, std::less<>>& MapRPCConn() {
  static const auto* table = new std::map<std::string, RPCConnBuilder, std::less<>>{
      {"logindb", &Build<pb::LoginDB>},
      {"itemdb", &Build<pb::ItemDB>},
      {"udatadb", &Build<pb::UdataDB>},
      {"taskdb", &Build<pb::TaskDB>},
      {"maildb", &Build<pb::MailDB>},
      {"equipdb", &Build<pb::EquipDB>},
      {"gamedb", &Build<pb::GameDB>},
      {"gameapi", &Build<pb::GameApi>},
      {"itemapi", &Build<pb::ItemApi>},
      {"udataapi", &Build<pb::UdataApi>},
      {"taskapi", &Build<pb::TaskApi>},
      {"mailapi", &Build<pb::MailApi>},
      {"equipapi", &Build<pb::EquipApi>},
      {"battlemgrapi", &Build<pb::BattleMgrApi>},
      {"battleapi", &Build<pb::BattleApi>},
      {"chatdb", &Build<pb::ChatDB>},
      {"chatapi", &Build<pb::ChatApi>},
      {"consumerapi", &Build<pb::ConsumerApi>},
      {"frienddb", &Build<pb::FriendDB>},
      {"friendapi", &Build<pb::FriendApi>},
      {"shopdb", &Build<pb::ShopDB>},
      {"activitiesdb", &Build<pb::ActivitiesDB>},
      {"activitiesapi", &Build<pb::ActivitiesApi>},
      {"collectionsdb", &Build<pb::CollectionsDB>},
      {"collectionsapi", &Build<pb::CollectionsApi>},
      {"teamapi", &Build<pb::TeamApi>},
      {"rankapi", &Build<pb::RankApi>},
      {"rankdb", &Build<pb::RankDB>},
  };
  return *table;
}

// Cuts at the first '-' and lowers what is left: "ChatDB-2" becomes "chatdb". Without a '-' find
// gives npos and substr takes the whole name; a name that starts with '-' comes out empty.
std::string normalizeRPCType(std::string_view name) {
  std::string out(name.substr(0, name.find('-')));
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // step through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Goes by the last two letters, in lower case: "rankdb" is kMeshDB, while "rankapi" and "RankDB"
// are kNodeAPI. The size test keeps size() - 2 from wrapping below zero.
ServiceKind inferServiceKind(std::string_view service) {
  return service.size() >= 2 && service.substr(service.size() - 2) == "db" ? kMeshDB : kNodeAPI;
}

std::string rpcTypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // The mangled name stands in when demangling fails. The demangled buffer comes from malloc, so
  // it is copied before the free below, which accepts null.
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// The duration is checked when buildCallOptions runs the option, not here, so a negative one
// surfaces as an error there. Zero passes.
CallOption WithTimeout(std::chrono::nanoseconds d) {
  return [d](callOptions& o) -> Error {
    if (d.count() < 0) {
      return wrapRPCError(ErrInvalidRPCTimeout, "timeout=" + tarn::xfmt::DurationString(d));
    }
    o.timeout = d;
    return nullptr;
  };
}

// Options run in the order given, so a later one overwrites what an earlier one set. The first
// error ends the run, and the options come back as far as they were filled.
std::pair<callOptions, Error> buildCallOptions(const std::vector<CallOption>& opts) {
  callOptions o;
  for (const auto& f : opts) {
    // Calling an empty std::function would throw bad_function_call.
    if (!f) continue;
    if (Error err = f(o)) return {o, err};
  }
  return {o, nullptr};
}

// Reads a decimal id with an optional sign and adds 10000: "7" gives 10007, "-5" gives 9995.
// Errors carry route 0, which "-10000" also gives, so callers must look at the error and not at
// the route.
std::pair<int32_t, Error> asyncRouteForNodeID(std::string_view nid) {
  std::string_view digits = nid;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, tarn::NewTextError("invalid node id: " + std::string(nid))};
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, tarn::NewTextError("invalid node id: " + std::string(nid))};
    v = v * 10 + (c - '0');
    // Tested after each digit, so v is at most 2^31 before the next multiplication and stays far
    // inside 64 bits. 2147483648 passes here because with a minus sign it is INT32_MIN; the range
    // check below refuses it without one.
    if (v > int64_t{1} << 31) {
      return {0, tarn::NewTextError("node id out of range: " + std::string(nid))};
    }
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) {
    return {0, tarn::NewTextError("node id out of range: " + std::string(nid))};
  }
  // 32-bit wrapping addition through unsigned arithmetic.
  uint32_t route = static_cast<uint32_t>(10000) + static_cast<uint32_t>(static_cast<int32_t>(v));
  // Node id 2147483647 gives 2147493647 unsigned, which comes back as -2147473649.
  return {static_cast<int32_t>(route), nullptr};
}

}  // namespace rpc_admin
