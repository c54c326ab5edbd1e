// The stand-in against the real driver: handshake, recording of commands and
// document sequences, scripted replies, defaults, hang-ups, awaitData waits
// and many connections at once.
#include "mongo_standin/standin.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real libmongoc driver against a MongoStandIn and compares the two ends: what the driver
// returned to its caller, and what the server recorded. Each test starts its own server, so
// scripts, logs and connection counts never mix. Replies are normally queued before the command
// that is to use them, because an unscripted command gets a default answer. The server is declared
// before the client, so reverse destruction takes the client down first. The initialiser here
// calls mongoc_init before main, and so before any test touches the driver.
const bool kMongocReady = [] {
  mongoc_init();
  return true;
}();

// The driver returns raw pointers, each with its own destroy function. Collections and cursors
// refer to their client and must be destroyed before it, which declaring them after the client
// ensures.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// An owned document parsed from JSON.
class Doc {
 public:
  // A length of -1 tells the parser that the text is NUL-terminated. Bad JSON is reported with
  // ADD_FAILURE because the fatal ASSERT macros return from their function and cannot be used in a
  // constructor.
  explicit Doc(const std::string& json) {
    bson_error_t err;
    if (!bson_init_from_json(&b_, json.c_str(), -1, &err)) ADD_FAILURE() << "bad test JSON: " << err.message;
  }
  // Gives an empty document, used as a filter, as options or as the target of a reply. The driver
  // initialises a reply afresh without freeing earlier contents, so use a new Doc for each reply,
  // as the tests do.
  Doc() { bson_init(&b_); }
  ~Doc() { bson_destroy(&b_); }
  // A bson_t may own heap memory, so a memberwise copy would free it twice.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  bson_t* get() { return &b_; }
  std::string Json() const {
    char* s = bson_as_relaxed_extended_json(&b_, nullptr);
    std::string out = s ? s : "";
    bson_free(s);
    return out;
  }

 private:
  bson_t b_;
};

// Makes a single-threaded client. No network traffic happens here: the driver connects and
// handshakes at its first operation. Version 2 of the error API passes the server's own code
// through in err.code, which the checks for 11000 and 43 rely on.
Client Connect(const MongoStandIn& server, std::string_view query = {}) {
  Client c(mongoc_client_new(server.Uri(query).c_str()));
  EXPECT_TRUE(c);
  if (c) mongoc_client_set_error_api(c.get(), MONGOC_ERROR_API_VERSION_2);
  return c;
}

// Returns true only when the server answered with success; err is meaningful only after false. The
// reply is initialised in both cases, so the caller's Doc can be destroyed either way.
bool Command(mongoc_client_t* c, const char* db, const std::string& cmd, Doc& reply, bson_error_t* err) {
  Doc command(cmd);
  return mongoc_client_command_simple(c, db, command.get(), nullptr, reply.get(), err);
}

