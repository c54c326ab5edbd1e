/*
 * Scripts a server's replies, runs the profile store against them and compares the commands that
 * went out, the results that came back and the events that were logged. Replies are queued by
 * command name, sometimes narrowed to one collection, and are used up in order, so a test queues
 * them before the call that needs them. Connecting uses up role counts of its own, which is why
 * most tests go through the fixture's connect helper first. Loops over cases clear the recorded
 * commands, and mostly the events too, so that each case is judged alone. The last tests make
 * their own connection because they need other settings or another server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The Mongo profile store at the wire: connection and seeding, profile and
// role commands, the list search's filters and e-mail join, the listener's
// stream and messages, against the stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "mongo_standin/event_capture.hpp"
#include "mongo_standin/standin.hpp"
#include "profile/change_message.hpp"
#include "profile/mongo/mongo_connection.hpp"
#include "profile/object_id.hpp"
#include "profile_behaviour.hpp"

namespace tovane::profile {
namespace {

using namespace std::chrono_literals;
using tovane::testing::CanonicalJson;
using tovane::testing::MongoStandIn;
using tovane::testing::ReceivedCommand;

// Narrows a scripted reply or a wait to commands on one collection, so that two finds in one call
// can get different answers. The name is captured by value because the predicate outlives this
// call.
MongoStandIn::Predicate On(std::string coll) {
  return [coll](const ReceivedCommand& c) { return c.Collection() == coll; };
}

// Reads a date out of a command by its dotted path, such as documents.0.created_at. Tests put the
// value back into the JSON they expect, since the store takes it from the clock.
std::int64_t DateAt(const ReceivedCommand& c, const char* path) {
  bson_iter_t it, found;
  if (bson_iter_init(&it, c.Document()) && bson_iter_find_descendant(&it, path, &found) &&
      BSON_ITER_HOLDS_DATE_TIME(&found))
    return bson_iter_date_time(&found);
  // An absent field or one of another type gives -1. The expected JSON then holds a date the
  // command does not have, so the comparison fails instead of passing by accident.
  return -1;
}

// Builds the canonical extended JSON form of a date: 5000 becomes a $date holding a $numberLong of
// "5000".
std::string DateJson(std::int64_t ms) { return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + "\"}}"; }

// Plays the answer to a count sent as an aggregate. Grouping no documents yields no group, so a
// count of zero is an empty batch and not a document with n set to 0.
std::string CountReply(int n) {
  return MongoStandIn::CursorReply(
      "profile.role",
      n ? std::vector<std::string>{R"({"_id": 1, "n": )" + std::to_string(n) + "}"} : std::vector<std::string>{});
}

class ProfileWire : public ::testing::Test {
 protected:
  // Connects with every standard role already stored (no seeding inserts).
  std::unique_ptr<LayerMongoDb> Connect(bool roles_present = true, std::string collections = "profile,role") {
    // Seeding counts each of the three standard roles once. A count of 1 for each means nothing is
    // inserted, so later checks on insert commands see just what the test itself caused.
    if (roles_present)
      for (int i = 0; i < 3; ++i) server_.Reply("aggregate", CountReply(1));
    MongoConnectionSettings s;
    // Keeps the listener's wait for changes short, so that a cancelled listener ends soon and its
    // test can join the thread.
    s.listen_await = 50ms;
    auto [store, st] = ConnectToDb(ctx_, eventlog::Logger(events_),
                                   MongoDbOptions{"MongoDB", server_.Uri(), "profile", std::move(collections)}, s);
    // Kept in the fixture because the handle can come back together with a failed status, and
    // tests check both.
    status_ = st;
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move has to be spelled out.
    return std::move(store);
  }
  std::vector<ReceivedCommand> Sent(std::string_view name) { return server_.Commands(name); }

  // Belongs to the fixture while stores are locals of the tests, so the server outlives each store
  // connected to it.
  MongoStandIn server_;
  // Shared with the loggers handed to the store; the fixture's own reference lets a test read and
  // clear the events while the store is still in use.
  std::shared_ptr<tovane::testing::EventCapture> events_ = std::make_shared<tovane::testing::EventCapture>();
  Context ctx_ = Context::Background();
  Status status_;
};

TEST_F(ProfileWire, ConnectPingsAndSeedsTheStandardRolesInOrder) {
  auto store = Connect(/*roles_present=*/false);
  ASSERT_TRUE(store);
  ASSERT_TRUE(status_.ok()) << status_.error().message;
  EXPECT_EQ(events_->Names(), (std::vector<std::string>{"InfoDalPing", "InfoDalConnected"}));
  auto entry = events_->Entries().front();
  EXPECT_EQ(entry.Field("DalName").as_string(), "MongoDB");
  EXPECT_EQ(entry.Field("URI").as_string(), server_.Uri());
  EXPECT_EQ(entry.Field("DbTable").as_string(), "profile");
  EXPECT_EQ(entry.Field("Collections").as_string(), "profile,role");

  auto counts = Sent("aggregate");
  auto inserts = Sent("insert");
  ASSERT_EQ(counts.size(), 3u);
  ASSERT_EQ(inserts.size(), 3u);
  const char* ids[] = {"60811e5039ea90352d9e67d0", "60811e5039ea90352d9e67d1", "60811e5139ea90352d9e67d2"};
  const char* names[] = {"admin", "manager", "user"};
  const char* descriptions[] = {"Администратор сервиса", "Менеджер сервиса", "Пользователь сервиса"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(counts[i].Db(), "profile");
    EXPECT_EQ(counts[i].Collection(), "role");
    // A count by id travels as an aggregate: a match on the id, then one group that adds up n.
    // Changing how the store counts changes this pipeline and the replies the other tests script.
    EXPECT_EQ(counts[i].Canonical("pipeline"), CanonicalJson(std::string(R"([{"$match": {"_id": ")") + ids[i] +
                                                             R"("}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])"));
    EXPECT_EQ(inserts[i].Collection(), "role");
    EXPECT_EQ(inserts[i].Canonical("documents"),
              CanonicalJson(std::string(R"([{"_id": ")") + ids[i] + R"(", "name": ")" + names[i] +
                            R"(", "description": ")" + descriptions[i] + "\"}]"));
  }
}

