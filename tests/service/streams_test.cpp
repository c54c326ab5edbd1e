// The ticket feed and the conversation stream: what each kind of caller
// receives, in which order, and how a stream ends.
#include "model/id.hpp"
#include "service_fixture.hpp"

namespace tovane::service::testbench {
namespace {

using StreamsTest = ServiceTest;

// A stream whose queue holds one value, so that a producer waits for the
// reader at once.
class TightStreamsTest : public ServiceTest {
 protected:
  ServiceOptions Options() override {
    ServiceOptions o = ServiceTest::Options();
    o.stream_queue = 1;
    return o;
  }
};

// As above, and a client that takes nothing for a quarter second counts as
// stalled.
class StalledStreamsTest : public TightStreamsTest {
 protected:
  ServiceOptions Options() override {
    ServiceOptions o = TightStreamsTest::Options();
    o.stall_limit = 250ms;
    return o;
  }
};

std::vector<std::string> Ids(const std::vector<model::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.ID);
  return out;
}

// Reads `n` message events and returns their ids.
std::vector<std::string> ReadMessageIds(const EventQueuePtr& q, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = Next(q);
    if (!e) {
      ADD_FAILURE() << "stream ended after " << i << " events";
      break;
    }
    if (e->error) {
      ADD_FAILURE() << "error event: " << e->text;
      break;
    }
    out.emplace_back(e->json.at("id").as_string());
  }
  return out;
}

TEST_F(StreamsTest, NoSessionGetsNoStream) {
  EXPECT_EQ(svc_->GetList(NoSession()), nullptr);
  EXPECT_EQ(svc_->Subscribe(NoSession("sometick")), nullptr);
  EXPECT_EQ(lines_.Count("SESS Subsc <nil>"), 1u);
  EXPECT_EQ(svc_->PendingStreamJobs(), 0u);
  EXPECT_EQ(tickets_->Feed().SubscriberCount(), 0u);
}

TEST_F(StreamsTest, StaffFeedCarriesEveryChangeAsTheWholeTicket) {
  Caller admin = Staff();
  Context ctx = ContextOf(admin);
  auto feed = svc_->GetList(ctx);
  ASSERT_NE(feed, nullptr);
  ASSERT_TRUE(WaitForSubscribers(1));
  EXPECT_TRUE(WaitUntil([&] { return lines_.Count("ALL TICKETS Sess  " + admin.user + " admin") == 1; }));

  Caller owner = Member();
  std::string ticket = NewTicket(owner, "feed", "first");
  struct Step {
    const char* name;
    std::function<void()> act;
    std::function<void(const bj::object&)> check;
  };
  const Step steps[] = {
      {"creation", [] {},
       [&](const bj::object& t) {
         EXPECT_EQ(t.at("state").as_string(), "open");
         EXPECT_EQ(t.at("title").as_string(), "feed");
         EXPECT_EQ(t.at("user").as_string(), owner.user);
       }},
      {"post", [&] { ASSERT_EQ(Post(owner, ticket, "second"), 200); },
       [&](const bj::object& t) { EXPECT_EQ(t.at("top_message").at("message").as_string(), "second"); }},
      {"pick", [&] { ASSERT_EQ(svc_->Pick(ContextOf(admin), PickReq{ticket}).outcome, Outcome::kOk); },
       [&](const bj::object& t) { EXPECT_EQ(t.at("ans").as_string(), admin.user); }},
      {"delegate",
       [&] {
         ASSERT_EQ(svc_->Delegate(ContextOf(admin), DelegateReq{ticket, "other"}).outcome, Outcome::kOk);
       },
       [&](const bj::object& t) { EXPECT_EQ(t.at("ans").as_string(), "other"); }},
      {"vote",
       [&] {
         ASSERT_EQ(svc_->Vote(ContextOf(owner), VoteReq{ticket, 4}).outcome, Outcome::kOk);
       },
       [&](const bj::object& t) { EXPECT_EQ(t.at("rate").as_int64(), 4); }},
      {"close", [&] { ASSERT_EQ(svc_->CloseTicket(ContextOf(owner), CloseTicketReq{ticket}).outcome, Outcome::kOk); },
       [&](const bj::object& t) {
         EXPECT_EQ(t.at("state").as_string(), "close");
         EXPECT_EQ(t.at("top_message").at("message").as_string(), "second");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    auto e = Next(feed);
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(e->error) << e->text;
    ASSERT_TRUE(e->json.is_object());
    const auto& t = e->json.as_object();
    EXPECT_EQ(t.at("id").as_string(), ticket);
    EXPECT_EQ(t.size(), 10u) << "the whole ticket";
    step.check(t);
  }
  EXPECT_FALSE(feed->TryReceive().has_value()) << "one event per change";
  ctx.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }));
}

