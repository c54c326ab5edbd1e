// CollectionWatcher: follows the change stream of one collection for the
// whole process and hands the full document of every insert and update to a
// callback (the store publishes it on its change feed).
//
// The stream is the one every viewer's filter is applied to in the process:
// pipeline [{$match: {$or: [{operationType: "insert"}, {operationType:
// "update"}]}}] with fullDocument "updateLookup". The watcher keeps the
// resume token of the last change or batch it read. When the stream fails
// beyond the driver's own retry, it pauses and opens it again with
// resumeAfter = that token, so a short outage loses no change.
//
// Where changes may have been lost the watcher says so through `on_gap` (the
// store ends every live subscription of the collection, so viewers read
// again from the store), and logs it once as ErrorChangesMissed:
//   - the collection was dropped, renamed or its database dropped (an
//     "invalidate" event): the stream is opened again with startAfter = the
//     invalidate's token, so changes made after it still flow;
//   - the server refuses to resume from the token (codes 260, 280, 286,
//     40576, 40585): the stream starts afresh;
//   - a stream opens without a token after the first opening (the first
//     opening failed, or the token was dropped);
//   - a change cannot be decoded.
// Every reopening waits first: a back-off doubling from `retry_initial` up
// to `retry_max` with jitter (half to the whole of it), also when the server
// ends the stream at once without an error, so a server that keeps closing
// it is not asked again in a tight loop.
//
// Threads: Start() opens the stream on the caller's thread (so changes made
// after Start() returns are seen when the server is reachable) and then
// follows it on a thread of its own; the destructor stops and joins it, within
// about one `await` period. The callbacks run on that thread and must not block.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "eventlog/logger.hpp"
#include "mongo/driver.hpp"

namespace tovane::dal::mongo_store {

struct WatchSettings {
  std::chrono::milliseconds await{1000};  // maxAwaitTimeMS of the stream's getMore
  std::chrono::milliseconds retry_initial{100};
  std::chrono::milliseconds retry_max{5000};
};

class CollectionWatcher {
 public:
  // Returns an error when the full document cannot be decoded.
  using OnDocument = std::function<Status(const bson_t* full_document)>;
  // Changes may have been missed; returns how many subscriptions it ended.
  using OnGap = std::function<std::size_t()>;

  CollectionWatcher(tovane::mongo::ClientPool& pool, std::string db, std::string collection, eventlog::Logger log,
                    OnDocument on_document, OnGap on_gap, WatchSettings settings);
  ~CollectionWatcher();
  CollectionWatcher(const CollectionWatcher&) = delete;
  CollectionWatcher& operator=(const CollectionWatcher&) = delete;

  // Opens the stream and starts following it. Fails (kFailedPrecondition,
  // and nothing is followed) when the server refuses change streams because
  // it is not a replica set; any other failure is retried on the watcher's
  // thread.
  Status Start();

 private:
  struct Open;  // client, collection and stream of one opening
  std::unique_ptr<Open> OpenStream(Status& failure, std::uint32_t& code);
  void Run(std::unique_ptr<Open> open);
  bool Pause(std::chrono::milliseconds d);  // false when stopping
  // False when the stream must be opened again (an invalidate).
  bool Handle(const bson_t* event);
  void Gap(std::string_view reason);
  void DropToken(std::uint32_t code);

  tovane::mongo::ClientPool& pool_;
  std::string db_;
  std::string collection_;
  eventlog::Logger log_;
  OnDocument on_document_;
  OnGap on_gap_;
  WatchSettings settings_;

  // Watcher thread only (and Start before it).
  std::optional<tovane::mongo::Doc> resume_token_;
  bool start_after_ = false;  // the token is an invalidate's
  std::minstd_rand jitter_{std::random_device{}()};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovane::dal::mongo_store
