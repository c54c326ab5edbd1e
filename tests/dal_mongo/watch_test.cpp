// Change watching of the Mongo ticket store: one change stream per
// collection with the shared pipeline, delivery to the watches whose filter
// matches, resumption with the last token after failures, and skipped changes
// that cannot be decoded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "dal/mongo/mongo_dal.hpp"
#include "dal_mongo/dal_wire.hpp"
#include "mongo/driver.hpp"
#include "support/feed_watch.hpp"

namespace tovane::dal::wire {
namespace {

// This is only the second stage. The tests put the $changeStream stage and the array brackets
// around it to form the whole pipeline.
const char* kSharedPipelineTail = R"({"$match": {"$or": [{"operationType": "insert"}, {"operationType": "update"}]}})";

// Ties a scripted reply to one cursor, so that the ticket and message streams cannot take each
// other's batches. The id is captured by value because the server keeps the predicate after this
// call returns, and it is compared as an int64, the type getMore sends.
MongoStandIn::Predicate OnCursor(std::int64_t id) {
  return [id](const ReceivedCommand& c) {
    return c.Canonical("getMore") == CanonicalJson(R"({"$numberLong": ")" + std::to_string(id) + "\"}");
  };
}

// The token lands in _id._data, the part the resume checks look for later. Arguments are pasted
// into the JSON unescaped, so they must not contain quotes or backslashes.
std::string TicketEvent(const std::string& token, const std::string& id, const std::string& user,
                        const std::string& op = "insert") {
  return R"({"_id": {"_data": ")" + token + R"("}, "operationType": ")" + op +
         R"(", "ns": {"db": "support", "coll": "tickets"}, "documentKey": {"_id": ")" + id +
         R"("}, "fullDocument": {"_id": ")" + id + R"(", "UserID": ")" + user +
         R"(", "State": "open", "Rate": -1, "UpdatedAt": {"$date": 1000}}})";
}

// The ticket argument becomes TicketID, which decides whether a message subscription for one
// ticket receives the change.
std::string MessageEvent(const std::string& token, const std::string& id, const std::string& ticket) {
  return R"({"_id": {"_data": ")" + token + R"("}, "operationType": "insert",
             "fullDocument": {"_id": ")" +
         id + R"(", "TicketID": ")" + ticket + R"(", "Message": "m", "Files": []}})";
}

// Collects the tickets a feed subscription receives.
class Collected {
 public:
  // Runs on whichever thread delivers the change while the test thread may be waiting, so the list
  // is touched only under the mutex.
  void Add(const std::string& id) {
    std::lock_guard lk(mu_);
    ids_.push_back(id);
    cv_.notify_all();
  }
  // Gives up after five seconds and returns what has arrived, so a lost change fails the caller's
  // comparison instead of hanging the test. It returns the whole list, not the first n, so extra
  // changes already received fail the comparison too.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return ids_.size() >= n; });
    return ids_;
  }
  // Takes a copy without waiting, for checks that nothing more came.
  std::vector<std::string> Now() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

TEST_F(DalWire, EachCollectionHasOneStreamWithTheSharedPipeline) {
  auto dal = Open(/*watch=*/true);
  ASSERT_TRUE(dal);
  auto streams = server_.WaitForCommands("aggregate", 2, 5s);
  ASSERT_EQ(streams.size(), 2u);
  std::vector<std::string> collections{streams[0].Collection(), streams[1].Collection()};
  // The two streams may open in either order, so the names are sorted before they are compared.
  std::sort(collections.begin(), collections.end());
  EXPECT_EQ(collections, (std::vector<std::string>{"messages", "tickets"}));
  for (const auto& s : streams) {
    EXPECT_EQ(s.Db(), "support");
    EXPECT_EQ(s.Canonical("pipeline"),
              CanonicalJson(std::string(R"([{"$changeStream": {"fullDocument": "updateLookup"}}, )") +
                            kSharedPipelineTail + "]"));
  }
  auto more = server_.WaitForCommand("getMore", 5s);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->Canonical("maxTimeMS"), CanonicalJson(R"({"$numberLong": "50"})"));
  // Watches share the two streams: opening some opens no further stream.
  Context ctx = ctx_.WithCancel();
  // A watch blocks its caller until its context ends, so each one needs a thread. The ready
  // counter holds the test back until all three are subscribed; cancelling sooner could end a
  // watch before it had proved anything.
  std::vector<std::thread> watches;
  std::atomic<int> ready{0};
  for (int i = 0; i < 3; ++i)
    watches.emplace_back([&] {
      (void)testing_support::WatchAllTickets(
          *dal, ctx, [](const Ticket&) { return Ok(); }, [&] { ++ready; });
    });
  while (ready.load() < 3) std::this_thread::yield();
  // The joins would wait forever without this, since the watches return only once their context is
  // cancelled.
  ctx.Cancel();
  for (auto& w : watches) w.join();
  EXPECT_EQ(server_.Commands("aggregate").size(), 2u);
}

