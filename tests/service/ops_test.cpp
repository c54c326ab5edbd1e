// Ticket creation, posting, the queries and the staff actions, called directly
// on the service with the embedded stores, and the caller admission of each.
#include <future>
#include <limits>
#include <regex>

#include "core/json.hpp"
#include "embedded/sqlite.hpp"
#include "http_adapters/json_adapter.hpp"
#include "model/id.hpp"
#include "service_fixture.hpp"

namespace tovane::service::testbench {
namespace {

// Matched against the whole body: the key, twenty characters from 0-9 and a-v, and nothing after
// the closing brace, not even a line feed.
const std::regex kTicketBody(R"(\{"Ticket":"[0-9a-v]{20}"\})");

using OpsTest = ServiceTest;

TEST_F(OpsTest, CreateTicketRefusesBadInputInOrder) {
  struct Case {
    const char* name;
    bool with_session;
    std::string body;
    int status;
    std::string answer;
  };
  // Keys are accepted in another case, and null decodes like a missing value, so a body of null is
  // refused for its title rather than as bad JSON. The row with both texts empty fixes the order:
  // title before message.
  const Case cases[] = {
      {"empty body", true, "", 400, "Invalid json\n"},
      {"not JSON", true, "{Title", 400, "Invalid json\n"},
      {"wrong type", true, R"({"Title": 5, "Message": "m"})", 400, "Invalid json\n"},
      {"not an object", true, "[1]", 400, "Invalid json\n"},
      {"null body", true, "null", 400, "No Title\n"},
      {"both empty, title first", true, R"({"title": "", "message": ""})", 400, "No Title\n"},
      {"no message", true, R"({"Title": "t"})", 400, "No Message\n"},
      {"null message", true, R"({"Title": "t", "Message": null})", 400, "No Message\n"},
      {"null message under another case", true, R"({"title": "t", "message": null})", 400, "No Message\n"},
      {"null title", true, R"({"Title": null, "Message": "m"})", 400, "No Title\n"},
      {"no session", false, R"({"Title": "t", "Message": "m"})", 405, "No session\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.with_session ? ContextOf(Visitor()) : NoSession();
    auto a = Create(ctx, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.headers.GetOr("Content-Type"), "text/plain; charset=utf-8");
    // Refusals are plain text with these two headers; the answer with a ticket carries no
    // Content-Type, as the next test checks.
    EXPECT_EQ(a.headers.GetOr("X-Content-Type-Options"), "nosniff");
  }
  // Counted over all rows: no refusal got as far as the ticket write.
  EXPECT_EQ(probe_->Calls("CreateTicket"), 0);
}

TEST_F(OpsTest, CreateTicketStoresTicketAndFirstMessage) {
  struct Case {
    const char* name;
    std::string body;
    std::string title, text;
  };
  // Only an empty text is refused, so blanks pass, and reading stops at the end of the first JSON
  // value, so the word after it is ignored.
  const Case cases[] = {
      {"exact keys", R"({"Title": "Принтер", "Message": "не печатает <b>"})", "Принтер", "не печатает <b>"},
      {"lower-case keys, unknown key", R"({"title": "t", "message": "m", "lang": "ru"})", "t", "m"},
      {"blanks count as text, trailing data unread", R"({"Title": " ", "Message": "  "} garbage)", " ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller who = Member();
    auto a = Create(ContextOf(who), c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(std::regex_match(a.body, kTicketBody)) << a.body;
    EXPECT_FALSE(a.headers.Has("Content-Type"));
    std::string id(bj::parse(a.body).at("Ticket").as_string());

    model::Ticket t = StoredTicket(id);
    EXPECT_EQ(t.Title, c.title);
    EXPECT_EQ(t.UserID, who.user);
    EXPECT_EQ(t.SessionID, who.session);
    EXPECT_EQ(t.State, "open");
    // The rate of a ticket nobody has voted on. It differs from 0, which is stored as a vote like
    // any other number.
    EXPECT_EQ(t.Rate, -1);
    // The first text is kept twice: as the ticket's top message and as a message of its own.
    EXPECT_EQ(t.TopMessage.Message, c.text);
    auto msgs = StoredMessages(id);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].Message, c.text);
    EXPECT_EQ(msgs[0].UserID, who.user);
    EXPECT_EQ(msgs[0].SessionID, who.session);
  }
}

TEST_F(OpsTest, AnonymousSessionGetsItsFirstTicketBack) {
  Caller v = Visitor();
  std::string first = NewTicket(v, "first", "one");
  // Lets the first ticket's notification finish before the sends are counted, so that the later
  // difference of one belongs to the second creation alone.
  ASSERT_TRUE(svc_->DrainNotifications(5000ms));
  auto sends_before = notifier_->SentMessages().size();

  auto again = Create(ContextOf(v), R"({"Title": "second", "Message": "two"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"Ticket":")" + first + R"("})");
  // Still the one call of the first creation: the session's tickets are looked up first, and a
  // ticket found there takes the text as a post.
  EXPECT_EQ(probe_->Calls("CreateTicket"), 1);
  // The second message is a post of the session to its ticket.
  auto msgs = StoredMessages(first);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Message, "two");
  EXPECT_EQ(msgs[1].SessionID, v.session);
  // An anonymous visitor is known by the session alone, so the user id stays empty.
  EXPECT_EQ(msgs[1].UserID, "");
  EXPECT_EQ(StoredTicket(first).TopMessage.ID, msgs[1].ID);
  EXPECT_EQ(StoredTicket(first).Title, "first");
  auto own = tickets_->GetTickets4Sess(Context::Background(), v.session);
  ASSERT_TRUE(own && own->Data);
  EXPECT_EQ(own->Data->size(), 1u);
  ASSERT_TRUE(svc_->DrainNotifications(5000ms));
  EXPECT_EQ(notifier_->SentMessages().size(), sends_before + 1) << "notified as a post";

  // A failed lookup of the session's tickets leads to a new ticket.
  probe_->Fail("GetTickets4Sess");
  // The failed lookup is not reported to the visitor, who gets 200 and a second ticket under the
  // same session.
  auto fresh = Create(ContextOf(v), R"({"Title": "third", "Message": "three"})");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body, again.body);
}

// Racing creates of one anonymous session on the embedded store itself (no
// probe between): one ticket, every message stored in it and notified, every
// caller told the same id.
TEST_F(OpsTest, RacingCreatesOfOneAnonymousSessionMakeOneTicket) {
  Tovane direct(eventlog::Logger(events_), *tickets_, *profiles_, *blobs_, notifier_, *pool_, Options());
  Caller v = Visitor();
  constexpr int kCreates = 16;
  // Sized before the threads start, so each thread writes only its own element and needs no lock.
  std::vector<std::string> bodies(kCreates);
  std::vector<int> statuses(kCreates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    // The index is captured by value because the loop goes on changing it; everything else is
    // shared by reference and outlives the joins below.
    threads.emplace_back([&, i] {
      Answer a =
          Written(direct.CreateTicket(ContextOf(v), R"({"Title": "t", "Message": "m)" + std::to_string(i) + R"("})"));
      statuses[i] = a.status;
      bodies[i] = a.body;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCreates; ++i) {
    EXPECT_EQ(statuses[i], 200) << bodies[i];
    // With all the ids equal, and one ticket in the store, no caller was told of a ticket that
    // lost the race.
    EXPECT_EQ(bodies[i], bodies[0]);
  }
  auto own = tickets_->GetTickets4Sess(Context::Background(), v.session);
  ASSERT_TRUE(own && own->Data);
  ASSERT_EQ(own->Data->size(), 1u);
  EXPECT_EQ(bodies[0], R"({"Ticket":")" + own->Data->front().ID + R"("})");
  // Sixteen creates leave sixteen messages: one that opened the ticket and fifteen posted to it.
  // Each of them is notified as well.
  EXPECT_EQ(StoredMessages(own->Data->front().ID).size(), static_cast<std::size_t>(kCreates));
  ASSERT_TRUE(direct.DrainNotifications(5000ms));
  EXPECT_EQ(notifier_->SentMessages().size(), static_cast<std::size_t>(kCreates));
}

// Message texts beyond the limit are refused before any store write; at the
// limit they are stored.
TEST_F(OpsTest, MessageLengthLimit) {
  // Taken from default options, so the test depends on the fixture's Options() leaving this field
  // at its default.
  const std::size_t limit = ServiceOptions{}.max_message_bytes;
  Caller v = Visitor();
  const std::string at_limit(limit, 'a');
  const std::string beyond(limit + 1, 'b');
  auto refused = Create(ContextOf(v), R"({"Title": "t", "Message": ")" + beyond + R"("})");
  EXPECT_EQ(refused.status, 413);
  // Creation words the refusal with a capital letter and a line feed; a post, further down, gives
  // it in lower case and without one, in plain_text.
  EXPECT_EQ(refused.body, "Message too long\n");
  EXPECT_EQ(probe_->Calls("CreateTicket"), 0);

  std::string ticket = NewTicket(v, "t", at_limit);
  auto r = svc_->PutMessage(ContextOf(v), ReqPutMessage{beyond, ticket, {}, ""});
  EXPECT_EQ(r.outcome, Outcome::kTooLarge);
  EXPECT_EQ(r.plain_text, std::optional<std::string>("message too long"));
  EXPECT_EQ(Post(v, ticket, at_limit), 200);
  // The creation's message and the one accepted post; the refused post left nothing.
  auto msgs = StoredMessages(ticket);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Message.size(), limit);
  EXPECT_EQ(msgs[1].Message.size(), limit);
}

TEST_F(OpsTest, AnswerThatCannotBeWrittenIsReported) {
  http::BufferedResponse w;
  // The operation succeeds and only the writing of its answer fails, so the status stays 200 and
  // the store keeps everything.
  w.FailWrites();
  Status written =
      http_adapters::WriteText(w, svc_->CreateTicket(ContextOf(Member()), R"({"Title": "t", "Message": "m"})"));
  ASSERT_FALSE(written);
  // The service does not see the write, so whoever writes the answer has to hand the error back
  // for it to be logged.
  svc_->CreateNotWritten(written.error());
  EXPECT_EQ(w.FinalStatus(), 200);
  auto entries = events_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].logger, "Service");
  EXPECT_EQ(entries[0].message, "tovane/service!ErrorMarshal");
  EXPECT_EQ(entries[0].first_field, "Err");
  EXPECT_EQ(entries[0].first_value, "write: connection closed");
  EXPECT_EQ(probe_->Calls("PutMessage"), 1) << "the ticket and its first message are stored all the same";
}