TEST_F(StreamsTest, MemberFeedStartsWithTwentyOwnTicketsThenFollowsThem) {
  Caller member = Member();
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(
        tickets_->CreateTicket(Context::Background(), member.user, member.session, "t" + std::to_string(i), "m"));
  Caller other = Member();
  std::string foreign = NewTicket(other);
  // The writes above are published before the feed opens: a late publication
  // of one of them may reach a feed as a change (repeated, never lost).
  ASSERT_TRUE(WaitForPublished());

  auto feed = svc_->GetList(ContextOf(member));
  ASSERT_NE(feed, nullptr);
  auto first = Next(feed);
  ASSERT_TRUE(first && !first->error);
  EXPECT_EQ(first->json.at("data").as_array().size(), 20u);
  EXPECT_EQ(first->json.at("count").as_int64(), 25);
  for (const auto& t : first->json.at("data").as_array()) EXPECT_EQ(t.at("user").as_string(), member.user);
  ASSERT_TRUE(WaitForSubscribers(1));

  // Someone else's change first, then the member's own: only the own arrives.
  ASSERT_EQ(Post(other, foreign, "not for the member"), 200);
  std::string own = NewTicket(member, "new one");
  auto change = Next(feed);
  ASSERT_TRUE(change && !change->error);
  EXPECT_EQ(change->json.at("id").as_string(), own);
}

TEST_F(StreamsTest, MemberWithoutTicketsGetsNoListButLaterChanges) {
  Caller member = Member();
  auto feed = svc_->GetList(ContextOf(member));
  ASSERT_NE(feed, nullptr);
  ASSERT_TRUE(WaitForSubscribers(1));
  std::string own = NewTicket(member);
  auto e = Next(feed);
  ASSERT_TRUE(e && !e->error);
  EXPECT_EQ(e->json.at("id").as_string(), own) << "the first event is the new ticket, not a list";
}

TEST_F(StreamsTest, AnonymousFeedSendsOneListAndNothingLater) {
  Caller visitor = Visitor();
  std::string t1 = NewTicket(visitor);
  ASSERT_TRUE(tickets_->CreateTicket(Context::Background(), "", visitor.session, "second", "m"));
  Caller empty_visitor = Visitor();
  ASSERT_TRUE(WaitForPublished());

  auto staff_feed = svc_->GetList(ContextOf(Staff()));
  ASSERT_TRUE(WaitForSubscribers(1));
  auto feed = svc_->GetList(ContextOf(visitor));
  auto empty_feed = svc_->GetList(ContextOf(empty_visitor));
  ASSERT_NE(feed, nullptr);
  ASSERT_NE(empty_feed, nullptr);

  auto list = Next(feed);
  ASSERT_TRUE(list && !list->error);
  EXPECT_EQ(list->json.at("data").as_array().size(), 2u);
  EXPECT_EQ(list->json.at("count").as_int64(), 2);
  ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));

  // A change of the visitor's ticket reaches staff, and not the visitor.
  ASSERT_EQ(Post(visitor, t1, "later"), 200);
  auto seen = Next(staff_feed);
  ASSERT_TRUE(seen && !seen->error);
  EXPECT_EQ(seen->json.at("id").as_string(), t1);
  EXPECT_FALSE(feed->TryReceive().has_value());
  EXPECT_FALSE(empty_feed->TryReceive().has_value()) << "a visitor without tickets gets no event";
  EXPECT_EQ(tickets_->Feed().SubscriberCount(), 1u) << "only the staff feed follows changes";
}

TEST_F(StreamsTest, FeedStoreFailuresEndTheStreamWithTheirText) {
  struct Case {
    const char* name;
    const char* failing;
    bool anonymous;
    std::string error;
  };
  const Case cases[] = {
      {"visitor list", "GetTickets4Sess", true, "no tickets for session"},
      {"member list", "YieldUserTickets", false, "cannot get tickets:injected failure of YieldUserTickets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_->Fail(c.failing);
    auto feed = svc_->GetList(ContextOf(c.anonymous ? Visitor() : Member()));
    ASSERT_NE(feed, nullptr);
    auto e = Next(feed);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->error);
    EXPECT_EQ(e->text, c.error);
  }
}

