// The Mongo ticket store at the wire: the exact commands each operation sends
// and the decoding of the stand-in's scripted replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dal_mongo/dal_wire.hpp"

namespace tovane::dal::wire {
namespace {

using model::Message;
using model::Ticket;

// A ticket with its fields filled in, used as the stored document in scripted replies. CreatedAt
// is 1000 and UpdatedAt is 2000 so that a decoder mixing them up would be noticed, and Rate is a
// 64-bit -1 while TicketDoc writes a plain 4, so both integer forms pass through decoding.
const std::string kTicketDoc =
    R"({"_id": "t1", "UserID": "u1", "SessionID": "s1", "AnswererID": "", "State": "open",
        "TopMessage": {"_id": "m0", "TicketID": "t1", "UserID": "u1", "SessionID": "s1", "Message": "hi",
                       "Files": [], "Shown": {}, "RequestScreenshot": "", "CreatedAt": {"$date": 1000}},
        "Title": "T", "CreatedAt": {"$date": 1000}, "UpdatedAt": {"$date": 2000}, "Rate": {"$numberLong": "-1"}})";

// Builds a sparse ticket: UserID, Title, TopMessage and CreatedAt are left out, so a list holding
// one also shows that absent fields do not stop decoding. The arguments are pasted into the JSON
// unescaped and must not contain quotes or backslashes.
std::string TicketDoc(const std::string& id, const std::string& state) {
  return R"({"_id": ")" + id + R"(", "State": ")" + state + R"(", "Rate": 4, "UpdatedAt": {"$date": 3000}})";
}

// The text is derived from the id, so MessageDoc("m2") carries "text m2" and a test can tell from
// the text alone which document it got. As in TicketDoc, the id goes in unescaped.
std::string MessageDoc(const std::string& id) {
  return R"({"_id": ")" + id + R"(", "TicketID": "t1", "Message": "text )" + id +
         R"(", "Files": ["f.png"], "Shown": {}, "CreatedAt": {"$date": 1500}})";
}

TEST_F(DalWire, NewPingsPrintsItsProgressAndCreatesBothTextIndexes) {
  ::testing::internal::CaptureStdout();
  // The progress lines are printed while the store is being opened, so the capture has to start
  // before this call. It is ended before the first ASSERT, because a failed ASSERT leaves the test
  // at once and would leave stdout captured.
  auto dal = Open();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(dal);
  // The failure test below shows where these lines fall: dal0 and dal1 appear once the ping has
  // succeeded, dal2 after the ticket indexes are accepted and dal3 after the message indexes.
  EXPECT_EQ(out, "dal0\ndal1\ndal2\ndal3\n");

  auto pings = Sent("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].Db(), "admin");
  auto infos = events_->Named("InfoPing");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "tovane/dal/mongo!InfoPing");
  EXPECT_EQ(infos[0].Field("MongoURI").as_string(), server_.Uri());
  EXPECT_GT(infos[0].Field("Nanoseconds").as_int64(), 0) << "the ping's duration in nanoseconds";

  // One command per collection: the wildcard text index and, beside it, an
  // index for each filter and order of the reads, ending with _id.
  auto indexes = Sent("createIndexes");
  ASSERT_EQ(indexes.size(), 2u);
  // The index names follow the server's usual scheme of joining each key and its direction with
  // underscores. The field _id brings an underscore of its own, hence the double one in
  // "UpdatedAt_1__id_1". The default language decides the stemming and stop words of text
  // searches.
  const std::string text = R"({"key": {"$**": "text"}, "name": "$**_text", "default_language": "russian"})";
  const std::pair<const char*, std::string> expected[] = {
      {"tickets", "[" + text +
                      R"(, {"key": {"SessionID": 1, "UpdatedAt": 1, "_id": 1}, "name": "SessionID_1_UpdatedAt_1__id_1"},
                          {"key": {"UserID": 1, "UpdatedAt": 1, "_id": 1}, "name": "UserID_1_UpdatedAt_1__id_1"},
                          {"key": {"State": 1, "UpdatedAt": 1, "_id": 1}, "name": "State_1_UpdatedAt_1__id_1"}])"},
      {"messages",
       "[" + text + R"(, {"key": {"TicketID": 1, "CreatedAt": 1, "_id": 1}, "name": "TicketID_1_CreatedAt_1__id_1"}])"},
  };
  // The rows are matched by position, so this also fixes the order of creation: tickets first,
  // then messages. Both sides are compared in canonical form, which keeps the line breaks of the
  // raw strings out of the comparison.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(indexes[i].Db(), "support");
    EXPECT_EQ(indexes[i].Collection(), expected[i].first);
    EXPECT_EQ(indexes[i].Canonical("indexes"), CanonicalJson(expected[i].second));
  }
  EXPECT_TRUE(Sent("aggregate").empty()) << "watching was turned off";
}

