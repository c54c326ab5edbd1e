// The sweep of attachment objects that no message names.
//
// An upload stores its objects first and the message that names them after;
// a crash between the two (or a removal that failed) leaves objects nobody
// can reach. The sweep removes every object of the blob store that no stored
// message names and that was last written more than `min_age` ago: an
// upload in progress has young objects, so it is never swept from under its
// message. The objects are listed before the named set is read, so an
// object named meanwhile is in that set. When either store cannot tell
// (an error, or a store without the listing), nothing is removed; nor when
// the ticket store names no object at all while the blob store holds some
// (that looks like a blob store paired with the wrong ticket store).
//
// BlobSweeper runs the sweep on a thread of its own: at once, then every
// `interval`, until it is destroyed (which interrupts the wait and joins).
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "blob/blob_store.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "dal/dal.hpp"
#include "eventlog/logger.hpp"

namespace tovane::service {

using dal::BlobStore;
using dal::DAL;
using dal::StoredObject;

struct SweepResult {
  std::size_t listed = 0;   // objects in the blob store
  std::size_t unnamed = 0;  // of those, named by no message
  std::size_t removed = 0;  // unnamed and old enough, and removed
  std::size_t failed = 0;   // unnamed and old enough, but the removal failed
};

// An object's age is `clock`'s wall time less its last write.
Result<SweepResult> SweepUnnamedObjects(const Context& ctx, DAL& tickets, BlobStore& blobs,
                                        std::chrono::system_clock::duration min_age,
                                        const Clock& clock = Clock::System());

struct InfoBlobSweep {
  static constexpr std::string_view kComponent = "tovane/dal/sweep";
  std::int64_t Listed = 0;
  std::int64_t Unnamed = 0;
  std::int64_t Removed = 0;
  std::int64_t Failed = 0;
};
BOOST_DESCRIBE_STRUCT(InfoBlobSweep, (), (Listed, Unnamed, Removed, Failed))

struct ErrorBlobSweep {
  static constexpr std::string_view kComponent = "tovane/dal/sweep";
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorBlobSweep, (), (Err))

class BlobSweeper {
 public:
  BlobSweeper(DAL& tickets, BlobStore& blobs, eventlog::Logger logger,
              std::chrono::system_clock::duration min_age = std::chrono::hours(1),
              std::chrono::steady_clock::duration interval = std::chrono::hours(24),
              const Clock& clock = Clock::System());  // the objects' age; must outlive the sweeper
  ~BlobSweeper();
  BlobSweeper(const BlobSweeper&) = delete;
  BlobSweeper& operator=(const BlobSweeper&) = delete;

  // The sweeps finished so far.
  std::size_t Rounds() const;

 private:
  void Sweep();      // one round, on its own thread, which ends after it
  void NextRound();  // when the interval is over: the next round's thread

  DAL& tickets_;
  BlobStore& blobs_;
  eventlog::Logger logger_;
  const std::chrono::system_clock::duration min_age_;
  const std::chrono::steady_clock::duration interval_;
  const Clock& clock_;
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::size_t rounds_ = 0;
  // Between rounds no thread waits: the interval is a deadline of the
  // process's context timer, whose expiry starts the next round's thread.
  Context next_ = Context::Background();
  CancelRegistration on_next_;
  std::thread thread_;  // the round's; last: starts once the rest is set
};

}  // namespace tovane::service
