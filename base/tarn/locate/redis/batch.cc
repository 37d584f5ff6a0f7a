#include "tarn/locate/redis/batch.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tarn/cluster/held_wakes.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::locate::redis::internal {
namespace {

// A refusal the server gives only for now: it is loading its data, or its cluster cannot serve
// the slot yet.
bool Passing(std::string_view reply) {
  for (std::string_view code : {"LOADING", "CLUSTERDOWN", "TRYAGAIN", "MASTERDOWN"}) {
    if (reply.starts_with(code) && (reply.size() == code.size() || reply[code.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

}  // namespace

Batcher::~Batcher() {
  std::vector<Write*> held;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // What waited for its id to be Own again is not written any more.
    while (Write* w = held_.front()) {
      held_.pop_front();
      w->held = false;
      w->err = tarn::redis::ErrCanceled();
      held.push_back(w);
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  Finish(std::move(held));
}

Error Batcher::ErrIdLapsed() {
  static const Error err = NewTextError(
      "locate: the node id's registry record lapsed (another process may hold the id): nothing is "
      "written under it until the record is its own again");
  return err;
}

Error Batcher::ErrIdTaken() {
  static const Error err =
      NewTextError("locate: another process holds the node id: nothing is written under it");
  return err;
}

IdStanding Batcher::StandingOf(const Write& w) const {
  if (w.nid.empty() || standing_.empty()) return IdStanding::Own;
  auto it = standing_.find(w.nid);
  return it == standing_.end() ? IdStanding::Own : it->second;
}

void Batcher::Refuse(Write* w, Error err, std::vector<Write*>& posted) {
  w->err = std::move(err);
  if (w->posted) {
    posted.push_back(w);
    return;
  }
  w->done = true;
  w->cv->notify_one();
}

void Batcher::Stand(std::string_view nid, IdStanding standing) {
  if (nid.empty()) return;
  std::vector<Write*> refused;
  {
    std::lock_guard l(mu_);
    if (standing == IdStanding::Own) {
      if (auto it = standing_.find(nid); it != standing_.end()) standing_.erase(it);
    } else {
      standing_[std::string(nid)] = standing;
    }
    if (standing == IdStanding::Lapsed) return;
    // From the back, so that what goes back to the queue's head keeps its order.
    for (Write* w = held_.back(); w != nullptr;) {
      Write* prev = w->prev;
      if (w->nid == nid) {
        held_.erase(w);
        w->held = false;
        if (standing == IdStanding::Own) {
          queue_.push_front(w);
        } else {
          Refuse(w, ErrIdTaken(), refused);
        }
      }
      w = prev;
    }
    WakeNext();
  }
  std::reverse(refused.begin(), refused.end());
  Finish(std::move(refused));
}

Error Batcher::Do(std::stop_token ctx, Write& w) {
  std::unique_lock l(mu_);
  if (ctx.stop_requested()) return tarn::redis::ErrCanceled();
  // A caller that waits is not held up while the id lapsed: it is told at once.
  switch (StandingOf(w)) {
    case IdStanding::Own:
      break;
    case IdStanding::Lapsed:
      return ErrIdLapsed();
    case IdStanding::Taken:
      return ErrIdTaken();
  }
  std::condition_variable_any cv;
  w.cv = &cv;
  queue_.push_back(&w);
  for (;;) {
    if (w.done) return w.err;
    if (!busy_) {
      if (std::exception_ptr thrown = Lead(l)) {
        if (!w.done) Drop(w);  // not sent: the caller gets the exception
        std::rethrow_exception(thrown);
      }
      continue;
    }
    w.cv->wait(l, ctx, [&] { return w.done || !busy_; });
    if (w.done || !ctx.stop_requested()) continue;
    if (!w.queued) {
      w.cv->wait(l, [&] { return w.done; });  // in flight
      return w.err;
    }
    Drop(w);
    return tarn::redis::ErrCanceled();
  }
}

void Batcher::Post(std::unique_ptr<Write> w) {
  w->posted = true;
  // Armed before the write is queued (a batch may take and end it as soon as it is); one whose
  // ctx has already ended finds nothing queued and is refused by its batch.
  if (MayEnd(*w)) {
    w->onCancel.emplace(w->ctx, [this, raw = w.get()] { Cancel(raw); });
  }
  std::unique_lock l(mu_);
  // A ctx that ended before the write was queued: its cancellation found nothing to take out.
  if (closed_ || w->ctx.stop_requested()) {
    l.unlock();
    Complete(w.release(), tarn::redis::ErrCanceled());  // Complete owns it from here
    return;
  }
  queue_.push_back(w.release());
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  } else if (!busy_ && idle_) {
    wake_.notify_one();
  }
}

void Batcher::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    if (!busy_ && !queue_.empty()) {
      if (std::exception_ptr thrown = Lead(l)) {
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          log::Errorf("location batch failed: %s", e.what());
        } catch (...) {
          log::Errorf("location batch failed");
        }
      }
      continue;
    }
    if (closed_ && queue_.empty()) return;
    idle_ = true;
    wake_.wait(l);
    idle_ = false;
  }
}

void Batcher::WakeNext() {
  if (busy_ || queue_.empty()) return;
  if (queue_.front()->posted) {
    if (idle_) wake_.notify_one();
  } else {
    queue_.front()->cv->notify_one();
  }
}

void Batcher::Complete(Write* w, Error err) {
  w->onCancel.reset();  // a cancellation under way ends first
  std::unique_ptr<Write> owned(w);
  if (w->answered.exchange(true)) return;  // its poster was answered when it gave up
  tarn::xcall::Call([&] { w->then(std::move(err)); });
}

void Batcher::Finish(std::vector<Write*> posted) {
  if (posted.empty()) return;
  auto run = std::make_shared<std::vector<Write*>>(std::move(posted));
  tarn::task::AddTask([run] {
    // A completion often sends (a reply that waited for its user's binding): the batch's
    // sends wake each link writer once, after the last completion.
    tarn::cluster::HeldWakes held;
    for (Write* w : *run) Complete(w, w->err);
  });
}

void Batcher::Cancel(Write* w) {
  std::shared_ptr<Cancelled> c;
  {
    std::lock_guard l(mu_);
    if (!w->queued) return;  // in a batch: that batch ends it
    Drop(*w);
    w->err = tarn::redis::ErrCanceled();
    // Taken while the write still holds the batcher up: once it is out, the batcher may go.
    c = cancelled_;
  }
  Later(c, [w] { Complete(w, w->err); });
}

void Batcher::Answer(Write* w) {
  if (w->answered.exchange(true)) return;
  // The batch no longer touches then once it has lost the exchange.
  Later(cancelled_, [then = std::move(w->then)] { then(tarn::redis::ErrCanceled()); });
}

void Batcher::Later(const std::shared_ptr<Cancelled>& c, std::function<void()> fn) {
  // On a task, as a batch's are (the thread that gives up may hold locks the completion takes),
  // one task for all the writes a giving up answers.
  {
    std::lock_guard l(c->mu);
    c->runs.push_back(std::move(fn));
    if (std::exchange(c->posted, true)) return;
  }
  tarn::task::AddTask([c] {
    for (;;) {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard l(c->mu);
        if (c->runs.empty()) {
          c->posted = false;
          return;
        }
        run.swap(c->runs);
      }
      tarn::cluster::HeldWakes held;
      for (auto& fn : run) tarn::xcall::Call(fn);
    }
  });
}

void Batcher::Drop(Write& w) {
  (w.held ? held_ : queue_).erase(&w);
  w.held = false;
  WakeNext();
}

std::exception_ptr Batcher::Lead(std::unique_lock<std::mutex>& l) {
  busy_ = true;
  std::vector<Write*> batch, refused;
  while (!queue_.empty() && batch.size() < kMaxBatch) {
    Write* w = queue_.front();
    queue_.pop_front();
    switch (StandingOf(*w)) {
      case IdStanding::Own:
        batch.push_back(w);
        break;
      case IdStanding::Lapsed:
        if (w->posted) {
          held_.push_back(w);
          w->held = true;
        } else {
          Refuse(w, ErrIdLapsed(), refused);
        }
        break;
      case IdStanding::Taken:
        Refuse(w, ErrIdTaken(), refused);
        break;
    }
  }
  l.unlock();
  Finish(std::move(refused));
  // In a batch now, which ends them: no cancellation may reach this batcher once it has gone.
  for (Write* w : batch) w->onCancel.reset();
  std::exception_ptr thrown;
  try {
    // A posted write whose poster gave up while it was queued is not sent, and is answered now:
    // the others may wait for Redis.
    std::vector<Write*> send;
    send.reserve(batch.size());
    for (Write* w : batch) {
      if (w->posted && w->ctx.stop_requested()) {
        w->err = tarn::redis::ErrCanceled();
        Answer(w);
        continue;
      }
      if (w->described) prepare_(*w);
      send.push_back(w);
    }
    if (!send.empty()) Send(send, Cut(send));
  } catch (...) {
    thrown = std::current_exception();
  }
  l.lock();
  std::vector<Write*> posted;
  for (Write* w : batch) {
    if (thrown && !w->err) w->err = NewTextError("locate: batch failed");
    if (w->posted) {
      posted.push_back(w);
      continue;
    }
    w->done = true;
    w->cv->notify_one();
  }
  busy_ = false;
  WakeNext();
  if (!posted.empty()) {
    l.unlock();
    Finish(std::move(posted));
    l.lock();
  }
  return thrown;
}

std::unique_ptr<Batcher::BatchCut> Batcher::Cut(const std::vector<Write*>& batch) {
  auto cut = std::make_unique<BatchCut>();
  const bool all = std::all_of(batch.begin(), batch.end(), [](Write* w) { return MayEnd(*w); });
  if (all) {
    cut->left = batch.size();
    for (Write* w : batch) {
      cut->ends.emplace_back(w->ctx, [c = cut.get()] {
        if (c->left.fetch_sub(1) == 1) c->src.request_stop();
      });
    }
  } else {
    // The others' answers are still awaited: whoever gives up is answered at once instead.
    for (Write* w : batch) {
      if (MayEnd(*w)) cut->ends.emplace_back(w->ctx, [this, w] { Answer(w); });
    }
  }
  cut->closed.emplace(ctx_, [c = cut.get()] { c->src.request_stop(); });
  return cut;
}

void Batcher::Send(const std::vector<Write*>& batch, const std::unique_ptr<BatchCut>& cut) {
  const std::stop_token ctx = cut->src.get_token();
  std::vector<tarn::redis::Argv> cmds;
  cmds.reserve(batch.size());
  for (Write* w : batch) cmds.push_back(std::move(w->argv));
  auto [replies, err] = client_.Pipeline(ctx, cmds);
  std::vector<tarn::redis::Argv> events;
  for (size_t i = 0; i < batch.size(); ++i) {
    Write& w = *batch[i];
    if (i >= replies.size()) {
      w.unreached = err && err != tarn::redis::ErrCanceled() && err != tarn::redis::ErrClosed();
      w.err = err ? err : NewTextError("locate: unexpected reply count");
      continue;
    }
    const tarn::redis::Reply& r = replies[i];
    if (r.type == tarn::redis::Reply::Type::Error) {
      w.unreached = Passing(r.str);
      w.err = tarn::redis::ReplyError(r);
      continue;
    }
    if (w.conditional) {
      if (r.type != tarn::redis::Reply::Type::Array || r.elements.size() != 1) {
        w.err = NewTextError("locate: unexpected reply of a conditional write");
        continue;
      }
      if (r.elements[0].str != "OK") continue;  // nothing changed: no event
    }
    w.took = true;
    if (!w.channel.empty()) {
      events.push_back({"PUBLISH", std::move(w.channel), std::move(w.payload)});
    }
  }
  if (events.empty()) return;
  // A lost event is logged; the write stands.
  if (Error perr = client_.Pipeline(ctx, events).second) {
    log::Errorf("location event broadcast failed: %v", perr);
  }
}

}  // namespace tarn::locate::redis::internal
