// A pool of read-only connections to the embedded database. Connections are
// opened on first need, up to `max`; a caller that finds them all leased
// waits for one (or for its context to end). A lease watches the caller's
// context, so an ended request interrupts its query, and applies the pool's
// time limit to each statement. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "embedded/sqlite.hpp"

namespace tovane::embedded {

class ReaderPool {
 public:
  struct Options {
    std::string path;
    std::size_t max = 64;
    int cache_kib = 2 * 1024;
    std::chrono::milliseconds statement_limit{0};  // zero: none
    std::string name = "readers";
    // Further files each connection opens: schema name and path.
    std::vector<std::pair<std::string, std::string>> attach = {};
  };

  class Lease {
   public:
    Lease(ReaderPool* pool, std::unique_ptr<Connection> conn, const Context& ctx);
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    ReaderPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  explicit ReaderPool(Options options);
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A connection for the calling thread until the lease ends.
  Result<Lease> Acquire(const Context& ctx);

  // Closes the idle connections and refuses further leases.
  void Close();

  // Connections open now (leased or idle).
  std::size_t OpenCount() const;

 private:
  void Release(std::unique_ptr<Connection> conn);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  std::size_t open_ = 0;                           // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

}  // namespace tovane::embedded