TEST(MongoStandIn, AnswersTheHandshakeAndRecordsCommandsWithTheirDatabase) {
  MongoStandIn server;
  Client c = Connect(server);
  Doc reply;
  bson_error_t err;
  ASSERT_TRUE(Command(c.get(), "admin", R"({"ping": 1})", reply, &err)) << err.message;
  EXPECT_EQ(reply.Json(), R"({ "ok" : 1.0 })");

  auto cmds = server.Commands();
  ASSERT_FALSE(cmds.empty());
  // The handshake precedes any other command on a new connection, so it heads the log. Its name
  // depends on which form the driver chooses.
  EXPECT_TRUE(cmds.front().Name() == "isMaster" || cmds.front().Name() == "hello") << cmds.front().Name();
  auto pings = server.Commands("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].Db(), "admin");
  EXPECT_EQ(pings[0].Canonical("ping"), CanonicalJson("1"));
  EXPECT_FALSE(pings[0].Has("lsid")) << "no sessions were announced";
}

TEST(MongoStandIn, MergesDocumentSequencesIntoTheRecordedCommand) {
  MongoStandIn server;
  Client c = Connect(server);
  Collection coll(mongoc_client_get_collection(c.get(), "support", "tickets"));
  // The two n values differ in BSON type as well as in value: the first is an int32, the second an
  // int64. Canonical JSON writes them as $numberInt and $numberLong, so the comparison below also
  // fails if merging the sequence changes a type.
  Doc a(R"({"_id": "a", "n": 1})"), b(R"({"_id": "b", "n": {"$numberLong": "2"}})");
  const bson_t* docs[] = {a.get(), b.get()};
  Doc reply;
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_many(coll.get(), docs, 2, nullptr, reply.get(), &err)) << err.message;

  auto inserts = server.Commands("insert");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].Db(), "support");
  EXPECT_EQ(inserts[0].Collection(), "tickets");
  EXPECT_EQ(inserts[0].Canonical("documents"),
            CanonicalJson(R"([{"_id": "a", "n": 1}, {"_id": "b", "n": {"$numberLong": "2"}}])"));
  EXPECT_EQ(inserts[0].Canonical("missing"), "");
  // Text that does not parse yields a marker instead of JSON, so a typo in an expected value
  // cannot match by accident.
  EXPECT_NE(CanonicalJson("{bad"), inserts[0].Canonical("documents"));
}

TEST(MongoStandIn, ServesScriptedCursorBatchesAcrossGetMore) {
  MongoStandIn server;
  // The cursor id steers the driver. The find returns 1 and 2 with id 42, so the driver asks for
  // more; the first getMore returns 3 and keeps 42 open; the second returns 4 with id 0, which
  // ends the cursor. That makes four documents and exactly two getMores.
  server.Reply("find", MongoStandIn::CursorReply("support.messages", {R"({"i": 1})", R"({"i": 2})"}, 42));
  server.Reply("getMore", MongoStandIn::CursorReply("support.messages", {R"({"i": 3})"}, 42, false));
  server.Reply("getMore", MongoStandIn::CursorReply("support.messages", {R"({"i": 4})"}, 0, false));
  Client c = Connect(server);
  Collection coll(mongoc_client_get_collection(c.get(), "support", "messages"));
  Doc filter(R"({"TicketID": "t"})");
  Cursor cur(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
  std::vector<int> seen;
  const bson_t* d;
  while (mongoc_cursor_next(cur.get(), &d)) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d, "i"));
    seen.push_back(bson_iter_int32(&it));
  }
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on failure, so only this check tells a
  // complete read from a broken one.
  EXPECT_FALSE(mongoc_cursor_error(cur.get(), &err)) << err.message;
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  auto more = server.Commands("getMore");
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].Canonical("getMore"), CanonicalJson(R"({"$numberLong": "42"})"));
  EXPECT_EQ(more[0].Relaxed("collection"), R"("messages")");
  EXPECT_EQ(server.Commands("find")[0].Canonical("filter"), CanonicalJson(R"({"TicketID": "t"})"));
  EXPECT_EQ(server.PendingReplies(), 0u);
}