TEST_F(DalWire, ChangesReachTheWatchesWhoseFilterMatches) {
  // Both streams open with an empty first batch. Any change placed here could be read before the
  // watches exist and would then be missed by them.
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {}, 501), On("tickets"));
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.messages", {}, 502), On("messages"));
  auto dal = Open(true);
  ASSERT_TRUE(dal);

  Context ctx = ctx_.WithCancel();
  Collected mine, all, messages;
  std::atomic<int> ready{0};
  std::thread w1([&] {
    (void)testing_support::WatchTickets(
        *dal, ctx, "u1",
        [&](const Ticket& t) {
          mine.Add(t.ID);
          return Ok();
        },
        [&] { ++ready; });
  });
  std::thread w2([&] {
    (void)testing_support::WatchAllTickets(
        *dal, ctx,
        [&](const Ticket& t) {
          all.Add(t.ID);
          return Ok();
        },
        [&] { ++ready; });
  });
  std::thread w3([&] {
    (void)testing_support::WatchMessages(
        *dal, ctx, "t1",
        [&](const Message& m) {
          messages.Add(m.ID);
          return Ok();
        },
        [&] { ++ready; });
  });
  while (ready.load() < 3) std::this_thread::yield();

  // The changes are scripted only now that all three watches have reported ready. Two of the
  // ticket changes belong to u1 and one to u2; of the messages only m2 belongs to t1.
  server_.Reply("getMore",
                MongoStandIn::CursorReply("support.tickets",
                                          {TicketEvent("A1", "tA", "u1"), TicketEvent("A2", "tB", "u2"),
                                           TicketEvent("A3", "tA", "u1", "update")},
                                          501, false),
                OnCursor(501));
  server_.Reply("getMore",
                MongoStandIn::CursorReply("support.messages",
                                          {MessageEvent("B1", "m1", "t2"), MessageEvent("B2", "m2", "t1")}, 502, false),
                OnCursor(502));
  // The unfiltered watch sees tA twice, once for the insert and once for the update, with tB
  // between them, so both the order and repeated ids are kept. The u1 watch gets the same list
  // without tB.
  EXPECT_EQ(all.WaitFor(3), (std::vector<std::string>{"tA", "tB", "tA"}));
  EXPECT_EQ(mine.WaitFor(2), (std::vector<std::string>{"tA", "tA"}));
  EXPECT_EQ(messages.WaitFor(1), (std::vector<std::string>{"m2"}));
  ctx.Cancel();
  w1.join();
  w2.join();
  w3.join();
  // Checked after the joins, when no callback can still add to the lists, so a late delivery to
  // the wrong watch would be counted.
  EXPECT_EQ(mine.Now().size(), 2u) << "another user's ticket never reaches this watch";
  EXPECT_EQ(messages.Now().size(), 1u) << "another ticket's message never reaches this watch";
}