TEST_F(StreamsTest, SignedInUserWithoutProfileGetsNoRoleInProfile) {
  Caller ghost = {"6081cccc39ea90352d9e67d9", model::NewID()};
  std::string ticket = NewTicket(ghost);
  struct Case {
    const char* name;
    std::function<EventQueuePtr()> open;
  };
  const Case cases[] = {
      {"feed", [&] { return svc_->GetList(ContextOf(ghost)); }},
      {"conversation", [&] { return svc_->Subscribe(ContextOf(ghost, ticket)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = c.open();
    ASSERT_NE(q, nullptr);
    auto e = Next(q);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->error);
    EXPECT_EQ(e->text, "no role in profile");
  }
  EXPECT_EQ(lines_.Count("TOV ERR mongo: no documents in result"), 1u);
  EXPECT_EQ(lines_.Count("ALL TICKETS Sess  " + ghost.user + " "), 1u);
}

TEST_F(StreamsTest, ConversationReplaysStoredMessagesInOrderBeforeLiveOnes) {
  Caller visitor = Visitor();
  std::string ticket = NewTicket(visitor, "t", "one");
  ASSERT_EQ(Post(visitor, ticket, "two"), 200);
  ASSERT_EQ(Post(visitor, ticket, "three"), 200);
  auto stored = Ids(StoredMessages(ticket));
  ASSERT_EQ(stored.size(), 3u);

  Context ctx = ContextOf(visitor, ticket);
  auto q = svc_->Subscribe(ctx);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(ReadMessageIds(q, 3), stored);
  ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));
  EXPECT_EQ(lines_.Count("OOOOOOLd"), 3u);
  EXPECT_EQ(lines_.StartingWith("SESS Subsc &{").size(), 1u);

  ASSERT_EQ(Post(visitor, ticket, "four"), 200);
  auto live = Next(q);
  ASSERT_TRUE(live && !live->error);
  EXPECT_EQ(live->json.at("message").as_string(), "four");
  EXPECT_EQ(live->json.at("ticket_id").as_string(), ticket);
  EXPECT_FALSE(q->TryReceive().has_value());

  ctx.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }));
}

// A stream that has gone live keeps the request's cancellation, not its
// values: the claims (and what else the chain carried) are gone while the
// stream goes on delivering, and the request's end still ends it.
TEST_F(StreamsTest, ALiveStreamKeepsNoneOfTheRequestsValues) {
  Caller member = Member();
  std::string ticket = NewTicket(member, "t", "one");
  struct Case {
    const char* name;
    Caller who;
    bool feed;
  };
  const Case cases[] = {{"visitor conversation", Visitor(), false},
                        {"member conversation", member, false},
                        {"staff conversation", Staff(), false},
                        {"member feed", member, true},
                        {"staff feed", Staff(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string own = c.who.user.empty() ? NewTicket(c.who, "v", "one") : ticket;
    std::optional<Context> ctx = ContextOf(c.who, own);
    auto extra = std::make_shared<std::string>("carried by the request");
    std::weak_ptr<std::string> extra_seen = extra;
    ctx = ctx->WithValue("extra", std::move(extra));
    std::weak_ptr<jwt::JwtAdapter> claims = jwt::SessionOf(*ctx);
    ASSERT_FALSE(claims.expired());
    Context end = ctx->Cancellation();
    auto q = c.feed ? svc_->GetList(*ctx) : svc_->Subscribe(*ctx);
    ASSERT_NE(q, nullptr);
    ctx.reset();
    ASSERT_TRUE(WaitForSubscribers(1));
    ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));
    // What the start sent (the first list, the replay).
    while (q->TryReceive()) {
    }
    // (The start's job lets go of its copy of the claims as it ends.)
    EXPECT_TRUE(WaitUntil([&] { return claims.expired(); }));
    EXPECT_TRUE(extra_seen.expired());

    ASSERT_EQ(Post(c.who, own, "live"), 200);
    bool live = false;
    for (int i = 0; i < 3 && !live; ++i) {  // a feed also sees the ticket's own change
      auto e = Next(q);
      ASSERT_TRUE(e && !e->error);
      live = e->text.find("live") != std::string::npos;
    }
    EXPECT_TRUE(live);
    end.Cancel();
    EXPECT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }));
  }
}

