// The request-key store of the cluster database through libmongoc against the
// wire-level stand-in: the TTL index, the claim by insert, the answers read
// back from a duplicate key, the take-over of a stale entry, and the sweep.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <chrono>

#include "limits/mongo/mongo_idempotency_store.hpp"
#include "mongo_standin/standin.hpp"

namespace tovane::limits {
namespace {

using namespace std::chrono_literals;
using tovane::testing::CanonicalJson;
using tovane::testing::MongoStandIn;
using tovane::testing::ReceivedCommand;

// The command itself succeeds (ok 1) and inserts nothing (n 0); the duplicate shows up as write
// error 11000, which the store has to tell apart from other failures.
constexpr const char* kDuplicate =
    R"({"ok": 1, "n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error"}]})";
constexpr std::int64_t kNow = 1'800'000'000;

// Extended JSON holds dates in milliseconds, as text: 1800000000 becomes {"$date": {"$numberLong":
// "1800000000000"}}.
std::string Date(std::int64_t seconds) {
  return R"({"$date": {"$numberLong": ")" + std::to_string(seconds * 1000) + "\"}}";
}

// A stored key document as the find answers it.
std::string KeyDoc(const std::string& fp, std::int64_t created, bool done, const std::string& answer_fields = "") {
  // answer_fields is pasted in just before the closing brace, so a non-empty value must begin with
  // a comma.
  return R"({"_id": {"s": "sess", "k": "key"}, "fp": ")" + fp + R"(", "created_at": )" + Date(created) +
         R"(, "done": )" + (done ? "true" : "false") + answer_fields + "}";
}

class MongoKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = MongoIdempotencyStore::Open(server_.Uri(), "support");
    ASSERT_TRUE(s.ok()) << s.error().message;
    store_ = std::move(*s);
  }
  // The namespace must match the database name given to Open, here "support".
  std::string Found(const std::string& doc) {
    return MongoStandIn::CursorReply(std::string("support.") + kKeyCollection, {doc});
  }
  // Declared before store_ so that the store is destroyed while its server still exists.
  MongoStandIn server_;
  std::unique_ptr<MongoIdempotencyStore> store_;
};

TEST_F(MongoKeys, OpenMakesTheTtlIndexAndAClaimIsOneInsert) {
  auto index = server_.Commands("createIndexes");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].Db(), "support");
  EXPECT_EQ(index[0].Collection(), kKeyCollection);
  // A TTL index acts on date values, which is why created_at is stored as a date and not as a
  // plain number. 86400 s is 24 h.
  EXPECT_EQ(index[0].Canonical("indexes"), CanonicalJson(R"([{"key": {"created_at": 1}, "name": "created_at_ttl",
                               "expireAfterSeconds": {"$numberLong": "86400"}}])"));

  auto claim = store_->ClaimKey("sess", "key", "fp-1", kNow);
  ASSERT_TRUE(claim.ok()) << claim.error().message;
  EXPECT_EQ(claim->outcome, ClaimOutcome::kClaimed);
  auto inserts = server_.Commands("insert");
  ASSERT_EQ(inserts.size(), 1u);
  // Scope and key together form _id, which MongoDB keeps unique. That lets a single insert decide
  // between concurrent claims, with no read beforehand.
  EXPECT_EQ(inserts[0].Canonical("documents"),
            CanonicalJson(R"([{"_id": {"s": "sess", "k": "key"}, "fp": "fp-1", "created_at": )" + Date(kNow) +
                          R"(, "done": false}])"));
  EXPECT_TRUE(server_.Commands("find").empty()) << "a fresh key needs no read";
}

