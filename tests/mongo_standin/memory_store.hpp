// MemoryStore: the data of the stand-in when it plays a whole server
// (MongoStandIn::Options::storage): collections of documents kept in memory,
// and the commands the store adapters send answered from them, with change
// streams fed by the writes.
//
// Served: insert (duplicate _id: writeErrors 11000), find (filter, sort,
// projection, skip, limit), update and findAndModify with $set (dotted paths
// too), delete, aggregate for counts ($match, $skip, $limit, $group with
// $sum), for distinct values ($unwind of a field, $group by a field path;
// results past the first batch through getMore) and change streams ($changeStream with fullDocument "default" or
// "updateLookup", resumeAfter / startAfter, a following $match; events carry
// post-batch resume tokens), getMore, killCursors, drop and dropDatabase
// (the streams of the collection get a drop and an invalidate event, and
// end), createIndexes. Filters: equality (also on dotted paths and array
// elements), $and, $or, $in, $ne, $gt, $gte, $lt, $lte, $exists, $regex with
// $options "i", and $text with the wildcard text index's rules (words in
// Russian stemmed, any word; "phrases", all of them; -exclusions).
//
// Threads: every member takes the store's own lock; a getMore of a change
// stream waits on it for a change, up to its time limit.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovane::testing {

class MemoryStore {
 public:
  MemoryStore();
  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // The reply to `cmd` (named `name`, on database `db`), or nullopt when the
  // store does not serve that command. `max_await` bounds a change stream's wait.
  std::optional<std::vector<std::uint8_t>> Answer(const std::string& name, const std::string& db, const bson_t* cmd,
                                                  std::chrono::milliseconds max_await);
  // Ends the waits of change streams (the server stops).
  void Stop();

 private:
  struct Event {
    std::uint64_t seq;
    std::string ns;
    std::vector<std::uint8_t> doc;  // without fullDocument for updates
    std::vector<std::uint8_t> key;  // {_id: ...}
  };
  struct Stream {
    std::string ns;
    std::uint64_t after = 0;
    bool update_lookup = false;
    std::vector<std::vector<std::uint8_t>> matches;  // $match stages after $changeStream
  };
  using Docs = std::vector<std::vector<std::uint8_t>>;
  // The documents of an aggregate's cursor its getMores have yet to return.
  struct Results {
    std::string ns;
    Docs docs;
  };

  std::vector<std::uint8_t> Insert(const std::string& ns, const bson_t* cmd);
  std::vector<std::uint8_t> Find(const std::string& ns, const bson_t* cmd);
  std::vector<std::uint8_t> Update(const std::string& ns, const bson_t* cmd);
  std::vector<std::uint8_t> FindAndModify(const std::string& ns, const bson_t* cmd);
  std::vector<std::uint8_t> Delete(const std::string& ns, const bson_t* cmd);
  std::vector<std::uint8_t> Aggregate(const std::string& ns, const bson_t* cmd);
  std::vector<std::uint8_t> OpenStream(const std::string& ns, const bson_t* cmd, const bson_t* stage);
  std::vector<std::uint8_t> More(std::unique_lock<std::mutex>& lk, const bson_t* cmd,
                                 std::chrono::milliseconds max_await);
  // Events for `s` after its position; an invalidate ends the list.
  std::vector<std::vector<std::uint8_t>> Pending(const Stream& s, std::uint64_t& last, bool& invalidated);
  void Dropped(const std::string& ns);  // the drop and invalidate events
  void Record(const std::string& ns, const char* op, const bson_t* key_doc, const bson_t* extra);
  std::vector<std::uint8_t> FullDocument(const std::string& ns, const bson_t* key) const;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Docs> data_;  // by namespace, in insertion order
  std::vector<Event> events_;
  std::uint64_t seq_ = 0;
  std::map<std::int64_t, Stream> streams_;
  std::map<std::int64_t, Results> results_;
  std::int64_t next_cursor_ = 90000;
  void* stemmer_ = nullptr;
};

}  // namespace tovane::testing