TEST_F(OpsTest, SignedInUserGetsANewTicketEachTime) {
  Caller m = Member();
  // Both calls use the same user and session. It is the user id that makes the difference: an
  // anonymous session would get its first ticket again.
  EXPECT_NE(NewTicket(m), NewTicket(m));
}

TEST_F(OpsTest, CreateTicketStoreFailures) {
  probe_->Fail("CreateTicket");
  auto a = Create(ContextOf(Member()), R"({"Title": "t", "Message": "m"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "CannotCreateTicket\n");
  // The ticket is written before its message, so a failed ticket ends the creation there.
  EXPECT_EQ(probe_->Calls("PutMessage"), 0);
}

TEST_F(OpsTest, CreateTicketKeepsTheTicketWhenTheFirstMessageFails) {
  probe_->Fail("PutMessage");
  Caller m = Member();
  auto a = Create(ContextOf(m), R"({"Title": "kept", "Message": "m"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "CannotCreateMessage\n");
  // Read from the store itself, past the probe. The ticket is not taken back when its message
  // fails: it stays without messages, and its id is not in the answer.
  auto mine = tickets_->YieldUserTickets(Context::Background(), m.user, 0);
  ASSERT_TRUE(mine && mine->Data);
  ASSERT_EQ(mine->Data->size(), 1u);
  EXPECT_EQ(mine->Data->front().Title, "kept");
  EXPECT_TRUE(StoredMessages(mine->Data->front().ID).empty());
}

TEST_F(OpsTest, PostStoresTheMessageAndMakesItTheTopMessage) {
  Caller v = Visitor();
  std::string ticket = NewTicket(v);
  auto r = svc_->PutMessage(ContextOf(v), ReqPutMessage{"second <&>", ticket, {"x.png"}, "ru"});
  EXPECT_EQ(r.outcome, Outcome::kOk);
  EXPECT_TRUE(r.result.is_null());
  auto msgs = StoredMessages(ticket);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Message, "second <&>");
  EXPECT_EQ(msgs[1].SessionID, v.session);
  // Present but empty: the list of files is stored as an empty list, not left unset, and the name
  // x.png from the request is ignored.
  ASSERT_TRUE(msgs[1].Files.has_value());
  EXPECT_TRUE(msgs[1].Files->empty()) << "files of the request are not stored";
  EXPECT_EQ(StoredTicket(ticket).TopMessage.ID, msgs[1].ID);

  // An empty text is stored like any other.
  EXPECT_EQ(Post(v, ticket, ""), 200);
  EXPECT_EQ(StoredMessages(ticket).size(), 3u);
}

// /support/send takes a message that is empty, null or left out as an empty
// text (a post may carry nothing but the files the client sent before): the
// body decodes as the route decodes it, and the post is stored, made the top
// message and answered 200 null.
TEST_F(OpsTest, EmptyNullOrMissingMessageIsPostedAsAnEmptyText) {
  Caller v = Visitor();
  std::string ticket = NewTicket(v);
  const std::string bodies[] = {
      R"({"message": "", "ticket": ")" + ticket + R"("})",
      R"({"message": null, "ticket": ")" + ticket + R"(", "files": null})",
      R"({"Message": null, "ticket": ")" + ticket + R"("})",
      R"({"ticket": ")" + ticket + R"(", "lang": "ru"})",
  };
  // Starts at 1, the message of NewTicket, and the loop expects one more after each body, up to 5.
  std::size_t stored = StoredMessages(ticket).size();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto req = http_adapters::detail::DecodeRequestRecord<ReqPutMessage>(body);
    ASSERT_THAT(req, IsOk());
    EXPECT_EQ(req->TicketID, ticket);
    auto r = svc_->PutMessage(ContextOf(v), *req);
    EXPECT_EQ(r.outcome, Outcome::kOk);
    EXPECT_TRUE(r.result.is_null());
    auto msgs = StoredMessages(ticket);
    ASSERT_EQ(msgs.size(), ++stored);
    EXPECT_EQ(msgs.back().Message, "");
    EXPECT_EQ(StoredTicket(ticket).TopMessage.ID, msgs.back().ID);
  }
}

