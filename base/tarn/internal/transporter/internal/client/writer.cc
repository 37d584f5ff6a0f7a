// The ordered ring of a connection, its writer, and the wakes a thread holds back.
#include "tarn/internal/transporter/internal/client/conn.h"

namespace tarn::transporter::client {

thread_local constinit Held* tlHeld = nullptr;

bool Holds(const Held* held, const Conn* c) {
  for (const auto& h : held->conns) {
    if (h.get() == c) return true;
  }
  return false;
}

void Hold(Held* held, Conn* c) {
  if (Holds(held, c)) return;
  if (held->conns.empty()) held->first = Steady::now();
  held->conns.push_back(c->shared_from_this());
}

void FlushHeld(Held* s) {
  if (!s || s->conns.empty()) return;
  // A writer another sender woke meanwhile is busy and takes the frames anyway.
  for (const auto& c : s->conns) {
    if (!c->FlushNow()) c->Kick();
  }
  s->conns.clear();
}

namespace {

// The cluster's HeldWakes, on this client's held wakes.
class Holder final : public cluster::WakeHolder {
 public:
  void* Open() override {
    if (tlHeld) return nullptr;  // the one active already takes ours
    tlHeld = new Held();
    return tlHeld;
  }
  void Close(void* st) override {
    if (!st) return;
    auto* s = static_cast<Held*>(st);
    FlushHeld(s);
    tlHeld = nullptr;
    delete s;
  }
  void Flush(void* st) override { FlushHeld(st ? static_cast<Held*>(st) : tlHeld); }
  void FlushIfOlder(void* st, std::chrono::nanoseconds max) override {
    Held* s = st ? static_cast<Held*>(st) : tlHeld;
    if (!s || s->conns.empty() || Steady::now() - s->first < max) return;
    FlushHeld(s);
  }
};

}  // namespace

void RegisterHeldWakes() {
  // Never destroyed: a thread's scope may still end while the process exits.
  static auto* holder = new Holder();
  cluster::RegisterWakeHolder(holder);
}

Error Conn::Enqueue(Item item) {
  Held* held = item.call ? nullptr : tlHeld;
  if (State() == kClosed) return errors::ErrConnectionClosed;
  if (limit_ == 0) return waitNoRoom();
  Slot* ring = ring_.load(std::memory_order_acquire);
  if (!ring) ring = allocRing();
  // The position is sequentially consistent with the two loads after it: either this sender
  // sees the writer idle (or the connection closed), or the writer going idle (or Close) sees
  // the position taken, and waits for it to be filled or given up. Once it has a position, a
  // sender always fills its slot or gives the position up.
  uint64_t pos = tail_.fetch_add(1);
  bool closed = state_.load() == kClosed;
  bool idle = !writing_.load();
  // A position is inside the bound once fewer than the bound of those before it still hold a
  // place; then the item that last used its slot has been taken out (what the writer did with
  // the slot before it gave the place back is ordered before what we do with it).
  if (pos - freed_.load(std::memory_order_acquire) >= limit_) {
    if (Error err = waitRoom(pos)) return err;
    closed = state_.load() == kClosed;
  }
  Slot& slot = ring[pos & mask_];
  // The writer emptied the slots ahead on its own core: ask for them before they are needed.
  __builtin_prefetch(&ring[(pos + kPrefetchSlots) & mask_], 1);
  slot.item = std::move(item);
  slot.seq.store(pos + 1, std::memory_order_release);
  if (closed) {
    // Close may have emptied the queue before this item was in: what is left goes now.
    std::vector<Item> dropped;
    drain(dropped);
    failDropped(dropped);
    return nullptr;
  }
  if (idle) wake(held);
  return nullptr;
}

Slot* Conn::allocRing() {
  std::lock_guard lock(mu_);
  if (!ring_.load(std::memory_order_relaxed)) {
    size_t n = std::bit_ceil(std::max<size_t>(limit_, 1));
    slots_ = std::make_unique<Slot[]>(n);
    mask_ = n - 1;
    ring_.store(slots_.get(), std::memory_order_release);
  }
  return slots_.get();
}

Error Conn::waitRoom(uint64_t pos) {
  // The clock is read only when the queue is full: most sends never wait.
  auto deadline = Steady::now() + cli_->opts.CallTimeout;
  auto room = [&] { return pos - freed_.load() < limit_; };
  Error err;
  waiters_.fetch_add(1);
  while (!room()) {
    if (State() == kClosed) {
      err = errors::ErrConnectionClosed;
      break;
    }
    // A wake held back (by this thread or another) must not leave the queue full with no writer
    // on its way.
    Kick();
    std::unique_lock lock(wmu_);
    if (room() || State() == kClosed) continue;
    if (room_.wait_until(lock, deadline) == std::cv_status::timeout && !room()) {
      err = ErrDeadlineExceeded;
      break;
    }
  }
  waiters_.fetch_sub(1);
  // Nothing waits for room on a closed connection.
  if (!err && State() == kClosed) err = errors::ErrConnectionClosed;
  if (err) giveUp(pos);
  return err;
}

Error Conn::waitNoRoom() {
  auto deadline = Steady::now() + cli_->opts.CallTimeout;
  std::unique_lock lock(wmu_);
  while (State() != kClosed) {
    if (room_.wait_until(lock, deadline) == std::cv_status::timeout) return ErrDeadlineExceeded;
  }
  return errors::ErrConnectionClosed;
}

void Conn::wake(Held* held) {
  // This thread owes the writer a wake already: its flush takes this frame too.
  if (held && Holds(held, this)) return;
  std::unique_lock lock(mu_);
  if (!ready_ || writing_.load()) return;
  if (held) {
    lock.unlock();
    Hold(held, this);
    return;
  }
  if (writing_.exchange(true)) return;
  lock.unlock();
  post([](Conn& c) { c.write(); });
}

size_t Conn::takeLocked(std::vector<Item>& out, size_t max) {
  Slot* ring = ring_.load(std::memory_order_relaxed);
  if (!ring) return 0;
  size_t n = 0, skipped = 0;
  for (;;) {
    Slot& slot = ring[head_ & mask_];
    if (n == max) {
      break;
    } else if (slot.seq.load(std::memory_order_acquire) == head_ + 1) {
      out.push_back(std::move(slot.item));
      out.back().ordered = true;
      ++n;
    } else if (takeSkip(head_)) {
      ++skipped;
    } else {
      break;
    }
    ++head_;
  }
  unqueue(skipped);
  return n;
}

void Conn::drain(std::vector<Item>& out) {
  size_t n = 0;
  for (bool first = true;; first = false) {
    {
      std::lock_guard lock(mu_);
      if (first && hasPartial_) {
        out.push_back(std::move(partial_));
        partial_ = Item{};
        hasPartial_ = false;
        skip_ = 0;
        ++n;
      }
      n += left_.size();
      for (Item& it : left_) out.push_back(std::move(it));
      left_.clear();
      n += takeLocked(out);
      if (head_ == tail_.load()) break;
    }
    std::this_thread::yield();
  }
  unqueue(n);
}

bool Conn::SendNow(Item& item) {
  std::unique_lock lock(mu_);
  if (!ready_ || writing_.load() || beat_ || State() != kOpen || limit_ == 0) return false;
  // Only with the queue empty, nothing in flight and no sender holding a position: the call
  // takes the next position itself (the writer never sees it in the ring) and, for the rest
  // of a partial write, its place against the bound like any queued frame.
  uint64_t t = tail_.load();
  if (t != freed_.load() || !tail_.compare_exchange_strong(t, t + 1)) return false;
  ++head_;
  // Under mu_ with ready_ set, the socket is the one the handshake went over: a hang or a close
  // clears ready_ under mu_ before the socket is let go of, and nothing of the writer is in
  // flight while writing_ is clear. The call is listed before its bytes leave: the reply may
  // come at once.
  item.call->conn.store(idx_.load());
  cli_->store(item.seq, item.call);
  io::Pieces pieces;
  item.frame->Visit([&](const uint8_t* p, size_t n) { pieces.Add(p, n); });
  size_t sent = io::SendNow(sock_.native_handle(), pieces);
  if (sent == 0) {
    lock.unlock();
    unqueue(1);
    cli_->remove(item.seq, item.call.get());
    return false;
  }
  if (sent == pieces.Len()) {
    lock.unlock();
    unqueue(1);
    item = Item{};
    return true;
  }
  skip_ = sent;
  partial_ = std::move(item);
  partial_.ordered = true;
  hasPartial_ = true;
  writing_.store(true);
  lock.unlock();
  post([](Conn& c) { c.write(); });
  return true;
}

bool Conn::FlushNow() {
  std::unique_lock lock(mu_);
  if (!ready_ || beat_ || State() != kOpen) return false;
  // A busy writer takes the frames anyway.
  if (writing_.load()) return true;
  // A run of frames goes to the writer: under load the sender's thread is worth more doing its
  // own work (a write to a loopback peer costs it the peer's receive too), and the writer
  // gathers runs into fewer writes. Measured: writing runs of up to four frames here cost the
  // node 2.5% of its four-connection throughput.
  if (tail_.load() - head_ > kFlushInline) return false;
  // Holding writing_, this thread is the writer: no write of the strand runs meanwhile, and the
  // strand has nothing left to write (it goes idle only once all it took is written). Under mu_
  // with ready_ set, the socket is the one the handshake went over (see SendNow).
  writing_.store(true);
  flush_.clear();
  lens_.clear();
  iov_.clear();
  takeLocked(flush_, kFlushFrames);
  // [0, in) go into this write (lens_: their sizes, 0 for a call that gave up, which is not
  // sent); those after do not fit its pieces.
  size_t in = 0;
  for (; in < flush_.size(); ++in) {
    Item& it = flush_[in];
    if (it.call && it.call->abandoned.load()) {
      lens_.push_back(0);
      continue;
    }
    size_t pieces = 0, len = 0;
    it.frame->Visit([&](const uint8_t*, size_t n) {
      ++pieces;
      len += n;
    });
    if (iov_.size() + pieces > kFlushPieces) break;
    if (it.call) {
      // Listed before its bytes leave: the reply may come at once.
      it.call->conn.store(idx_.load());
      cli_->store(it.seq, it.call);
    }
    it.frame->Visit([&](const uint8_t* p, size_t n) {
      iov_.push_back(iovec{const_cast<uint8_t*>(p), n});
    });
    lens_.push_back(len);
  }
  size_t sent = io::SendNow(sock_.native_handle(), iov_.data(), iov_.size());
  // [0, done) are written whole (or not sent at all, a call that gave up).
  size_t done = 0;
  for (; done < in && lens_[done] <= sent; ++done) sent -= lens_[done];
  size_t rest = done;
  if (done < in && sent > 0) {
    // Cut short: the writer finishes it before anything else, as the rest of SendNow's call.
    skip_ = sent;
    partial_ = std::move(flush_[done]);
    partial_.ordered = true;
    hasPartial_ = true;
    ++rest;
  }
  // Never written: the writer takes them next, as if it had taken them itself; their calls are
  // listed again when they leave.
  for (size_t i = rest; i < flush_.size(); ++i) {
    Item& it = flush_[i];
    if (i < in && it.call && lens_[i] > 0) cli_->remove(it.seq, it.call.get());
    left_.push_back(std::move(it));
  }
  flush_.clear();  // lets go of the frames written
  unqueue(done);
  if (hasPartial_ || !left_.empty()) {
    lock.unlock();
    post([](Conn& c) { c.write(); });
    return true;
  }
  // Going idle as the writer does (see write()): a sender that took a position before the store
  // is seen here; one after it sees the writer idle and wakes it.
  writing_.store(false);
  if (tail_.load() != head_) {
    if (writing_.exchange(true)) return true;  // a sender saw us idle: its wake is on its way
    lock.unlock();
    post([](Conn& c) { c.write(); });
    return true;
  }
  lock.unlock();
  // An item of the shared queue whose sender found this writer busy must not wait.
  if (cli_->sqn.load() > 0) Kick();
  return true;
}

void Conn::write() {
  if (inWrite_) return;  // the write in flight picks up what is queued when it completes
again:
  gather_.Clear();
  beatInFlight_ = false;
  uint64_t gen = gen_.load();
  {
    std::unique_lock lock(mu_);
    if (!ready_ || State() != kOpen) {
      writing_.store(false);
      return;
    }
    // Nothing is in flight here: the last write's frames were released when it completed.
    if (next_ == taken_.size()) {
      taken_.clear();
      sent_ = next_ = 0;
      if (hasPartial_) {
        // The rest of a call a caller's SendNow began goes before anything else, a heartbeat
        // included. Its call is listed already, and what was begun is finished even for a call
        // that gave up meanwhile.
        hasPartial_ = false;
        taken_.push_back(std::move(partial_));
        partial_ = Item{};
        size_t skip = std::exchange(skip_, 0);
        taken_[next_++].frame->Visit([&](const uint8_t* p, size_t n) {
          size_t s = std::min(skip, n);
          skip -= s;
          gather_.Add(p + s, n - s);
        });
      }
      // What a flush on a sender's thread took and could not write goes before what is still
      // queued.
      for (Item& it : left_) taken_.push_back(std::move(it));
      left_.clear();
      takeLocked(taken_);
    }
    if (beat_) {
      beat_ = false;
      beatInFlight_ = true;
      auto hb = proto::Heartbeat();
      gather_.Add(hb.data(), hb.size());
    }
  }
  if (taken_.size() < next_ + kMaxFrames && cli_->sqn.load(std::memory_order_relaxed) > 0) {
    bool freed = false;
    {
      std::lock_guard lock(cli_->smu);
      while (!cli_->sq.empty() && taken_.size() < next_ + kMaxFrames) {
        taken_.push_back(cli_->sq.pop());
        freed = true;
      }
      cli_->sqn.store(cli_->sq.size(), std::memory_order_relaxed);
    }
    if (freed) cli_->room.notify_all();
  }
  size_t end = std::min(taken_.size(), next_ + kMaxFrames);
  for (; next_ < end; ++next_) {
    // The frames were filled on the senders' cores: ask for those a few ahead before they are
    // read, so that their misses overlap instead of each one stalling the copy.
    if (next_ + kPrefetchFrames < end) PrefetchFrame(taken_[next_ + kPrefetchFrames].frame.get());
    Item& it = taken_[next_];
    if (it.call) {
      // A call that gave up while queued is not sent.
      if (it.call->abandoned.load()) continue;
      it.call->conn.store(idx_.load());
      cli_->store(it.seq, it.call);
    }
    bool copied = true;
    it.frame->Visit([&](const uint8_t* p, size_t n) { copied = gather_.Add(p, n) && copied; });
    // A frame copied whole into the write's block goes back to the free list now, while its
    // lines are still in this core's cache; its place in the queue's count is given back when
    // the write completes.
    if (copied) it.frame.reset();
  }
  if (gather_.empty()) {
    release();  // only abandoned calls, never written
    if (next_ < taken_.size()) goto again;
    {
      // Going idle and finding the queue empty must be one step, or an item queued in between
      // would wait for a writer that never comes. A sender that takes its position after the
      // look at the tail sees the writer idle and wakes it (the store and the look are
      // sequentially consistent, as are the sender's position and its look); one that took it
      // before is taken now.
      std::lock_guard lock(mu_);
      if (hasPartial_ || beat_ || !left_.empty()) goto again;
      writing_.store(false);
      if (tail_.load() != head_) {
        if (writing_.exchange(true)) return;  // a sender saw us idle: its wake is on its way
        // A sender has taken the next position and is filling its slot: it takes no lock and
        // nothing else in between, so the slot is filled within moments unless that thread was
        // descheduled; then this writer comes back after the loop's other work.
        for (int i = 0; i < kFillSpins && !nextIn(); ++i) Pause();
        if (nextIn()) goto again;
        post([](Conn& c) { c.write(); });
        return;
      }
    }
    // An item that reached the shared queue while we looked elsewhere must not wait: its sender
    // counted it before it tried to wake us.
    if (cli_->sqn.load() > 0) Kick();
    return;
  }
  inWrite_ = true;
  asio::async_write(
      sock_, gather_.Buffers(),
      asio::bind_executor(strand_, [self = shared_from_this(), gen](asio::error_code ec, size_t) {
        self->onWrite(gen, ec);
      }));
}

// Strand: lets go of the frames of the write that completed.
void Conn::release() {
  size_t ordered = 0;
  for (; sent_ < next_; ++sent_) {
    ordered += taken_[sent_].ordered;
    taken_[sent_] = Item{};
  }
  unqueue(ordered);
}

void Conn::onWrite(uint64_t gen, asio::error_code ec) {
  // A completion of a lost socket: its items were dropped when the next one came up.
  if (gen != gen_.load()) return;
  inWrite_ = false;
  release();  // frames released once written
  if (ec) {
    if (beatInFlight_) {
      log::Warnf("write heartbeat message error: %v, addr: %s", ec.message(), cli_->opts.Addr);
    }
    writing_.store(false);
    Hang();
    return;
  }
  write();
}

void Conn::tick(uint64_t gen) {
  timer_.expires_after(cli_->opts.HeartbeatInterval);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), gen](asio::error_code ec) {
        if (ec || gen != self->gen_.load() || self->State() != kOpen) return;
        auto last = self->last();
        if (Steady::now() - last > self->cli_->opts.HungTimeout) {
          log::Warnf(
              "client connection heartbeat timeout, addr: %s, localAddr: %s, "
              "lastHeartbeatTime: %s, deadline: %s, InsID: %s",
              self->cli_->opts.Addr, self->local_, Seconds(last),
              Seconds(Steady::now() - self->cli_->opts.HungTimeout), self->cli_->opts.InsID);
          self->Hang();
          return;
        }
        {
          std::lock_guard lock(self->mu_);
          self->beat_ = true;
        }
        self->Kick();
        self->tick(gen);
      }));
}

}  // namespace tarn::transporter::client