// Each row makes New stop at one step and expects one event for it, whose Err field equals the
// message of the returned error. The printed progress shows how far New got before it gave up.
TEST_F(DalWire, NewFailsAtEachStepWithTheEventOfThatStep) {
  struct Case {
    const char* name;
    std::string uri;
    int failing_index;  // which createIndexes fails (0, 1), -1 none
    const char* event;
    // Only the index failures are logged under the name "DAL"; the events for parsing the URI and
    // for the ping carry an empty logger name.
    const char* logger;
    std::string printed;
  };
  // Started and stopped straight away to obtain an address at which nothing is listening any more.
  MongoStandIn closed;
  closed.Stop();
  // Without these short limits the driver would go on looking for a server for its default of 30
  // seconds in each of the two unreachable rows.
  const std::string quick = "/?serverSelectionTimeoutMS=300&connectTimeoutMS=200";
  std::string closed_uri = "mongodb://" + closed.HostPort() + quick;
  // Has both a user name and a password, so the loop can check that the logged URI keeps the first
  // and drops the second.
  std::string password_uri = "mongodb://app:s3cret@" + closed.HostPort() + quick;
  const Case cases[] = {
      {"uri does not parse", "mongo:/nowhere", -1, "ErrorConnectToDB", "", ""},
      {"server unreachable", closed_uri, -1, "ErrorPingDB", "", ""},
      {"password left out", password_uri, -1, "ErrorPingDB", "", ""},
      {"ticket index refused", server_.Uri(), 0, "ErrorCreateIndex", "DAL", "dal0\ndal1\n"},
      {"message index refused", server_.Uri(), 1, "ErrorCreateIndex", "DAL", "dal0\ndal1\ndal2\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The event log is shared by the rows; without clearing it, the counts below would include the
    // events of earlier ones.
    events_->Clear();
    if (tc.failing_index >= 0) {
      // The refusal is tied to a collection. In the "messages" row the createIndexes for tickets
      // still gets the default answer and succeeds, so New reaches the second command before
      // failing.
      server_.Reply("createIndexes", MongoStandIn::ErrorReply(85, "Index already exists with different options"),
                    On(tc.failing_index == 0 ? "tickets" : "messages"));
    }
    ::testing::internal::CaptureStdout();
    auto dal = MongoDAL::New(ctx_, tc.uri, "support", eventlog::Logger(events_));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(dal.ok());
    EXPECT_EQ(out, tc.printed);
    auto named = events_->Named(tc.event);
    ASSERT_EQ(named.size(), 1u) << ::testing::PrintToString(events_->Names());
    EXPECT_EQ(named[0].logger, tc.logger);
    EXPECT_EQ(named[0].Field("Err").as_string(), dal.error().message);
    // Not every failure event has the URI, so it is examined only where present. The password must
    // not appear anywhere in it. Calling rfind with position 0 can match only at the start, which
    // makes the second check a prefix test.
    if (named[0].Has("MongoURI")) {
      std::string shown(named[0].Field("MongoURI").as_string());
      EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
      if (tc.uri == password_uri) EXPECT_EQ(shown.rfind("mongodb://app@127.0.0.1:", 0), 0u) << shown;
    }
    // InfoPing is logged as soon as the ping succeeds, so the index rows have it although New
    // fails afterwards, and the rows that never reach the server do not.
    EXPECT_EQ(events_->Count("InfoPing"), tc.failing_index >= 0 ? 1u : 0u);
  }
  // Both scripted refusals were used up, so the index rows failed because of them and not for some
  // other reason.
  EXPECT_EQ(server_.PendingReplies(), 0u);
}

TEST_F(DalWire, CreateTicketInsertsTheWholeTicketAndReportsFailures) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  // The title and the text hold Cyrillic letters and markup; the expected document below repeats
  // them unchanged, so the store must neither escape nor strip them.
  auto id = dal->CreateTicket(ctx_, "u1", "s1", "Принтер", "не печатает <b>");
  ASSERT_TRUE(id.ok()) << id.error().message;
  auto inserts = Sent("insert");
  ASSERT_EQ(inserts.size(), 1u);
  const auto& c = inserts[0];
  EXPECT_EQ(c.Db(), "support");
  EXPECT_EQ(c.Collection(), "tickets");
  // The id is made on the client and sent with the insert, so what CreateTicket returns must be
  // the very _id in the command. The opening message gets an id of its own and points back to the
  // ticket through TicketID.
  EXPECT_EQ(*id, TextAt(c, "documents.0._id"));
  EXPECT_EQ(id->size(), 20u);
  std::string top_id = TextAt(c, "documents.0.TopMessage._id");
  EXPECT_NE(top_id, *id);
  // Ids and times differ on every run, so they are read back from the command and put into the
  // expected text. Everything else is fixed here, including the starting values: State "open", an
  // empty AnswererID and Rate -1. Each date is taken from its own place, so the three need not be
  // equal.
  std::string expected = R"([{"_id": ")" + *id + R"(", "UserID": "u1", "SessionID": "s1", "AnswererID": "",
      "State": "open", "TopMessage": {"_id": ")" +
                         top_id + R"(", "TicketID": ")" + *id + R"(",
      "UserID": "u1", "SessionID": "s1", "Message": "не печатает <b>", "Files": [], "Shown": {},
      "RequestScreenshot": "", "CreatedAt": )" +
                         DateJson(DateAt(c, "documents.0.TopMessage.CreatedAt")) + R"(},
      "Title": "Принтер", "CreatedAt": )" +
                         DateJson(DateAt(c, "documents.0.CreatedAt")) + R"(,
      "UpdatedAt": )" + DateJson(DateAt(c, "documents.0.UpdatedAt")) +
                         R"(, "Rate": -1}])";
  EXPECT_EQ(c.Canonical("documents"), CanonicalJson(expected));
  // Checks that the real clock is used and the unit is milliseconds: the bound lies in September
  // 2020, and a time given in seconds would be about a thousand times too small to pass.
  EXPECT_GT(DateAt(c, "documents.0.CreatedAt"), 1'600'000'000'000);

  server_.Reply("insert", MongoStandIn::ErrorReply(11000, "E11000 duplicate key error"));
  auto failed = dal->CreateTicket(ctx_, "u2", "s2", "t", "m");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "E11000 duplicate key error");
  // The log has not been cleared since the store was opened, so a count of one also proves that
  // the successful insert above logged no error.
  auto errs = events_->Named("ErrorInsert");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].logger, "DAL");
  EXPECT_EQ(errs[0].Field("UserID").as_string(), "u2");
  EXPECT_EQ(errs[0].Field("SessionID").as_string(), "s2");
  EXPECT_EQ(errs[0].Field("Err").as_string(), "E11000 duplicate key error");
}