// Writes that race with the replay: every message arrives exactly once,
// stored ones first and in order; a change of a replayed message still
// arrives as a change.
TEST_F(TightStreamsTest, ConversationDeliversEachMessageOnceAcrossTheReplay) {
  struct Case {
    const char* name;
    bool before_replay;  // the write happens after subscribing, before the replay reads
    bool change_first;   // the write is a changed copy of the first message
  };
  const Case cases[] = {
      {"posted before the replay reads", true, false},
      {"posted while the replay waits for the client", false, false},
      {"first message changed before the replay reads", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller member = Member();
    std::string ticket = NewTicket(member, "t", "one");
    ASSERT_EQ(Post(member, ticket, "two"), 200);
    ASSERT_EQ(Post(member, ticket, "three"), 200);
    auto stored = StoredMessages(ticket);
    ASSERT_EQ(stored.size(), 3u);
    // The store publishes its writes after answering them: a change published
    // straight to the feed below must not overtake the publication of the
    // message it changes.
    ASSERT_TRUE(WaitForPublished());

    std::string extra_id;
    auto write = [&] {
      if (c.change_first) {
        model::Message changed = stored[0];
        changed.Shown[member.user] = 1;
        extra_id = changed.ID;
        tickets_->Feed().PublishMessage(changed);
      } else {
        auto m = tickets_->PutMessage(Context::Background(), "raced", member.user, member.session, ticket, {});
        ASSERT_TRUE(m);
        extra_id = m->ID;
      }
    };
    if (c.before_replay) probe_->before_replay = write;
    Context ctx = ContextOf(member, ticket);
    auto q = svc_->Subscribe(ctx);
    ASSERT_NE(q, nullptr);
    if (!c.before_replay) {
      // The queue holds one value: the replay is held up by this reader.
      ASSERT_TRUE(
          WaitUntil([&] { return probe_->Calls("YieldMessages") > 0 && tickets_->Feed().SubscriberCount() > 0; }));
      write();
    }

    std::vector<std::string> got = ReadMessageIds(q, 4);
    probe_->before_replay = nullptr;  // it has run: the replay is over
    std::vector<std::string> want = Ids(stored);
    want.push_back(extra_id);
    EXPECT_EQ(got, want);
    ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));

    // Nothing else is queued: the next event is the next post.
    ASSERT_EQ(Post(member, ticket, "after"), 200);
    auto next = Next(q);
    ASSERT_TRUE(next && !next->error);
    EXPECT_EQ(next->json.at("message").as_string(), "after");
    ctx.Cancel();
    ASSERT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }));
  }
}

// With a store that answers inline, a conversation's lookups and first page
// (two messages here) run on the calling thread: the page is queued before
// Subscribe returns, a longer replay goes on on the pool, and a write that
// lands while the first page is read is delivered once, in order.
class InlineStreamsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    probe_->inline_lookups = true;
  }
  ServiceOptions Options() override {
    ServiceOptions o = ServiceTest::Options();
    o.inline_replay_page = 2;
    return o;
  }
};

TEST_F(InlineStreamsTest, TheFirstPageIsQueuedAtOnceAndTheReplayGoesLiveWithNothingLostOrRepeated) {
  enum class Write { kNone, kPost, kChangeFirst };
  struct Case {
    const char* name;
    bool member;
    std::size_t stored;  // messages before the stream opens
    Write during_read;   // after subscribing, before the first page is read
  };
  const Case cases[] = {
      {"visitor, one message", false, 1, Write::kNone},
      {"visitor, a post lands during the read", false, 1, Write::kPost},
      {"member, a changed copy of the first lands during the read", true, 1, Write::kChangeFirst},
      {"member, longer than the first page", true, 5, Write::kNone},
      {"member, longer, a post lands during the read", true, 5, Write::kPost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller who = c.member ? Member() : Visitor();
    std::string ticket = NewTicket(who, "t", "m0");
    for (std::size_t i = 1; i < c.stored; ++i) ASSERT_EQ(Post(who, ticket, "m" + std::to_string(i)), 200);
    auto stored = StoredMessages(ticket);
    ASSERT_EQ(stored.size(), c.stored);
    ASSERT_TRUE(WaitForPublished());  // a change published below comes after the store's own

    std::string extra;
    probe_->before_replay = [&] {
      if (c.during_read == Write::kPost) {
        auto m = tickets_->PutMessage(Context::Background(), "raced", who.user, who.session, ticket, {});
        ASSERT_TRUE(m);
        extra = m->ID;
      } else if (c.during_read == Write::kChangeFirst) {
        model::Message changed = stored[0];
        changed.Shown[who.user] = 1;
        extra = changed.ID;
        tickets_->Feed().PublishMessage(changed);
      }
    };
    const int inline_reads = probe_->Calls("YieldMessagesAfterInline");
    Context ctx = ContextOf(who, ticket);
    auto q = svc_->Subscribe(ctx);
    probe_->before_replay = nullptr;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(probe_->Calls("YieldMessagesAfterInline") - inline_reads, 1) << "one page read on this thread";
    auto first = q->TryReceive();
    ASSERT_TRUE(first.has_value()) << "the first page was queued before Subscribe returned";

    std::vector<std::string> want = Ids(stored);
    if (!extra.empty()) want.push_back(extra);
    std::vector<std::string> got;
    if (const auto* f = std::get_if<Frame>(&*first)) got.emplace_back(bj::parse(*f->json).at("id").as_string());
    auto rest = ReadMessageIds(q, want.size() - 1);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want);
    ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));

    // Nothing else is queued: the next event is the next post.
    ASSERT_EQ(Post(who, ticket, "after"), 200);
    auto next = Next(q);
    ASSERT_TRUE(next && !next->error);
    EXPECT_EQ(next->json.at("message").as_string(), "after");
    EXPECT_FALSE(q->TryReceive().has_value());
    ctx.Cancel();
    ASSERT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }));
  }
}