TEST(MongoStandIn, DefaultAnswersAreThoseOfAnEmptyDatabase) {
  struct Case {
    const char* command;
    const char* field;
    const char* expected;  // relaxed JSON of reply[field]
  };
  // The counts follow from an empty database: both inserted documents are counted, an update
  // matches nothing, and findAndModify finds no document to return. The index total of 2 is the
  // built-in _id index plus a_1.
  const Case cases[] = {
      {R"({"find": "c", "filter": {}})", "cursor", R"({ "id" : 0, "ns" : "db.c", "firstBatch" : [  ] })"},
      {R"({"insert": "c", "documents": [{"_id": 1}, {"_id": 2}]})", "n", "2"},
      {R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"a": 1}}}]})", "n", "0"},
      {R"({"findAndModify": "c", "query": {}, "update": {"$set": {"a": 1}}})", "value", "null"},
      {R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})", "numIndexesAfter", "2"},
      {R"({"count": "c"})", "n", "0"},
      {R"({"endSessions": []})", "ok", "1.0"},
  };
  MongoStandIn server;
  Client c = Connect(server);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    Doc reply;
    bson_error_t err;
    ASSERT_TRUE(Command(c.get(), "db", tc.command, reply, &err)) << err.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), tc.field)) << reply.Json();
    // The JSON writer takes whole documents, not bare values, so the field is wrapped under the
    // key "v" (length 1). For the insert case the text compared is { "v" : 2 }.
    bson_t one = BSON_INITIALIZER;
    bson_append_value(&one, "v", 1, bson_iter_value(&it));
    char* s = bson_as_relaxed_extended_json(&one, nullptr);
    std::string json = s;
    bson_free(s);
    bson_destroy(&one);
    EXPECT_EQ(json, std::string("{ \"v\" : ") + tc.expected + " }");
  }
}

TEST(MongoStandIn, ScriptedRepliesFollowTheirPredicatesAndServerErrorsReachTheDriver) {
  MongoStandIn server;
  // Builds a predicate that holds its own copy of the collection name, since it runs later on a
  // server thread, after this call has returned.
  auto on = [](std::string coll) { return [coll](const ReceivedCommand& c) { return c.Collection() == coll; }; };
  server.Reply("find", MongoStandIn::CursorReply("db.a", {R"({"from": "a"})"}), on("a"));
  server.Reply("find", MongoStandIn::CursorReply("db.b", {R"({"from": "b"})"}), on("b"));
  server.Reply("insert", MongoStandIn::ErrorReply(11000, "E11000 duplicate key error"));
  Client c = Connect(server);
  // Asks for b first although the reply for a was queued first. The entry for a must be passed
  // over and stay queued until its own find arrives.
  for (const char* name : {"b", "a"}) {
    Collection coll(mongoc_client_get_collection(c.get(), "db", name));
    Doc filter;
    Cursor cur(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
    const bson_t* d;
    ASSERT_TRUE(mongoc_cursor_next(cur.get(), &d));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d, "from"));
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), name);
  }
  Collection coll(mongoc_client_get_collection(c.get(), "db", "a"));
  Doc doc(R"({"_id": 1})");
  bson_error_t err;
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_STREQ(err.message, "E11000 duplicate key error");
}

TEST(MongoStandIn, HangupClosesTheConnectionAndTheDriverReconnects) {
  MongoStandIn server;
  Client c = Connect(server);
  Doc reply;
  bson_error_t err;
  ASSERT_TRUE(Command(c.get(), "admin", R"({"ping": 1})", reply, &err)) << err.message;
  // Taken after a successful ping, so the count already includes the driver's first connection and
  // any increase comes from reconnecting.
  std::size_t before = server.ConnectionsAccepted();
  server.Hangup("ping");
  Doc failed;
  // The driver does not retry a plain command, so the hang-up surfaces as a stream error instead
  // of being hidden by a second attempt.
  EXPECT_FALSE(Command(c.get(), "admin", R"({"ping": 1})", failed, &err));
  EXPECT_EQ(err.domain, static_cast<std::uint32_t>(MONGOC_ERROR_STREAM)) << err.message;
  Doc again;
  EXPECT_TRUE(Command(c.get(), "admin", R"({"ping": 1})", again, &err)) << err.message;
  EXPECT_GT(server.ConnectionsAccepted(), before);
}

