#include "tarn/core/redis/node.h"

namespace tarn::redis {

// One write of the commands and their replies on a pooled connection of the node; `answered`
// tells whether the server replied (a reply error keeps the connection sound).
Error Exchange(Node& node, Conn& conn, const Options& opts, const std::string& payload, size_t n,
               std::vector<Reply>* out, std::stop_token ctx, Deadline cap) {
  (void)node;
  out->clear();
  if (Error e = conn.Write(payload, Min(After(opts.WriteTimeout), cap), ctx)) return e;
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [r, rerr] = conn.Read(Min(After(opts.ReadTimeout), cap), ctx);
    if (rerr) return rerr;
    out->push_back(std::move(r));
  }
  return nullptr;
}

void Pause(std::stop_token ctx, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, ctx, d, [] { return false; });
}

// Sends payload, n commands, on a connection of node, with the replies as read (also beside an
// error). Only a try that never reached the server, or got no answer on a broken connection, is
// made again, at most MaxRetries times: one with part of its answers may have been applied in part.
[[nodiscard]] std::pair<std::vector<Reply>, Error> ExchangeRetrying(Node& node, const Options& opts,
                                                                    const std::string& payload,
                                                                    size_t n, std::stop_token ctx) {
  Error err;
  for (int64_t attempt = 0; attempt <= std::max<int64_t>(opts.MaxRetries, 0); ++attempt) {
    if (attempt > 0) {
      // Back off 8 ms, 16 ms, ... up to 512 ms before the next try.
      Pause(ctx, kFirstBackoff * (1 << std::min<int64_t>(attempt - 1, 6)));
      if (ctx.stop_requested()) return {{}, ErrCanceled()};
    }
    // A dropped connection is found by this try's failure while another try follows.
    auto [conn, gerr] = node.Get(ctx, kNoDeadline, attempt < opts.MaxRetries);
    if (gerr) {
      err = gerr;
      if (Retryable(err)) continue;
      return {{}, err};
    }
    std::vector<Reply> replies;
    err = Exchange(node, *conn, opts, payload, n, &replies, ctx);
    node.Put(std::move(conn));
    if (!err) return {std::move(replies), nullptr};
    if (!replies.empty() || !Retryable(err)) return {std::move(replies), err};
  }
  return {{}, err};
}

}  // namespace tarn::redis