// The store answers a writer before its change is published, so a replay
// can read a message whose change is published only after the replay is
// over: that change is not sent again, and a message written after the
// replay's read but published at the same late moment is not lost.
TEST_F(StreamsTest, AChangePublishedLateIsNeitherLostNorRepeated) {
  // The replay read on the pool, then on the calling thread.
  for (bool here : {false, true}) {
    SCOPED_TRACE(here ? "read here" : "read on the pool");
    probe_->inline_lookups = here;
    Caller member = Member();
    std::string ticket = NewTicket(member, "t", "one");
    std::string other = NewTicket(member, "o", "x");
    // A subscriber of another ticket holds the feed's publishing thread: every
    // publication after that one waits.
    std::mutex mu;
    std::condition_variable cv;
    bool hold = true, holding = false;
    auto release = [&] {
      {
        std::lock_guard lk(mu);
        hold = false;
      }
      cv.notify_all();
    };
    struct Release {
      std::function<void()> fn;
      ~Release() { fn(); }
    } released{release};
    auto blocker = tickets_->Feed().SubscribeMessages(other, [&](const dal::MessageChange&) {
      std::unique_lock lk(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
    });
    ASSERT_EQ(Post(member, other, "hold"), 200);
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return holding; }));
    }
    ASSERT_EQ(Post(member, ticket, "two"), 200) << "answered while its change waits";

    Context ctx = ContextOf(member, ticket);
    auto q = svc_->Subscribe(ctx);
    ASSERT_NE(q, nullptr);
    auto stored = Ids(StoredMessages(ticket));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(ReadMessageIds(q, 2), stored) << "the replay read the unpublished message";
    ASSERT_EQ(Post(member, ticket, "three"), 200);  // after the replay's read, published late too
    EXPECT_FALSE(Next(q, 100ms).has_value());

    release();
    auto late = Next(q);
    ASSERT_TRUE(late && !late->error);
    EXPECT_EQ(late->json.at("message").as_string(), "three");
    ASSERT_EQ(Post(member, ticket, "four"), 200);
    auto live = Next(q);
    ASSERT_TRUE(live && !live->error);
    EXPECT_EQ(live->json.at("message").as_string(), "four") << "nothing repeated in between";
    EXPECT_FALSE(q->TryReceive().has_value());
    blocker->Cancel();
    ctx.Cancel();
    EXPECT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }));
  }
}

TEST_F(StreamsTest, ChangeOfAReplayedMessageArrivesWhole) {
  Caller member = Member();
  std::string ticket = NewTicket(member, "t", "one");
  // The store publishes its writes after answering them; the change below
  // is published straight to the feed and must come after the ticket's own.
  ASSERT_TRUE(WaitForPublished());
  auto q = svc_->Subscribe(ContextOf(member, ticket));
  ASSERT_EQ(ReadMessageIds(q, 1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));

  model::Message changed = StoredMessages(ticket)[0];
  changed.Shown["someone"] = 2;
  tickets_->Feed().PublishMessage(changed);
  auto e = Next(q);
  ASSERT_TRUE(e && !e->error);
  EXPECT_EQ(e->json.at("id").as_string(), changed.ID);
  EXPECT_EQ(e->json.at("shown").at("someone").as_int64(), 2);
}

