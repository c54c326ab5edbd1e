// CollectionWatcher: follows the change stream of one collection for the
// whole process and hands the full document of every insert and update to a
// callback (the store publishes it on its change feed).
//
// The stream is the one every viewer's filter is applied to in the process:
// pipeline [{$match: {$or: [{operationType: "insert"}, {operationType:
// "update"}]}}] with fullDocument "updateLookup". The watcher keeps the
// resume token of the last change it read; when the stream fails beyond the
// driver's own retry, it pauses (doubling from `retry_initial` up to
// `retry_max`) and opens it again with resumeAfter = that token, so a short
// outage loses no change. A token the server no longer knows starts a fresh
// stream. A change without a decodable full document is reported and skipped.
//
// Threads: Start() opens the stream on the caller's thread (so changes made
// after Start() returns are seen when the server is reachable) and then
// follows it on a thread of its own; the destructor stops and joins it, within
// about one `await` period. The callback runs on that thread and must not block.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "mongo/driver.hpp"
#include "eventlog/logger.hpp"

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

  CollectionWatcher(tovane::mongo::ClientPool& pool, std::string db, std::string collection, eventlog::Logger log,
                    OnDocument on_document, WatchSettings settings);
  ~CollectionWatcher();
  CollectionWatcher(const CollectionWatcher&) = delete;
  CollectionWatcher& operator=(const CollectionWatcher&) = delete;

  void Start();

 private:
  struct Open;  // client, collection and stream of one opening
  std::unique_ptr<Open> OpenStream(Status& failure);
  void Run(std::unique_ptr<Open> open);
  bool Pause(std::chrono::milliseconds d);  // false when stopping
  void Handle(const bson_t* event);

  tovane::mongo::ClientPool& pool_;
  std::string db_;
  std::string collection_;
  eventlog::Logger log_;
  OnDocument on_document_;
  WatchSettings settings_;

  std::optional<tovane::mongo::Doc> resume_token_;  // watcher thread only (and Start before it)
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovane::dal::mongo_store