// The three writers share one document layout. The table varies the text, the file list and the
// RequestScreenshot marker; the remaining fields are spelled out once in the loop.
TEST_F(DalWire, MessageWritesDifferOnlyInTextFilesAndMarker) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  struct Case {
    const char* name;
    std::function<Result<Message>()> write;
    const char* text;
    const char* files;
    // Expected RequestScreenshot: empty for an ordinary message, "acquisition" when a screenshot
    // is asked for, "response" when one is delivered.
    const char* marker;
  };
  const std::vector<std::string> files{"a1.png", "b2.pdf"};
  const Case cases[] = {
      {"PutMessage", [&] { return dal->PutMessage(ctx_, "hello", "u1", "s1", "t1", files); }, "hello",
       R"(["a1.png", "b2.pdf"])", ""},
      {"PutMessage without files", [&] { return dal->PutMessage(ctx_, "x", "u1", "s1", "t1", {}); }, "x", "[]", ""},
      {"PutSCResponse", [&] { return dal->PutSCResponse(ctx_, "shot", "u1", "s1", "t1", files); }, "shot",
       R"(["a1.png", "b2.pdf"])", "response"},
      {"PutSCRequest", [&] { return dal->PutSCRequest(ctx_, "u1", "s1", "t1"); }, "", "[]", "acquisition"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    auto m = tc.write();
    ASSERT_TRUE(m.ok()) << m.error().message;
    auto inserts = Sent("insert");
    ASSERT_EQ(inserts.size(), 1u);
    const auto& c = inserts[0];
    EXPECT_EQ(c.Collection(), "messages");
    std::int64_t created = DateAt(c, "documents.0.CreatedAt");
    // Built from the id in the returned message, so the comparison also ties the value handed to
    // the caller to the document that was stored.
    std::string expected = R"([{"_id": ")" + m->ID + R"(", "TicketID": "t1", "UserID": "u1", "SessionID": "s1",
        "Message": ")" + tc.text +
                           R"(", "Files": )" + tc.files + R"(, "Shown": {}, "RequestScreenshot": ")" + tc.marker +
                           R"(", "CreatedAt": )" + DateJson(created) + "}]";
    EXPECT_EQ(c.Canonical("documents"), CanonicalJson(expected));
    // Compared in milliseconds because a BSON date holds nothing finer.
    EXPECT_EQ(m->CreatedAt.Millis(), created);
    EXPECT_EQ(m->RequestScreenshot, tc.marker);
    EXPECT_EQ(m->TicketID, "t1");
    // Files is optional, and the writers must fill it even when no files were given: the stored
    // value is then [] and the returned message holds an empty list, not an absent one.
    ASSERT_TRUE(m->Files.has_value());
  }
  server_.Reply("insert", MongoStandIn::ErrorReply(2, "bad"));
  EXPECT_FALSE(dal->PutSCRequest(ctx_, "u9", "s9", "t1").ok());
  auto errs = events_->Named("ErrorInsert");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Field("UserID").as_string(), "u9");
}

