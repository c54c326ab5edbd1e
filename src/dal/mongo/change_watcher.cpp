/*
 * Follows one collection's change stream on a thread and passes each inserted or updated document
 * to a callback. Start opens the stream and gives it to Run, which reads an event, lets Handle
 * deal with it and then stores the resume token. When a stream ends, Run discards the Open, pauses
 * for a growing time and calls OpenStream with the stored token, if there is one. The token fields
 * need no lock, because Start touches them only before the thread exists; mu_ guards stopping_,
 * which the destructor sets to end Run.
 */
#include "dal/mongo/change_watcher.hpp"

#include <algorithm>
#include <array>

#include "core/clock.hpp"
#include "dal/mongo/watch_events.hpp"

namespace tovane::dal::mongo_store {

using tovane::mongo::Doc;

namespace {
// The server refuses change streams: it is not a replica set.
constexpr std::uint32_t kChangeStreamNeedsReplicaSet = 40573;
// Server codes after which a resume token cannot be used again.
constexpr std::array<std::uint32_t, 5> kResumeRefused = {
    260,    // InvalidResumeToken
    280,    // ChangeStreamFatalError
    286,    // ChangeStreamHistoryLost
    40576,  // the resume point is no longer in the oplog (older servers)
    40585,  // the resume token was not found (older servers)
};

bool ResumeRefused(std::uint32_t code) {
  return std::find(kResumeRefused.begin(), kResumeRefused.end(), code) != kResumeRefused.end();
}

// A missing key and a value that is not a string both give an empty string, so Handle passes over
// an event without a readable operationType.
std::string TextOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return {};
}
}  // namespace

struct CollectionWatcher::Open {
  Open(tovane::mongo::PooledClient c, const std::string& db, const std::string& coll, const bson_t* pipeline,
       const bson_t* opts)
      : client(std::move(c)),
        collection(client.get(), db, coll),
        stream(mongoc_collection_watch(collection.get(), pipeline, opts)) {}
  // The order of these members matters: they are destroyed from the last to the first, so the
  // stream and the collection are gone before the client they were made from.
  tovane::mongo::PooledClient client;
  tovane::mongo::Collection collection;
  tovane::mongo::ChangeStream stream;
};

CollectionWatcher::CollectionWatcher(tovane::mongo::ClientPool& pool, std::string db, std::string collection,
                                     eventlog::Logger log, OnDocument on_document, OnGap on_gap, WatchSettings settings)
    : pool_(pool),
      db_(std::move(db)),
      collection_(std::move(collection)),
      log_(std::move(log)),
      on_document_(std::move(on_document)),
      on_gap_(std::move(on_gap)),
      settings_(settings) {}

CollectionWatcher::~CollectionWatcher() {
  {
    // The flag changes under the lock so that Pause cannot test it, miss the notify and then sleep
    // out its full time.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Not joinable when Start was never called or returned an error.
  if (thread_.joinable()) thread_.join();
}

Status CollectionWatcher::Start() {
  Status failure;
  std::uint32_t code = 0;
  auto open = OpenStream(failure, code);
  if (!open) {
    // Only this failure is final, as waiting does not cure it. After any other one the thread
    // still starts, with a null stream, and Run pauses before it tries again.
    if (code == kChangeStreamNeedsReplicaSet)
      return Error(ErrorKind::kFailedPrecondition,
                   "the ticket store needs a MongoDB replica set (live updates follow change streams): " +
                       failure.error().message);
    log_.Emit(ErrorWatchChanges{failure.error(), collection_});
  }
  thread_ = std::thread([this, o = std::move(open)]() mutable { Run(std::move(o)); });
  return Ok();
}

// Errors outside the list keep the token, so that the next opening can still resume from it.
void CollectionWatcher::DropToken(std::uint32_t code) {
  if (!ResumeRefused(code)) return;
  resume_token_.reset();  // the next opening starts afresh
  start_after_ = false;
}

// On failure returns null and fills `failure`; `code` is written only for an error raised by the
// server, so callers set it to 0 beforehand.
std::unique_ptr<CollectionWatcher::Open> CollectionWatcher::OpenStream(Status& failure, std::uint32_t& code) {
  Doc pipeline = Doc::FromJson(
      R"({"pipeline": [{"$match": {"$or": [{"operationType": "insert"}, {"operationType": "update"}]}}]})");
  Doc opts;
  opts.Str("fullDocument", "updateLookup");
  // Bounds how long a quiet read blocks, and with it how long the destructor may wait for the
  // thread.
  opts.Int64("maxAwaitTimeMS", settings_.await.count());
  if (resume_token_) opts.Sub(start_after_ ? "startAfter" : "resumeAfter", *resume_token_);

  auto client = pool_.Borrow();
  if (!client) {
    failure = client.error();
    return nullptr;
  }
  auto open = std::make_unique<Open>(std::move(*client), db_, collection_, pipeline.get(), opts.get());
  bson_error_t err;
  // mongoc_collection_watch returns a stream object even when the server refused it, so the
  // failure has to be asked for here.
  if (mongoc_change_stream_error_document(open->stream.get(), &err, nullptr)) {
    failure = tovane::mongo::ToError(err);
    if (err.domain == MONGOC_ERROR_SERVER) {
      code = err.code;
      DropToken(err.code);
    }
    return nullptr;
  }
  return open;
}

// The predicate is tested before the first wait, so a stop that was already requested returns
// false without sleeping.
bool CollectionWatcher::Pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

void CollectionWatcher::Gap(std::string_view reason) {
  std::size_t ended = on_gap_ ? on_gap_() : 0;
  log_.Emit(ErrorChangesMissed{std::string(reason), collection_, static_cast<std::int64_t>(ended)});
}

bool CollectionWatcher::Handle(const bson_t* event) {
  const std::string op = TextOf(event, "operationType");
  if (op == "invalidate") {
    // The stream is over; only startAfter may follow an invalidate's token.
    bson_iter_t id;
    if (bson_iter_init_find(&id, event, "_id") && BSON_ITER_HOLDS_DOCUMENT(&id)) {
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&id, &len, &data);
      bson_t token;
      if (bson_init_static(&token, data, len)) {
        // `token` is only a view into the event, whose bytes last until the next read of the
        // stream; the copy outlives both.
        resume_token_ = Doc::CopyOf(&token);
        start_after_ = true;
      }
    }
    Gap("the collection was dropped or renamed (invalidate)");
    return false;
  }
  if (op != "insert" && op != "update") return true;  // nothing the feed carries
  bson_iter_t it;
  Status decoded;
  // With updateLookup the server looks the document up after the change, so one deleted in the
  // meantime arrives as null. It counts as a change that could not be decoded.
  if (!bson_iter_init_find(&it, event, "fullDocument") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    decoded = Error(ErrorKind::kInvalidArgument, "change without a full document");
  } else {
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t full;
    if (!bson_init_static(&full, data, len)) {
      decoded = Error(ErrorKind::kInvalidArgument, "change with a malformed full document");
    } else {
      decoded = on_document_(&full);
    }
  }
  if (!decoded) {
    log_.Emit(ErrorDecodeChange{decoded.error(), collection_});
    Gap("a change could not be decoded");
  }
  // True even after a failed decode: the stream itself is sound, and Run moves the token past this
  // change instead of reading it again.
  return true;
}