TEST_F(DalWire, BrokenStreamsResumeAfterTheLastChangeRead) {
  // 1: a fresh stream delivers A1; its next getMore loses the connection and
  // the driver resumes by itself; 2: the resumed stream delivers A2, then a
  // refusal the driver does not retry ends it; 3: the store opens it again.
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {}, 601), On("tickets"));
  // A2 and A3 come in the first batch of their streams, so changes returned by the opening itself
  // must be delivered just like those from getMore.
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {TicketEvent("A2", "t2", "u")}, 602),
                On("tickets"));
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {TicketEvent("A3", "t3", "u")}, 603),
                On("tickets"));
  // Declared before the store and the subscription, and so destroyed after them, because the
  // callback writes into it by reference.
  Collected got;
  auto dal = Open(true);
  ASSERT_TRUE(dal);
  auto sub = dal->Feed().SubscribeAllTickets([&](const TicketChange& c) { got.Add(c.ticket.ID); });
  // A1 waits for a getMore, not the first batch, so that the subscription above is in place when
  // it is read. The replies for cursor 601 are used in order: first the change, then the lost
  // connection.
  server_.Reply("getMore", MongoStandIn::CursorReply("support.tickets", {TicketEvent("A1", "t1", "u")}, 601, false),
                OnCursor(601));
  server_.Hangup("getMore", OnCursor(601));
  server_.Reply("getMore", MongoStandIn::ErrorReply(2, "(BadValue) refused"), OnCursor(602));
  EXPECT_EQ(got.WaitFor(3), (std::vector<std::string>{"t1", "t2", "t3"}));
  sub->Cancel();

  auto opened = server_.WaitForCommands("aggregate", 3, 5s, On("tickets"));
  ASSERT_EQ(opened.size(), 3u);
  // Tells three results apart: a marker when the stage is missing, an empty string when the stream
  // starts fresh, and otherwise the token as JSON. The token is compared whole, so anything added
  // to or lost from it would show.
  auto resume_after = [](const ReceivedCommand& c) {
    bson_iter_t it, found;
    if (!bson_iter_init(&it, c.Document()) || !bson_iter_find_descendant(&it, "pipeline.0.$changeStream", &found))
      return std::string("<no $changeStream>");
    bson_iter_t inner;
    if (!bson_iter_recurse(&found, &inner) || !bson_iter_find(&inner, "resumeAfter")) return std::string();
    // Only a whole document can be turned into JSON, so the token is wrapped under the key "v" and
    // the expected strings carry that wrapper.
    bson_t wrap = BSON_INITIALIZER;
    bson_append_value(&wrap, "v", 1, bson_iter_value(&inner));
    char* s = bson_as_canonical_extended_json(&wrap, nullptr);
    std::string out = s;
    bson_free(s);
    bson_destroy(&wrap);
    return out;
  };
  EXPECT_EQ(resume_after(opened[0]), "");
  EXPECT_EQ(resume_after(opened[1]), R"({ "v" : { "_data" : "A1" } })");
  EXPECT_EQ(resume_after(opened[2]), R"({ "v" : { "_data" : "A2" } })");
  // The option must survive both ways of resuming, by the driver and by the store. Without
  // updateLookup an update would arrive without its full document.
  for (const auto& c : opened)
    EXPECT_EQ(TextAt(c, "pipeline.0.$changeStream.fullDocument"), "updateLookup") << c.Relaxed();

  auto broken = events_->Named("ErrorWatchChanges");
  ASSERT_GE(broken.size(), 1u);
  EXPECT_EQ(broken[0].Field("Collection").as_string(), "tickets");
  auto reopened = events_->Named("InfoWatchReopened");
  ASSERT_GE(reopened.size(), 1u);
  // The store held the token A2 when it reopened the stream, so the event reports a resumption and
  // not a fresh start.
  EXPECT_TRUE(reopened[0].Field("Resumed").as_bool());
}

// Counts how often the feed ended a subscription.
struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // The mutex makes this type impossible to copy, so tests pass it with std::ref; the subscription
  // then counts into the test's own object, which has to outlive it.
  void operator()() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  // The count is never reset, so a call made after the notice has come returns at once. False
  // means five seconds passed without enough notices.
  bool WaitFor(int count) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return n >= count; });
  }
};

// The resume option of a stream's opening: "resumeAfter", "startAfter" or
// "" (a fresh stream), and the token's _data.
std::pair<std::string, std::string> ResumeOf(const ReceivedCommand& c) {
  // The two options exclude each other, so the first one with data is the answer. An empty _data
  // would look the same as a fresh stream, which is why the scripted tokens are never empty.
  for (const char* key : {"resumeAfter", "startAfter"}) {
    std::string path = std::string("pipeline.0.$changeStream.") + key + "._data";
    std::string data = TextAt(c, path.c_str());
    if (!data.empty()) return {key, data};
  }
  return {"", ""};
}

