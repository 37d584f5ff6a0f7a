/*
 * Turns key, lease and watch requests into etcd's gRPC calls over one shared channel, and failures
 * into Error values, where nullptr means success. Client::New waits for a connection before it
 * hands out a GrpcClient, whose three stubs share that channel. Unary calls run under a
 * CallContext that ends them at the client's timeout or when the caller's token stops; keep-alive
 * and watch streams carry no deadline. Leases join the calls: Grant gives an id, the puts attach
 * keys to it, and KeepAlive must go on renewing it or etcd drops those keys.
 */
#include "tarn/registry/etcd/client.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "rpc.grpc.pb.h"
#include "tarn/errors/teardown.h"

namespace tarn::registry::etcd {
namespace {

// The number in the text is gRPC's status code: a call that ran out of time ends in "(code 4)", a
// server out of reach in "(code 14)".
Error StatusError(const grpc::Status& s) {
  if (s.ok()) return nullptr;
  return NewTextError("etcd: " + s.error_message() + " (code " +
                      std::to_string(static_cast<int>(s.error_code())) + ")");
}

// gRPC takes this deadline as a point on the system clock, whose tick may be coarser than a
// nanosecond; hence the cast, which cuts off the remainder.
std::chrono::system_clock::time_point After(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Cancels a gRPC call when the token is cancelled.
class CallContext {
 public:
  // No timeout means no deadline, for a stream that must outlive a single call's limit. With a
  // token already stopped the callback runs right here, and gRPC then cancels the call as it
  // starts.
  CallContext(std::stop_token ctx, std::optional<std::chrono::nanoseconds> timeout)
      : cancel_(std::move(ctx), [this] { grpc_.TryCancel(); }) {
    if (timeout) grpc_.set_deadline(After(*timeout));
  }
  grpc::ClientContext* get() { return &grpc_; }

 private:
  // Declared before cancel_, so it is built first and destroyed last: the callback can't touch a
  // context that is gone.
  grpc::ClientContext grpc_;
  std::stop_callback<std::function<void()>> cancel_;
};

class GrpcWatch final : public WatchStream {
 public:
  GrpcWatch(etcdserverpb::Watch::Stub* stub) { stream_ = stub->Watch(&ctx_); }
  // The cancel comes first because Finish blocks until the call has ended, and a watch doesn't end
  // by itself.
  ~GrpcWatch() override {
    IgnoreOnTeardown(Close());
    stream_->Finish();
  }

  // Asks for the keys from prefix up to PrefixEnd(prefix), starting at revision; etcd takes 0 as
  // "from now on". The token cuts the stream only while Open runs, since the callback goes at
  // return: after that, Close is what ends the watch.
  Error Open(const std::string& prefix, int64_t revision, std::stop_token ctx) {
    std::stop_callback cut(ctx, [this] { ctx_.TryCancel(); });
    etcdserverpb::WatchRequest req;
    auto* c = req.mutable_create_request();
    c->set_key(prefix);
    c->set_range_end(PrefixEnd(prefix));
    c->set_start_revision(revision);
    if (!stream_->Write(req)) return NewTextError("etcd: watch stream closed");
    etcdserverpb::WatchResponse resp;
    // etcd confirms a watch before it sends events on it, so reading one answer here lets a
    // refusal come out of Open and not out of the first Next.
    if (!stream_->Read(&resp)) return NewTextError("etcd: watch stream closed");
    if (!resp.created() || resp.canceled()) {
      return NewTextError("etcd: watch refused: " + resp.cancel_reason());
    }
    return nullptr;
  }

  // Blocks until a response with events arrives and returns them as one batch in etcd's order, so
  // a batch without an error is never empty. Close from another thread cancels the call and makes
  // a blocked Read fail, which ends the wait with an error.
  [[nodiscard]] std::pair<std::vector<WatchEvent>, Error> Next() override {
    etcdserverpb::WatchResponse resp;
    while (true) {
      if (!stream_->Read(&resp)) return {{}, NewTextError("etcd: watch stream closed")};
      // A nonzero compact revision means the history asked for has been discarded. The watch can't
      // go on from where it was, so its reader has to list the keys anew and watch from there.
      if (resp.canceled() || resp.compact_revision() != 0) {
        return {
            {},
            NewTextError("etcd: watch cancelled: " + resp.cancel_reason() +
                         (resp.compact_revision()
                              ? " (compacted at " + std::to_string(resp.compact_revision()) + ")"
                              : ""))};
      }
      if (resp.events_size() == 0) continue;  // progress notices
      std::vector<WatchEvent> out;
      out.reserve(resp.events_size());
      for (const auto& e : resp.events()) {
        WatchEvent w;
        w.type =
            e.type() == mvccpb::Event::DELETE ? WatchEvent::Type::Delete : WatchEvent::Type::Put;
        // For a delete etcd sends the key alone, so value is empty and lease is 0: the last value
        // can't be had from the event.
        w.kv = {e.kv().key(), e.kv().value(), e.kv().lease()};
        out.push_back(std::move(w));
      }
      return {std::move(out), nullptr};
    }
  }

  Error Close() override {
    ctx_.TryCancel();
    return nullptr;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
      stream_;
};

class GrpcClient final : public Client {
 public:
  GrpcClient(std::shared_ptr<grpc::Channel> ch, std::chrono::nanoseconds callTimeout)
      : channel_(std::move(ch)),
        timeout_(callTimeout),
        kv_(etcdserverpb::KV::NewStub(channel_)),
        lease_(etcdserverpb::Lease::NewStub(channel_)),
        watch_(etcdserverpb::Watch::NewStub(channel_)) {}

  // The request names no id, so etcd picks one. A refusal can also come in the body of an OK
  // answer, hence the second test.
  [[nodiscard]] std::pair<int64_t, Error> Grant(std::stop_token ctx, int64_t ttl) override {
    CallContext c(ctx, timeout_);
    etcdserverpb::LeaseGrantRequest req;
    req.set_ttl(ttl);
    etcdserverpb::LeaseGrantResponse resp;
    if (Error err = StatusError(lease_->LeaseGrant(c.get(), req, &resp))) return {0, err};
    if (!resp.error().empty()) return {0, NewTextError("etcd: " + resp.error())};
    return {resp.id(), nullptr};
  }

  // Replaces whatever the key holds, whoever put it. With lease 0 the key is tied to no lease and
  // stays until deleted.
  Error Put(std::stop_token ctx, const std::string& key, const std::string& value,
            int64_t lease) override {
    CallContext c(ctx, timeout_);
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    req.set_lease(lease);
    etcdserverpb::PutResponse resp;
    return StatusError(kv_->Put(c.get(), req, &resp));
  }

  // Returns nothing and no error when the put was done, the record found when another holds the
  // key, or an error. With owned 7, a key under lease 7 is rewritten and moved to `lease`; one
  // under lease 9 is left alone and returned; one that is gone fails the first compare with an
  // empty read and is created in the second round.
  [[nodiscard]] std::pair<std::optional<KeyValue>, Error> PutUnlessHeld(std::stop_token ctx,
                                                                        const std::string& key,
                                                                        const std::string& value,
                                                                        int64_t lease,
                                                                        int64_t owned) override {
    // Under its own lease first (a record this holder renews or moves); an absent key compares
    // as lease 0, so a key that is gone falls to the create, which tests that in a step of its
    // own. Whatever the failure reads was there at the revision the compare saw.
    std::optional<KeyValue> held;
    for (bool mine : {true, false}) {
      // Comparing with lease 0 would match a key put without a lease and overwrite it, so a caller
      // that owns nothing goes straight to the create.
      if (mine && owned == 0) continue;
      etcdserverpb::TxnRequest req;
      auto* cmp = req.add_compare();
      cmp->set_key(key);
      cmp->set_result(etcdserverpb::Compare::EQUAL);
      if (mine) {
        cmp->set_target(etcdserverpb::Compare::LEASE);
        cmp->set_lease(owned);
      } else {
        // A create revision of 0 means that the key doesn't exist.
        cmp->set_target(etcdserverpb::Compare::CREATE);
        cmp->set_create_revision(0);
      }
      auto* put = req.add_success()->mutable_request_put();
      put->set_key(key);
      put->set_value(value);
      put->set_lease(lease);
      // Runs in the same transaction as the compare, so no other write can slip in between the
      // refusal and the read of who holds the key.
      req.add_failure()->mutable_request_range()->set_key(key);
      etcdserverpb::TxnResponse resp;
      // Made anew in each round, as a gRPC context serves one call only. The timeout therefore
      // counts per transaction, and two rounds may take twice as long.
      CallContext c(ctx, timeout_);
      if (Error err = StatusError(kv_->Txn(c.get(), req, &resp))) return {std::nullopt, err};
      if (resp.succeeded()) return {std::nullopt, nullptr};
      held.reset();
      for (const auto& op : resp.responses()) {
        for (const auto& kv : op.response_range().kvs()) {
          if (kv.key() == key) held = KeyValue{kv.key(), kv.value(), kv.lease()};
        }
      }
      if (held) return {held, nullptr};
    }
    // The create's compare failed on a key its own read did not find: not an answer etcd gives.
    return {std::nullopt,
            NewTextError("etcd: the put of " + key + " was neither done nor refused")};
  }

  // Removes this one key whatever lease it is under. A key that isn't there is no error.
  Error Delete(std::stop_token ctx, const std::string& key) override {
    CallContext c(ctx, timeout_);
    etcdserverpb::DeleteRangeRequest req;
    req.set_key(key);
    etcdserverpb::DeleteRangeResponse resp;
    return StatusError(kv_->DeleteRange(c.get(), req, &resp));
  }

  // Compare and delete are one transaction, so a record that another holder has claimed meanwhile
  // survives. That case is no error either: nullptr says that etcd answered, not that the key was
  // deleted.
  Error DeleteUnder(std::stop_token ctx, const std::string& key, int64_t lease) override {
    CallContext c(ctx, timeout_);
    etcdserverpb::TxnRequest req;
    auto* cmp = req.add_compare();
    cmp->set_key(key);
    cmp->set_result(etcdserverpb::Compare::EQUAL);
    cmp->set_target(etcdserverpb::Compare::LEASE);
    cmp->set_lease(lease);
    req.add_success()->mutable_request_delete_range()->set_key(key);
    etcdserverpb::TxnResponse resp;
    return StatusError(kv_->Txn(c.get(), req, &resp));
  }

  [[nodiscard]] std::pair<std::vector<KeyValue>, Error> Prefix(std::stop_token ctx,
                                                               const std::string& prefix,
                                                               int64_t* revision) override {
    CallContext c(ctx, timeout_);
    etcdserverpb::RangeRequest req;
    req.set_key(prefix);
    req.set_range_end(PrefixEnd(prefix));
    etcdserverpb::RangeResponse resp;
    if (Error err = StatusError(kv_->Range(c.get(), req, &resp))) return {{}, err};
    // The store's revision as of this listing: a watch started at the next one misses no change
    // and repeats none. It is left untouched on failure.
    if (revision) *revision = resp.header().revision();
    std::vector<KeyValue> out;
    out.reserve(resp.kvs_size());
    for (const auto& kv : resp.kvs()) out.push_back({kv.key(), kv.value(), kv.lease()});
    return {std::move(out), nullptr};
  }

  // In seconds. etcd answers for a lease that has ended or never was with -1 and an OK status, so
  // look at the value as well as the error.
  [[nodiscard]] std::pair<int64_t, Error> TimeToLive(std::stop_token ctx, int64_t lease) override {
    CallContext c(ctx, timeout_);
    etcdserverpb::LeaseTimeToLiveRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseTimeToLiveResponse resp;
    if (Error err = StatusError(lease_->LeaseTimeToLive(c.get(), req, &resp))) return {0, err};
    return {resp.ttl(), nullptr};
  }

  // Blocks, renewing the lease at once and then after each pause of `every`, until the token stops
  // (nullptr) or the lease or stream is lost (the reason). `every` must be well below the
  // time-to-live, or the lease ends between two renewals. `renewed` runs on this thread, so a slow
  // one delays the next renewal.
  Error KeepAlive(std::stop_token ctx, int64_t lease, std::chrono::nanoseconds every,
                  const Renewed& renewed) override {
    CallContext c(ctx, std::nullopt);
    auto stream = lease_->LeaseKeepAlive(c.get());
    etcdserverpb::LeaseKeepAliveRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseKeepAliveResponse resp;
    Error why;
    std::mutex m;
    std::condition_variable_any cv;
    while (!ctx.stop_requested()) {
      // Taken before the write: etcd renews at some moment after this, so a life counted from here
      // never ends later than the real one.
      const auto sent = std::chrono::steady_clock::now();
      if (!stream->Write(req) || !stream->Read(&resp)) {
        why = NewTextError("etcd: keep-alive stream closed");
        break;
      }
      if (resp.ttl() <= 0) {
        // Revoked, or ended before this renewal: the lease is gone now, whatever its time said.
        if (renewed) renewed(sent, 0);
        why = NewTextError("etcd: lease " + std::to_string(lease) + " not found");
        break;
      }
      if (renewed) renewed(sent, resp.ttl());
      std::unique_lock l(m);
      // A sleep that the token can cut short: nobody notifies cv and the predicate stays false, so
      // only the time or a stop ends it.
      cv.wait_for(l, ctx, every, [] { return false; });
    }
    // Finish would otherwise wait for the server to end a stream that it has no reason to end.
    c.get()->TryCancel();
    stream->Finish();
    // A stop also breaks the stream and may set `why`; being asked for, it isn't reported as a
    // failure.
    return ctx.stop_requested() ? nullptr : why;
  }

  [[nodiscard]] std::pair<std::unique_ptr<WatchStream>, Error> Watch(const std::string& prefix,
                                                                     int64_t revision,
                                                                     std::stop_token ctx) override {
    auto w = std::make_unique<GrpcWatch>(watch_.get());
    if (Error err = w->Open(prefix, revision, ctx)) return {nullptr, err};
    return {std::move(w), nullptr};
  }

  // Ends no call under way. The channel is let go when the client is destroyed.
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_;
};

}  // namespace

// Gives the exclusive end of the range of keys that start with prefix, by raising its last byte:
// "/a/" gives "/a0". A trailing 0xff can't be raised, so it is dropped and the byte before it
// raised: "a\xff" gives "b".
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // Unsigned, because where char is signed 0xff reads as -1, passes the test below and wraps to
    // 0.
    auto& c = reinterpret_cast<unsigned char&>(end.back());
    if (c < 0xff) {
      ++c;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

std::pair<std::shared_ptr<Client>, Error> Client::New(const std::vector<std::string>& endpoints,
                                                      std::chrono::nanoseconds dialTimeout,
                                                      std::chrono::nanoseconds callTimeout) {
  if (endpoints.empty()) return {nullptr, NewTextError("etcdclient: no available endpoints")};
  std::string target;
  for (std::string e : endpoints) {
    // gRPC would read a leading "http:" as the name of a resolver of its own, so the target must
    // hold bare host and port.
    for (const char* scheme : {"http://", "https://"}) {
      if (e.rfind(scheme, 0) == 0) e = e.substr(std::string(scheme).size());
    }
    if (!target.empty()) target += ",";
    target += e;
  }
  // Several endpoints: one channel that fails over between them.
  if (endpoints.size() > 1) target = "ipv4:" + target;
  grpc::ChannelArguments args;
  // Finds a dead peer even while no call is under way.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  // With the ping after 10 s of silence, a dead peer is found about 15 s after it was last heard.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Reconnect quickly after a restart of the server.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  // Caps the pause, which grows with each failed try, at about a second.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // A failed connection asks for a fresh name lookup; the default 30 s pause between lookups
  // would keep the channel failing for that long after the server is back.
  args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 500);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // A channel connects lazily; this starts the connection and waits, so that a server out of reach
  // shows here and not in the first call.
  if (!channel->WaitForConnected(After(dialTimeout))) {
    return {nullptr,
            NewTextError("etcd: cannot connect to " + target + ": context deadline exceeded")};
  }
  return {std::make_shared<GrpcClient>(channel, callTimeout), nullptr};
}

}  // namespace tarn::registry::etcd