// Unlike the single-field updates further down, this operation has the server send back the ticket
// it changed. A missing ticket therefore becomes a kNotFound error, and a ticket that cannot be
// decoded is an error as well.
TEST_F(DalWire, UpdateTopMessageIsAFindAndModifyOfTheWholeMessage) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  Message m;
  m.ID = "m7";
  m.TicketID = "t1";
  m.UserID = "u1";
  m.SessionID = "s1";
  m.Message = "latest";
  m.Files = std::vector<std::string>{};
  m.CreatedAt = model::Time::FromMillis(1234);

  // The reply has to hold a complete, readable ticket because the method decodes it, even though
  // the caller receives only a Status.
  server_.Reply("findAndModify",
                R"({"lastErrorObject": {"n": 1, "updatedExisting": true}, "value": )" + kTicketDoc + R"(, "ok": 1.0})");
  Status st = dal->UpdateTopMessage(ctx_, "t1", m);
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto cmds = Sent("findAndModify");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Collection(), "tickets");
  EXPECT_EQ(cmds[0].Canonical("query"), CanonicalJson(R"({"_id": "t1"})"));
  // UpdatedAt comes from the clock at the time of the call and is read back from the command,
  // while the message is written just as given, with its own CreatedAt of 1234.
  EXPECT_EQ(cmds[0].Canonical("update"),
            CanonicalJson(R"({"$set": {"UpdatedAt": )" + DateJson(DateAt(cmds[0], "update.$set.UpdatedAt")) +
                          R"(, "TopMessage": {"_id": "m7", "TicketID": "t1", "UserID": "u1", "SessionID": "s1",
                              "Message": "latest", "Files": [], "Shown": {}, "RequestScreenshot": "",
                              "CreatedAt": {"$date": {"$numberLong": "1234"}}}}})"));
  EXPECT_FALSE(cmds[0].Has("new")) << "the server returns the ticket as it was";

  struct Case {
    const char* name;
    std::string reply;
    ErrorKind kind;
    std::string message;
  };
  // An empty reply scripts nothing, so the default answer, which matches no ticket, is used. In
  // the last row the server accepts the command and only the decoding of its answer fails, so an
  // error from this method does not prove that the ticket is unchanged.
  const Case failures[] = {
      {"no such ticket", "", ErrorKind::kNotFound, kNoDocuments},
      {"server error", MongoStandIn::ErrorReply(13, "not authorized"), ErrorKind::kGeneric, "not authorized"},
      {"stored ticket unreadable", R"({"value": {"_id": "t1", "Rate": "x"}, "ok": 1.0})", ErrorKind::kInvalidArgument,
       "error decoding key Rate: cannot decode string into an integer"},
  };
  for (const auto& tc : failures) {
    SCOPED_TRACE(tc.name);
    if (!tc.reply.empty()) server_.Reply("findAndModify", tc.reply);
    Status f = dal->UpdateTopMessage(ctx_, "t1", m);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind, tc.kind);
    EXPECT_EQ(f.error().message, tc.message);
  }
}

TEST_F(DalWire, SingleFieldUpdatesSetTheFieldAndUpdatedAt) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  struct Case {
    const char* name;
    std::function<Status()> update;
    const char* field;
    // JSON text pasted into the expected update as it stands, which is why string values bring
    // their own quotes.
    const char* value;
  };
  // The two SetRate rows cover both integer widths: 5 is expected as a plain number, while 1 << 35
  // is 34359738368, beyond the 32-bit maximum of 2147483647, and must arrive as a 64-bit value
  // without being cut off.
  const Case cases[] = {
      {"SetTicketStatus", [&] { return dal->SetTicketStatus(ctx_, "t1", "close"); }, "State", R"("close")"},
      {"SetRate", [&] { return dal->SetRate(ctx_, "t1", 5); }, "Rate", "5"},
      {"SetRate wide", [&] { return dal->SetRate(ctx_, "t1", std::int64_t{1} << 35); }, "Rate",
       R"({"$numberLong": "34359738368"})"},
      {"SetAnswerer", [&] { return dal->SetAnswerer(ctx_, "t1", "staff-7"); }, "AnswererID", R"("staff-7")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    Status st = tc.update();
    ASSERT_TRUE(st.ok()) << st.error().message;  // nothing matched: still no error
    auto cmds = Sent("update");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Collection(), "tickets");
    // A number in the dotted path picks an array element, so this reads the $set of the first
    // update statement. The time is then placed in the expected text, since it changes with every
    // run.
    std::int64_t at = DateAt(cmds[0], "updates.0.u.$set.UpdatedAt");
    EXPECT_GT(at, 0);
    EXPECT_EQ(cmds[0].Canonical("updates"),
              CanonicalJson(std::string(R"([{"q": {"_id": "t1"}, "u": {"$set": {")") + tc.field + "\": " + tc.value +
                            R"(, "UpdatedAt": )" + DateJson(at) + "}}}]"));
  }
  server_.Reply("update", MongoStandIn::ErrorReply(50, "operation exceeded time limit"));
  Status st = dal->SetRate(ctx_, "t1", 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "operation exceeded time limit");
}

