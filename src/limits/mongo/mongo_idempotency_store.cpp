/*
 * Keeps request keys in a MongoDB collection, one document per scope and key, and relies on the
 * unique _id to make claiming atomic. A claim inserts an unfinished document; when one already
 * exists it is read, passed to Judge and, if stale, taken over by a conditional update. Complete
 * turns an unfinished document into a stored answer and Release deletes it, both leaving finished
 * ones alone. Expired documents go through a TTL index as well as Sweep. Each operation borrows
 * its own client from the pool.
 */
#include "limits/mongo/mongo_idempotency_store.hpp"

#include "mongo/driver.hpp"

namespace tovane::limits {

namespace {

using mongo::Doc;
using mongo::ToError;

constexpr int kDuplicateKey = 11000;

// MongoDB compares embedded documents field by field in order, so s must stay ahead of k or
// existing keys would no longer match.
Doc IdOf(const std::string& scope, const std::string& key) {
  Doc id;
  id.Str("s", scope).Str("k", key);
  return id;
}

Doc ById(const std::string& scope, const std::string& key) {
  Doc f;
  f.Sub("_id", IdOf(scope, key));
  return f;
}

// A reply without a numeric count reads as 0, which ClaimKey treats as a lost takeover.
std::int64_t MatchedCount(const Doc& reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it))
    return bson_iter_as_int64(&it);
  return 0;
}

std::int64_t DeletedCount(const Doc& reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "deletedCount") && BSON_ITER_HOLDS_NUMBER(&it))
    return bson_iter_as_int64(&it);
  return 0;
}

// The stored record and the raw claim time it was read with.
struct Found {
  KeyRecord record;
  // Kept beside record.created, which is cut to whole seconds, because the takeover filter has to
  // match the stored time exactly.
  std::int64_t created_ms = 0;
};

// Fields may come in any order and unknown ones are skipped. A missing created_at leaves 0, which
// Judge sees as long expired; a field of the wrong type fails the read.
Result<Found> ReadRecord(const bson_t* doc) {
  Found f;
  bool done = false;
  StoredAnswer answer;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("idempotency key: unreadable document");
  while (bson_iter_next(&it)) {
    std::string_view k = bson_iter_key(&it);
    if (k == "fp") {
      auto v = mongo::BsonField::Text(it, k);
      if (!v) return v.error();
      f.record.fingerprint = std::move(*v);
    } else if (k == "created_at") {
      auto v = mongo::BsonField::DateMs(it, k);
      if (!v) return v.error();
      f.created_ms = *v;
    } else if (k == "done") {
      auto v = mongo::BsonField::Boolean(it, k);
      if (!v) return v.error();
      done = *v;
    } else if (k == "status") {
      auto v = mongo::BsonField::Integer(it, k);
      if (!v) return v.error();
      answer.status = static_cast<int>(*v);
    } else if (k == "content_type") {
      auto v = mongo::BsonField::Text(it, k);
      if (!v) return v.error();
      answer.content_type = std::move(*v);
    } else if (k == "body") {
      // Complete writes the body as binary, but a text body is accepted as well. The bytes are
      // copied because bson_iter_binary points into the document.
      if (BSON_ITER_HOLDS_BINARY(&it)) {
        bson_subtype_t sub;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_binary(&it, &sub, &len, &data);
        answer.body.assign(reinterpret_cast<const char*>(data), len);
      } else {
        auto v = mongo::BsonField::Text(it, k);
        if (!v) return v.error();
        answer.body = std::move(*v);
      }
    }
  }
  f.record.created = f.created_ms / 1000;
  // Only a finished document carries an answer; without this, leftover status or body fields could
  // be replayed.
  if (done) f.record.answer = std::move(answer);
  return f;
}

}  // namespace

MongoIdempotencyStore::MongoIdempotencyStore(std::unique_ptr<mongo::ClientPool> pool, std::string database)
    : pool_(std::move(pool)), database_(std::move(database)) {}
MongoIdempotencyStore::~MongoIdempotencyStore() = default;

Result<std::unique_ptr<MongoIdempotencyStore>> MongoIdempotencyStore::Open(const std::string& uri,
                                                                           const std::string& database) {
  mongo::InitDriver();
  auto pool = mongo::ClientPool::Create(uri);
  if (!pool) return pool.error();
  {
    // The enclosing block gives the client back before the pool is moved into the store.
    mongo::PooledClient client = (*pool)->Pop();
    Doc keys;
    keys.Int32("created_at", 1);
    Doc index;
    // Lets the server remove documents by itself once created_at is older than the key lifetime.
    // Creating the same index again on a later start changes nothing.
    index.Sub("key", keys).Str("name", "created_at_ttl").Int64("expireAfterSeconds", kKeyLifetimeSeconds);
    Doc indexes;
    indexes.Sub("0", index);
    Doc cmd;
    cmd.Str("createIndexes", kKeyCollection).Array("indexes", indexes);
    Doc reply;
    bson_error_t err;
    if (!mongoc_client_write_command_with_opts(client.get(), database.c_str(), cmd.get(), nullptr, reply.get(), &err))
      return ToError(err);
  }
  return std::unique_ptr<MongoIdempotencyStore>(new MongoIdempotencyStore(std::move(*pool), database));
}