void CollectionWatcher::Run(std::unique_ptr<Open> open) {
  auto stopping = [this] {
    std::lock_guard lk(mu_);
    return stopping_;
  };
  std::chrono::milliseconds backoff = settings_.retry_initial;
  auto pause_before_reopening = [&] {
    // With a retry_initial of 100 ms the first wait is drawn from 50 to 100 ms, the next from 100
    // to 200 ms, and so on until retry_max caps the doubling.
    std::uniform_int_distribution<std::int64_t> share(backoff.count() / 2, backoff.count());
    bool go_on = Pause(std::chrono::milliseconds(share(jitter_)));
    backoff = std::min(backoff * 2, settings_.retry_max);
    return go_on;
  };
  if (!open && !pause_before_reopening()) return;
  while (!stopping()) {
    if (!open) {
      Status failure;
      std::uint32_t code = 0;
      const bool resuming = resume_token_.has_value() && !start_after_;
      const bool after_invalidate = resume_token_.has_value() && start_after_;
      open = OpenStream(failure, code);
      if (!open) {
        log_.Emit(ErrorWatchChanges{failure.error(), collection_});
        if (!pause_before_reopening()) return;
        continue;
      }
      log_.Emit(InfoWatchReopened{collection_, resuming});
      // After an invalidate the gap was told when it was read.
      if (!resuming && !after_invalidate) Gap("the stream started afresh, without a resume token");
    }
    // Taken before the read to measure how long it blocked. With an await of 1000 ms, an empty
    // read that ends in under 500 ms leads to a pause; a longer one resets the back-off.
    const auto began = Clock::System().Steady();
    const bson_t* event = nullptr;
    // False means either a quiet period or an error; the error document is checked further down to
    // tell them apart.
    const bool got = mongoc_change_stream_next(open->stream.get(), &event);
    if (got && !Handle(event)) {
      // Leaving the loop body here skips the token copy below, which would clear the start_after_
      // that Handle has just set.
      open.reset();
      if (!pause_before_reopening()) return;
      continue;
    }
    // The driver offers a token after an empty batch too, so the resume point moves on even while
    // nothing matches the pipeline.
    if (const bson_t* token = mongoc_change_stream_get_resume_token(open->stream.get())) {
      resume_token_ = Doc::CopyOf(token);
      start_after_ = false;
    }
    if (got) {
      backoff = settings_.retry_initial;
      continue;
    }
    bson_error_t err;
    if (mongoc_change_stream_error_document(open->stream.get(), &err, nullptr)) {
      log_.Emit(ErrorWatchChanges{tovane::mongo::ToError(err), collection_});
      // The listed codes are server codes; an equal number from another error domain would mean
      // something else.
      if (err.domain == MONGOC_ERROR_SERVER) DropToken(err.code);
      open.reset();
      if (!pause_before_reopening()) return;
    } else if (Clock::System().Steady() - began < settings_.await / 2) {
      // Nothing, and at once: the server closes the stream instead of waiting
      // (the driver reopens it by itself). Ask again only after a pause.
      if (!pause_before_reopening()) return;
    } else {
      backoff = settings_.retry_initial;
    }
  }
}

}  // namespace tovane::dal::mongo_store