TEST_F(DalWire, SessionTicketsComeInVisitorOrderAcrossBatchesWithTheirCount) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  // A cursor id other than zero tells the client that more batches follow. The find gives t1 and
  // t2 with id 91, the first getMore gives t3 and keeps the cursor open, and the second gives t4
  // with id 0, which ends the reading after two getMore commands.
  server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {kTicketDoc, TicketDoc("t2", "open")}, 91));
  server_.Reply("getMore", MongoStandIn::CursorReply("support.tickets", {TicketDoc("t3", "close")}, 91, false));
  server_.Reply("getMore", MongoStandIn::CursorReply("support.tickets", {TicketDoc("t4", "close")}, 0, false));
  // The count is a separate aggregate with a reply of its own; it is not taken from the length of
  // the list.
  server_.Reply("aggregate", MongoStandIn::CursorReply("support.tickets", {R"({"_id": 1, "n": 4})"}));
  auto list = dal->GetTickets4Sess(ctx_, "s1");
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_TRUE(list->Data.has_value());
  std::vector<std::string> ids;
  for (const auto& t : *list->Data) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(list->Count, 4);
  const Ticket& first = list->Data->front();
  EXPECT_EQ(first.Rate, -1);
  EXPECT_EQ(first.TopMessage.Message, "hi");
  EXPECT_EQ(first.UpdatedAt, model::Time::FromMillis(2000));
  EXPECT_EQ((*list->Data)[1].Rate, 4);

  auto find = Sent("find");
  ASSERT_EQ(find.size(), 1u);
  EXPECT_EQ(find[0].Canonical("filter"), CanonicalJson(R"({"SessionID": "s1"})"));
  // State is sorted as a string in descending order, which puts "open" before "close". Within a
  // state the ticket updated longest ago comes first, and _id settles ties so that the order is
  // stable.
  EXPECT_EQ(find[0].Canonical("sort"), CanonicalJson(R"({"State": -1, "UpdatedAt": 1, "_id": 1})"));
  EXPECT_FALSE(find[0].Has("limit"));
  EXPECT_EQ(Sent("getMore").size(), 2u);
  auto count = Sent("aggregate");
  ASSERT_EQ(count.size(), 1u);
  // Grouping by the constant 1 gathers all matching tickets into one group, whose n grows by one
  // for each.
  EXPECT_EQ(count[0].Canonical("pipeline"),
            CanonicalJson(R"([{"$match": {"SessionID": "s1"}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])"));

  // With no match the aggregate returns no group at all, and this must be read as a count of 0 and
  // not as an error. The list is then absent rather than present and empty.
  auto none = dal->GetTickets4Sess(ctx_, "nobody");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->Data.has_value());
  EXPECT_EQ(none->Count, 0);
}

TEST_F(DalWire, ReadsStopAtTheFirstFailure) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  // The failures are placed at successive points of the read: the first batch, a later batch, the
  // decoding and the count. In the last row the tickets have already been read, yet the whole call
  // still fails instead of returning a list without its count.
  const Case cases[] = {
      {"find refused", [&] { server_.Reply("find", MongoStandIn::ErrorReply(2, "bad query")); }},
      {"getMore refused",
       [&] {
         server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {kTicketDoc}, 5));
         server_.Reply("getMore", MongoStandIn::ErrorReply(43, "cursor id 5 not found"));
       }},
      {"undecodable ticket",
       [&] { server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {R"({"_id": 5})"})); }},
      {"count refused",
       [&] {
         server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {kTicketDoc}));
         server_.Reply("aggregate", MongoStandIn::ErrorReply(2, "bad count"));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.script();
    EXPECT_FALSE(dal->GetTickets4Sess(ctx_, "s1").ok());
    // Shows that the read really got as far as the scripted failure, and that no reply is left
    // over to be picked up by the next row.
    EXPECT_EQ(server_.PendingReplies(), 0u);
  }
  // The context is cancelled before the call, so the read must report kCanceled without sending a
  // find.
  Context ended = ctx_.WithCancel();
  ended.Cancel();
  server_.ClearCommands();
  auto r = dal->GetTickets4Sess(ended, "s1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kCanceled);
  EXPECT_TRUE(Sent("find").empty());
}

