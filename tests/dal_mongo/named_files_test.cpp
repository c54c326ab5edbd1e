// The attachment names the Mongo ticket store reports for the blob sweep,
// read from the stand-in playing a whole server: every name some message
// carries, once, however many batches the server's cursor takes; and an
// error, never a partial set, when a stored name cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "dal/mongo/mongo_dal.hpp"
#include "mongo/driver.hpp"
#include "mongo_standin/standin.hpp"

namespace tovane::dal {
namespace {

using tovane::mongo::Doc;
using tovane::testing::MongoStandIn;

class NamedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MongoDALSettings s;
    s.watch_changes = false;
    auto d = MongoDAL::New(ctx_, server_.Uri("serverSelectionTimeoutMS=500&connectTimeoutMS=300"), "support",
                           eventlog::Logger(), s);
    ASSERT_TRUE(d.ok()) << d.error().message;
    dal_ = std::move(*d);
    auto t = dal_->CreateTicket(ctx_, "u1", "s1", "title", "first words");
    ASSERT_TRUE(t.ok()) << t.error().message;
    ticket_ = *t;
  }

  void Put(const std::vector<std::string>& files) {
    auto m = dal_->PutMessage(ctx_, "text", "u1", "s1", ticket_, files);
    ASSERT_TRUE(m.ok()) << m.error().message;
  }

  // A message document written as-is, for shapes the store itself never writes.
  void InsertRaw(const std::string& json) {
    auto pool = tovane::mongo::ClientPool::Create(server_.Uri());
    ASSERT_TRUE(pool.ok()) << pool.error().message;
    auto client = (*pool)->Pop();
    tovane::mongo::Collection c(client.get(), "support", "messages");
    Doc doc = Doc::FromJson(json);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &err)) << err.message;
  }

  MongoStandIn server_{MongoStandIn::Options{.storage = true}};
  Context ctx_ = Context::Background();
  std::unique_ptr<MongoDAL> dal_;
  std::string ticket_;
};

TEST_F(NamedFilesTest, EveryNameOfEveryMessageOnceAcrossCursorBatches) {
  auto empty = dal_->NamedFiles(ctx_);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty()) << "a ticket's first message names no files";

  // 150 messages of two names each, every name also in a second message:
  // 300 distinct names, more than one cursor batch holds.
  std::unordered_set<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    std::string a = "obj-" + std::to_string(i), b = "obj-" + std::to_string((i + 1) % 150) + "-shot.png";
    expected.insert(a);
    expected.insert(b);
    Put({a, "obj-" + std::to_string((i + 149) % 150)});
    Put({b});
  }
  Put({});
  InsertRaw(R"({"_id": "m-null", "TicketID": "t", "Files": null})");
  InsertRaw(R"({"_id": "m-missing", "TicketID": "t"})");
  InsertRaw(R"({"_id": "m-null-name", "TicketID": "t", "Files": [null, "raw-name"]})");
  expected.insert("raw-name");

  auto named = dal_->NamedFiles(ctx_);
  ASSERT_TRUE(named.ok()) << named.error().message;
  EXPECT_EQ(named->size(), expected.size());
  EXPECT_EQ(*named, expected);

  // One aggregation read on through getMore, the names grouped on the server.
  auto sent = server_.Commands("aggregate");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Collection(), "messages");
  EXPECT_EQ(sent[1].Canonical("pipeline"),
            tovane::testing::CanonicalJson(R"([{"$unwind": "$Files"}, {"$group": {"_id": "$Files"}}])"));
  EXPECT_EQ(sent[1].Relaxed("allowDiskUse"), "true");
  EXPECT_FALSE(server_.Commands("getMore").empty()) << "all the names came in the first batch";
}

TEST_F(NamedFilesTest, AnUnreadableNameIsAnErrorNotAShorterSet) {
  Put({"kept.png"});
  InsertRaw(R"({"_id": "m-odd", "TicketID": "t", "Files": [42]})");
  auto named = dal_->NamedFiles(ctx_);
  ASSERT_FALSE(named.ok()) << "a set without the odd name would let the sweep delete objects";
  EXPECT_NE(named.error().message.find("Files"), std::string::npos) << named.error().message;
}

TEST_F(NamedFilesTest, AnEndedContextOrAStoppedServerIsAnError) {
  Put({"kept.png"});
  auto ended = Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_FALSE(dal_->NamedFiles(ended).ok());
  server_.Stop();
  EXPECT_FALSE(dal_->NamedFiles(ctx_).ok());
}

}  // namespace
}  // namespace tovane::dal
