#include "dal/mongo/change_watcher.hpp"

#include <algorithm>

#include "dal/mongo/watch_events.hpp"

namespace tovane::dal::mongo_store {

using tovane::mongo::Doc;

namespace {
// Server codes after which a resume token cannot be used again.
constexpr std::uint32_t kChangeStreamFatalError = 280;
constexpr std::uint32_t kChangeStreamHistoryLost = 286;
}  // namespace

struct CollectionWatcher::Open {
  Open(tovane::mongo::ClientPool& pool, const std::string& db, const std::string& coll, const bson_t* pipeline,
       const bson_t* opts)
      : client(pool.Pop()),
        collection(client.get(), db, coll),
        stream(mongoc_collection_watch(collection.get(), pipeline, opts)) {}
  tovane::mongo::PooledClient client;
  tovane::mongo::Collection collection;
  tovane::mongo::ChangeStream stream;
};

CollectionWatcher::CollectionWatcher(tovane::mongo::ClientPool& pool, std::string db, std::string collection,
                                     eventlog::Logger log, OnDocument on_document, WatchSettings settings)
    : pool_(pool),
      db_(std::move(db)),
      collection_(std::move(collection)),
      log_(std::move(log)),
      on_document_(std::move(on_document)),
      settings_(settings) {}

CollectionWatcher::~CollectionWatcher() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CollectionWatcher::Start() {
  Status failure;
  auto open = OpenStream(failure);
  if (!open) log_.Emit(ErrorWatchChanges{failure.error(), collection_});
  thread_ = std::thread([this, o = std::move(open)]() mutable { Run(std::move(o)); });
}

std::unique_ptr<CollectionWatcher::Open> CollectionWatcher::OpenStream(Status& failure) {
  Doc pipeline = Doc::FromJson(
      R"({"pipeline": [{"$match": {"$or": [{"operationType": "insert"}, {"operationType": "update"}]}}]})");
  Doc opts;
  opts.Str("fullDocument", "updateLookup");
  opts.Int64("maxAwaitTimeMS", settings_.await.count());
  if (resume_token_) opts.Sub("resumeAfter", *resume_token_);

  auto open = std::make_unique<Open>(pool_, db_, collection_, pipeline.get(), opts.get());
  bson_error_t err;
  if (mongoc_change_stream_error_document(open->stream.get(), &err, nullptr)) {
    failure = tovane::mongo::ToError(err);
    if (err.domain == MONGOC_ERROR_SERVER &&
        (err.code == kChangeStreamHistoryLost || err.code == kChangeStreamFatalError))
      resume_token_.reset();  // the next opening starts afresh
    return nullptr;
  }
  return open;
}

bool CollectionWatcher::Pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

void CollectionWatcher::Handle(const bson_t* event) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, event, "fullDocument") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    log_.Emit(ErrorDecodeChange{Error(ErrorKind::kInvalidArgument, "change without a full document"), collection_});
    return;
  }
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t full;
  if (!bson_init_static(&full, data, len)) {
    log_.Emit(ErrorDecodeChange{Error(ErrorKind::kInvalidArgument, "change with a malformed full document"),
                                collection_});
    return;
  }
  if (Status st = on_document_(&full); !st) log_.Emit(ErrorDecodeChange{st.error(), collection_});
}

void CollectionWatcher::Run(std::unique_ptr<Open> open) {
  auto stopping = [this] {
    std::lock_guard lk(mu_);
    return stopping_;
  };
  std::chrono::milliseconds backoff = settings_.retry_initial;
  auto pause_after_failure = [&] {
    bool go_on = Pause(backoff);
    backoff = std::min(backoff * 2, settings_.retry_max);
    return go_on;
  };
  if (!open && !pause_after_failure()) return;
  while (!stopping()) {
    if (!open) {
      Status failure;
      bool resuming = resume_token_.has_value();
      open = OpenStream(failure);
      if (!open) {
        log_.Emit(ErrorWatchChanges{failure.error(), collection_});
        if (!pause_after_failure()) return;
        continue;
      }
      log_.Emit(InfoWatchReopened{collection_, resuming});
      backoff = settings_.retry_initial;
    }
    const bson_t* event = nullptr;
    bool got = mongoc_change_stream_next(open->stream.get(), &event);
    if (got) Handle(event);
    if (const bson_t* token = mongoc_change_stream_get_resume_token(open->stream.get()))
      resume_token_ = Doc::CopyOf(token);
    if (got) continue;
    bson_error_t err;
    if (mongoc_change_stream_error_document(open->stream.get(), &err, nullptr)) {
      log_.Emit(ErrorWatchChanges{tovane::mongo::ToError(err), collection_});
      open.reset();
      if (!pause_after_failure()) return;
    }
  }
}

}  // namespace tovane::dal::mongo_store