TEST_F(OpsTest, PostFailures) {
  Caller admin = Staff();
  // Staff may post to an identifier no ticket has: the message stays stored,
  // the top message cannot be set.
  auto unknown = svc_->PutMessage(ContextOf(admin), ReqPutMessage{"hello?", "nosuchticket00000000", {}, ""});
  // Staff are not checked against the ticket, so the missing one shows only at the top-message
  // update, after the message itself was written.
  EXPECT_EQ(unknown.outcome, Outcome::kStoreFailure);
  // A store failure answers an empty object, whereas success answers null.
  EXPECT_EQ(json::EncodeJson(unknown.result), "{}");
  EXPECT_EQ(StoredMessages("nosuchticket00000000").size(), 1u);

  std::string ticket = NewTicket(Visitor());
  probe_->Fail("PutMessage");
  auto failed = svc_->PutMessage(ContextOf(admin), ReqPutMessage{"x", ticket, {}, ""});
  EXPECT_EQ(failed.outcome, Outcome::kStoreFailure);
  EXPECT_EQ(json::EncodeJson(failed.result), "{}");
  // Creating the ticket does not count here either: its top message is set without this call.
  EXPECT_EQ(probe_->Calls("UpdateTopMessage"), 1) << "only the first post reached the top-message update";
}