// Two bad changes come in one batch: an update whose document is null and an insert whose Rate is
// a string. They must cost the ticket subscribers their subscription, but not break the stream or
// disturb message subscribers.
TEST_F(DalWire, AChangeThatCannotBeDecodedEndsTheLiveSubscriptionsAndLaterChangesFlow) {
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {}, 701), On("tickets"));
  Collected got;
  Ended ended;
  auto dal = Open(true);
  ASSERT_TRUE(dal);
  auto first = dal->Feed().SubscribeAllTickets([&](const TicketChange& c) { got.Add(c.ticket.ID); }, std::ref(ended));
  auto other = dal->Feed().SubscribeMessages("t1", [](const MessageChange&) {});
  server_.Reply(
      "getMore",
      MongoStandIn::CursorReply(
          "support.tickets",
          {R"({"_id": {"_data": "C1"}, "operationType": "update", "fullDocument": null})",
           R"({"_id": {"_data": "C2"}, "operationType": "insert", "fullDocument": {"_id": "x", "Rate": "no"}})"},
          701, false),
      OnCursor(701));
  ASSERT_TRUE(ended.WaitFor(1)) << "the subscriber is told that it may have missed a change";
  // The watcher asks for more once it has handled the whole batch.
  ASSERT_EQ(server_.WaitForCommands("getMore", 2, 5s, OnCursor(701)).size(), 2u);
  Collected later;
  // Made only after the whole batch was handled. Subscribing between C1 and C2 would let the
  // second bad change end this subscription as well.
  auto second = dal->Feed().SubscribeAllTickets([&](const TicketChange& c) { later.Add(c.ticket.ID); });
  server_.Reply("getMore", MongoStandIn::CursorReply("support.tickets", {TicketEvent("C3", "good", "u")}, 701, false),
                OnCursor(701));
  EXPECT_EQ(later.WaitFor(1), (std::vector<std::string>{"good"}));
  EXPECT_TRUE(got.Now().empty());
  EXPECT_EQ(ended.n, 1) << "ended once, however many changes were bad";
  // The two left are the message subscription and the second ticket one; the first ticket
  // subscription was removed when it was ended.
  EXPECT_EQ(dal->Feed().SubscriberCount(), 2u) << "the message subscription is not touched";

  auto skipped = events_->Named("ErrorDecodeChange");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].logger, "DAL");
  EXPECT_EQ(skipped[0].Field("Collection").as_string(), "tickets");
  EXPECT_EQ(skipped[1].Field("Err").as_string(), "error decoding key Rate: cannot decode string into an integer");
  auto missed = events_->Named("ErrorChangesMissed");
  // Each bad change reports a gap of its own. C1 ends the one live ticket subscription, so it says
  // 1; by C2 nobody is left, so it says 0.
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_EQ(missed[0].Field("Ended").as_int64(), 1);
  EXPECT_EQ(missed[1].Field("Ended").as_int64(), 0);
  // A change that cannot be decoded is not a stream failure: the same cursor, 701, goes on to
  // deliver C3.
  EXPECT_EQ(events_->Count("ErrorWatchChanges"), 0u);
}

TEST_F(DalWire, AStreamThatCannotOpenIsRetriedAndItsSubscribersAreToldOfTheGap) {
  server_.Reply("aggregate", MongoStandIn::ErrorReply(13, "not authorized on support to execute command"),
                On("messages"));
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.messages", {}, 801), On("messages"));
  Ended ended;
  MongoDALSettings s;
  s.watch_await = 50ms;
  s.watch_retry_initial = 400ms;  // time to subscribe before the second opening
  // Starting the store succeeds even though the messages stream is refused. That error is left to
  // the retry, unlike the missing replica set in AStandaloneServerRefusesTheStart, which fails the
  // start.
  auto opened = MongoDAL::New(ctx_, server_.Uri(), "support", eventlog::Logger(events_), s);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto& dal = *opened;
  // Made before the stream opened: changes in between are lost to it.
  auto early = dal->Feed().SubscribeMessages(
      "t1", [](const MessageChange&) {}, std::ref(ended));
  // A getMore for messages proves that the second opening worked, since the refused one left no
  // cursor to read from.
  ASSERT_TRUE(server_.WaitForCommand("getMore", 5s, On("messages")));
  ASSERT_TRUE(ended.WaitFor(1));
  Collected got;
  // Subscribed after the gap was announced, so this one belongs to the new stream and must receive
  // m9.
  auto sub = dal->Feed().SubscribeMessages("t1", [&](const MessageChange& c) { got.Add(c.message.ID); });
  server_.Reply("getMore", MongoStandIn::CursorReply("support.messages", {MessageEvent("D1", "m9", "t1")}, 801, false),
                OnCursor(801));
  EXPECT_EQ(got.WaitFor(1), (std::vector<std::string>{"m9"}));
  sub->Cancel();
  auto failures = events_->Named("ErrorWatchChanges");
  ASSERT_GE(failures.size(), 1u);
  EXPECT_EQ(failures[0].Field("Err").as_string(), "not authorized on support to execute command");
  auto reopened = events_->Named("InfoWatchReopened");
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_FALSE(reopened[0].Field("Resumed").as_bool()) << "nothing had been read yet";
  EXPECT_EQ(events_->Count("ErrorChangesMissed"), 1u);
}