Result<Claim> MongoIdempotencyStore::ClaimKey(const std::string& scope, const std::string& key,
                                              const std::string& fingerprint, std::int64_t now) {
  mongo::PooledClient client = pool_->Pop();
  mongo::Collection coll(client.get(), database_, kKeyCollection);
  // An entry can vanish or be taken over between the steps; a few rounds
  // settle it.
  for (int round = 0; round < 4; ++round) {
    Doc doc;
    doc.Sub("_id", IdOf(scope, key)).Str("fp", fingerprint).DateMs("created_at", now * 1000).Bool("done", false);
    bson_error_t err;
    // The insert is the claim: of several concurrent ones with the same _id only one succeeds. A
    // default Claim means kClaimed.
    if (mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err)) return Claim{};
    if (err.code != kDuplicateKey) return ToError(err);

    Doc filter = ById(scope, key);
    Doc opts;
    opts.Int64("limit", 1);
    mongo::Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    const bson_t* found = cursor.Next();
    // A null document can mean a failed query or no match, so the cursor's error is checked before
    // trying again.
    if (!found) {
      if (auto failure = cursor.Failure()) return *failure;
      continue;  // removed meanwhile: insert again
    }
    auto rec = ReadRecord(found);
    if (!rec) return rec.error();
    if (auto judged = Judge(rec->record, fingerprint, now)) return *judged;

    // Stale: take it over unless another request did so first.
    Doc cond = ById(scope, key);
    // Matches only if the claim time is still the one read. Of two requests that both saw 5000000
    // ms, the first writes its own time, so the second matches nothing and goes round again to
    // judge the new claim.
    cond.DateMs("created_at", rec->created_ms);
    Doc set;
    set.Str("fp", fingerprint).DateMs("created_at", now * 1000).Bool("done", false);
    Doc unset;
    unset.Str("status", "").Str("content_type", "").Str("body", "");
    Doc update;
    update.Sub("$set", set).Sub("$unset", unset);
    Doc reply;
    if (!mongoc_collection_update_one(coll.get(), cond.get(), update.get(), nullptr, reply.get(), &err))
      return ToError(err);
    if (MatchedCount(reply) == 1) return Claim{};
  }
  // After four unsettled rounds the key is clearly contested, so the caller is told to retry
  // rather than allowed to run.
  return Claim{ClaimOutcome::kInProgress, {}};
}

Status MongoIdempotencyStore::Complete(const std::string& scope, const std::string& key, const StoredAnswer& answer) {
  mongo::PooledClient client = pool_->Pop();
  mongo::Collection coll(client.get(), database_, kKeyCollection);
  Doc filter = ById(scope, key);
  // Restricts the update to unfinished claims, so a stored answer is never overwritten. Ok means
  // the command succeeded, not that a document matched.
  filter.Bool("done", false);
  Doc set;
  set.Bool("done", true).Int32("status", answer.status).Str("content_type", answer.content_type);
  // Binary, since a BSON string must be UTF-8 and an answer body may hold any bytes. The 4 is the
  // length of the name "body".
  bson_append_binary(set.get(), "body", 4, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const std::uint8_t*>(answer.body.data()),
                     static_cast<std::uint32_t>(answer.body.size()));
  Doc update;
  update.Sub("$set", set);
  bson_error_t err;
  if (!mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, &err))
    return ToError(err);
  return Ok();
}

Status MongoIdempotencyStore::Release(const std::string& scope, const std::string& key) {
  mongo::PooledClient client = pool_->Pop();
  mongo::Collection coll(client.get(), database_, kKeyCollection);
  Doc filter = ById(scope, key);
  // Without this condition a late release could delete an answer already kept for retries.
  filter.Bool("done", false);
  bson_error_t err;
  if (!mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, nullptr, &err)) return ToError(err);
  return Ok();
}

Result<std::int64_t> MongoIdempotencyStore::Sweep(std::int64_t now) {
  mongo::PooledClient client = pool_->Pop();
  mongo::Collection coll(client.get(), database_, kKeyCollection);
  Doc before;
  // The bound is inclusive, like the expiry test in Judge: at now = 100000 the cutoff is 13600
  // seconds, and a claim made exactly then is removed.
  before.DateMs("$lte", (now - kKeyLifetimeSeconds) * 1000);
  Doc filter;
  filter.Sub("created_at", before);
  Doc reply;
  bson_error_t err;
  if (!mongoc_collection_delete_many(coll.get(), filter.get(), nullptr, reply.get(), &err)) return ToError(err);
  return DeletedCount(reply);
}

}  // namespace tovane::limits