// Roles are seeded in the order admin, manager, user, and the first error ends the seeding. The
// error reaches the caller in the status while the handle is still returned.
TEST_F(ProfileWire, SeedingStopsAtTheFirstFailureAndTheHandleStillComesBack) {
  struct Case {
    const char* name;
    std::function<void(MongoStandIn&)> script;
    std::string collections;
    bool ok;
    std::vector<std::string> inserted;  // role ids inserted
    std::vector<std::string> events;    // after the ping events
  };
  // In the first case the counts 0, 1, 0 mean that admin and user are inserted and manager is left
  // alone. In the refused insert admin is still listed, because the list records commands sent and
  // not documents stored. With a blank after the comma the count is answered, but the insert fails
  // before any command goes out.
  const Case cases[] = {
      {"only manager present",
       [](MongoStandIn& s) {
         s.Reply("aggregate", CountReply(0));
         s.Reply("aggregate", CountReply(1));
         s.Reply("aggregate", CountReply(0));
       },
       "profile,role",
       true,
       {std::string(kAdminRoleID), std::string(kUserRoleID)},
       {}},
      {"count refused",
       [](MongoStandIn& s) { s.Reply("aggregate", MongoStandIn::ErrorReply(13, "not authorized on profile")); },
       "profile,role",
       false,
       {},
       {"ErrorInitRole"}},
      {"insert refused",
       [](MongoStandIn& s) {
         s.Reply("aggregate", CountReply(0));
         s.Reply("insert", MongoStandIn::ErrorReply(11000, "E11000 duplicate key error"));
       },
       "profile,role",
       false,
       {std::string(kAdminRoleID)},
       {"ErrorInsertRole", "ErrorInitRole"}},
      {"blank after the comma",
       [](MongoStandIn& s) { s.Reply("aggregate", CountReply(0)); },
       "profile, role",
       false,
       {},
       {"ErrorInsertRole", "ErrorInitRole"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    events_->Clear();
    tc.script(server_);
    auto store = Connect(false, tc.collections);
    ASSERT_TRUE(store) << "the handle comes back whatever the seeding did";
    EXPECT_EQ(status_.ok(), tc.ok);
    std::vector<std::string> inserted;
    // Takes the id from the first document of each insert, which is enough because seeding sends
    // one role per command.
    for (const auto& c : Sent("insert")) {
      bson_iter_t it, id;
      if (bson_iter_init(&it, c.Document()) && bson_iter_find_descendant(&it, "documents.0._id", &id))
        inserted.push_back(bson_iter_utf8(&id, nullptr));
    }
    EXPECT_EQ(inserted, tc.inserted);
    std::vector<std::string> want{"InfoDalPing", "InfoDalConnected"};
    want.insert(want.end(), tc.events.begin(), tc.events.end());
    EXPECT_EQ(events_->Names(), want);
    // Nothing may be left in the queue: a leftover reply would mean that seeding stopped earlier
    // than expected, and it would also answer a command of the next case.
    EXPECT_EQ(server_.PendingReplies(), 0u);
    auto* mc = dynamic_cast<MongoConnection*>(store.get());
    ASSERT_NE(mc, nullptr);
    // The collection list is split at the comma without trimming, so "profile, role" yields a key
    // with a leading blank and no plain "role".
    EXPECT_EQ(mc->Collections().count(tc.collections == "profile, role" ? " role" : "role"), 1u);
  }
}

// The text is not a mongodb URI, so no client can be built and nothing is pinged. This differs
// from a server that cannot be reached, where the handle does come back.
TEST_F(ProfileWire, AClientThatCannotBeMadeGivesNoHandle) {
  auto [store, st] =
      ConnectToDb(ctx_, eventlog::Logger(events_), MongoDbOptions{"MongoDB", "mongo:/x", "profile", "profile,role"});
  EXPECT_EQ(store, nullptr);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(events_->Names(), (std::vector<std::string>{"ErrorDalNewClient"}));
}

// The role is found in two steps: the profile is read for its role_id, then the role for its name.
// An absent or empty role_id is a valid result, an empty role, and skips the second read. An
// unknown profile or a role_id that is not text is an error and is logged as a failed profile
// read.
TEST_F(ProfileWire, ProfileRoleFollowsTheRoleId) {
  auto store = Connect();
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::string profile_reply;  // "" : no such profile
    bool ok;
    std::string role;
    bool role_read;
    std::size_t error_events;
  };
  const Case cases[] = {
      {"unknown profile", "", false, "", false, 1},
      {"no role_id", MongoStandIn::CursorReply("profile.profile", {R"({"_id": "p1"})"}), true, "", false, 0},
      {"empty role_id", MongoStandIn::CursorReply("profile.profile", {R"({"_id": "p1", "role_id": ""})"}), true, "",
       false, 0},
      {"manager",
       MongoStandIn::CursorReply("profile.profile", {R"({"_id": "p1", "role_id": "60811e5039ea90352d9e67d1"})"}), true,
       "manager", true, 0},
      {"role_id not text", MongoStandIn::CursorReply("profile.profile", {R"({"_id": "p1", "role_id": 7})"}), false, "",
       false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    events_->Clear();
    if (!tc.profile_reply.empty()) server_.Reply("find", tc.profile_reply, On("profile"));
    if (tc.role_read)
      server_.Reply("find",
                    MongoStandIn::CursorReply("profile.role", {R"({"_id": "60811e5039ea90352d9e67d1", "name": "manager",
                                                                  "description": "Менеджер сервиса"})"}),
                    On("role"));
    auto role = store->GetProfileRole(ctx_, "p1");
    ASSERT_EQ(role.ok(), tc.ok) << (role.ok() ? *role : role.error().message);
    if (role.ok()) EXPECT_EQ(*role, tc.role);
    if (tc.profile_reply.empty()) EXPECT_EQ(role.error().message, kNoDocuments);
    EXPECT_EQ(events_->Count("ErrorGetProfile"), tc.error_events);
    auto finds = Sent("find");
    // The number of finds proves that the role collection is asked only when there is an id to
    // look up.
    ASSERT_EQ(finds.size(), tc.role_read ? 2u : 1u);
    EXPECT_EQ(finds[0].Canonical("filter"), CanonicalJson(R"({"_id": "p1"})"));
    EXPECT_EQ(finds[0].Canonical("projection"), CanonicalJson(R"({"role_id": 1})"));
    if (tc.role_read) EXPECT_EQ(finds[1].Canonical("filter"), CanonicalJson(R"({"_id": "60811e5039ea90352d9e67d1"})"));
    EXPECT_EQ(server_.PendingReplies(), 0u);
  }
}

// Covers a round trip in two halves: the document sent on insert, then a scripted document decoded
// on read.
TEST_F(ProfileWire, ProfilesAreInsertedWholeAndReadBack) {
  auto store = Connect();
  ASSERT_TRUE(store);
  Profile p;
  p.Name = {"Иван", "", "Петров"};
  p.Avatar = {"s.png", "o.png"};
  p.Sex = 1;
  p.Country = "RU";
  p.BDay = model::Time::FromMillis(86'400'000);
  p.RoleId = std::string(kUserRoleID);
  p.IsAcceptMailing = false;
  auto id = store->InsertProfile(ctx_, p);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_TRUE(IsObjectIdHex(*id)) << *id;
  // The profile went in with mailing refused. The insert writes true into the caller's own object
  // as well as into the stored document, so callers must not count on their value being kept.
  EXPECT_TRUE(p.IsAcceptMailing);
  auto inserts = Sent("insert");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].Collection(), "profile");
  const auto& c = inserts[0];
  // The generated id and both timestamps are copied from the result and the command. The check
  // therefore fixes their place, their type and the order of the fields, but not the moment they
  // show.
  EXPECT_EQ(
      c.Canonical("documents"),
      CanonicalJson(R"([{"_id": ")" + *id + R"(", "name": {"first": "Иван", "second": "", "last": "Петров"},
                "avatar": {"minified": "s.png", "origin": "o.png"}, "sex": 1, "country": "RU",
                "bday": {"$date": {"$numberLong": "86400000"}}, "address": "", "is_accept_mailing": true,
                "tariff_id": "", "is_deleted": false, "created_at": )" +
                    DateJson(DateAt(c, "documents.0.created_at")) + R"(, "updated_at": )" +
                    DateJson(DateAt(c, "documents.0.updated_at")) + R"(, "role_id": "60811e5139ea90352d9e67d2"}])"));

  // A sparse document with a 64-bit sex: decoding has to accept the wider integer and fields that
  // are absent.
  server_.Reply("find", MongoStandIn::CursorReply("profile.profile", {R"({"_id": "p1", "name": {"first": "A"},
      "sex": {"$numberLong": "2"}, "bday": {"$date": 1000}, "is_deleted": true, "role_id": "r"})"}));
  auto got = store->GetProfile(ctx_, "p1");
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Name.First, "A");
  EXPECT_EQ((*got)->Sex, 2);
  EXPECT_EQ((*got)->BDay, model::Time::FromMillis(1000));
  EXPECT_TRUE((*got)->IsDeleted);
  // Reading an unknown profile whole is a success with an empty optional and logs no error, unlike
  // asking for its role, which fails with kNoDocuments.
  auto none = store->GetProfile(ctx_, "nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(events_->Count("ErrorGetProfile"), 0u);
  server_.Reply("find", MongoStandIn::ErrorReply(2, "bad"));
  EXPECT_FALSE(store->GetProfile(ctx_, "p1").ok());
  EXPECT_EQ(events_->Count("ErrorGetProfile"), 1u);
}

