/*
 * Lends connections through leases: Acquire takes an idle one or opens another below the limit,
 * and the lease's destructor returns it through Release. open_ counts leased, idle and
 * still-opening connections. The pool must outlive its leases, which point back to it.
 */
#include "embedded/reader_pool.hpp"

namespace tovane::embedded {

ReaderPool::Lease::Lease(ReaderPool* pool, std::unique_ptr<Connection> conn, const Context& ctx)
    : pool_(pool), conn_(std::move(conn)) {
  conn_->Watch(&ctx, pool_->options_.statement_limit);
}

ReaderPool::Lease::~Lease() {
  // Null after a move, so only the final holder releases.
  if (!conn_) return;
  // Drops the context pointer before pooling, since the context may be gone by the next lease.
  conn_->Watch(nullptr);
  pool_->Release(std::move(conn_));
}

ReaderPool::ReaderPool(Options options) : options_(std::move(options)) {
  if (options_.max < 1) options_.max = 1;
}

ReaderPool::~ReaderPool() { Close(); }

Result<ReaderPool::Lease> ReaderPool::Acquire(const Context& ctx) {
  std::unique_ptr<Connection> conn;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ctx.Done()) return ContextError(ctx);
      if (closed_) return Error(ErrorKind::kUnavailable, "sqlite: the database is closed");
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
      // With max 2 and open_ at 1, this caller takes the last slot.
      if (open_ < options_.max) {
        ++open_;  // reserved; opened below without the lock
        break;
      }
      // Woken by a release; the context is looked at again now and then.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  if (!conn) {
    Connection::Options co;
    co.cache_kib = options_.cache_kib;
    co.query_only = true;
    co.attach = options_.attach;
    auto opened = Connection::Open(options_.path, co);
    if (!opened) {
      {
        std::lock_guard lock(mu_);
        // Without this, each failed open would cost the pool a slot for good.
        --open_;
      }
      cv_.notify_one();
      return opened.error();
    }
    conn = std::move(*opened);
  }
  return Lease(this, std::move(conn), ctx);
}

void ReaderPool::Release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    // A lease that outlasts Close has its connection closed here.
    if (closed_) {
      --open_;
      conn.reset();
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_one();
}

void ReaderPool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moved out so the connections close after mu_ is released.
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
}

std::size_t ReaderPool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace tovane::embedded