TEST_F(MongoKeys, ADuplicateKeyIsJudgedByTheStoredEntry) {
  // Begins with a comma for KeyDoc. The body is the base64 form of {"ok":1}, which the answer
  // check below compares as decoded bytes.
  const std::string answered =
      R"(, "status": 201, "content_type": "application/json", "body": {"$binary": {"base64": "eyJvayI6MX0=", "subType": "00"}})";
  struct Case {
    const char* name;
    std::string stored;
    std::string fp;
    ClaimOutcome outcome;
  };
  const Case cases[] = {
      {"answered, same request", KeyDoc("fp-1", kNow - 60, true, answered), "fp-1", ClaimOutcome::kAnswered},
      {"answered, other request", KeyDoc("fp-1", kNow - 60, true, answered), "fp-2", ClaimOutcome::kMismatch},
      {"running, same request", KeyDoc("fp-1", kNow - 5, false), "fp-1", ClaimOutcome::kInProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plays the same exchange: the insert meets an existing _id, then the find returns
    // the entry that decides the outcome.
    server_.Reply("insert", kDuplicate);
    server_.Reply("find", Found(c.stored));
    auto claim = store_->ClaimKey("sess", "key", c.fp, kNow);
    ASSERT_TRUE(claim.ok()) << claim.error().message;
    EXPECT_EQ(claim->outcome, c.outcome);
    if (c.outcome == ClaimOutcome::kAnswered) {
      EXPECT_EQ(claim->answer, (StoredAnswer{201, "application/json", "{\"ok\":1}"}));
    }
  }
  // Covers all three cases: judging a live entry must not modify it.
  EXPECT_TRUE(server_.Commands("update").empty());
}

TEST_F(MongoKeys, StaleEntryIsTakenOverOnlyIfNobodyElseDidSo) {
  // An entry from yesterday: the update is conditional on its claim time.
  const std::int64_t old = kNow - kKeyLifetimeSeconds - 5;
  server_.Reply("insert", kDuplicate);
  // The entry is answered and has another fingerprint, but its age outweighs both and the claim
  // goes through.
  server_.Reply("find", Found(KeyDoc("fp-old", old, true)));
  server_.Reply("update", R"({"ok": 1, "n": 1, "nModified": 1})");
  auto claim = store_->ClaimKey("sess", "key", "fp-new", kNow);
  ASSERT_TRUE(claim.ok()) << claim.error().message;
  EXPECT_EQ(claim->outcome, ClaimOutcome::kClaimed);
  auto updates = server_.Commands("update");
  ASSERT_EQ(updates.size(), 1u);
  // The filter repeats the created_at that was read, so the update matches nothing if another
  // process has replaced the entry since. $unset removes the old answer, which must not stay
  // attached to the new claim.
  EXPECT_EQ(updates[0].Canonical("updates"),
            CanonicalJson(R"([{"q": {"_id": {"s": "sess", "k": "key"}, "created_at": )" + Date(old) +
                          R"(}, "u": {"$set": {"fp": "fp-new", "created_at": )" + Date(kNow) +
                          R"(, "done": false}, "$unset": {"status": "", "content_type": "", "body": ""}}}])"));

  // Another process won the take-over (the update matches nothing) and is
  // running it now: the second round reads its claim.
  server_.ClearCommands();
  server_.Reply("insert", kDuplicate);
  // Stale for the other reason: unanswered and one second past the lease, though well within the
  // lifetime.
  server_.Reply("find", Found(KeyDoc("fp-old", kNow - kClaimLeaseSeconds - 1, false)));
  // Replies for the second round, in which the insert fails again and the find shows the winner's
  // fresh claim.
  server_.Reply("insert", kDuplicate);
  server_.Reply("find", Found(KeyDoc("fp-new", kNow, false)));
  auto lost = store_->ClaimKey("sess", "key", "fp-new", kNow);
  ASSERT_TRUE(lost.ok()) << lost.error().message;
  EXPECT_EQ(lost->outcome, ClaimOutcome::kInProgress);
  // One update means the loser tried the take-over once and left the live claim alone.
  EXPECT_EQ(server_.Commands("update").size(), 1u);
}

TEST_F(MongoKeys, CompleteReleaseAndSweepTouchOnlyTheirEntries) {
  ASSERT_TRUE(store_->Complete("sess", "key", {200, "text/plain", "ok\n"}).ok());
  auto updates = server_.Commands("update");
  ASSERT_EQ(updates.size(), 1u);
  // "done": false in the filter keeps Complete from overwriting an answer that is already stored.
  EXPECT_EQ(updates[0].Canonical("updates"), CanonicalJson(R"([{"q": {"_id": {"s": "sess", "k": "key"}, "done": false},
                               "u": {"$set": {"done": true, "status": 200, "content_type": "text/plain",
                                              "body": {"$binary": {"base64": "b2sK", "subType": "00"}}}}}])"));

  ASSERT_TRUE(store_->Release("sess", "key").ok());
  // Queued after Release, whose own delete would otherwise use up this reply. Its n is the count
  // that Sweep returns.
  server_.Reply("delete", R"({"ok": 1, "n": 3})");
  auto swept = store_->Sweep(kNow);
  ASSERT_TRUE(swept.ok()) << swept.error().message;
  EXPECT_EQ(*swept, 3);
  auto deletes = server_.Commands("delete");
  ASSERT_EQ(deletes.size(), 2u);
  // Limit 1 removes a single document, and "done": false protects an answered entry from being
  // released.
  EXPECT_EQ(deletes[0].Canonical("deletes"),
            CanonicalJson(R"([{"q": {"_id": {"s": "sess", "k": "key"}, "done": false}, "limit": 1}])"));
  // Limit 0 deletes every match. With $lte an entry exactly one lifetime old goes, while one a
  // second younger stays.
  EXPECT_EQ(deletes[1].Canonical("deletes"), CanonicalJson(R"([{"q": {"created_at": {"$lte": )" +
                                                           Date(kNow - kKeyLifetimeSeconds) + R"(}}, "limit": 0}])"));
}

TEST_F(MongoKeys, ServerFailuresAreErrors) {
  // Any write error other than a duplicate key has to surface as an error, not as a claim outcome,
  // and the server's text must reach the caller.
  server_.Reply("insert", MongoStandIn::ErrorReply(13, "not authorized"));
  auto claim = store_->ClaimKey("sess", "key", "fp", kNow);
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.error().message.find("not authorized"), std::string::npos) << claim.error().message;
}

}  // namespace
}  // namespace tovane::limits