// Each update must change its own fields on the profile with the given id and nothing else. The
// empty first and second names are left out of the $set, so a partial name does not wipe the
// stored parts.
TEST_F(ProfileWire, UpdatesSetTheirFieldsOnOneProfile) {
  auto store = Connect();
  ASSERT_TRUE(store);
  Profile p;
  p.ID = "p1";
  p.Country = "KZ";
  p.Name = {"", "", "Last"};
  p.IsAcceptMailing = false;
  p.Address = "ул. Ленина, 1";
  p.BDay = model::Time::FromMillis(5000);
  p.Avatar = {"m", "o"};
  p.Sex = 2;
  struct Case {
    const char* name;
    std::function<Status()> update;
    std::string set_tail;  // after updated_at; "" with touched=false is the whole $set
    // False for the role update alone, which sends role_id without updated_at.
    bool touched;
  };
  const Case cases[] = {
      {"country", [&] { return store->UpdateProfileCountry(ctx_, p); }, R"("country": "KZ")", true},
      {"name, last only", [&] { return store->UpdateProfileName(ctx_, p); }, R"("name.last": "Last")", true},
      {"mailing", [&] { return store->UpdateProfileMailing(ctx_, p); }, R"("is_accept_mailing": false)", true},
      {"address", [&] { return store->UpdateProfileAddress(ctx_, p); }, R"("address": "ул. Ленина, 1")", true},
      {"bday", [&] { return store->UpdateProfileBDay(ctx_, p); }, R"("bday": {"$date": {"$numberLong": "5000"}})",
       true},
      {"avatar", [&] { return store->UpdateProfileAvatar(ctx_, p); }, R"("avatar": {"minified": "m", "origin": "o"})",
       true},
      {"sex", [&] { return store->UpdateProfileSex(ctx_, p); }, R"("sex": 2)", true},
      {"role", [&] { return store->UpdateProfileRole(ctx_, "p1", "r9"); }, R"("role_id": "r9")", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    events_->Clear();
    server_.Reply("update", R"({"n": 1, "nModified": 1, "ok": 1.0})");
    Status st = tc.update();
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto cmds = Sent("update");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Collection(), "profile");
    // The timestamp comes first in the $set, ahead of the updated field, and its value is taken
    // from the command itself. For the country case the result is updated_at followed by
    // "country": "KZ".
    std::string set =
        tc.touched ? R"("updated_at": )" + DateJson(DateAt(cmds[0], "updates.0.u.$set.updated_at")) + ", " + tc.set_tail
                   : tc.set_tail;
    EXPECT_EQ(cmds[0].Canonical("updates"), CanonicalJson(R"([{"q": {"_id": "p1"}, "u": {"$set": {)" + set + "}}}]"));
    // The event carries the server's counts: n arrives as MatchedCount and nModified as
    // ModifiedCount.
    auto info = events_->Named("InfoUpdateProfile");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].Field("Info").at("MatchedCount").as_int64(), 1);
    EXPECT_EQ(info[0].Field("Info").at("ModifiedCount").as_int64(), 1);
  }
  server_.Reply("update", MongoStandIn::ErrorReply(2, "bad update"));
  EXPECT_FALSE(store->UpdateProfileSex(ctx_, p).ok());
  EXPECT_EQ(events_->Count("ErrorUpdateProfile"), 1u);
}