// Id and owner go into one filter, so a ticket that belongs to someone else looks the same to the
// caller as one that does not exist: both give kNotFound.
TEST_F(DalWire, SingleTicketLookupsFilterOnIdAndOwner) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  struct Case {
    const char* name;
    std::function<Result<Ticket>()> get;
    const char* filter;
  };
  const Case cases[] = {
      {"GetTicket4Sess", [&] { return dal->GetTicket4Sess(ctx_, "t1", "s1"); }, R"({"_id": "t1", "SessionID": "s1"})"},
      {"GetTicket4User", [&] { return dal->GetTicket4User(ctx_, "t1", "u1"); }, R"({"_id": "t1", "UserID": "u1"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    // Only one reply is scripted for the row; the second lookup further down depends on it having
    // been used up.
    server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {kTicketDoc}));
    auto t = tc.get();
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->ID, "t1");
    EXPECT_EQ(t->Title, "T");
    auto find = Sent("find");
    ASSERT_EQ(find.size(), 1u);
    EXPECT_EQ(find[0].Canonical("filter"), CanonicalJson(tc.filter));
    EXPECT_EQ(find[0].Canonical("limit"), CanonicalJson(R"({"$numberLong": "1"})"));

    auto missing = tc.get();  // the default answer finds nothing
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
    EXPECT_EQ(missing.error().message, kNoDocuments);
  }
}

TEST_F(DalWire, UserTicketsAreLimitedAndCountedWithTheSameFilter) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {kTicketDoc}));
  // The total of 25 differs on purpose from the single ticket in the list and exceeds the limit of
  // 20: Count covers everything the filter matches, not just what was returned. It is sent as a
  // 64-bit number, while the session test uses a plain one.
  server_.Reply("aggregate",
                MongoStandIn::CursorReply("support.tickets", {R"({"_id": 1, "n": {"$numberLong": "25"}})"}));
  auto list = dal->YieldUserTickets(ctx_, "u1", 20);
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(list->Count, 25);
  ASSERT_EQ(list->Data->size(), 1u);
  auto find = Sent("find");
  ASSERT_EQ(find.size(), 1u);
  EXPECT_EQ(find[0].Canonical("filter"), CanonicalJson(R"({"UserID": "u1"})"));
  EXPECT_EQ(find[0].Canonical("sort"), CanonicalJson(R"({"State": -1, "UpdatedAt": 1, "_id": 1})"));
  EXPECT_EQ(find[0].Canonical("limit"), CanonicalJson(R"({"$numberLong": "20"})"));
  EXPECT_EQ(Sent("aggregate")[0].Canonical("pipeline"),
            CanonicalJson(R"([{"$match": {"UserID": "u1"}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])"));
}

TEST_F(DalWire, TicketPagesCombineStateAndTextSearchInStaffOrder) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  struct Case {
    std::string state, srch;
    std::int64_t limit, page;
    const char* filter;
    const char* skip;        // "" when absent
    const char* limit_sent;  // "" when absent
    bool single_batch;
  };
  // Pages count from zero and the skip is limit times page: 10 * 2 gives 20 and 5 * 1 gives 5. A
  // product of zero is not sent, as with page 0 or with limit 0 on page 3, and neither is a limit
  // of zero. A limit of -4 goes out as 4 together with singleBatch. The search text is passed on
  // untouched, so a leading minus still excludes a word and quotes still mark a phrase.
  const Case cases[] = {
      {"", "", 10, 2, "{}", R"({"$numberLong": "20"})", R"({"$numberLong": "10"})", false},
      {"close", "", 10, 0, R"({"State": "close"})", "", R"({"$numberLong": "10"})", false},
      {"", "принтер -сканер", 5, 1, R"({"$text": {"$search": "принтер -сканер"}})", R"({"$numberLong": "5"})",
       R"({"$numberLong": "5"})", false},
      {"open", "\"exact phrase\"", 0, 3, R"({"State": "open", "$text": {"$search": "\"exact phrase\""}})", "", "",
       false},
      {"", "", -4, 0, "{}", "", R"({"$numberLong": "4"})", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filter);
    server_.ClearCommands();
    auto page = dal->GetTicketPage(ctx_, tc.state, tc.srch, tc.limit, tc.page);
    ASSERT_TRUE(page.ok()) << page.error().message;
    auto find = Sent("find");
    ASSERT_EQ(find.size(), 1u);
    EXPECT_EQ(find[0].Canonical("filter"), CanonicalJson(tc.filter));
    // Open tickets come first here too, but within a state the order is the reverse of the
    // visitor's: the most recently updated ticket leads.
    EXPECT_EQ(find[0].Canonical("sort"), CanonicalJson(R"({"State": -1, "UpdatedAt": -1, "_id": -1})"));
    // Canonical gives an empty string for a field the command lacks, so an empty expectation means
    // that the field must not be sent.
    EXPECT_EQ(find[0].Canonical("skip"), *tc.skip ? CanonicalJson(tc.skip) : "");
    EXPECT_EQ(find[0].Canonical("limit"), *tc.limit_sent ? CanonicalJson(tc.limit_sent) : "");
    EXPECT_EQ(find[0].Has("singleBatch"), tc.single_batch);
    auto count = Sent("aggregate");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0].Canonical("pipeline"), CanonicalJson(std::string(R"([{"$match": )") + tc.filter +
                                                            R"(}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])"));
  }
  server_.ClearCommands();
  // Both pairs give a negative skip, -4 * 1 and 10 * -1, and are refused before anything is sent.
  // A negative limit alone is allowed, as the last row above shows with page 0.
  for (auto [limit, page] : {std::pair<std::int64_t, std::int64_t>{-4, 1}, {10, -1}}) {
    auto refused = dal->GetTicketPage(ctx_, "", "", limit, page);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidArgument);
  }
  EXPECT_TRUE(Sent("find").empty());
}