TEST_F(DalWire, AnInvalidateReopensWithStartAfterAndEndsTheSubscriptions) {
  // Cursor 902 opens with an empty batch so that E1 can be held back until the later subscription
  // exists.
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {}, 901), On("tickets"));
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {}, 902), On("tickets"));
  Ended ended;
  auto dal = Open(true);
  ASSERT_TRUE(dal);
  auto mine = dal->Feed().SubscribeUserTickets(
      "u", [](const TicketChange&) {}, std::ref(ended));
  // Both subscriptions count into the same object, so waiting for 2 means that the filtered and
  // the unfiltered one were each told.
  auto all = dal->Feed().SubscribeAllTickets([](const TicketChange&) {}, std::ref(ended));
  // A drop of the collection: the server sends the invalidate and closes the cursor.
  server_.Reply(
      "getMore",
      MongoStandIn::CursorReply(
          "support.tickets",
          {R"({"_id": {"_data": "INV1"}, "operationType": "invalidate", "clusterTime": {"$timestamp": {"t": 5, "i": 1}}})"},
          0, false),
      OnCursor(901));
  ASSERT_TRUE(ended.WaitFor(2));
  Collected got;
  auto later = dal->Feed().SubscribeAllTickets([&](const TicketChange& c) { got.Add(c.ticket.ID); });
  auto opened = server_.WaitForCommands("aggregate", 2, 5s, On("tickets"));
  ASSERT_EQ(opened.size(), 2u);
  // The server does not accept resumeAfter with the token of an invalidate; startAfter is the
  // option that can open a new stream past it.
  EXPECT_EQ(ResumeOf(opened[1]), (std::pair<std::string, std::string>{"startAfter", "INV1"}));
  server_.Reply("getMore",
                MongoStandIn::CursorReply("support.tickets", {TicketEvent("E1", "restored", "u")}, 902, false),
                OnCursor(902));
  EXPECT_EQ(got.WaitFor(1), (std::vector<std::string>{"restored"}));
  EXPECT_EQ(events_->Count("ErrorDecodeChange"), 0u) << "an invalidate is no change without a document";
  auto missed = events_->Named("ErrorChangesMissed");
  ASSERT_EQ(missed.size(), 1u) << "told once";
  EXPECT_EQ(missed[0].Field("Ended").as_int64(), 2);
  // The three are the tickets stream opened twice and the messages stream once.
  EXPECT_EQ(server_.Commands("aggregate").size(), 3u) << "no further reopening";
}