// Who is admitted to which operation. Tickets: one of a member, one of an
// anonymous visitor; each caller acts on the ticket named in its row.
TEST_F(OpsTest, AdmissionOfEveryOperation) {
  Caller member = Member();
  Caller visitor = Visitor();
  Caller admin = Staff(profile::kAdminRoleID);
  Caller manager = Staff(profile::kManagerRoleID);
  // Staff rights do not follow from a role's name: this one is called "Admin", but its id is not
  // one of the two used for staff above.
  const std::string capital_role = "6081aaaa39ea90352d9e67d9";
  ASSERT_TRUE(profiles_->InsertRole(Context::Background(), profile::Role{capital_role, "Admin", "not staff"}));
  Caller capital = {NewUser(capital_role), model::NewID()};
  // A user id for which no profile is stored; it is refused like a stranger on the ticket
  // operations as well.
  Caller no_profile = {"6081bbbb39ea90352d9e67d9", model::NewID()};

  std::string member_ticket = NewTicket(member);
  std::string visitor_ticket = NewTicket(visitor);

  using Op = std::function<OpResult(const Context&, const std::string& ticket)>;
  struct OpCase {
    const char* name;
    bool staff_only;
    Op op;
  };
  const OpCase ops[] = {
      {"PutMessage", false,
       [&](auto& c, auto& t) {
         return svc_->PutMessage(c, ReqPutMessage{"m", t, {}, ""});
       }},
      {"GetMessages", false,
       [&](auto& c, auto& t) {
         return svc_->GetMessages(c, GetMessagesReq{10, 0, "", t});
       }},
      {"Vote", false,
       [&](auto& c, auto& t) {
         return svc_->Vote(c, VoteReq{t, 4});
       }},
      {"CloseTicket", false, [&](auto& c, auto& t) { return svc_->CloseTicket(c, CloseTicketReq{t}); }},
      {"GetTickets", true,
       [&](auto& c, auto&) {
         return svc_->GetTickets(c, GetTicketsReq{10, 0, "", ""});
       }},
      {"Pick", true, [&](auto& c, auto& t) { return svc_->Pick(c, PickReq{t}); }},
      {"Delegate", true,
       [&](auto& c, auto& t) {
         return svc_->Delegate(c, DelegateReq{t, "someone"});
       }},
      {"RequestScreenshot", true,
       [&](auto& c, auto& t) {
         return svc_->RequestScreenshot(c, ReqScreenshot{t, ""});
       }},
  };
  struct CallerCase {
    const char* name;
    std::optional<Caller> who;  // nullopt: no session at all
    std::string ticket;
    // Status for the operations open to a ticket's owner and to staff; the next field is for the
    // staff-only ones. A visitor without a user gets 401 there, a signed-in member 403.
    int on_ticket_op;
    int on_staff_op;
  };
  const CallerCase callers[] = {
      {"no session", std::nullopt, member_ticket, 401, 401},
      {"visitor, own ticket", visitor, visitor_ticket, 200, 401},
      {"visitor, other ticket", visitor, member_ticket, 403, 401},
      {"member, own ticket", member, member_ticket, 200, 403},
      {"member, other ticket", member, visitor_ticket, 403, 403},
      {"member without profile", no_profile, member_ticket, 403, 403},
      {"role named Admin", capital, member_ticket, 403, 403},
      {"admin", admin, member_ticket, 200, 200},
      {"manager", manager, visitor_ticket, 200, 200},
      {"admin, unknown ticket", admin, "nosuchticket00000000", 200, 200},
  };
  // Eight operations by ten callers, in order and on the same tickets. CloseTicket comes before
  // Pick, Delegate and RequestScreenshot, so those three are also shown to work on a closed
  // ticket.
  for (const auto& op : ops) {
    for (const auto& c : callers) {
      SCOPED_TRACE(std::string(op.name) + " by " + c.name);
      int want = op.staff_only ? c.on_staff_op : c.on_ticket_op;
      // The one exception to the columns: the post itself is admitted and stored, but no ticket is
      // there to take the top message, hence 500 and not 200.
      if (std::string(op.name) == "PutMessage" && c.ticket == "nosuchticket00000000") want = 500;
      // Counted afresh for each pair, because admitted posts, closings and screenshot requests
      // keep adding messages to these tickets.
      auto before = StoredMessages(c.ticket).size();
      Context ctx = c.who ? ContextOf(*c.who) : NoSession();
      EXPECT_EQ(StatusOf([&] { return op.op(ctx, c.ticket); }), want);
      if (want == 401 || want == 403) {
        EXPECT_EQ(StoredMessages(c.ticket).size(), before) << "a refused caller stores nothing";
      }
    }
  }
}

TEST_F(OpsTest, RefusedPostLeavesTheTicketUnchanged) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  // The whole ticket is compared afterwards, so a changed top message, state or answerer would
  // show.
  model::Ticket before = StoredTicket(ticket);
  EXPECT_EQ(Post(Member(), ticket, "not mine"), 403);
  EXPECT_EQ(Post(Visitor(), ticket, "not mine either"), 403);
  EXPECT_EQ(StoredTicket(ticket), before);
  EXPECT_EQ(StoredMessages(ticket).size(), 1u);
}

TEST_F(OpsTest, PickAndDelegateSetTheAnswerer) {
  Caller manager = Staff(profile::kManagerRoleID);
  std::string ticket = NewTicket(Visitor());
  auto picked = svc_->Pick(ContextOf(manager), PickReq{ticket});
  EXPECT_EQ(picked.outcome, Outcome::kOk);
  EXPECT_TRUE(picked.result.is_null());
  // Pick makes the caller the answerer, Delegate the user named in the request. That id is stored
  // as given: the test makes no profile for it.
  EXPECT_EQ(StoredTicket(ticket).AnswererID, manager.user);

  auto delegated = svc_->Delegate(ContextOf(manager), DelegateReq{ticket, "60811e5039ea90352d9e0000"});
  EXPECT_EQ(delegated.outcome, Outcome::kOk);
  EXPECT_EQ(StoredTicket(ticket).AnswererID, "60811e5039ea90352d9e0000");

  // Unknown tickets are not looked up first.
  EXPECT_EQ(svc_->Pick(ContextOf(manager), PickReq{"nosuchticket00000000"}).outcome, Outcome::kOk);
  EXPECT_EQ(svc_->Delegate(ContextOf(manager), DelegateReq{"nosuchticket00000000", "x"}).outcome, Outcome::kOk);
}

TEST_F(OpsTest, StaffActionStoreFailuresCarryTheStoreError) {
  Caller admin = Staff();
  std::string ticket = NewTicket(Visitor());
  // SetAnswerer serves both Pick and Delegate, SetRate serves Vote. The failures stay switched on
  // for all three rows.
  probe_->Fail("SetAnswerer");
  probe_->Fail("SetRate");
  struct Case {
    const char* name;
    std::function<OpResult()> op;
    std::string json;
  };
  const Case cases[] = {
      {"Pick", [&] { return svc_->Pick(ContextOf(admin), PickReq{ticket}); },
       R"({"error":"injected failure of SetAnswerer"})"},
      {"Delegate",
       [&] {
         return svc_->Delegate(ContextOf(admin), DelegateReq{ticket, "a"});
       },
       R"({"error":"injected failure of SetAnswerer"})"},
      {"Vote",
       [&] {
         return svc_->Vote(ContextOf(admin), VoteReq{ticket, 3});
       },
       R"({"error":"injected failure of SetRate"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    // These actions pass the store's message on with kRejected, unlike a post, which answers
    // kStoreFailure and an empty object.
    EXPECT_EQ(r.outcome, Outcome::kRejected);
    EXPECT_EQ(json::EncodeJson(r.result), c.json);
  }
}

TEST_F(OpsTest, VoteStoresTheRateAsGiven) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  // No range is enforced: zero, a negative number and a million are stored as they come.
  for (std::int64_t rate : {5, 0, -7, 1'000'000}) {
    SCOPED_TRACE(rate);
    auto r = svc_->Vote(ContextOf(owner), VoteReq{ticket, rate});
    EXPECT_EQ(r.outcome, Outcome::kOk);
    EXPECT_TRUE(r.result.is_null());
    EXPECT_EQ(StoredTicket(ticket).Rate, rate);
  }
  EXPECT_EQ(svc_->Vote(ContextOf(Staff()), VoteReq{"nosuchticket00000000", 2}).outcome, Outcome::kOk);
  // A visitor has to own the ticket, which cannot hold for one that does not exist, while staff on
  // the line above pass.
  EXPECT_EQ(StatusOf([&] { return svc_->Vote(ContextOf(Visitor()), VoteReq{"nosuchticket00000000", 2}); }), 403);
}

