// The request-key store in the embedded database file: claims, answers,
// lifetimes, scopes, concurrent claims, and the file's schema list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "embedded/database.hpp"
#include "embedded/schema.hpp"
#include "embedded/sqlite.hpp"
#include "limits/sqlite/sqlite_idempotency_store.hpp"
#include "support/temp_dir.hpp"

namespace tovane::limits {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A fresh folder and the database file's path in it.
class TempDir {
 public:
  // The path stays the same for the life of this object, so one test can open the file through
  // several connections.
  std::string File() const { return (dir_.path() / "tovane.db").string(); }

 private:
  testing_support::TempDir dir_{"tovane-keys"};
};

class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteIdempotencyStore::Open(dir_.File(), false);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use store_
    // without a null check.
    ASSERT_TRUE(s.ok()) << s.error().message;
    store_ = std::move(*s);
  }
  ClaimOutcome Outcome(const std::string& scope, const std::string& key, const std::string& fp, std::int64_t now) {
    auto c = store_->ClaimKey(scope, key, fp, now);
    EXPECT_TRUE(c.ok()) << c.error().message;
    // A failed claim has no outcome, so a placeholder is returned. The EXPECT above has already
    // failed the test by then, even where the caller expects kMismatch.
    return c ? c->outcome : ClaimOutcome::kMismatch;
  }
  // Declared before store_ so that the store is destroyed first, while the folder object still
  // exists.
  TempDir dir_;
  std::unique_ptr<SqliteIdempotencyStore> store_;
  // The store takes the time as an argument, so tests age entries by adding seconds to this base
  // instead of sleeping.
  const std::int64_t t0_ = 1'800'000'000;
};

TEST_F(KeyStore, ClaimAnswerReplayAndMismatch) {
  EXPECT_EQ(Outcome("sess", "k1", "fp-a", t0_), ClaimOutcome::kClaimed);
  EXPECT_EQ(Outcome("sess", "k1", "fp-a", t0_ + 1), ClaimOutcome::kInProgress);
  // The fingerprint counts even while the first claim is running: a different request gets
  // kMismatch here, not kInProgress.
  EXPECT_EQ(Outcome("sess", "k1", "fp-b", t0_ + 1), ClaimOutcome::kMismatch);
  EXPECT_EQ(Outcome("other", "k1", "fp-b", t0_ + 1), ClaimOutcome::kClaimed) << "keys are per session";

  // The length is explicit because the body holds a NUL: 14 bytes of JSON, the NUL and 4 bytes of
  // tail make 19. Built from the bare literal, the string would end after 14 bytes and the replay
  // check could not catch a body cut at the NUL.
  const StoredAnswer answer{201, "application/json", std::string("{\"Ticket\":\"x\"}\0tail", 19)};
  ASSERT_TRUE(store_->Complete("sess", "k1", answer).ok());
  auto replay = store_->ClaimKey("sess", "k1", "fp-a", t0_ + 60);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->outcome, ClaimOutcome::kAnswered);
  EXPECT_EQ(replay->answer, answer);
  EXPECT_EQ(Outcome("sess", "k1", "fp-b", t0_ + 60), ClaimOutcome::kMismatch);

  // A released claim runs again; an answered one cannot be released.
  EXPECT_EQ(Outcome("sess", "k2", "fp", t0_), ClaimOutcome::kClaimed);
  ASSERT_TRUE(store_->Release("sess", "k2").ok());
  // The time is the same as for the first claim, so it is the release that frees the key and not
  // an expired lease.
  EXPECT_EQ(Outcome("sess", "k2", "fp", t0_), ClaimOutcome::kClaimed);
  // Releasing an answered key reports success but changes nothing: the claim that follows still
  // gets the answer.
  ASSERT_TRUE(store_->Release("sess", "k1").ok());
  EXPECT_EQ(Outcome("sess", "k1", "fp-a", t0_ + 60), ClaimOutcome::kAnswered);
}