TEST(DalWatchOnAReplicaSet, ADroppedCollectionEndsTheSubscriptionsAndLaterChangesFlowAgain) {
  MongoStandIn server(MongoStandIn::Options{.replica_set = true, .storage = true});
  const std::string uri = server.Uri("replicaSet=rs0");
  auto events = std::make_shared<tovane::testing::EventCapture>();
  MongoDALSettings s;
  s.watch_await = 50ms;
  s.watch_retry_initial = 10ms;
  s.watch_retry_max = 50ms;
  ::testing::internal::CaptureStdout();
  auto dal = MongoDAL::New(Context::Background(), uri, "support", eventlog::Logger(events), s);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(dal.ok()) << dal.error().message;
  Context ctx = Context::Background();

  Ended ended;
  Collected before;
  auto sub =
      (*dal)->Feed().SubscribeAllTickets([&](const TicketChange& c) { before.Add(c.ticket.ID); }, std::ref(ended));
  auto first = (*dal)->CreateTicket(ctx, "u", "s", "before", "m");
  ASSERT_TRUE(first.ok());
  // Waiting for the insert first makes sure the drop is what ends the subscription, and that the
  // stream was already delivering by then.
  EXPECT_EQ(before.WaitFor(1), (std::vector<std::string>{*first}));

  // A restore that drops the collection, from another client.
  auto pool = tovane::mongo::ClientPool::Create(uri);
  ASSERT_TRUE(pool.ok());
  {
    auto client = (*pool)->Pop();
    tovane::mongo::Collection tickets(client.get(), "support", "tickets");
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_drop(tickets.get(), &err)) << err.message;
  }
  ASSERT_TRUE(ended.WaitFor(1)) << "the subscriber is told to read again";
  // Every stream opens with an aggregate, so the predicate looks for a startAfter token to skip
  // the two first openings.
  auto reopened = server.WaitForCommand("aggregate", 5s, [](const ReceivedCommand& c) {
    return !TextAt(c, "pipeline.0.$changeStream.startAfter._data").empty();
  });
  ASSERT_TRUE(reopened) << "the stream opens again after the invalidate";
  EXPECT_EQ(reopened->Collection(), "tickets");

  Collected after;
  auto later = (*dal)->Feed().SubscribeAllTickets([&](const TicketChange& c) { after.Add(c.ticket.ID); });
  auto second = (*dal)->CreateTicket(ctx, "u", "s", "after", "m");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(after.WaitFor(1), (std::vector<std::string>{*second}));
  // The ended subscription stays ended: the second ticket goes only to the new one.
  EXPECT_EQ(before.Now().size(), 1u);
  EXPECT_EQ(events->Count("ErrorChangesMissed"), 1u);
  EXPECT_EQ(events->Count("ErrorDecodeChange"), 0u);
}

// Whatever the code of the refusal, the store must give up the token, open without one and tell
// its subscribers. Each code gets its own server and store so that no scripted reply or event
// count carries over.
TEST(DalWatchResume, ARefusedResumeStartsAFreshStreamAndEndsTheSubscriptions) {
  for (int code : {260, 280, 286, 40576, 40585}) {
    SCOPED_TRACE(code);
    MongoStandIn server;
    auto events = std::make_shared<tovane::testing::EventCapture>();
    // R1 arrives with the first batch and gives the store a token. The failing getMore then ends
    // the stream, the attempt to resume after R1 is refused, and the next opening gets cursor
    // 1002.
    server.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {TicketEvent("R1", "t1", "u")}, 1001),
                 On("tickets"));
    server.Reply("getMore", MongoStandIn::ErrorReply(2, "(BadValue) refused"), OnCursor(1001));
    server.Reply("aggregate", MongoStandIn::ErrorReply(code, "cannot resume from this token"), On("tickets"));
    server.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {}, 1002), On("tickets"));
    MongoDALSettings s;
    s.watch_await = 50ms;
    s.watch_retry_initial = 100ms;  // time to subscribe before the fresh opening
    s.watch_retry_max = 200ms;
    Ended ended;
    auto dal = MongoDAL::New(Context::Background(), server.Uri(), "support", eventlog::Logger(events), s);
    ASSERT_TRUE(dal.ok()) << dal.error().message;
    auto sub = (*dal)->Feed().SubscribeAllTickets([](const TicketChange&) {}, std::ref(ended));
    ASSERT_TRUE(ended.WaitFor(1));
    Collected got;
    // The first subscription has been ended by now, so a new one is needed to show that the fresh
    // stream delivers.
    auto later = (*dal)->Feed().SubscribeAllTickets([&](const TicketChange& c) { got.Add(c.ticket.ID); });
    server.Reply("getMore",
                 MongoStandIn::CursorReply("support.tickets", {TicketEvent("F1", "after", "u")}, 1002, false),
                 OnCursor(1002));
    EXPECT_EQ(got.WaitFor(1), (std::vector<std::string>{"after"}));
    auto opened = server.WaitForCommands("aggregate", 3, 5s, On("tickets"));
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(ResumeOf(opened[1]), (std::pair<std::string, std::string>{"resumeAfter", "R1"}));
    EXPECT_EQ(ResumeOf(opened[2]), (std::pair<std::string, std::string>{"", ""})) << "the refused token is dropped";
    EXPECT_EQ(events->Count("ErrorChangesMissed"), 1u);
  }
}