TEST_F(StreamsTest, ConversationRightChecks) {
  Caller visitor = Visitor();
  Caller member = Member();
  std::string visitor_ticket = NewTicket(visitor);
  std::string member_ticket = NewTicket(member);
  struct Case {
    const char* name;
    Caller who;
    std::optional<std::string> ticket;
    std::string error;
  };
  const Case cases[] = {
      {"visitor, other session's ticket", Visitor(), visitor_ticket, "no tickets 4 session"},
      {"visitor, no ticket parameter", visitor, std::nullopt, "no tickets 4 session"},
      {"member, other user's ticket", Member(), member_ticket, "no tickets 4 user"},
      {"member, visitor's ticket", member, visitor_ticket, "no tickets 4 user"},
  };
  for (bool here : {false, true}) {
    probe_->inline_lookups = here;  // the checks on the pool, then on the calling thread
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (here ? ", checked here" : ", checked on the pool"));
      auto q = svc_->Subscribe(ContextOf(c.who, c.ticket));
      ASSERT_NE(q, nullptr);
      auto e = Next(q);
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE(e->error);
      EXPECT_EQ(e->text, c.error);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));
  EXPECT_EQ(tickets_->Feed().SubscriberCount(), 0u) << "refused streams follow nothing";
  EXPECT_EQ(probe_->Calls("YieldMessages"), 0);
}

TEST_F(StreamsTest, StaffFollowsAnyTicketAlsoWithoutAParameter) {
  Caller admin = Staff();
  std::string ticket = NewTicket(Visitor(), "t", "hello");
  auto q = svc_->Subscribe(ContextOf(admin, ticket));
  EXPECT_EQ(ReadMessageIds(q, 1).size(), 1u);

  auto bare = svc_->Subscribe(ContextOf(admin));
  ASSERT_NE(bare, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));
  EXPECT_FALSE(bare->TryReceive().has_value());
  EXPECT_FALSE(bare->Closed()) << "stays open with nothing to send";
  EXPECT_EQ(tickets_->Feed().SubscriberCount(), 2u);
}

TEST_F(StreamsTest, ReplayFailureEndsTheStreamWithItsText) {
  struct Case {
    const char* name;
    bool member;
    std::size_t one_lines;
  };
  const Case cases[] = {{"visitor", false, 0}, {"member", true, 1}};
  probe_->Fail("YieldMessages");
  for (const auto& c : cases)
    for (bool here : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (here ? ", read here" : ", read on the pool"));
      probe_->inline_lookups = here;
      Caller who = c.member ? Member() : Visitor();
      std::string ticket = NewTicket(who);
      auto before = lines_.Count("1 injected failure of YieldMessages");
      auto q = svc_->Subscribe(ContextOf(who, ticket));
      auto e = Next(q);
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE(e->error);
      EXPECT_EQ(e->text, "cannot read messages injected failure of YieldMessages");
      EXPECT_EQ(lines_.Count("1 injected failure of YieldMessages") - before, c.one_lines);
    }
}

TEST_F(TightStreamsTest, MemberReplayCutOffByAClosedQueueSaysSo) {
  Caller member = Member();
  std::string ticket = NewTicket(member, "t", "one");
  ASSERT_EQ(Post(member, ticket, "two"), 200);
  ASSERT_EQ(Post(member, ticket, "three"), 200);
  auto q = svc_->Subscribe(ContextOf(member, ticket));
  ASSERT_TRUE(WaitUntil([&] { return probe_->Calls("YieldMessages") == 1; }));
  q->Close();  // as the adapter does when the client goes away
  ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));
  EXPECT_EQ(lines_.Count("tovane panic stream closed"), 1u);
  q.reset();
  EXPECT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }));
}

TEST_F(TightStreamsTest, ClientThatFallsBehindIsEnded) {
  struct Case {
    const char* name;
    std::function<EventQueuePtr(const std::string& ticket, const Caller& owner)> open;
    bool first_event;  // a first list or a replay comes before the live phase
    std::string line;
  };
  const Case cases[] = {
      {"staff feed", [&](auto&, auto&) { return svc_->GetList(ContextOf(Staff())); }, false,
       "AllTicketsRec stream fell behind"},
      {"member feed", [&](auto&, auto& owner) { return svc_->GetList(ContextOf(owner)); }, true,
       "USERTICKS stream fell behind"},
      {"conversation", [&](auto& ticket, auto&) { return svc_->Subscribe(ContextOf(Staff(), ticket)); }, true,
       "4 stream fell behind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller owner = Member();
    std::string ticket = NewTicket(owner);
    // The ticket's creation is published after its answer: once it is, the
    // stream goes live as soon as its first list or replay is taken.
    ASSERT_TRUE(WaitForPublished());
    auto q = c.open(ticket, owner);
    ASSERT_NE(q, nullptr);
    // Take the first list or replay, then stop reading.
    if (c.first_event) ASSERT_TRUE(Next(q).has_value());
    ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0 && tickets_->Feed().SubscriberCount() == 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(owner, ticket, "flood"), 200);
    // Posts are answered before their changes are published.
    EXPECT_TRUE(WaitUntil([&] { return q->Overflowed(); }));
    EXPECT_TRUE(WaitUntil([&] { return lines_.Count(c.line) >= 1; }));
    EXPECT_EQ(lines_.Count(c.line), 1u);
    q.reset();
    ASSERT_TRUE(WaitUntil([&] { return tickets_->Feed().SubscriberCount() == 0; }))
        << "letting go of the queue ends the subscription";
  }
}

}  // namespace
}  // namespace tovane::service::testbench