TEST_F(OpsTest, CloseSetsTheStateAndStoresTheNotice) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  std::string top_before = StoredTicket(ticket).TopMessage.ID;
  auto r = svc_->CloseTicket(ContextOf(owner), CloseTicketReq{ticket});
  EXPECT_EQ(r.outcome, Outcome::kOk);
  // Closing answers with the ticket's id, where Pick, Delegate and Vote answer null.
  EXPECT_EQ(json::EncodeJson(r.result), R"({"ticket":")" + ticket + R"("})");
  model::Ticket t = StoredTicket(ticket);
  EXPECT_EQ(t.State, "close");
  EXPECT_EQ(t.TopMessage.ID, top_before) << "the notice does not become the top message";
  auto msgs = StoredMessages(ticket);
  ASSERT_EQ(msgs.size(), 2u);
  // The notice is stored as a message that carries the word "close" as text, user and session, not
  // the user who closed the ticket.
  EXPECT_EQ(msgs[1].Message, "close");
  EXPECT_EQ(msgs[1].UserID, "close");
  EXPECT_EQ(msgs[1].SessionID, "close");
  ASSERT_TRUE(msgs[1].Files.has_value());
  EXPECT_TRUE(msgs[1].Files->empty());

  // Staff closing an identifier no ticket has still stores the notice.
  auto unknown = svc_->CloseTicket(ContextOf(Staff()), CloseTicketReq{"nosuchticket00000000"});
  EXPECT_EQ(unknown.outcome, Outcome::kOk);
  EXPECT_EQ(StoredMessages("nosuchticket00000000").size(), 1u);
}

TEST_F(OpsTest, CloseFailuresAnswerNull) {
  Caller admin = Staff();
  std::string ticket = NewTicket(Visitor());
  // The state is changed first and the notice stored second, so a failed change stops before the
  // notice.
  probe_->Fail("SetTicketStatus");
  auto r = svc_->CloseTicket(ContextOf(admin), CloseTicketReq{ticket});
  EXPECT_EQ(r.outcome, Outcome::kRejected);
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(StoredMessages(ticket).size(), 1u) << "no notice after a failed state change";
}

TEST_F(OpsTest, CloseKeepsTheStateWhenTheNoticeFails) {
  Caller admin = Staff();
  std::string ticket = NewTicket(Visitor());
  probe_->Fail("PutMessage");
  auto r = svc_->CloseTicket(ContextOf(admin), CloseTicketReq{ticket});
  EXPECT_EQ(r.outcome, Outcome::kRejected);
  EXPECT_TRUE(r.result.is_null());
  // The reverse of the test above: by the time the notice fails the state is already written, and
  // it is not rolled back.
  EXPECT_EQ(StoredTicket(ticket).State, "close");
}

TEST_F(OpsTest, ScreenshotRequestLeavesTheTicketAsItWas) {
  Caller admin = Staff();
  std::string ticket = NewTicket(Visitor());
  model::Ticket before = StoredTicket(ticket);
  auto r = svc_->RequestScreenshot(ContextOf(admin), ReqScreenshot{ticket, "ru"});
  EXPECT_EQ(r.outcome, Outcome::kOk);
  EXPECT_TRUE(r.result.is_null());
  // Equal as a whole, so unlike a post the request does not become the top message.
  EXPECT_EQ(StoredTicket(ticket), before);
  auto msgs = StoredMessages(ticket);
  ASSERT_EQ(msgs.size(), 2u);
  // This field, not the text, marks the message as a request.
  EXPECT_EQ(msgs[1].RequestScreenshot, "acquisition");
  EXPECT_EQ(msgs[1].Message, "");
  EXPECT_EQ(msgs[1].UserID, admin.user);

  // The probe sees a screenshot request as PutSCRequest, not as the PutMessage of a post.
  probe_->Fail("PutSCRequest");
  auto failed = svc_->RequestScreenshot(ContextOf(admin), ReqScreenshot{ticket, ""});
  EXPECT_EQ(failed.outcome, Outcome::kStoreFailure);
  EXPECT_EQ(json::EncodeJson(failed.result), "{}");
}

