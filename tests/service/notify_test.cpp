// The staff notification after ticket creation and posting: who is
// announced, with which text, which lookups are made, and what a failing or
// slow notifier does.
#include "model/id.hpp"
#include "service_fixture.hpp"

namespace tovane::service::testbench {
namespace {

const std::string kUserText42 = "Поступило новое сообщение от пользователя 42 с почтой anna@example.org";
const std::string kUnregistered = "Поступило новое сообщение от незарегистриованного пользователя";
const std::string kNoIdentity = "CAN NOT NOTIFY mongo: no documents in result";

using NotifyTest = ServiceTest;

TEST_F(NotifyTest, WhoIsAnnouncedAndWithWhichText) {
  // A stored role whose name is "Admin". Its poster is expected to cause neither a send nor a
  // lookup: in the table only the user role, an empty role, a missing profile and an anonymous
  // visitor lead to an announcement.
  const std::string capital_role = "6081aaaa39ea90352d9e67d9";
  ASSERT_TRUE(profiles_->InsertRole(Context::Background(), profile::Role{capital_role, "Admin", ""}));
  struct Case {
    const char* name;
    // A function rather than a value, so that the profile is created only when its row runs.
    std::function<Caller()> poster;
    bool notifier_fails;
    std::vector<std::string> sends;  // per post
    std::vector<std::string> lines;  // per post
    int identity_lookups;            // per post
  };
  const Case cases[] = {
      {"user with identity",
       [&] {
         return Caller{NewUser(profile::kUserRoleID, "anna@example.org", 42), "s"};
       },
       false,
       {kUserText42},
       {},
       1},
      {"profile without role, with identity",
       [&] {
         return Caller{NewUser("", "anna@example.org", 42), "s"};
       },
       false,
       {kUserText42},
       {},
       1},
      {"user without identity",
       [&] {
         return Caller{NewUser(profile::kUserRoleID), "s"};
       },
       false,
       {kUnregistered},
       {kNoIdentity},
       1},
      {"no profile at all",
       [] {
         return Caller{"6081dddd39ea90352d9e67d9", "s"};
       },
       false,
       {kUnregistered},
       {kNoIdentity},
       1},
      {"anonymous visitor", [] { return Visitor(); }, false, {kUnregistered}, {}, 0},
      {"admin",
       [&] {
         return Caller{NewUser(profile::kAdminRoleID, "boss@example.org", 1), "s"};
       },
       false,
       {},
       {},
       0},
      {"manager",
       [&] {
         return Caller{NewUser(profile::kManagerRoleID, "m@example.org", 2), "s"};
       },
       false,
       {},
       {},
       0},
      {"other role",
       [&] {
         return Caller{NewUser(capital_role, "x@example.org", 3), "s"};
       },
       false,
       {},
       {},
       0},
      {"failing notifier",
       [&] {
         return Caller{NewUser(profile::kUserRoleID, "anna@example.org", 42), "s"};
       },
       true,
       {kUserText42},
       {"CAN NOT NOTIFY telegram: 502 Bad Gateway"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller poster = c.poster();
    // Replaces the placeholder "s" of the rows, so that no two rows share a session.
    poster.session = model::NewID();
    // Set on every row, so a failure switched on by one row does not carry over to the next. The
    // failing row still expects its text among the sends: the notifier records a message even when
    // it reports an error.
    notifier_->fail_ = c.notifier_fails;
    // Sends, lines and lookups pile up over the rows, so each row compares only what was added
    // after these marks.
    auto sends_before = notifier_->SentMessages().size();
    auto lines_before = lines_.All().size();
    auto lookups_before = probe_->Calls("GetAdditionalData");

    std::string ticket = NewTicket(poster);        // one notification
    ASSERT_EQ(Post(poster, ticket, "more"), 200);  // and another
    // Notifications run on the pool's threads; without draining, the counts below could be read
    // too early.
    ASSERT_TRUE(svc_->DrainNotifications(5000ms));

    auto sent = notifier_->SentMessages();
    std::vector<std::string> texts;
    for (std::size_t i = sends_before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].chat, -100123);
      texts.push_back(sent[i].text);
    }
    std::vector<std::string> want_sends;
    // Creating and posting notify once each, hence the doubling. For "user without identity" this
    // gives the unregistered text twice, for "admin" an empty list, which requires that nothing
    // was sent.
    for (int post = 0; post < 2; ++post) want_sends.insert(want_sends.end(), c.sends.begin(), c.sends.end());
    EXPECT_EQ(texts, want_sends);

    auto all = lines_.All();
    std::vector<std::string> new_lines;
    for (std::size_t i = lines_before; i < all.size(); ++i)
      if (all[i].rfind("CAN NOT NOTIFY", 0) == 0) new_lines.push_back(all[i]);
    std::vector<std::string> want_lines;
    for (int post = 0; post < 2; ++post) want_lines.insert(want_lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(new_lines, want_lines);
    EXPECT_EQ(probe_->Calls("GetAdditionalData") - lookups_before, 2 * c.identity_lookups);
  }
}

TEST_F(NotifyTest, WithoutNotifierTheLookupsStillHappen) {
  // Rebuilds the service without a notifier. The fixture's notifier_ stays alive but unconnected,
  // so its empty list at the end shows that nothing was sent.
  MakeService(nullptr);
  Caller with_identity{NewUser(profile::kUserRoleID, "anna@example.org", 42), model::NewID()};
  Caller without_identity{NewUser(profile::kUserRoleID), model::NewID()};
  NewTicket(with_identity);
  NewTicket(without_identity);
  ASSERT_TRUE(svc_->DrainNotifications(5000ms));
  EXPECT_EQ(probe_->Calls("GetAdditionalData"), 2);
  EXPECT_EQ(lines_.Count(kNoIdentity), 1u);
  EXPECT_TRUE(notifier_->SentMessages().empty());
}

// The lookups behind a notification, seen through the profile store's own
// events: a visitor without a user is no staff without asking the store; a
// user without a profile is still looked up, and the failed lookup is an
// expected outcome (no stack trace).
TEST_F(NotifyTest, AVisitorWithoutAUserIsNotLookedUp) {
  // Keeps, for each failed profile lookup, whether the store marked it as expected, and drops the
  // other entries.
  struct TracingSink final : public eventlog::Sink {
    void Write(eventlog::Level, std::string_view, std::string_view message, const eventlog::Fields&,
               const std::source_location&) override {
      // Passes plain entries through WriteEntry with default traits, so there is one place that
      // filters and records. Level and location are ignored there, so the values given here do not
      // matter.
      WriteEntry(eventlog::Level::kError, "", message, {}, std::source_location::current(), {});
    }
    void WriteEntry(eventlog::Level, std::string_view, std::string_view message, const eventlog::Fields&,
                    const std::source_location&, eventlog::EntryTraits traits) override {
      std::lock_guard lock(mu);
      if (message == "profile/dal!ErrorGetProfile") lookups_failed.push_back(traits.expected);
    }
    std::vector<bool> Failed() {
      std::lock_guard lock(mu);
      return lookups_failed;
    }
    std::mutex mu;
    std::vector<bool> lookups_failed;  // whether each failure was an expected one
  };
  auto sink = std::make_shared<TracingSink>();
  // A second store on the fixture's own database file: it sees the same profiles, but its events
  // go to the sink.
  auto watched =
      profile::SqliteProfileStore::Open(Context::Background(), eventlog::Logger(sink), profile::MongoDbOptions{},
                                        (dir_.path() / embeddedDbName()).string());
  ASSERT_TRUE(watched) << watched.error().message;
  svc_ = std::make_unique<Tovane>(eventlog::Logger(events_), *probe_, **watched, *blobs_, notifier_, *pool_, Options());

  Caller visitor = Visitor();
  std::string ticket = NewTicket(visitor);
  ASSERT_EQ(Post(visitor, ticket, "more"), 200);
  ASSERT_TRUE(svc_->DrainNotifications(5000ms));
  EXPECT_EQ(sink->Failed(), std::vector<bool>{});
  ASSERT_EQ(notifier_->SentMessages().size(), 2u);
  EXPECT_EQ(notifier_->SentMessages()[1].text, kUnregistered);

  Caller stranger{"6081dddd39ea90352d9e67d9", model::NewID()};  // a user id without a profile
  NewTicket(stranger);
  ASSERT_TRUE(svc_->DrainNotifications(5000ms));
  // The same outcome as the visitor's, and the store was asked.
  ASSERT_EQ(notifier_->SentMessages().size(), 3u);
  EXPECT_EQ(notifier_->SentMessages()[2].text, kUnregistered);
  // The test fixes no number of lookups, only that there was at least one and that each was marked
  // as expected.
  EXPECT_FALSE(sink->Failed().empty());
  for (bool expected : sink->Failed()) EXPECT_TRUE(expected);
  // The service was built on the local store, so it has to go before that store leaves scope; the
  // fixture's member would outlive it.
  svc_.reset();
}

class BusyNotifyTest : public ServiceTest {
 protected:
  // One thread and one queue slot, so a third notification is refused while two are pending, and a
  // short grace period so that shutdown soon cancels a held send.
  ServiceOptions Options() override {
    ServiceOptions o = ServiceTest::Options();
    o.notify_threads = 1;
    o.notify_queue = 1;
    o.shutdown_grace = 10ms;
    return o;
  }
};

TEST_F(BusyNotifyTest, AFullQueueDropsTheNotificationAndTheAnswerDoesNotWait) {
  auto held = std::make_shared<HeldNotifier>();
  MakeService(held);
  Caller visitor = Visitor();
  std::string ticket = NewTicket(visitor);  // its notification holds the one thread
  // The first send must have left the queue before the next post; otherwise "queued" would find
  // the slot taken and be dropped too.
  ASSERT_TRUE(held->WaitEntered(1));
  EXPECT_EQ(Post(visitor, ticket, "queued"), 200);   // waits in the queue
  EXPECT_EQ(Post(visitor, ticket, "dropped"), 200);  // finds the queue full
  EXPECT_EQ(lines_.Count("CAN NOT NOTIFY notification queue is full"), 1u);
  held->Release();
  EXPECT_TRUE(held->WaitEntered(2));
  EXPECT_TRUE(svc_->DrainNotifications(5000ms));
}

TEST_F(BusyNotifyTest, ShutdownEndsASendThatOutlastsTheGracePeriod) {
  auto held = std::make_shared<HeldNotifier>();
  MakeService(held);
  NewTicket(Visitor());
  ASSERT_TRUE(held->WaitEntered(1));
  svc_->Shutdown();  // grace of 10 ms, then the send's context ends
  EXPECT_EQ(held->Cancelled(), 1);
  Caller late = Visitor();
  NewTicket(late);  // after shutdown nothing is queued any more
  // A notification refused after shutdown is reported with the same line as a full queue.
  EXPECT_EQ(lines_.Count("CAN NOT NOTIFY notification queue is full"), 1u);
}

TEST(StdoutLinesTest, WritesTheLineAndALineFeed) {
  ::testing::internal::CaptureStdout();
  StdoutLines()("CAN NOT NOTIFY x");
  StdoutLines()("OOOOOOLd");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CAN NOT NOTIFY x\nOOOOOOLd\n");
}

TEST(BoundedPoolTest, RefusesWorkBeyondItsThreadsAndQueue) {
  BoundedPool pool(1, 1, "test-pool");
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, go = false;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.TryPost([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    ++ran;
  }));
  {
    std::unique_lock lock(mu);
    // Makes sure the first task has left the queue for the thread, so that the next one takes the
    // single slot and the third finds none.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started; }));
  }
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));   // waits in the queue
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));  // no room
  EXPECT_FALSE(pool.Drain(0ms));
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so the waiting task cannot check it, miss the signal and sleep on.
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.Drain(5000ms));
  EXPECT_EQ(ran.load(), 2);
  pool.Stop();
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
}

}  // namespace
}  // namespace tovane::service::testbench
