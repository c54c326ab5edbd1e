// The profile store's behaviour suite against the stand-in playing a replica
// set, and against a real MongoDB server when TQ_TEST_MONGO_URI names one. Each harness uses a profile database of its
// own (dropped afterwards) and removes the accounts it wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "mongo/driver.hpp"
#include "mongo_standin/standin.hpp"
#include "profile/mongo/mongo_connection.hpp"
#include "profile/mongo/profile_bson.hpp"
#include "profile/object_id.hpp"
#include "profile_behaviour.hpp"
#include "support/mongo_test_data.hpp"

namespace tovane::profile::behaviour {
namespace {

using testing_support::RealMongoUri;
using tovane::mongo::Doc;

class RealMongoHarness : public StoreHarness {
 public:
  explicit RealMongoHarness(std::string uri) : uri_(std::move(uri)), db_("profile_test_" + NewObjectId()) {
    auto pool = tovane::mongo::ClientPool::Create(uri_);
    if (pool) pool_ = std::move(*pool);
  }
  ~RealMongoHarness() override {
    if (pool_) testing_support::RemoveTestData(*pool_, db_, {{"dbAuthSvc", "collAuthSvc"}}, accounts_);
  }
  std::unique_ptr<LayerMongoDb> Connect(const eventlog::Logger& logger, Status& connect_status) override {
    auto [store, st] =
        ConnectToDb(Context::Background(), logger, MongoDbOptions{"MongoDB", uri_, db_, "profile,role"}, settings_);
    connect_status = st;
    return std::move(store);
  }
  Status PutRoles(const std::vector<Role>& roles) override {
    for (const auto& r : roles)
      if (Status st = Insert(db_, "role", mongo_bson::EncodeRole(r)); !st) return st;
    return Ok();
  }
  Status PutProfileDocument(const Profile& p, bool with_role_id) override {
    Doc doc = mongo_bson::EncodeProfile(p);
    if (!with_role_id) {
      Doc without;
      bson_copy_to_excluding_noinit(doc.get(), without.get(), "role_id", nullptr);
      return Insert(db_, "profile", without);
    }
    return Insert(db_, "profile", doc);
  }
  Status PutAccount(const std::string& id, const std::string& email) override {
    accounts_.push_back(id);
    Doc doc;
    doc.Str("_id", id).Str("email", email);
    return Insert("dbAuthSvc", "collAuthSvc", doc);
  }

 private:
  Status Insert(const std::string& db, const char* coll, const Doc& doc) {
    auto client = pool_->Pop();
    tovane::mongo::Collection c(client.get(), db, coll);
    bson_error_t err;
    if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &err)) return tovane::mongo::ToError(err);
    return Ok();
  }
  std::string uri_;
  std::string db_;
  std::unique_ptr<tovane::mongo::ClientPool> pool_;
  std::vector<std::string> accounts_;

 protected:
  MongoConnectionSettings settings_;
};

// The same store over the stand-in playing a one-member replica set with
// its own data (sessions and retryable writes on). The stand-in outlives
// the harness it serves.
struct StandInServer {
  tovane::testing::MongoStandIn server{tovane::testing::MongoStandIn::Options{.replica_set = true, .storage = true}};
};
class StandInHarness final : private StandInServer, public RealMongoHarness {
 public:
  StandInHarness() : RealMongoHarness(server.Uri("replicaSet=rs0")) {
    settings_.listen_await = std::chrono::milliseconds(100);  // a listener returns within one wait
  }
};

std::vector<Adapter> Adapters() {
  std::vector<Adapter> out{Adapter{"StandIn", [] { return std::make_unique<StandInHarness>(); }}};
  if (RealMongoUri())
    out.push_back(Adapter{"Mongo", [] { return std::make_unique<RealMongoHarness>(RealMongoUri()); }});
  return out;
}

TEST(MongoProfileBehaviour, RunsAgainstARealServerWhenOneIsNamed) {
  if (!RealMongoUri()) GTEST_SKIP() << "TQ_TEST_MONGO_URI is not set: the behaviour suite ran on the stand-in only";
  EXPECT_EQ(Adapters().size(), 2u);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Mongo, ProfileBehaviour, ::testing::ValuesIn(Adapters()), AdapterName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProfileBehaviour);

}  // namespace tovane::profile::behaviour