TEST_F(OpsTest, TicketPages) {
  Caller admin = Staff();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(NewTicket(Member(), "ticket " + std::to_string(i)));
  // Splits the three tickets into one closed and two open, which the filter rows rely on.
  ASSERT_EQ(svc_->CloseTicket(ContextOf(admin), CloseTicketReq{ids[0]}).outcome, Outcome::kOk);

  struct Case {
    const char* name;
    GetTicketsReq req;
    Outcome outcome;
    std::optional<std::size_t> rows;  // nullopt: "data" is null
    // All tickets that match the filter, whatever the page: with page size 2, page 5 starts at
    // offset 10 and has no rows, yet the count stays 3.
    std::int64_t count;
  };
  // Pages count from zero: size 2 and page 1 skip two of the three tickets and leave one.
  const Case cases[] = {
      {"first page", {2, 0, "", ""}, Outcome::kOk, 2, 3},
      {"second page", {2, 1, "", ""}, Outcome::kOk, 1, 3},
      {"past the end", {2, 5, "", ""}, Outcome::kOk, std::nullopt, 3},
      {"closed only", {10, 0, "", "close"}, Outcome::kOk, 1, 1},
      {"open only", {10, 0, "", "open"}, Outcome::kOk, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->GetTickets(ContextOf(admin), c.req);
    ASSERT_EQ(r.outcome, c.outcome);
    ASSERT_TRUE(r.result.is_object());
    const auto& o = r.result.as_object();
    EXPECT_EQ(o.at("count").as_int64(), c.count);
    if (c.rows) {
      ASSERT_TRUE(o.at("data").is_array());
      EXPECT_EQ(o.at("data").as_array().size(), *c.rows);
    } else {
      EXPECT_TRUE(o.at("data").is_null());
    }
  }
}

TEST_F(OpsTest, PageRequestRefusals) {
  Caller admin = Staff();
  std::string ticket = NewTicket(Visitor());
  struct Case {
    const char* name;
    std::function<OpResult()> op;
    Outcome outcome;
    std::optional<std::string> plain;
    std::string json;
  };
  auto tickets = [&](std::int64_t amt, std::int64_t page, std::string search = "") {
    // The inner function runs after this one has returned, so it keeps copies of the arguments
    // instead of references to them.
    return [=, this] { return svc_->GetTickets(ContextOf(admin), GetTicketsReq{amt, page, search, ""}); };
  };
  auto messages = [&](std::int64_t amt, std::int64_t page, std::string search = "") {
    return [=, this] { return svc_->GetMessages(ContextOf(admin), GetMessagesReq{amt, page, search, ticket}); };
  };
  // Half the largest value, 4611686018427387903. Twice that still fits in 64 bits, three times
  // does not, so 3 is the smallest factor that makes the offset overflow.
  constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max() / 2;
  // 33 one-letter terms; 1,025 bytes of one term.
  std::string many_terms;
  // 33 terms in only 66 bytes, so the limit on terms is what refuses it; long_term is a single
  // term and meets only the limit on bytes.
  for (int i = 0; i < 33; ++i) many_terms += "w ";
  const std::string long_term(1025, 'x');
  const Case cases[] = {
      {"tickets, negative size", tickets(-1, 0), Outcome::kBadInput, "invalid page", R"("invalid page")"},
      {"tickets, negative page", tickets(5, -1), Outcome::kBadInput, "invalid page", R"("invalid page")"},
      {"tickets, offset overflows", tickets(kBig, 3), Outcome::kBadInput, "invalid page", R"("invalid page")"},
      {"tickets, negative offset overflows", tickets(-kBig, 3), Outcome::kBadInput, "invalid page",
       R"("invalid page")"},
      {"tickets, too many terms", tickets(5, 0, many_terms), Outcome::kBadInput, "search text too long",
       R"("search text too long")"},
      {"tickets, too long", tickets(5, 0, long_term), Outcome::kBadInput, "search text too long",
       R"("search text too long")"},
      {"messages, negative size", messages(-2, 0), Outcome::kBadInput, "invalid page", R"("invalid page")"},
      {"messages, negative page", messages(5, -3), Outcome::kBadInput, "invalid page", R"("invalid page")"},
      {"messages, offset overflows", messages(3, kBig), Outcome::kBadInput, "invalid page", R"("invalid page")"},
      {"messages, too many terms", messages(5, 0, many_terms), Outcome::kBadInput, "search text too long",
       R"("search text too long")"},
      {"messages, too long", messages(5, 0, long_term), Outcome::kBadInput, "search text too long",
       R"("search text too long")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.plain_text, c.plain);
    EXPECT_EQ(json::EncodeJson(r.result), c.json);
  }
  EXPECT_EQ(probe_->Calls("GetTicketPage"), 0);
  EXPECT_EQ(probe_->Calls("GetMessagesPage"), 0);

  // At the bounds: 32 terms; 1,024 bytes.
  std::string bound_terms;
  // 32 terms in 64 bytes; the blank in front makes no extra term.
  for (int i = 0; i < 32; ++i) bound_terms += " w";
  for (const std::string& search : {bound_terms, std::string(1024, 'x')}) {
    EXPECT_EQ(tickets(5, 0, search)().outcome, Outcome::kOk);
    EXPECT_EQ(messages(5, 0, search)().outcome, Outcome::kOk);
  }
  EXPECT_EQ(probe_->Calls("GetTicketPage"), 2);
  EXPECT_EQ(probe_->Calls("GetMessagesPage"), 2);

  probe_->Fail("GetTicketPage");
  probe_->Fail("GetMessagesPage");
  // An accepted page that the store cannot deliver: no plain text, and an empty object instead of
  // a message.
  for (const std::function<OpResult()>& op : std::vector<std::function<OpResult()>>{tickets(5, 0), messages(5, 0)}) {
    auto r = op();
    EXPECT_EQ(r.outcome, Outcome::kStoreFailure);
    EXPECT_FALSE(r.plain_text.has_value());
    EXPECT_EQ(json::EncodeJson(r.result), "{}");
  }
}

TEST_F(OpsTest, MessagePages) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner, "t", "m0");
  for (int i = 1; i < 5; ++i) ASSERT_EQ(Post(owner, ticket, "m" + std::to_string(i)), 200);
  // Five messages, m0 to m4, in pages of two: page 1 skips two and is full, page 10 would start at
  // offset 20.
  auto page = svc_->GetMessages(ContextOf(owner), GetMessagesReq{2, 1, "", ticket});
  ASSERT_EQ(page.outcome, Outcome::kOk);
  ASSERT_TRUE(page.result.is_array());
  EXPECT_EQ(page.result.as_array().size(), 2u);
  for (const auto& m : page.result.as_array()) EXPECT_EQ(m.at("ticket_id").as_string(), ticket);

  auto beyond = svc_->GetMessages(ContextOf(owner), GetMessagesReq{2, 10, "", ticket});
  EXPECT_EQ(beyond.outcome, Outcome::kOk);
  EXPECT_TRUE(beyond.result.is_null()) << "an empty page is written as null";
}

