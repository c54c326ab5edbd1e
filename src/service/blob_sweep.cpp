#include "service/blob_sweep.hpp"

namespace tovane::service {

Result<SweepResult> SweepUnnamedObjects(const Context& ctx, DAL& tickets, BlobStore& blobs,
                                        std::chrono::system_clock::duration min_age, const Clock& clock) {
  auto objects = blobs.ListFiles(ctx);
  if (!objects) return objects.error();
  auto named = tickets.NamedFiles(ctx);
  if (!named) return named.error();
  // A ticket store that names no file beside a blob store that holds some
  // is more likely the wrong store (a fresh database beside an old bucket)
  // than a store whose every message lost its files: sweep nothing then.
  if (named->empty() && !objects->empty())
    return Error("the ticket store names none of the " + std::to_string(objects->size()) +
                 " stored objects: not swept");
  const auto now = clock.Now();
  SweepResult out;
  out.listed = objects->size();
  for (const auto& object : *objects) {
    if (named->contains(object.name)) continue;
    ++out.unnamed;
    if (object.modified > now - min_age) continue;  // perhaps an upload whose message is still to come
    if (ctx.Done()) break;
    if (blobs.DeleteFile(ctx, object.name))
      ++out.removed;
    else
      ++out.failed;
  }
  return out;
}

BlobSweeper::BlobSweeper(DAL& tickets, BlobStore& blobs, eventlog::Logger logger,
                         std::chrono::system_clock::duration min_age, std::chrono::steady_clock::duration interval,
                         const Clock& clock)
    : tickets_(tickets),
      blobs_(blobs),
      logger_(std::move(logger)),
      min_age_(min_age),
      interval_(interval),
      clock_(clock),
      ctx_(Context::Background().WithCancel()),
      thread_([this] { Sweep(); }) {}

BlobSweeper::~BlobSweeper() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;  // no round starts from here on
  }
  ctx_.Cancel();
  cv_.notify_all();
  thread_.join();
  on_next_.Reset();  // a NextRound running on the timer's thread finishes first
}

std::size_t BlobSweeper::Rounds() const {
  std::lock_guard lk(mu_);
  return rounds_;
}

void BlobSweeper::Sweep() {
  auto swept = SweepUnnamedObjects(ctx_, tickets_, blobs_, min_age_, clock_);
  if (swept) {
    logger_.Emit(InfoBlobSweep{static_cast<std::int64_t>(swept->listed), static_cast<std::int64_t>(swept->unnamed),
                               static_cast<std::int64_t>(swept->removed), static_cast<std::int64_t>(swept->failed)});
  } else if (!ctx_.Done()) {
    logger_.Emit(ErrorBlobSweep{swept.error()});
  }
  {
    std::lock_guard lk(mu_);
    ++rounds_;
    cv_.notify_all();
    if (stop_) return;
    next_ = ctx_.WithTimeout(interval_);
  }
  // Outside the lock: a context already ended (the sweeper stopping) runs
  // the callback here at once.
  on_next_ = next_.OnCancel([this] { NextRound(); });
}

void BlobSweeper::NextRound() {
  std::lock_guard lk(mu_);
  if (stop_) return;
  // The last round's thread has handed over to this callback and ends.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { Sweep(); });
}

}  // namespace tovane::service