TEST_F(KeyStore, LifetimesLeasesAndSweep) {
  ASSERT_EQ(Outcome("s", "answered", "fp", t0_), ClaimOutcome::kClaimed);
  ASSERT_TRUE(store_->Complete("s", "answered", {200, "", "ok"}).ok());
  ASSERT_EQ(Outcome("s", "abandoned", "fp", t0_), ClaimOutcome::kClaimed);

  // Both sides of the limit: one second short of the lease the claim holds, at exactly
  // kClaimLeaseSeconds it can be taken over. The take-over also restarts the entry's age, which
  // the sweep below relies on.
  EXPECT_EQ(Outcome("s", "abandoned", "fp", t0_ + kClaimLeaseSeconds - 1), ClaimOutcome::kInProgress);
  EXPECT_EQ(Outcome("s", "abandoned", "fp", t0_ + kClaimLeaseSeconds), ClaimOutcome::kClaimed)
      << "a claim whose process died is taken over after the lease";

  const std::int64_t day = t0_ + kKeyLifetimeSeconds;
  EXPECT_EQ(Outcome("s", "answered", "fp", day - 1), ClaimOutcome::kAnswered);
  // The fingerprint differs from the stored one, yet the key is claimed, so expiry takes
  // precedence over the mismatch. The entry now dates from `day`.
  EXPECT_EQ(Outcome("s", "answered", "other", day), ClaimOutcome::kClaimed) << "after 24 h the key is free again";

  ASSERT_EQ(Outcome("s", "old", "fp", t0_ - 10), ClaimOutcome::kClaimed);
  // At `day` the ages are 0 for "answered", kKeyLifetimeSeconds - kClaimLeaseSeconds for
  // "abandoned" and kKeyLifetimeSeconds + 10 for "old", so one entry is past the limit.
  auto swept = store_->Sweep(day);
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(*swept, 1) << "only the entry claimed more than 24 h before";
  // Had the sweep removed the entry, this call would make a new claim and return kClaimed.
  EXPECT_EQ(Outcome("s", "abandoned", "fp", t0_ + kClaimLeaseSeconds + 1), ClaimOutcome::kInProgress)
      << "the taken-over claim survived the sweep";
}

TEST_F(KeyStore, ConcurrentClaimsOfOneKeyLetOneRun) {
  // A second store on the same file: claims are atomic across connections.
  auto second = SqliteIdempotencyStore::Open(dir_.File(), false);
  ASSERT_TRUE(second.ok());
  for (int round = 0; round < 20; ++round) {
    // Each round needs a key of its own, since a key claimed in an earlier round would leave no
    // winner in this one.
    const std::string key = "race-" + std::to_string(round);
    std::atomic<int> claimed{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Odd threads use the fixture's store and even ones the second, so four threads share each
      // connection and the two connections also compete.
      IdempotencyStore* s = t % 2 ? static_cast<IdempotencyStore*>(store_.get()) : second->get();
      // `s` is captured by value because it changes with each pass of the loop. The rest is
      // captured by reference and stays valid because the threads are joined before the round
      // ends.
      threads.emplace_back([&, s] {
        auto c = s->ClaimKey("sess", key, "fp", t0_);
        if (!c)
          ++failed;
        else if (c->outcome == ClaimOutcome::kClaimed)
          ++claimed;
      });
    }
    for (auto& t : threads) t.join();
    // Losing the race must show as an outcome; an error caused by contention on the file would be
    // counted here.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(claimed.load(), 1) << key;
  }
}