TEST_F(ProfileWire, RolesAreReadOneByOneOrAll) {
  auto store = Connect();
  ASSERT_TRUE(store);
  auto missing = store->GetRole(ctx_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kNoDocuments);
  EXPECT_EQ(events_->Count("ErrorGetRole"), 1u);

  // A cursor id other than zero tells the client that more is to come, so it sends a getMore; the
  // second reply closes the cursor with id 0. Both batches must end up in the result.
  server_.Reply("find", MongoStandIn::CursorReply("profile.role", {R"({"_id": "a", "name": "admin"})"}, 12));
  server_.Reply("getMore", MongoStandIn::CursorReply("profile.role", {R"({"_id": "b", "name": "user"})"}, 0, false));
  auto roles = store->GetRoles(ctx_);
  ASSERT_TRUE(roles.ok()) << roles.error().message;
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[1].Name, "user");
  EXPECT_EQ(Sent("find").back().Canonical("filter"), CanonicalJson("{}"));
  EXPECT_FALSE(Sent("find").back().Has("sort"));

  // The role is passed with an empty id, and the store returns a newly generated one.
  auto id = store->InsertRole(ctx_, Role{"", "auditor", "d"});
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(IsObjectIdHex(*id));
}

// An e-mail search takes two queries: accounts are matched in the sign-in database, then their ids
// limit the profile query. The e-mails are put back on the profiles by id.
TEST_F(ProfileWire, ListSearchEscapesTextJoinsEmailsAndBoundsTheDay) {
  auto store = Connect();
  ASSERT_TRUE(store);
  // Of these four accounts, the one without an e-mail and the one whose id is a number are
  // dropped, so just p2 and p1 reach the $in below.
  server_.Reply("find",
                MongoStandIn::CursorReply("dbAuthSvc.collAuthSvc",
                                          {R"({"_id": "p2", "email": "b@x.ru"})", R"({"_id": "p1", "email": "a@x.ru"})",
                                           R"({"_id": "p0"})", R"({"_id": 5, "email": "n@x"})"}),
                On("collAuthSvc"));
  server_.Reply("find",
                MongoStandIn::CursorReply("profile.profile", {R"({"_id": "p2", "name": {"first": "a.b"}, "sex": 1})",
                                                              R"({"_id": "p1", "created_at": {"$date": 7}})"}),
                On("profile"));
  GetProfileList req;
  req.Limit = 10;
  // Pages count from zero, so page 2 with a limit of 10 skips 20 profiles.
  req.Page = 2;
  req.Search.Name.First = "a.*b";
  req.Search.Address = "(x)";
  req.Search.Email = "@X.ru";
  // Read as day, month, year: 5 March 2021, not 3 May. It becomes the range from 00:00:00 to
  // 23:59:59.999 UTC with both ends excluded.
  req.Search.CreateDay = "5/3/2021";
  auto list = store->GetProfileList(ctx_, req);
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Email, "b@x.ru");
  EXPECT_EQ((*list)[1].Email, "a@x.ru");
  EXPECT_EQ((*list)[0].Sex, 1);

  auto finds = Sent("find");
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].Db(), "dbAuthSvc");
  EXPECT_EQ(finds[0].Collection(), "collAuthSvc");
  // The patterns go as text with the "i" option beside them (relaxed JSON
  // shows them so; a BSON regular expression would show "$regularExpression").
  EXPECT_EQ(finds[0].Relaxed("filter"), R"({ "email" : { "$regex" : "@X\\.ru", "$options" : "i" } })");
  EXPECT_EQ(finds[0].Canonical("projection"), CanonicalJson(R"({"_id": 1, "email": 1})"));
  EXPECT_EQ(finds[0].Canonical("sort"), CanonicalJson(R"({"_id": -1})"));
  // One more account than a search may match, to tell one that matches too many.
  EXPECT_EQ(finds[0].Canonical("limit"), CanonicalJson(R"({"$numberLong": "10001"})"));

  EXPECT_EQ(finds[1].Db(), "profile");
  // Special characters are escaped, so a.*b finds that very text. The parts of the name left blank
  // go out as empty patterns, which match any text. The role id is the standard user role, which
  // the request did not ask for: the list is limited to such profiles.
  EXPECT_EQ(
      finds[1].Relaxed("filter"),
      R"j({ "name.first" : { "$regex" : "a\\.\\*b", "$options" : "i" }, )j"
      R"j("name.second" : { "$regex" : "", "$options" : "i" }, "name.last" : { "$regex" : "", "$options" : "i" }, )j"
      R"j("address" : { "$regex" : "\\(x\\)", "$options" : "i" }, "role_id" : "60811e5139ea90352d9e67d2", )j"
      R"j("_id" : { "$in" : [ "p2", "p1" ] }, )j"
      R"j("created_at" : { "$gt" : { "$date" : "2021-03-05T00:00:00Z" }, "$lt" : { "$date" : "2021-03-05T23:59:59.999Z" } } })j");
  EXPECT_EQ(finds[1].Canonical("projection"),
            CanonicalJson(R"({"_id": 1, "name": 1, "sex": 1, "country": 1, "created_at": 1})"));
  EXPECT_EQ(finds[1].Canonical("sort"), CanonicalJson(R"({"_id": -1})"));
  EXPECT_EQ(finds[1].Canonical("skip"), CanonicalJson(R"({"$numberLong": "20"})"));
  EXPECT_EQ(finds[1].Canonical("limit"), CanonicalJson(R"({"$numberLong": "10"})"));
}