// With the label the driver resumes on its own and the store logs nothing; without it the store
// sees the error and reopens the stream itself. Both ways the second opening carries G1, so no
// subscriber is told of a gap.
TEST(DalWatchResume, AResumableErrorIsResumedByTheDriverAndNoGapIsTold) {
  struct Case {
    std::vector<std::string> labels;
    std::size_t watch_errors;  // ErrorWatchChanges: the store had to reopen the stream
  };
  for (const Case& tc : {Case{{"ResumableChangeStreamError"}, 0}, Case{{}, 1}}) {
    SCOPED_TRACE(tc.labels.empty() ? "no label" : "labelled resumable");
    MongoStandIn server;
    auto events = std::make_shared<tovane::testing::EventCapture>();
    server.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {TicketEvent("G1", "t1", "u")}, 1101),
                 On("tickets"));
    server.Reply("getMore", MongoStandIn::ErrorReply(6, "connection to the primary was lost", tc.labels),
                 OnCursor(1101));
    server.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {}, 1102), On("tickets"));
    MongoDALSettings s;
    s.watch_await = 50ms;
    s.watch_retry_initial = 10ms;
    s.watch_retry_max = 50ms;
    Ended ended;
    auto dal = MongoDAL::New(Context::Background(), server.Uri(), "support", eventlog::Logger(events), s);
    ASSERT_TRUE(dal.ok()) << dal.error().message;
    auto sub = (*dal)->Feed().SubscribeAllTickets([](const TicketChange&) {}, std::ref(ended));
    auto opened = server.WaitForCommands("aggregate", 2, 5s, On("tickets"));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(ResumeOf(opened[1]), (std::pair<std::string, std::string>{"resumeAfter", "G1"}));
    // A getMore on the second cursor shows that the resumption is complete, so the event counts
    // below include whatever it logged.
    ASSERT_TRUE(server.WaitForCommand("getMore", 5s, OnCursor(1102)));
    EXPECT_EQ(events->Count("ErrorWatchChanges"), tc.watch_errors);
    EXPECT_EQ(events->Count("ErrorChangesMissed"), 0u) << "a resumed stream misses nothing";
    EXPECT_EQ(ended.n, 0);
  }
}

// A server that can never offer change streams is a configuration error, so it is returned from
// New and not retried in the background like other failures.
TEST(DalWatchResume, AStandaloneServerRefusesTheStart) {
  MongoStandIn server;
  auto events = std::make_shared<tovane::testing::EventCapture>();
  server.Reply("aggregate",
               MongoStandIn::ErrorReply(40573, "The $changeStream stage is only supported on replica sets"),
               On("tickets"));
  ::testing::internal::CaptureStdout();
  auto dal = MongoDAL::New(Context::Background(), server.Uri(), "support", eventlog::Logger(events));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(dal.ok());
  EXPECT_TRUE(dal.error().Is(ErrorKind::kFailedPrecondition));
  EXPECT_NE(dal.error().message.find("needs a MongoDB replica set"), std::string::npos) << dal.error().message;
  EXPECT_EQ(events->Count("ErrorWatchChanges"), 1u);
  // The count covers both collections, so the messages stream was not even tried after tickets was
  // refused.
  EXPECT_EQ(server.Commands("aggregate").size(), 1u) << "no stream is retried after the refusal";
}

TEST(DalWatchResume, AServerThatClosesStreamsAtOnceIsAskedAtABoundedRate) {
  MongoStandIn::Options o;
  o.close_change_streams = true;
  MongoStandIn server(o);
  MongoDALSettings s;
  s.watch_await = 200ms;
  s.watch_retry_initial = 10ms;
  s.watch_retry_max = 100ms;
  auto dal = MongoDAL::New(Context::Background(), server.Uri(), "support", eventlog::Logger(), s);
  ASSERT_TRUE(dal.ok()) << dal.error().message;
  // Without a pause the two watchers reopen thousands of times a second.
  auto began = std::chrono::steady_clock::now();
  // A thousand openings are not expected; the number is set out of reach so that the wait lasts
  // its full second and returns whatever came in that time.
  auto opened = server.WaitForCommands("aggregate", 1000, 1s);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(opened.size(), 4u) << "the watchers keep trying";
  // Two watchers that kept to the first pause of 10 ms could reach about 2 × 100 = 200 openings a
  // second, over the limit, while pauses of 100 ms give about 20. Dividing by the measured time
  // keeps the rate right if the wait runs long or ends early.
  EXPECT_LT(static_cast<double>(opened.size()) / seconds, 150.0) << opened.size() << " in " << seconds << " s";
}

}  // namespace
}  // namespace tovane::dal::wire
