// The ticket store's behaviour suite against the stand-in playing a replica
// set, and against a real MongoDB server when TQ_TEST_MONGO_URI names one (a
// replica set: the watches need change streams). Each test gets a database of its own, dropped afterwards, and
// its identity and profile documents are removed again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "dal/dal_behaviour.hpp"
#include "dal/mongo/mongo_dal.hpp"
#include "model/id.hpp"
#include "mongo/driver.hpp"
#include "mongo_standin/standin.hpp"
#include "support/mongo_test_data.hpp"

namespace tovane::dal {
namespace {

using testing_support::RealMongoUri;
using tovane::mongo::Doc;

class RealMongoStore final : public testing::StoreUnderTest {
 public:
  RealMongoStore(std::string uri, std::string db, const MongoDALSettings& settings = {})
      : uri_(std::move(uri)), db_(std::move(db)) {
    auto pool = tovane::mongo::ClientPool::Create(uri_);
    if (pool) pool_ = std::move(*pool);
    auto dal = MongoDAL::New(Context::Background(), uri_, db_, eventlog::Logger(), settings);
    if (dal) dal_ = std::move(*dal);
  }
  ~RealMongoStore() override {
    dal_.reset();
    if (pool_)
      testing_support::RemoveTestData(*pool_, db_, {{"tq-identity", "tp-users"}, {"profile", "profile"}}, seeded_);
  }
  bool Ready() const { return dal_ != nullptr; }
  DAL& Dal() override { return *dal_; }
  void SeedIdentity(const testing::IdentitySeed& seed) override {
    seeded_.push_back(seed.user);
    auto client = pool_->Pop();
    bson_error_t err;
    if (seed.identities) {
      Doc list;
      int i = 0;
      for (const auto& [name, value] : *seed.identities) {
        Doc one;
        one.Str("Name", name).Str("Identity", value);
        list.Sub(std::to_string(i++), one);
      }
      Doc doc;
      doc.Str("_id", seed.user).Array("Identities", list);
      tovane::mongo::Collection c(client.get(), "tq-identity", "tp-users");
      EXPECT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &err)) << err.message;
    }
    if (seed.has_profile) {
      Doc doc;
      doc.Str("_id", seed.user);
      if (seed.display_id) doc.Int64("display_id", *seed.display_id);
      tovane::mongo::Collection c(client.get(), "profile", "profile");
      EXPECT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &err)) << err.message;
    }
  }

 private:
  std::string uri_, db_;
  std::unique_ptr<tovane::mongo::ClientPool> pool_;
  std::unique_ptr<MongoDAL> dal_;
  std::vector<std::string> seeded_;
};

// The same store over the stand-in playing a one-member replica set with
// its own data: sessions and retryable writes on, change streams fed by the
// writes. The stand-in lives as long as the store.
class StandInStore final : public testing::StoreUnderTest {
 public:
  StandInStore()
      : server_(tovane::testing::MongoStandIn::Options{.replica_set = true, .storage = true}),
        store_(server_.Uri("replicaSet=rs0"), "support", QuickWatch()) {}
  bool Ready() const { return store_.Ready(); }
  DAL& Dal() override { return store_.Dal(); }
  void SeedIdentity(const testing::IdentitySeed& seed) override { store_.SeedIdentity(seed); }

 private:
  static MongoDALSettings QuickWatch() {
    MongoDALSettings s;
    s.watch_await = std::chrono::milliseconds(100);  // closing the store waits for one
    return s;
  }
  tovane::testing::MongoStandIn server_;
  RealMongoStore store_;
};

std::vector<testing::DalAdapter> Adapters() {
  std::vector<testing::DalAdapter> out{testing::DalAdapter{"StandIn", []() -> std::unique_ptr<testing::StoreUnderTest> {
                                                             auto store = std::make_unique<StandInStore>();
                                                             if (!store->Ready()) return nullptr;
                                                             return store;
                                                           }}};
  if (!RealMongoUri()) return out;
  out.push_back(testing::DalAdapter{"Mongo", []() -> std::unique_ptr<testing::StoreUnderTest> {
                                      static std::atomic<int> n{0};
                                      auto store = std::make_unique<RealMongoStore>(
                                          RealMongoUri(), "support_test_" + model::NewID() + "_" + std::to_string(n++));
                                      if (!store->Ready()) return nullptr;
                                      return store;
                                    }});
  return out;
}

TEST(MongoDalBehaviour, RunsAgainstARealServerWhenOneIsNamed) {
  if (!RealMongoUri()) GTEST_SKIP() << "TQ_TEST_MONGO_URI is not set: the behaviour suite ran on the stand-in only";
  EXPECT_EQ(Adapters().size(), 2u);
}

}  // namespace

namespace testing {
INSTANTIATE_TEST_SUITE_P(Mongo, DalBehaviour, ::testing::ValuesIn(Adapters()), DalAdapterName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DalBehaviour);
}  // namespace testing

}  // namespace tovane::dal