// Each failure is logged once and stops the search where it happens. A malformed day or a negative
// page is refused before any query, and unreadable accounts stop it before the profiles are asked.
TEST_F(ProfileWire, ListSearchFailuresAreReportedAndNothingElseIsAsked) {
  auto store = Connect();
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    GetProfileList req;
    std::function<void()> script;
    std::size_t finds;
  };
  GetProfileList bad_day;
  bad_day.Search.CreateDay = "2021-03-05";
  GetProfileList negative;
  negative.Limit = 10;
  negative.Page = -1;
  GetProfileList email;
  email.Search.Email = "x";
  const Case cases[] = {
      {"day in another form", bad_day, [] {}, 0},
      {"negative page", negative, [] {}, 0},
      {"accounts unreadable", email, [&] { server_.Reply("find", MongoStandIn::ErrorReply(13, "unauthorized")); }, 1},
      {"profiles unreadable", GetProfileList{},
       [&] { server_.Reply("find", MongoStandIn::ErrorReply(2, "bad filter")); }, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    events_->Clear();
    tc.script();
    EXPECT_FALSE(store->GetProfileList(ctx_, tc.req).ok());
    EXPECT_EQ(events_->Count("ErrorGetProfileList"), 1u);
    EXPECT_EQ(Sent("find").size(), tc.finds);
  }
  // An e-mail that matches no account lists nothing.
  server_.ClearCommands();
  // No reply is scripted for the accounts, so none match. The profile query is still sent and must
  // keep its $in array, since leaving out the condition would list profiles whatever their e-mail.
  auto none = store->GetProfileList(ctx_, email);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(Sent("find").size(), 2u);
  bson_iter_t it, in;
  ASSERT_TRUE(bson_iter_init(&it, Sent("find")[1].Document()) && bson_iter_find_descendant(&it, "filter._id.$in", &in));
  EXPECT_TRUE(BSON_ITER_HOLDS_ARRAY(&in));
}