TEST(MongoStandIn, UnacknowledgedWritesGetNoReplyAndTheConnectionStaysInStep) {
  MongoStandIn server;
  Client c = Connect(server);
  Collection coll(mongoc_client_get_collection(c.get(), "db", "c"));
  mongoc_write_concern_t* wc = mongoc_write_concern_new();
  // With w: 0 the driver does not read a reply to the insert. If the server sent one anyway, it
  // would sit in the socket and be taken for the answer to the next command; the ping below would
  // then fail or show fields other than ok.
  mongoc_write_concern_set_w(wc, MONGOC_WRITE_CONCERN_W_UNACKNOWLEDGED);
  Doc opts;
  mongoc_write_concern_append(wc, opts.get());
  // The append wrote the concern into opts, so the object itself is no longer needed.
  mongoc_write_concern_destroy(wc);
  Doc doc(R"({"_id": "x"})");
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, &err)) << err.message;
  Doc reply;
  ASSERT_TRUE(Command(c.get(), "admin", R"({"ping": 1})", reply, &err)) << err.message;
  EXPECT_EQ(reply.Json(), R"({ "ok" : 1.0 })");
  // The insert needs no wait: it and the ping share a connection that is served in order, so the
  // ping's answer means the insert was already read.
  ASSERT_EQ(server.Commands("insert").size(), 1u);
  EXPECT_EQ(server.Commands("insert")[0].Canonical("documents"), CanonicalJson(R"([{"_id": "x"}])"));
}

TEST(MongoStandIn, ChangeStreamGetMoreWaitsForAScriptedBatch) {
  MongoStandIn server;
  Client c = Connect(server);
  Collection coll(mongoc_client_get_collection(c.get(), "support", "tickets"));
  Doc pipeline(R"({"pipeline": [{"$match": {"operationType": "insert"}}]})");
  Doc opts(R"({"maxAwaitTimeMS": 100})");
  auto* stream = mongoc_collection_watch(coll.get(), pipeline.get(), opts.get());
  ASSERT_NE(stream, nullptr);
  const bson_t* d = nullptr;
  // The first getMore waits on the server; the batch scripted meanwhile is
  // what it answers with.
  std::thread feeder([&] {
    // Queues the batch only once a getMore has been logged, so that the request is there before
    // its reply. If none arrives within five seconds nothing is queued, and the test fails at the
    // check of got.
    if (!server.WaitForCommand("getMore", 5s)) return;
    // The _id is the event's resume token, without which the driver rejects the event. The
    // non-zero cursor id keeps the stream open, so destroying it later makes the driver send the
    // killCursors checked at the end.
    server.Reply("getMore",
                 MongoStandIn::CursorReply("support.tickets", {R"({"_id": {"_data": "T1"}, "operationType": "insert",
                                                "fullDocument": {"_id": "t1"}})"},
                                           7001, false));
  });
  bool got = false;
  // A false return may just mean that one wait ended without an event, so it is tried again. With
  // waits of 100 ms, a hundred tries give up after about ten seconds.
  for (int i = 0; i < 100 && !got; ++i) got = mongoc_change_stream_next(stream, &d);
  // Join before any ASSERT: a fatal failure returns from the test, and destroying a joinable
  // thread would terminate the process.
  feeder.join();
  ASSERT_TRUE(got);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, d) && bson_iter_find_descendant(&it, "fullDocument._id", &it));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "t1");
  bson_error_t err;
  EXPECT_FALSE(mongoc_change_stream_error_document(stream, &err, nullptr)) << err.message;
  mongoc_change_stream_destroy(stream);

  auto agg = server.Commands("aggregate");
  ASSERT_EQ(agg.size(), 1u);
  EXPECT_EQ(agg[0].Collection(), "tickets");
  auto more = server.Commands("getMore");
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more[0].Canonical("maxTimeMS"), CanonicalJson(R"({"$numberLong": "100"})"));
  EXPECT_EQ(server.WaitForCommands("killCursors", 1, 5s).size(), 1u);
}