namespace tovane::service::testbench {
namespace {

TEST_F(StalledStreamsTest, AStalledClientEndsItsOwnStreamAndFreesTheThread) {
  Caller member = Member();
  std::string ticket = NewTicket(member, "t", "one");
  ASSERT_EQ(Post(member, ticket, "two"), 200);
  ASSERT_EQ(Post(member, ticket, "three"), 200);
  auto stalled = svc_->Subscribe(ContextOf(member, ticket));
  ASSERT_NE(stalled, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return stalled->Overflowed(); }));
  ASSERT_TRUE(WaitUntil([&] { return svc_->PendingStreamJobs() == 0; }));
  EXPECT_EQ(lines_.Count("tovane panic stream closed"), 1u);
  // What was queued before the end still comes out; then nothing.
  auto first = stalled->TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(stalled->TryReceive().has_value());

  // Another stream of the same ticket is not held back.
  auto reader = svc_->Subscribe(ContextOf(member, ticket));
  EXPECT_EQ(ReadMessageIds(reader, 3).size(), 3u);
}

}  // namespace
}  // namespace tovane::service::testbench

#include "http_adapters/sse_adapter.hpp"
#include "http_testing.hpp"

namespace tovane::service::testbench {
namespace {

using Clock = std::chrono::steady_clock;

// Small replay pages, so that a long conversation spans many of them.
class PagedStreamsTest : public ServiceTest {
 protected:
  static constexpr std::size_t kPageBytes = 64 * 1024;
  ServiceOptions Options() override {
    ServiceOptions o = ServiceTest::Options();
    o.replay_page = 8;
    o.replay_page_bytes = kPageBytes;
    return o;
  }

  // A conversation of `n` messages of `size` bytes each; their ids in order.
  std::pair<std::string, std::vector<std::string>> LongTicket(const Caller& owner, std::size_t n, std::size_t size) {
    std::string ticket = NewTicket(owner, "long", "first");
    const std::string text(size, 'm');
    for (std::size_t i = 1; i < n; ++i) {
      auto m = tickets_->PutMessage(Context::Background(), text, owner.user, owner.session, ticket, {});
      EXPECT_TRUE(m);
    }
    return {ticket, Ids(StoredMessages(ticket))};
  }