TEST_F(ProfileWire, ListenerSendsInsertAndUpdateMessagesUntilItsContextEnds) {
  auto store = Connect();
  ASSERT_TRUE(store);
  // The open cursor id 901 with an empty first batch keeps the change stream alive, so the
  // listener goes on to ask for events with getMore.
  server_.Reply("aggregate", MongoStandIn::CursorReply("profile.profile", {}, 901), On("profile"));
  behaviour::TestQueue queue;
  Context ctx = ctx_.WithCancel();
  std::thread listener([&] { store->ListenProfile(queue, ctx); });
  // The listener runs on its own thread, so the test waits for the opening command before it
  // inspects it.
  auto opened = server_.WaitForCommand("aggregate", 5s, On("profile"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Canonical("pipeline"), CanonicalJson(R"([{"$changeStream": {"fullDocument": "default"}},
                             {"$match": {"$or": [{"operationType": "insert"}, {"operationType": "update"}]}}])"));
  server_.Reply("getMore", MongoStandIn::CursorReply(
                               "profile.profile",
                               {R"({"_id": {"_data": "P1"}, "operationType": "insert", "documentKey": {"_id": "p1"},
                         "fullDocument": {"_id": "p1", "sex": 1, "name": {"last": "<L>", "first": "F"},
                                          "is_deleted": false, "oid": {"$oid": "60811e5039ea90352d9e67d0"}}})",
                                R"({"_id": {"_data": "P2"}, "operationType": "update", "documentKey": {"_id": "p1"},
                         "updateDescription": {"updatedFields": {"updated_at": {"$date": 0}, "country": "RU"},
                                               "removedFields": ["x"]}})"},
                               901, false));
  auto first = queue.Receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"_id":"p1","is_deleted":false,"name":{"first":"F","last":"\u003cL\u003e"},)"
                    R"("oid":"60811e5039ea90352d9e67d0","sex":1})");
  auto second = queue.Receive(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second,
            R"({"_id":"p1","country":"RU","updated_at":")" + FormatRfc3339Local(model::Time::FromMillis(0)) + "\"}");
  // The thread uses the store and the queue by reference, so it has to be joined before they go
  // out of scope. Ending through the context is a normal end and logs no error.
  ctx.Cancel();
  listener.join();
  EXPECT_EQ(events_->Count("ErrorListenProfile"), 0u);
}