// The asynchronous forms of posting and screenshot requests answer as the
// blocking ones, case by case: admitted or refused, too long, an unknown
// ticket, and a store write that fails. Run on the embedded store itself
// (its writer answers) and through a store that only has the port's
// defaults (a pool runs the blocking form, with an injected failure).
TEST_F(OpsTest, AsynchronousFormsAnswerAsTheBlockingOnes) {
  using namespace std::chrono_literals;
  // What a caller can tell of an outcome, in one comparable form for both ways of calling.
  struct Reply {
    int status = 0;
    std::string body;
    std::optional<std::string> plain;
    bool operator==(const Reply&) const = default;
  };
  auto of_result = [](const OpResult& r) {
    return Reply{http_adapters::HttpStatus(r.outcome), json::EncodeJson(r.result), r.plain_text};
  };
  // Runs an operation and turns its refusals, which come as exceptions, into 401 and 403 with an
  // empty body. Any other exception escapes and fails the test.
  auto blocking = [&](const std::function<OpResult()>& op) {
    try {
      return of_result(op());
    } catch (const profile::Unauthenticated&) {
      return Reply{401, "", std::nullopt};
    } catch (const profile::Forbidden&) {
      return Reply{403, "", std::nullopt};
    }
  };
  auto async = [&](const std::function<void(OpCompletion)>& start) {
    // Shared with the completion, which may run on another thread, so both live as long as either
    // side needs them.
    auto answered = std::make_shared<std::promise<std::pair<std::exception_ptr, OpResult>>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    start([answered, calls](std::exception_ptr fault, OpResult r) {
      // A promise can be set only once and would throw the second time; the counter keeps the
      // first answer and lets the check below find a repeated call.
      if (++*calls == 1) answered->set_value({fault, std::move(r)});
    });
    auto f = answered->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [fault, r] = f.get();
    EXPECT_EQ(calls->load(), 1);
    // An asynchronous refusal arrives as an exception_ptr. Rethrowing it inside blocking maps it
    // through the same handlers, so both forms give comparable replies.
    return blocking([&, fault = fault, r = r]() -> OpResult {
      if (fault) std::rethrow_exception(fault);
      return r;
    });
  };

  Tovane embedded(eventlog::Logger(), *tickets_, *profiles_, *blobs_, nullptr, *pool_, Options());
  // Pins down that the two services take different paths; if both answered the same way, the rows
  // marked as port default would test nothing new.
  ASSERT_TRUE(embedded.AnswersInline());
  ASSERT_FALSE(svc_->AnswersInline());
  Caller owner = Visitor();
  Caller stranger = Visitor();
  Caller admin = Staff();
  const std::string too_long(Options().max_message_bytes + 1, 'x');

  // A trigger on the message table makes the store's own write fail.
  auto breaker = embedded::Connection::Open((dir_.path() / embeddedDbName()).string(), {});
  ASSERT_TRUE(breaker) << breaker.error().message;
  auto break_writes = [&](bool on) {
    // The trigger is part of the database file's schema, so one created over this second
    // connection also stops the store's inserts. It aborts the insert, so nothing of the message
    // stays.
    Status st = on ? (*breaker)->Exec(
                         "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN "
                         "SELECT RAISE(ABORT, 'disk full'); END")
                   : (*breaker)->Exec("DROP TRIGGER refuse");
    ASSERT_TRUE(st) << st.error().message;
  };

  struct Case {
    std::string name;
    Caller who;
    bool screenshot;
    std::string text;
    std::string ticket;  // empty: a new ticket of the visitor
    // Empty for no failure, "trigger" to make the embedded store's own insert fail, "probe" to
    // make the probe's call fail under the service that uses the port's defaults.
    std::string fail;    // the store fails this way
    Reply expected;
    int stored;  // messages this post adds to its ticket
  };
  // The unknown ticket stores 1 although it answers 500, because the message is kept when the
  // top-message update fails. The other rows that answer 500 lose the message itself and store 0.
  const std::vector<Case> cases = {
      {"own ticket", owner, false, "hello", "", "", {200, "null", std::nullopt}, 1},
      {"another's ticket", stranger, false, "hello", "", "", {403, "", std::nullopt}, 0},
      {"no profile, no session", {"", ""}, false, "hello", "", "", {403, "", std::nullopt}, 0},
      {"too long", owner, false, too_long, "", "", {413, "\"message too long\"", "message too long"}, 0},
      {"unknown ticket", admin, false, "hello?", "nosuchticket00000000", "", {500, "{}", std::nullopt}, 1},
      {"the write fails", owner, false, "hello", "", "trigger", {500, "{}", std::nullopt}, 0},
      {"the write fails (port default)", owner, false, "hello", "", "probe", {500, "{}", std::nullopt}, 0},
      {"screenshot request", admin, true, "", "", "", {200, "null", std::nullopt}, 1},
      {"screenshot by a visitor", owner, true, "", "", "", {401, "", std::nullopt}, 0},
      {"screenshot write fails", admin, true, "", "", "trigger", {500, "{}", std::nullopt}, 0},
      {"screenshot write fails (port default)", admin, true, "", "", "probe", {500, "{}", std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tickets[2] = {c.ticket, c.ticket};
    Reply got[2];
    for (int form = 0; form < 2; ++form) {
      // Done before any failure is switched on, as its own writes would fail. The owner is an
      // anonymous session, so after the first time this returns the same ticket with one more
      // message in it, and the count has to be taken afterwards.
      if (tickets[form].empty()) tickets[form] = NewTicket(owner);
      const std::string& ticket = tickets[form];
      const std::size_t before = StoredMessages(ticket).size();
      // The port default's failure comes from the probe, whose blocking and
      // asynchronous forms both end in its failing call.
      Tovane& svc = c.fail == "probe" ? *svc_ : embedded;
      if (c.fail == "probe") probe_->Fail(c.screenshot ? "PutSCRequest" : "PutMessage");
      if (c.fail == "trigger") break_writes(true);
      const Context ctx = ContextOf(c.who);
      if (form == 0) {
        got[form] = blocking([&] {
          return c.screenshot ? svc.RequestScreenshot(ctx, ReqScreenshot{ticket, ""})
                              : svc.PutMessage(ctx, ReqPutMessage{c.text, ticket, {}, ""});
        });
      } else {
        got[form] = async([&](OpCompletion done) {
          if (c.screenshot)
            svc.RequestScreenshotAsync(ctx, ReqScreenshot{ticket, ""}, std::move(done));
          else
            svc.PutMessageAsync(ctx, ReqPutMessage{c.text, ticket, {}, ""}, std::move(done));
        });
      }
      // Undone before the checks, and before the next NewTicket needs to write.
      if (c.fail == "trigger") break_writes(false);
      if (c.fail == "probe") probe_->Heal();
      EXPECT_EQ(StoredMessages(ticket).size() - before, static_cast<std::size_t>(c.stored)) << "form " << form;
      // Skipped for a screenshot request, which leaves the top message alone, and for the unknown
      // ticket, which has none.
      if (c.stored == 1 && !c.screenshot && c.ticket.empty()) {
        EXPECT_EQ(StoredTicket(ticket).TopMessage.ID, StoredMessages(ticket).back().ID) << "form " << form;
      }
    }
    // The blocking form is held against the table, the asynchronous one against the blocking form.
    EXPECT_EQ(got[0], c.expected) << got[0].status << " " << got[0].body;
    EXPECT_EQ(got[1], got[0]) << got[1].status << " " << got[1].body;
  }
}

// Creation through its asynchronous form answers as the blocking form, on
// the embedded store and through the port's defaults: the refusals of bad
// input in their order, a new ticket, an anonymous session's second creation
// (its first ticket again) and store failures.
TEST_F(OpsTest, AsynchronousCreationAnswersAsTheBlockingOne) {
  using namespace std::chrono_literals;
  Tovane embedded(eventlog::Logger(), *tickets_, *profiles_, *blobs_, nullptr, *pool_, Options());
  // Creates through either form and gives back the answer as written, with status, headers and
  // body, so the two can be compared field by field.
  auto create = [&](Tovane& svc, bool async, const Context& ctx, const std::string& body) {
    if (!async) return Written(svc.CreateTicket(ctx, body));
    auto answered = std::make_shared<std::promise<TextResult>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    svc.CreateTicketAsync(ctx, body, [answered, calls](TextResult r) {
      if (++*calls == 1) answered->set_value(std::move(r));
    });
    auto f = answered->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls->load(), 1);
    return Written(f.get());
  };
  auto breaker = embedded::Connection::Open((dir_.path() / embeddedDbName()).string(), {});
  ASSERT_TRUE(breaker) << breaker.error().message;

  struct Case {
    std::string name;
    bool session;
    std::string body;
    std::string fail;  // "trigger": the embedded store's write fails; a probe call: that call fails
    int status;
    std::string answer;  // empty: {"Ticket":"<id>"}
  };
  const std::string too_long =
      R"({"Title": "t", "Message": ")" + std::string(Options().max_message_bytes + 1, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"not JSON", true, "{Title", "", 400, "Invalid json\n"},
      {"no title", true, R"({"Message": "m"})", "", 400, "No Title\n"},
      {"no message", true, R"({"Title": "t"})", "", 400, "No Message\n"},
      {"too long", true, too_long, "", 413, "Message too long\n"},
      {"no session", false, R"({"Title": "t", "Message": "m"})", "", 405, "No session\n"},
      {"created", true, R"({"Title": "t", "Message": "m"})", "", 200, ""},
      {"the write fails", true, R"({"Title": "t", "Message": "m"})", "trigger", 500, "CannotCreateTicket\n"},
      {"ticket fails (port default)", true, R"({"Title": "t", "Message": "m"})", "CreateTicket", 500,
       "CannotCreateTicket\n"},
      {"message fails (port default)", true, R"({"Title": "t", "Message": "m"})", "PutMessage", 500,
       "CannotCreateMessage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got[2];
    for (int form = 0; form < 2; ++form) {
      // Any other value than "trigger" is the name of a store call, and such a row needs svc_, the
      // service that goes through the probe.
      const bool probe = !c.fail.empty() && c.fail != "trigger";
      Tovane& svc = probe ? *svc_ : embedded;
      if (probe) probe_->Fail(c.fail);
      if (c.fail == "trigger") {
        // On tickets this time, not on messages, so the creation fails at its first write and the
        // answer names the ticket, not the message.
        ASSERT_TRUE(
            (*breaker)->Exec("CREATE TRIGGER refuse BEFORE INSERT ON tickets BEGIN "
                             "SELECT RAISE(ABORT, 'disk full'); END"));
      }
      // A new member for each run. With a user id every creation makes a new ticket, so the second
      // form does not get the first form's ticket back.
      got[form] = create(svc, form == 1, c.session ? ContextOf(Member()) : NoSession(), c.body);
      if (c.fail == "trigger") ASSERT_TRUE((*breaker)->Exec("DROP TRIGGER refuse"));
      if (probe) probe_->Heal();
      EXPECT_EQ(got[form].status, c.status) << "form " << form;
      if (c.answer.empty()) {
        EXPECT_TRUE(std::regex_match(got[form].body, kTicketBody)) << got[form].body;
      } else {
        EXPECT_EQ(got[form].body, c.answer) << "form " << form;
      }
      // Only the refusals name a type; for a ticket GetOr gives an empty string.
      EXPECT_EQ(got[form].headers.GetOr("Content-Type"), c.status == 200 ? "" : "text/plain; charset=utf-8");
    }
    EXPECT_EQ(got[1].headers.GetOr("X-Content-Type-Options"), got[0].headers.GetOr("X-Content-Type-Options"));
  }

  // An anonymous session's second creation posts to its first ticket.
  Caller v = Visitor();
  // Both creations go through the asynchronous form, and the second starts only after the first
  // has answered, so its ticket is already stored.
  auto first = create(embedded, true, ContextOf(v), R"({"Title": "first", "Message": "one"})");
  auto again = create(embedded, true, ContextOf(v), R"({"Title": "second", "Message": "two"})");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(again.body, first.body);
  auto ticket = std::string(bj::parse(first.body).at("Ticket").as_string());
  auto msgs = StoredMessages(ticket);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Message, "two");
  EXPECT_EQ(StoredTicket(ticket).TopMessage.ID, msgs[1].ID);
}

}  // namespace
}  // namespace tovane::service::testbench