  // The event-stream route of `emit` as the server runs it, for `who`.
  http::Handler Route(DataEmitter emit, const Caller& who) {
    auto claims = std::make_shared<jwt::JwtAdapter>();
    claims->ID = model::NewID();
    claims->User = who.user;
    claims->Session = who.session;
    http::Handler sse = http_adapters::SseWrapper(std::move(emit));
    return [sse, claims](http::ResponseWriter& w, http::Request& req) {
      req.ctx = req.ctx.WithValue(jwt::kContextKey, claims);
      return sse(w, req);
    };
  }
};

// 100 clients that read nothing of a long conversation: no job waits for
// them, each stream holds about a page, and a stream of another ticket gets
// its first event at once. A client that reads again gets all, in order.
TEST_F(PagedStreamsTest, ClientsThatReadNothingHoldNoThreadAndAboutAPageEach) {
  Caller owner = Member();
  auto [ticket, stored] = LongTicket(owner, 100, 16 * 1024);
  ASSERT_EQ(stored.size(), 100u);
  std::vector<EventQueuePtr> stalled;
  for (int i = 0; i < 100; ++i) {
    auto q = svc_->Subscribe(ContextOf(Caller{owner.user, model::NewID()}, ticket));
    ASSERT_NE(q, nullptr);
    stalled.push_back(q);
  }
  ASSERT_TRUE(WaitUntil([&] {
    if (svc_->PendingStreamJobs() != 0) return false;
    for (const auto& q : stalled)
      if (q->QueuedBytes() == 0) return false;
    return true;
  }));
  for (const auto& q : stalled) {
    EXPECT_LE(q->QueuedBytes(), 2 * kPageBytes + 20 * 1024) << "a stalled replay holds a page or two, not 1.6 MB";
    EXPECT_FALSE(q->Closed());
  }

  Caller visitor = Visitor();
  std::string other = NewTicket(visitor, "t", "hello");
  auto q = svc_->Subscribe(ContextOf(visitor, other));
  ASSERT_NE(q, nullptr);
  auto first = Next(q, 100ms);
  ASSERT_TRUE(first.has_value()) << "another ticket's first event waited behind clients that read nothing";
  ASSERT_FALSE(first->error) << first->text;
  EXPECT_EQ(first->json.at("message").as_string(), "hello");

  EXPECT_EQ(ReadMessageIds(stalled[0], 100), stored);
  EXPECT_FALSE(stalled[0]->TryReceive().has_value());
}

// A client that stops reading during the replay of a long conversation
// (20 MB) is disconnected once a write has waited for the write limit, and
// everything of its stream goes away.
TEST_F(PagedStreamsTest, AClientThatStopsReadingDuringALongReplayIsDisconnected) {
  Caller owner = Member();
  auto [ticket, stored] = LongTicket(owner, 200, 100 * 1024);
  http::ServerOptions opts;
  opts.write_timeout = 300ms;
  http::testing::TestServer server(Route([this](const Context& c) { return svc_->Subscribe(c); }, owner), opts);
  http::testing::RawClient client(server.Port());
  ASSERT_TRUE(client.Send(http::testing::RequestText("GET", "/support/ticket?ticket=" + ticket)));
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(WaitUntil([&] { return svc_->OpenStreams() == 1; }));
  // Nothing more is read.
  EXPECT_TRUE(WaitUntil([&] { return server.Get().OpenConnections() == 0; }, 15'000ms));
  EXPECT_TRUE(WaitUntil([&] {
    return svc_->OpenStreams() == 0 && svc_->PendingStreamJobs() == 0 && tickets_->Feed().SubscriberCount() == 0;
  }));
}

// Every stream's headers go out at once, also when it has nothing to send
// yet (the ping is ten seconds away).
TEST_F(PagedStreamsTest, EveryStreamSendsItsHeadersAtOnce) {
  struct Case {
    const char* name;
    Caller who;
  };
  const Case cases[] = {{"staff feed", Staff()}, {"member feed without tickets", Member()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::TestServer server(Route([this](const Context& ctx) { return svc_->GetList(ctx); }, c.who));
    http::testing::RawClient client(server.Port());
    ASSERT_TRUE(client.Send(http::testing::RequestText("GET", "/support/subscribe")));
    auto head = client.ReadHead(1000ms);
    ASSERT_TRUE(head) << "no headers before the first ping";
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_FALSE(client.AnyBytesWithin(50ms));
  }
}

TEST_F(StreamsTest, ASessionHoldsAtMostItsStreamLimit) {
  Caller member = Member();
  std::string ticket = NewTicket(member);
  std::vector<EventQueuePtr> open;
  for (int i = 0; i < 16; ++i) {
    auto q = i % 2 ? svc_->GetList(ContextOf(member)) : svc_->Subscribe(ContextOf(member, ticket));
    ASSERT_NE(q, nullptr);
    open.push_back(q);
  }
  for (auto open_one : {std::function<void()>([&] { svc_->Subscribe(ContextOf(member, ticket)); }),
                        std::function<void()>([&] { svc_->GetList(ContextOf(member)); })}) {
    try {
      open_one();
      ADD_FAILURE() << "a 17th stream of one session was opened";
    } catch (const StreamRefused& refused) {
      EXPECT_EQ(refused.status, 429);
      EXPECT_GT(refused.retry_after_seconds, 0);
    }
  }
  EXPECT_EQ(svc_->OpenStreams(), 16u);
  // Another session of the same user is not affected.
  EXPECT_NE(svc_->Subscribe(ContextOf(Caller{member.user, model::NewID()}, ticket)), nullptr);

  // A stream that ends makes room for the next.
  open.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return svc_->OpenStreams() == 15u; }));
  EXPECT_NE(svc_->Subscribe(ContextOf(member, ticket)), nullptr);
}

}  // namespace
}  // namespace tovane::service::testbench