// A refused stream is logged once and not retried. The call runs on the test's own thread, so a
// listener that kept trying would hang the test.
TEST_F(ProfileWire, ListenerReturnsAtOnceWhenTheStreamCannotOpen) {
  auto store = Connect();
  ASSERT_TRUE(store);
  server_.Reply("aggregate",
                MongoStandIn::ErrorReply(40573, "The $changeStream stage is only supported on replica sets"));
  behaviour::TestQueue queue;
  store->ListenProfile(queue, ctx_);  // the context never ends: only the failure returns
  EXPECT_EQ(events_->Count("ErrorListenProfile"), 1u);
}

TEST_F(ProfileWire, PingAndDisconnect) {
  auto store = Connect();
  ASSERT_TRUE(store);
  events_->Clear();
  auto delay = store->Ping(ctx_);
  ASSERT_TRUE(delay.ok());
  EXPECT_GE(*delay, 0);
  EXPECT_EQ(events_->Names(), (std::vector<std::string>{"InfoDalPing"}));
  events_->Clear();
  // The first disconnect succeeds. The second fails and logs the failure, yet still logs the
  // disconnected event, hence three events for two calls. After that, calls return an error
  // status.
  EXPECT_TRUE(store->DisconnectFromDb().ok());
  EXPECT_FALSE(store->DisconnectFromDb().ok());
  EXPECT_EQ(events_->Names(),
            (std::vector<std::string>{"InfoDalDisconnected", "ErrorDalDisconnectFailure", "InfoDalDisconnected"}));
  EXPECT_FALSE(store->Ping(ctx_).ok());
  EXPECT_FALSE(store->GetProfileRole(ctx_, "p1").ok());
}