TEST(MongoStandIn, ServesManyPooledConnectionsAtOnce) {
  MongoStandIn server;
  mongoc_uri_t* uri = mongoc_uri_new(server.Uri().c_str());
  ASSERT_NE(uri, nullptr);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  // Set on the pool before the first pop, because pooled clients take their error API version from
  // it.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  constexpr int kThreads = 8, kPings = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A client may be used by one thread at a time, so each thread borrows its own. It must be
      // pushed back before the pool is destroyed, hence the joins first.
      mongoc_client_t* c = mongoc_client_pool_pop(pool);
      for (int i = 0; i < kPings; ++i) {
        Doc reply;
        bson_error_t err;
        if (Command(c, "admin", R"({"ping": 1})", reply, &err)) ++ok;
      }
      mongoc_client_pool_push(pool, c);
    });
  }
  for (auto& th : threads) th.join();
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  // 8 threads with 25 pings each make 200, counted both by the driver's successes and by the
  // server's log, so a lost or doubled command shows up.
  EXPECT_EQ(ok.load(), kThreads * kPings);
  EXPECT_EQ(server.Commands("ping").size(), static_cast<std::size_t>(kThreads * kPings));
  // The bound is loose on purpose: threads that happen to run one after another can share a pooled
  // client and its connection.
  EXPECT_GT(server.ConnectionsAccepted(), 1u);
}