TEST_F(DalWire, MessagePagesFilterByTicketAndSearchAllTicketsWithoutOne) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  struct Case {
    std::string search, ticket;
    const char* filter;
  };
  // An empty ticket id adds no condition, so the search runs over the messages of all tickets; an
  // empty search text likewise leaves out $text.
  const Case cases[] = {
      {"", "", "{}"},
      {"", "t1", R"({"TicketID": "t1"})"},
      {"word", "t1", R"({"TicketID": "t1", "$text": {"$search": "word"}})"},
      {"word", "", R"({"$text": {"$search": "word"}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filter);
    server_.ClearCommands();
    server_.Reply("find", MongoStandIn::CursorReply("support.messages", {MessageDoc("m1"), MessageDoc("m2")}));
    // The search text comes before the ticket id, and both are strings, so swapping them would
    // still compile. A limit of 10 on page 1 gives the skip of 10 expected below.
    auto page = dal->GetMessagesPage(ctx_, tc.search, tc.ticket, 10, 1);
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_TRUE(page->has_value());
    ASSERT_EQ((*page)->size(), 2u);
    EXPECT_EQ((**page)[1].Message, "text m2");
    auto find = Sent("find");
    ASSERT_EQ(find.size(), 1u);
    EXPECT_EQ(find[0].Collection(), "messages");
    EXPECT_EQ(find[0].Canonical("filter"), CanonicalJson(tc.filter));
    EXPECT_EQ(find[0].Canonical("sort"), CanonicalJson(R"({"CreatedAt": 1, "_id": 1})"));
    EXPECT_EQ(find[0].Canonical("skip"), CanonicalJson(R"({"$numberLong": "10"})"));
    EXPECT_TRUE(Sent("aggregate").empty()) << "no count is made";
  }
  // No messages is not an error: the result is ok but holds no list.
  auto none = dal->GetMessagesPage(ctx_, "", "t9", 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DalWire, YieldMessagesReplaysInMessageOrderAndStopsOnTheCallbacksError) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  // Two batches under cursor id 33, so the replay has to cross a getMore to reach m3.
  auto script = [&] {
    server_.Reply("find", MongoStandIn::CursorReply("support.messages", {MessageDoc("m1"), MessageDoc("m2")}, 33));
    server_.Reply("getMore", MongoStandIn::CursorReply("support.messages", {MessageDoc("m3")}, 0, false));
  };
  script();
  std::vector<std::string> seen;
  Status st = dal->YieldMessages(ctx_, "t1", [&](const Message& m) {
    seen.push_back(m.ID);
    return Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "m2", "m3"}));
  auto find = Sent("find");
  ASSERT_EQ(find.size(), 1u);
  EXPECT_EQ(find[0].Canonical("filter"), CanonicalJson(R"({"TicketID": "t1"})"));
  EXPECT_EQ(find[0].Canonical("sort"), CanonicalJson(R"({"CreatedAt": 1, "_id": 1})"));

  server_.Reply("find",
                MongoStandIn::CursorReply("support.messages", {MessageDoc("m1"), MessageDoc("m2"), MessageDoc("m3")}));
  seen.clear();
  // The callback can end the replay by returning an error. YieldMessages hands that error back
  // unchanged and does not deliver m3, although it arrived in the same batch.
  st = dal->YieldMessages(ctx_, "t1", [&](const Message& m) -> Status {
    seen.push_back(m.ID);
    if (m.ID == "m2") return Error("viewer went away");
    return Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "viewer went away");
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "m2"}));

  // A cursor that fails half-way ends the replay without an error.
  server_.ClearCommands();
  server_.Reply("find", MongoStandIn::CursorReply("support.messages", {MessageDoc("m1")}, 34));
  server_.Reply("getMore", MongoStandIn::ErrorReply(43, "cursor not found"));
  seen.clear();
  st = dal->YieldMessages(ctx_, "t1", [&](const Message& m) {
    seen.push_back(m.ID);
    return Ok();
  });
  // GetTickets4Sess reports the same kind of refused getMore as an error. Here the messages
  // already delivered stand and the status is Ok, so the status alone does not tell a caller that
  // the replay was complete.
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(server_.PendingReplies(), 0u);

  // A ticket without messages gives Ok and never runs the callback.
  int calls = 0;
  st = dal->YieldMessages(ctx_, "empty", [&](const Message&) {
    ++calls;
    return Ok();
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 0);
}