// What `sql` answers, one text per row (first column).
std::vector<std::string> Texts(const std::string& file, const char* sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // The EXPECTs above do not stop the function, so a failed prepare arrives here with a null `q`
  // and gives an empty result.
  while (q && sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(q, 0);
    // Copied at once, because SQLite's text pointer is valid only until the next step or finalize.
    // A NULL column becomes an empty string.
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> Tables(const std::string& file) {
  // The name filter leaves out the full-text tables, and the sorting lets two files' lists be
  // compared with ==.
  return Texts(file, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '%search%' ORDER BY name");
}

std::string UserVersion(const std::string& file) { return Texts(file, "PRAGMA user_version").at(0); }

TEST(KeyStoreFile, AFileOfTheEarlierLayoutKeepsItsKeys) {
  // The file as builds before the one schema list left it: the ticket and
  // identity tables at schema version 4, and the request-key table created
  // and versioned by the key store itself in store_versions.
  TempDir dir;
  {
    // The connection lives in this inner block, so it is gone before the store opens the file.
    embedded::Connection::Options o;
    o.durable = false;
    auto c = embedded::Connection::Open(dir.File(), o);
    ASSERT_TRUE(c.ok()) << c.error().message;
    for (const embedded::SchemaStep& step : embedded::SchemaSteps()) {
      // Stopping at the first later step relies on the list being in ascending version order.
      if (step.version > 4) break;
      ASSERT_TRUE((*c)->Exec(step.sql).ok()) << step.version;
    }
    // The version is set by hand to match the steps just run. The two rows differ in status: 201
    // marks an answered key, NULL one that is still running.
    ASSERT_TRUE((*c)->Exec(R"sql(
PRAGMA user_version = 4;
CREATE TABLE store_versions (unit TEXT PRIMARY KEY, version INTEGER NOT NULL);
CREATE TABLE idempotency_keys (
  scope TEXT NOT NULL,
  request_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  status INTEGER,
  content_type TEXT NOT NULL DEFAULT '',
  body BLOB NOT NULL DEFAULT '',
  PRIMARY KEY (scope, request_key)
) WITHOUT ROWID;
CREATE INDEX idempotency_keys_created ON idempotency_keys (created_at);
INSERT INTO store_versions VALUES ('idempotency', 1);
INSERT INTO idempotency_keys VALUES ('sess', 'answered', 'fp', 1800000000, 201, 'application/json', '{"Ticket":"t1"}');
INSERT INTO idempotency_keys VALUES ('sess', 'running', 'fp', 1800000000, NULL, '', '');
)sql")
                    .ok());
  }

  auto store = SqliteIdempotencyStore::Open(dir.File(), false);
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto answered = (*store)->ClaimKey("sess", "answered", "fp", 1'800'000'060);
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  EXPECT_EQ(answered->outcome, ClaimOutcome::kAnswered);
  EXPECT_EQ(answered->answer, (StoredAnswer{201, "application/json", R"({"Ticket":"t1"})"}));
  // The claim is 60 s old here, so this expectation needs a lease longer than that.
  auto running = (*store)->ClaimKey("sess", "running", "fp", 1'800'000'060);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->outcome, ClaimOutcome::kInProgress);
  // Destroys the store before the checks below read the file through connections of their own.
  store->reset();

  EXPECT_EQ(UserVersion(dir.File()), std::to_string(embedded::LatestSchemaVersion()));
  EXPECT_THAT(Tables(dir.File()), Not(Contains("store_versions"))) << "the file's one version is user_version";
  EXPECT_THAT(
      Texts(dir.File(), "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'idempotency_keys'"),
      Contains("idempotency_keys_created"));
  // The ticket store opens the upgraded file as well.
  auto db = embedded::EmbeddedDatabase::Open({.path = dir.File(), .durable = false});
  ASSERT_TRUE(db.ok()) << db.error().message;
}

TEST(KeyStoreFile, AFreshFileGetsEveryTableWhicheverStoreOpensItFirst) {
  // The file's tables (the full-text ones aside); later steps may add more.
  const std::vector<std::string> every = {"accounts", "idempotency_keys", "identity_users", "messages", "profiles",
                                          "roles",    "sqlite_sequence",  "tickets"};
  std::vector<std::vector<std::string>> tables;
  for (bool keys_first : {true, false}) {
    SCOPED_TRACE(keys_first ? "request-key store first" : "embedded database first");
    // A new folder per pass, so that each order starts without a database file.
    TempDir dir;
    // std::function gives both lambdas one type, which the ?: calls below need. An ASSERT inside
    // returns from the lambda alone, so the loop still fills both entries of `tables`.
    const std::function<void()> open_keys = [&] {
      auto s = SqliteIdempotencyStore::Open(dir.File(), false);
      ASSERT_TRUE(s.ok()) << s.error().message;
      auto c = (*s)->ClaimKey("sess", "k", "fp", 1'800'000'000);
      ASSERT_TRUE(c.ok()) << c.error().message;
    };
    const std::function<void()> open_db = [&] {
      auto db = embedded::EmbeddedDatabase::Open({.path = dir.File(), .durable = false});
      ASSERT_TRUE(db.ok()) << db.error().message;
    };
    (keys_first ? open_keys : open_db)();
    // Checked before the second opener runs, which could otherwise hide a table the first one
    // failed to create.
    EXPECT_THAT(Tables(dir.File()), IsSupersetOf(every)) << "after the first opener";
    EXPECT_EQ(UserVersion(dir.File()), std::to_string(embedded::LatestSchemaVersion()));
    (keys_first ? open_db : open_keys)();
    tables.push_back(Tables(dir.File()));
    EXPECT_THAT(tables.back(), Not(Contains("store_versions")));
  }
  EXPECT_EQ(tables[0], tables[1]) << "the same file whichever store opened it first";
}

TEST(KeyStoreFile, AFileNewerThanThisBuildIsRefused) {
  TempDir dir;
  { ASSERT_TRUE(SqliteIdempotencyStore::Open(dir.File(), false).ok()); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File().c_str(), &db), SQLITE_OK);
  const std::string newer_version = "PRAGMA user_version = " + std::to_string(embedded::LatestSchemaVersion() + 1);
  ASSERT_EQ(sqlite3_exec(db, newer_version.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto newer = SqliteIdempotencyStore::Open(dir.File(), false);
  ASSERT_FALSE(newer.ok());
  // Looking for "newer" tells the version refusal from some other failure to open the file.
  EXPECT_NE(newer.error().message.find("newer"), std::string::npos) << newer.error().message;
}

}  // namespace
}  // namespace tovane::limits
