// The request-key store in the embedded database file: claims, answers,
// lifetimes, scopes, concurrent claims and the table's own version.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "limits/sqlite/sqlite_idempotency_store.hpp"
#include "support/temp_dir.hpp"

namespace tovane::limits {
namespace {

// A fresh folder and the database file's path in it.
class TempDir {
 public:
  std::string File() const { return (dir_.path() / "tovane.db").string(); }

 private:
  testing_support::TempDir dir_{"tovane-keys"};
};

class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteIdempotencyStore::Open(dir_.File(), false);
    ASSERT_TRUE(s.ok()) << s.error().message;
    store_ = std::move(*s);
  }
  ClaimOutcome Outcome(const std::string& scope, const std::string& key, const std::string& fp, std::int64_t now) {
    auto c = store_->ClaimKey(scope, key, fp, now);
    EXPECT_TRUE(c.ok()) << c.error().message;
    return c ? c->outcome : ClaimOutcome::kMismatch;
  }
  TempDir dir_;
  std::unique_ptr<SqliteIdempotencyStore> store_;
  const std::int64_t t0_ = 1'800'000'000;
};

TEST_F(KeyStore, ClaimAnswerReplayAndMismatch) {
  EXPECT_EQ(Outcome("sess", "k1", "fp-a", t0_), ClaimOutcome::kClaimed);
  EXPECT_EQ(Outcome("sess", "k1", "fp-a", t0_ + 1), ClaimOutcome::kInProgress);
  EXPECT_EQ(Outcome("sess", "k1", "fp-b", t0_ + 1), ClaimOutcome::kMismatch);
  EXPECT_EQ(Outcome("other", "k1", "fp-b", t0_ + 1), ClaimOutcome::kClaimed) << "keys are per session";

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
  EXPECT_EQ(Outcome("sess", "k2", "fp", t0_), ClaimOutcome::kClaimed);
  ASSERT_TRUE(store_->Release("sess", "k1").ok());
  EXPECT_EQ(Outcome("sess", "k1", "fp-a", t0_ + 60), ClaimOutcome::kAnswered);
}

TEST_F(KeyStore, LifetimesLeasesAndSweep) {
  ASSERT_EQ(Outcome("s", "answered", "fp", t0_), ClaimOutcome::kClaimed);
  ASSERT_TRUE(store_->Complete("s", "answered", {200, "", "ok"}).ok());
  ASSERT_EQ(Outcome("s", "abandoned", "fp", t0_), ClaimOutcome::kClaimed);

  EXPECT_EQ(Outcome("s", "abandoned", "fp", t0_ + kClaimLeaseSeconds - 1), ClaimOutcome::kInProgress);
  EXPECT_EQ(Outcome("s", "abandoned", "fp", t0_ + kClaimLeaseSeconds), ClaimOutcome::kClaimed)
      << "a claim whose process died is taken over after the lease";

  const std::int64_t day = t0_ + kKeyLifetimeSeconds;
  EXPECT_EQ(Outcome("s", "answered", "fp", day - 1), ClaimOutcome::kAnswered);
  EXPECT_EQ(Outcome("s", "answered", "other", day), ClaimOutcome::kClaimed) << "after 24 h the key is free again";

  ASSERT_EQ(Outcome("s", "old", "fp", t0_ - 10), ClaimOutcome::kClaimed);
  auto swept = store_->Sweep(day);
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(*swept, 1) << "only the entry claimed more than 24 h before";
  EXPECT_EQ(Outcome("s", "abandoned", "fp", t0_ + kClaimLeaseSeconds + 1), ClaimOutcome::kInProgress)
      << "the taken-over claim survived the sweep";
}

TEST_F(KeyStore, ConcurrentClaimsOfOneKeyLetOneRun) {
  // A second store on the same file: claims are atomic across connections.
  auto second = SqliteIdempotencyStore::Open(dir_.File(), false);
  ASSERT_TRUE(second.ok());
  for (int round = 0; round < 20; ++round) {
    const std::string key = "race-" + std::to_string(round);
    std::atomic<int> claimed{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      IdempotencyStore* s = t % 2 ? static_cast<IdempotencyStore*>(store_.get()) : second->get();
      threads.emplace_back([&, s] {
        auto c = s->ClaimKey("sess", key, "fp", t0_);
        if (!c)
          ++failed;
        else if (c->outcome == ClaimOutcome::kClaimed)
          ++claimed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(claimed.load(), 1) << key;
  }
}

TEST_F(KeyStore, TableKeepsItsOwnVersionBesideOtherSchemas) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.File().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version FROM store_versions WHERE unit = 'idempotency'", -1, &q, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), SqliteIdempotencyStore::SchemaVersion());
  sqlite3_finalize(q);
  // The shared user_version belongs to the ticket store and stays untouched.
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 0);
  sqlite3_finalize(q);
  // A newer version than this build knows is refused, not overwritten.
  ASSERT_EQ(
      sqlite3_exec(db, "UPDATE store_versions SET version = 99 WHERE unit = 'idempotency'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  auto newer = SqliteIdempotencyStore::Open(dir_.File(), false);
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.error().message.find("newer"), std::string::npos) << newer.error().message;
}

}  // namespace
}  // namespace tovane::limits