TEST_F(DalWire, AdditionalDataJoinsIdentityAndProfile) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  // Wraps a JSON array of identities in the user document and cursor reply that the first of the
  // two lookups expects.
  auto identity = [](const char* identities) {
    return MongoStandIn::CursorReply("tq-identity.tp-users",
                                     {std::string(R"({"_id": "u1", "Identities": )") + identities + "}"});
  };
  struct Case {
    const char* name;
    std::string users_reply;    // "" : the default (no document)
    std::string profile_reply;  // "" : the default (no document)
    bool ok;
    std::string email;
    std::int64_t uid;
    std::string printed;
    // Whether the second lookup takes place. It is skipped only when the identity document is
    // missing; an empty identity list still leads on to the profile.
    bool profile_read;
  };
  // Each identity is printed in stored order, and a later "email" entry replaces an earlier one,
  // so the second row ends with c@x. Its display id of 5000000000 does not fit in 32 bits. A
  // missing email or display id leaves "" or 0 without an error, whereas a missing document makes
  // the whole call fail.
  const Case cases[] = {
      {"email among others",
       identity(R"([{"Name": "phone", "Identity": "+7900"}, {"Name": "email", "Identity": "a@x.ru"}])"),
       MongoStandIn::CursorReply("profile.profile", {R"({"_id": "u1", "display_id": 1042})"}), true, "a@x.ru", 1042,
       "phone +7900\nemail a@x.ru\n", true},
      {"last email wins, 64-bit display id",
       identity(R"([{"Name": "email", "Identity": "a@x"}, {"Name": "Email", "Identity": "b@x"},
                    {"Name": "email", "Identity": "c@x"}])"),
       MongoStandIn::CursorReply("profile.profile", {R"({"_id": "u1", "display_id": {"$numberLong": "5000000000"}})"}),
       true, "c@x", 5000000000, "email a@x\nEmail b@x\nemail c@x\n", true},
      {"no email, no display id", identity(R"([{"Name": "vk", "Identity": "id5"}])"),
       MongoStandIn::CursorReply("profile.profile", {R"({"_id": "u1"})"}), true, "", 0, "vk id5\n", true},
      {"no identity document", "", "", false, "", 0, "", false},
      {"no profile document", identity("[]"), "", false, "", 0, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    // Both lookups are find commands, so each reply is tied to its collection; otherwise one
    // lookup could take the answer meant for the other.
    if (!tc.users_reply.empty()) server_.Reply("find", tc.users_reply, On("tp-users"));
    if (!tc.profile_reply.empty()) server_.Reply("find", tc.profile_reply, On("profile"));
    ::testing::internal::CaptureStdout();
    auto add = dal->GetAdditionalData(ctx_, "u1");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, tc.printed);
    ASSERT_EQ(add.ok(), tc.ok) << (add.ok() ? "" : add.error().message);
    if (add.ok()) {
      EXPECT_EQ(add->Email, tc.email);
      EXPECT_EQ(add->Uid, tc.uid);
    } else {
      EXPECT_EQ(add.error().message, kNoDocuments);
    }
    auto finds = Sent("find");
    ASSERT_EQ(finds.size(), tc.profile_read ? 2u : 1u);
    EXPECT_EQ(finds[0].Db(), "tq-identity");
    EXPECT_EQ(finds[0].Collection(), "tp-users");
    EXPECT_EQ(finds[0].Canonical("filter"), CanonicalJson(R"({"_id": "u1"})"));
    EXPECT_EQ(finds[0].Canonical("projection"), CanonicalJson(R"({"Identities": 1})"));
    if (tc.profile_read) {
      EXPECT_EQ(finds[1].Db(), "profile");
      EXPECT_EQ(finds[1].Collection(), "profile");
      EXPECT_EQ(finds[1].Canonical("filter"), CanonicalJson(R"({"_id": "u1"})"));
      EXPECT_EQ(finds[1].Canonical("projection"), CanonicalJson(R"({"display_id": 1})"));
    }
  }
}

TEST_F(DalWire, ServesManyThreadsAtOnce) {
  auto dal = Open();
  ASSERT_TRUE(dal);
  // 8 threads with 20 writes each make 160 inserts, all through the one store object.
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes t while the threads run. The rest is
    // captured by reference, which holds only because every thread is joined before the test
    // returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (dal->PutMessage(ctx_, "m", "u", "s" + std::to_string(t), "t1", {}).ok()) ++ok;
      }
    });
  }
  // Both totals are final only after the joins. The first counts the writes that succeeded for
  // their callers, the second the inserts that reached the server, so a lost or repeated command
  // would show up.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(Sent("insert").size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tovane::dal::wire