TEST(MongoStandIn, ReplicaSetHelloAnnouncesSessionsAndTheDriverSendsThem) {
  // Only replica_set is set, not sessions, yet the ping must carry lsid: playing a replica set
  // implies announcing sessions. The set name in the URI must match the announced rs0, or the
  // driver will not select the server.
  MongoStandIn server(MongoStandIn::Options{.replica_set = true});
  Client c = Connect(server, "replicaSet=rs0");
  Doc reply;
  bson_error_t err;
  ASSERT_TRUE(Command(c.get(), "admin", R"({"ping": 1})", reply, &err)) << err.message;
  auto pings = server.Commands("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_TRUE(pings[0].Has("lsid")) << pings[0].Relaxed();
}

TEST(MongoStandIn, StopClosesConnectionsAndWaitsEndAtTheirLimit) {
  MongoStandIn server;
  Client c = Connect(server);
  Doc reply;
  bson_error_t err;
  ASSERT_TRUE(Command(c.get(), "admin", R"({"ping": 1})", reply, &err)) << err.message;
  EXPECT_GE(server.ConnectionsOpen(), 1u);
  // Nobody sends dropDatabase, so this wait runs its full 20 ms and returns an empty list rather
  // than blocking.
  EXPECT_TRUE(server.WaitForCommands("dropDatabase", 1, 20ms).empty());
  server.Stop();
  // Zero is expected at once, without polling, because Stop joins the connection threads before it
  // returns. The destructor may stop the server again without harm.
  EXPECT_EQ(server.ConnectionsOpen(), 0u);
  Doc failed;
  EXPECT_FALSE(Command(c.get(), "admin", R"({"ping": 1})", failed, &err));
}

TEST(MongoStandIn, CursorsNameTheirNamespaceAndUnknownOnesAreNotFound) {
  MongoStandIn server;
  Client c = Connect(server);
  Collection coll(mongoc_client_get_collection(c.get(), "support", "tickets"));
  Doc pipeline(R"({"pipeline": []})");
  Doc opts(R"({"maxAwaitTimeMS": 20})");
  auto* stream = mongoc_collection_watch(coll.get(), pipeline.get(), opts.get());
  ASSERT_NE(stream, nullptr);
  const bson_t* d = nullptr;
  // Default batches keep the stream's cursor open; the driver takes the
  // namespace of each reply for its next getMore.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(mongoc_change_stream_next(stream, &d));
  bson_error_t err;
  // The calls above return false for an empty batch and for an error alike. This check shows that
  // the cursor was still known to the server at every getMore.
  EXPECT_FALSE(mongoc_change_stream_error_document(stream, &err, nullptr)) << err.message;
  mongoc_change_stream_destroy(stream);
  auto more = server.Commands("getMore");
  ASSERT_GE(more.size(), 2u);
  for (const auto& m : more) {
    EXPECT_EQ(m.Db(), "support");
    EXPECT_EQ(m.Relaxed("collection"), "\"tickets\"");
  }

  // A getMore of a cursor no reply left open.
  Doc reply;
  EXPECT_FALSE(
      Command(c.get(), "support", R"({"getMore": {"$numberLong": "424242"}, "collection": "tickets"})", reply, &err));
  EXPECT_EQ(err.code, 43u) << err.message;
  EXPECT_NE(std::string(err.message).find("not found"), std::string::npos) << err.message;
}

TEST(MongoStandIn, WithStorageItKeepsDataAndFeedsChangeStreamsFromTheWrites) {
  MongoStandIn server(MongoStandIn::Options{.replica_set = true, .storage = true});
  Client c = Connect(server, "replicaSet=rs0");
  Collection coll(mongoc_client_get_collection(c.get(), "support", "tickets"));
  Doc pipeline(R"({"pipeline": [{"$match": {"operationType": "update"}}]})");
  Doc opts(R"({"maxAwaitTimeMS": 50, "fullDocument": "updateLookup"})");
  // Opened before the writes, since a new stream reports only changes made after it starts.
  auto* stream = mongoc_collection_watch(coll.get(), pipeline.get(), opts.get());
  ASSERT_NE(stream, nullptr);

  bson_error_t err;
  for (const char* doc : {R"({"_id": "a", "n": 1, "tag": "x"})", R"({"_id": "b", "n": 2, "tag": "y"})"}) {
    Doc d(doc);
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), d.get(), nullptr, nullptr, &err)) << err.message;
  }
  Doc again(R"({"_id": "a"})");
  // Reusing _id "a" must fail even though the other fields differ. The refused command is still
  // recorded, which is why three inserts are expected at the end.
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), again.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u) << err.message;
  // Changes n from 2 to 5 and creates the subdocument sub through the dotted path. New fields go
  // after the existing ones, so the text compared below ends with sub.
  Doc filter(R"({"_id": "b"})"), update(R"({"$set": {"n": 5, "sub.k": "v"}})");
  ASSERT_TRUE(mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, &err))
      << err.message;

  // Document a has n = 1 and fails $gte 2, while b now has 5, so the cursor yields b and then
  // ends.
  Doc query(R"({"n": {"$gte": 2}})"), find_opts(R"({"sort": {"n": -1}})");
  Cursor cursor(mongoc_collection_find_with_opts(coll.get(), query.get(), find_opts.get(), nullptr));
  const bson_t* d = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &d));
  char* json = bson_as_relaxed_extended_json(d, nullptr);
  EXPECT_STREQ(json, R"({ "_id" : "b", "n" : 5, "tag" : "y", "sub" : { "k" : "v" } })");
  bson_free(json);
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &d));

  // Only the update passes the stream's $match, with the document as it is now.
  bool got = false;
  for (int i = 0; i < 50 && !got; ++i) got = mongoc_change_stream_next(stream, &d);
  ASSERT_TRUE(got);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, d) && bson_iter_find_descendant(&it, "fullDocument.n", &it));
  // The value 5 comes from the updateLookup option, which adds the full document to an update
  // event; the test's $match drops both insert events.
  EXPECT_EQ(bson_iter_as_int64(&it), 5);
  EXPECT_NE(mongoc_change_stream_get_resume_token(stream), nullptr);
  mongoc_change_stream_destroy(stream);

  // A replica set's client sends sessions and, on writes, transaction numbers.
  auto inserts = server.Commands("insert");
  ASSERT_EQ(inserts.size(), 3u);
  EXPECT_TRUE(inserts[0].Has("lsid"));
  // The transaction number marks a retryable write, which the driver sends only to a server that
  // supports sessions and belongs to a replica set or sharded cluster.
  EXPECT_TRUE(inserts[0].Has("txnNumber"));
}

}  // namespace
}  // namespace tovane::testing