// The connection bound has to work by itself, because the URI sets no timeout that could end the
// wait.
TEST_F(ProfileWire, TheConnectionBoundHoldsAgainstAServerThatNeverAnswers) {
  // A port that takes connections and never answers; no time limits in the URI.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system pick a free port, which getsockname reads back for the URI. Listening
  // is enough for the kernel to complete connections, and since nothing accepts them, the client
  // connects and then waits for a reply.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string uri = "mongodb://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  MongoConnectionSettings s;
  s.connect_bound = 1s;
  auto began = std::chrono::steady_clock::now();
  auto [store, st] =
      ConnectToDb(ctx_, eventlog::Logger(events_), MongoDbOptions{"MongoDB", uri, "profile", "profile,role"}, s);
  auto took = std::chrono::steady_clock::now() - began;
  ::close(fd);
  EXPECT_NE(store, nullptr) << "the handle comes back whenever the client could be made";
  EXPECT_FALSE(st.ok());
  // Leaves half a second above the one-second bound for scheduling, while still catching a wait
  // governed by a longer driver default.
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(events_->Count("ErrorDalUnableToConnect"), 1u) << ::testing::PrintToString(events_->Names());
  EXPECT_EQ(events_->Count("InfoDalConnected"), 0u);
}

TEST_F(ProfileWire, AnEmailSearchThatMatchesTooManyAccountsIsRefused) {
  // The fixture's connect helper has fixed settings, so this test connects by itself and has to
  // script the three role counts too.
  for (int i = 0; i < 3; ++i) server_.Reply("aggregate", CountReply(1));
  MongoConnectionSettings s;
  s.email_matches_max = 2;
  auto [store, st] = ConnectToDb(ctx_, eventlog::Logger(events_),
                                 MongoDbOptions{"MongoDB", server_.Uri(), "profile", "profile,role"}, s);
  ASSERT_TRUE(store);
  struct Case {
    int matches;
    bool ok;
  };
  // With a maximum of 2 the account query asks for 3. Two matches are within the maximum and go on
  // to the profiles; a third shows that there are too many, and the search is refused as an
  // invalid argument.
  for (const Case tc : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(tc.matches);
    server_.ClearCommands();
    std::vector<std::string> accounts;
    for (int i = 0; i < tc.matches; ++i)
      accounts.push_back(R"({"_id": "a)" + std::to_string(i) + R"(", "email": "x)" + std::to_string(i) + R"(@x.ru"})");
    server_.Reply("find", MongoStandIn::CursorReply("dbAuthSvc.collAuthSvc", accounts), On("collAuthSvc"));
    GetProfileList req;
    req.Limit = 10;
    req.Search.Email = "@x.ru";
    auto list = store->GetProfileList(ctx_, req);
    EXPECT_EQ(list.ok(), tc.ok);
    auto finds = Sent("find");
    ASSERT_FALSE(finds.empty());
    EXPECT_EQ(finds[0].Canonical("limit"), CanonicalJson(R"({"$numberLong": "3"})"));
    if (tc.ok) {
      ASSERT_EQ(finds.size(), 2u);
      EXPECT_EQ(finds[1].Relaxed("filter").find(R"("_id" : { "$in" : [ "a0", "a1" ] })") != std::string::npos, true)
          << finds[1].Relaxed("filter");
    } else {
      // Going on with a cut-off list would return a result that looks complete but lacks profiles.
      EXPECT_EQ(finds.size(), 1u) << "no profile query with a partial list of accounts";
      EXPECT_TRUE(list.error().Is(ErrorKind::kInvalidArgument));
    }
  }
}

}  // namespace
}  // namespace tovane::profile
