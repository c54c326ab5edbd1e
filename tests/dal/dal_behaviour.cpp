/*
 * Checks one contract for the data store against whichever adapters a test binary plugs in: each
 * test gets its store from the adapter given as the parameter, writes through the DAL interface
 * and reads back what was stored. Several tests count or list the whole store, so an adapter has
 * to open one without tickets or messages. Watch tests run the watch on a second thread through
 * Watcher, which returns from construction only when the watch is ready, so writes made afterwards
 * belong to it. Stored times have millisecond precision, which is why tests step the clock between
 * writes and cut returned times before comparing them.
 */
#include "dal/dal_behaviour.hpp"
#include "support/feed_watch.hpp"
#include "support/status_matchers.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace tovane::dal::testing {

// GoogleTest reports a failure for a parameterized suite that no one instantiates. This line lets
// the tests be linked into a binary that has no adapter for them.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DalBehaviour);

// A fatal failure here makes GoogleTest skip the test body, so tests use dal() without checking
// for a store. TearDown still runs after it, with a null pointer to reset.
void DalBehaviour::SetUp() {
  store_ = GetParam().open();
  ASSERT_NE(store_, nullptr) << "the adapter could not open a store";
}

void DalBehaviour::TearDown() { store_.reset(); }

// Has the signature of a GoogleTest name generator, so the adapter's name becomes part of the test
// name. GoogleTest requires such names to be unique within an instantiation, not empty, and made
// of letters, digits and underscores.
std::string DalAdapterName(const ::testing::TestParamInfo<DalAdapter>& info) { return info.param.name; }

namespace {

using model::Time;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// Upper bound for the waits in Watcher. They end as soon as their condition holds, so only a test
// that is about to fail spends the full time.
constexpr auto kWait = 10s;

using testing_support::ReadyCallback;
using testing_support::Take;

// Evaluates the expression once and keeps the result, so a call with side effects can be passed
// directly. The error is read only when the status failed. The failure is not fatal: the test goes
// on, so use ASSERT_TRUE where later lines depend on success.
#define EXPECT_OK(expr)                                                         \
  do {                                                                          \
    auto status_ = (expr);                                                      \
    EXPECT_TRUE(status_.ok()) << (status_.ok() ? "" : status_.error().message); \
  } while (0)

// Waits until the store's millisecond clock has moved on, so that the next
// write carries a later time than every write before it.
void NextMillisecond() {
  // Stored times are cut to milliseconds: writes at 5.2 ms and 5.9 ms both read back as 5 and
  // cannot be ordered by time. Tests that expect a strictly later UpdatedAt, or a fixed order by
  // it, call this between the writes.
  const std::int64_t start = Time::Now().Millis();
  // Measured on the steady clock, so if the wall clock is set back the loop gives up after a
  // second instead of spinning until the old time comes round again.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (Time::Now().Millis() <= start && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// True when nothing is left below the millisecond: 2'000'000 ns passes, 2'500'000 ns does not.
bool IsMillisecondPrecise(Time t) { return t.ns % 1'000'000 == 0; }

// An absent list and an empty one both give an empty result here, so tests that care about the
// difference check has_value() separately.
std::vector<std::string> Ids(const std::optional<std::vector<Ticket>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& t : *list) out.push_back(t.ID);
  }
  return out;
}

std::vector<std::string> Ids(const std::optional<std::vector<Message>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& m : *list) out.push_back(m.ID);
  }
  return out;
}

// Collects the whole replay of a ticket in delivery order. The callback accepts every record, so
// an error can only come from the store itself.
std::vector<Message> AllMessages(DAL& dal, const Context& ctx, const std::string& ticket) {
  std::vector<Message> out;
  Status st = dal.YieldMessages(ctx, ticket, [&](const Message& m) {
    out.push_back(m);
    return Ok();
  });
  // ASSERT macros need a function that returns void, so a failed replay is thrown instead.
  // GoogleTest turns the exception into a failure of the running test.
  if (!st) throw std::runtime_error("YieldMessages: " + st.error().message);
  return out;
}

// Runs one watch on a thread of its own and records what it delivers.
template <class Record>
class Watcher {
 public:
  using Callback = std::function<Status(const Record&)>;
  using Start = std::function<Status(const Context&, const Callback&, const ReadyCallback&)>;
  // `reply` decides the callback's result for the n-th delivery (from 1).
  using Reply = std::function<Status(std::size_t)>;

  // Blocks until the watch reports ready, returns early, or kWait passes. A test checks Started()
  // before it writes, as a write made before the watch is ready might not be delivered.
  explicit Watcher(Start start, Reply reply = {}) : ctx_(Context::Background().WithCancel()), reply_(std::move(reply)) {
    // Started in the constructor body, when all members already exist. The thread keeps a pointer
    // to this object, which the mutex makes impossible to copy or move.
    thread_ = std::thread([this, start = std::move(start)] {
      Status st = start(
          ctx_,
          [this](const Record& r) {
            // The number of this record, taken under the lock right after it is added, so the
            // first delivery gives 1. The reply is called with the lock released, so a reply that
            // reads the watcher does not deadlock.
            std::size_t n;
            {
              std::lock_guard lock(mu_);
              // Remembered rather than checked here, because the test thread reads it later
              // through DeliveredBeforeReady().
              if (!ready_) delivered_before_ready_ = true;
              got_.push_back(r);
              n = got_.size();
            }
            // Waiters wake before the callback has returned its result. A test that looks at how
            // the watch ended must therefore use WaitDone(), since WaitFor() can succeed while the
            // watch is still running.
            cv_.notify_all();
            return reply_ ? reply_(n) : Ok();
          },
          [this] {
            {
              std::lock_guard lock(mu_);
              ready_ = true;
            }
            cv_.notify_all();
          });
      {
        // The result and the flag change under one lock, so whoever sees done_ also sees the final
        // result.
        std::lock_guard lock(mu_);
        result_ = st;
        done_ = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // A watch that returns without having reported ready ends this wait through done_, and the
    // second check then makes started_ false. The lock is still held while ready_ is read again.
    started_ = cv_.wait_for(lock, kWait, [&] { return ready_ || done_; }) && ready_;
  }

  // Cancels before joining, because an idle watch ends only when its context does. This also
  // covers a test that leaves early through a failed ASSERT. After Stop() the thread is no longer
  // joinable and the join is skipped. The watcher is a local of the test, so its thread is gone
  // before TearDown releases the store.
  ~Watcher() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  bool Started() const { return started_; }

  // Waits until at least `n` records arrived.
  bool WaitFor(std::size_t n) {
    // Also wakes when the watch has ended, since nothing more can arrive then. With two records
    // and an ended watch, WaitFor(3) returns false at once instead of waiting out kWait. True
    // means at least n, so a test that wants an exact number compares the size afterwards.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return got_.size() >= n || done_; }) && got_.size() >= n;
  }

  bool WaitDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return done_; });
  }

  // Returns a copy made under the lock, because the watch thread may still be adding records.
  std::vector<Record> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

  bool DeliveredBeforeReady() {
    std::lock_guard lock(mu_);
    return delivered_before_ready_;
  }

  // Cancels the watch's context and returns what the watch returned.
  Status Stop() {
    // The join comes before the result is read, so this is the watch's own return value and not
    // the initial one. A second call finds the thread joined and returns the same result.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return result_;
  }

  // Does not wait. Before the watch has ended it gives a default Status, so call it after
  // WaitDone() or Stop().
  Status Result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  Context ctx_;
  Reply reply_;
  // Guards got_, ready_, done_, delivered_before_ready_ and result_, which both threads touch.
  // started_ needs no lock, as only the thread that constructs and queries the watcher uses it,
  // and reply_ is set before the watch thread starts.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> got_;
  bool ready_ = false;
  bool done_ = false;
  bool started_ = false;
  bool delivered_before_ready_ = false;
  Status result_;
  std::thread thread_;
};

// ---- ticket creation and lookups -------------------------------------------------

TEST_P(DalBehaviour, CreateTicketStoresAnOpenTicketWithItsOwnTopMessage) {
  const Time before = Time::Now();
  std::string id = Take(dal().CreateTicket(ctx(), "user-1", "sess-1", "Printer", "It does not print"));
  ASSERT_EQ(id.size(), 20u);
  Ticket t = Take(dal().GetTicket4Sess(ctx(), id, "sess-1"));

  EXPECT_EQ(t.ID, id);
  EXPECT_EQ(t.UserID, "user-1");
  EXPECT_EQ(t.SessionID, "sess-1");
  EXPECT_EQ(t.AnswererID, "");
  EXPECT_EQ(t.State, "open");
  EXPECT_EQ(t.Title, "Printer");
  EXPECT_EQ(t.Rate, -1);
  EXPECT_TRUE(IsMillisecondPrecise(t.CreatedAt));
  EXPECT_TRUE(IsMillisecondPrecise(t.UpdatedAt));
  // The stored time has lost its fraction of a millisecond, so the bound has to lose it too: a
  // start at 10.7 ms and a ticket stored as 10 ms would otherwise fail.
  EXPECT_GE(t.CreatedAt, before.TruncatedToMillis());
  EXPECT_LE(t.CreatedAt, t.UpdatedAt);

  const Message& top = t.TopMessage;
  EXPECT_EQ(top.ID.size(), 20u);
  EXPECT_NE(top.ID, t.ID);
  EXPECT_EQ(top.TicketID, id);
  EXPECT_EQ(top.UserID, "user-1");
  EXPECT_EQ(top.SessionID, "sess-1");
  EXPECT_EQ(top.Message, "It does not print");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(top.Files.has_value()) << "the top message's file list is an empty list, not absent";
  EXPECT_TRUE(top.Files->empty());
  EXPECT_TRUE(top.Shown.empty());
  EXPECT_EQ(top.RequestScreenshot, "");
  EXPECT_TRUE(IsMillisecondPrecise(top.CreatedAt));
  // Together with the check above this fixes the order CreatedAt, UpdatedAt, top message time.
  // Equal values are accepted, as all three may fall in one millisecond.
  EXPECT_GE(top.CreatedAt, t.UpdatedAt);

  // The service writes the first message again as a message document: it gets
  // an identifier of its own.
  Message first = Take(dal().PutMessage(ctx(), "It does not print", "user-1", "sess-1", id, {}));
  EXPECT_NE(first.ID, top.ID);
}

TEST_P(DalBehaviour, SingleTicketLookupsRequireTheOwner) {
  std::string id = Take(dal().CreateTicket(ctx(), "user-1", "sess-1", "T", "m"));
  struct Case {
    const char* name;
    bool by_user;
    std::string ticket;
    std::string owner;
    bool found;
  };
  // Each miss differs from a hit in a single respect. The row that passes the session id as a user
  // shows that the two owner fields are not interchangeable.
  const Case cases[] = {
      {"own session", false, id, "sess-1", true},
      {"other session", false, id, "sess-2", false},
      {"own user", true, id, "user-1", true},
      {"other user", true, id, "user-2", false},
      {"session id as user", true, id, "sess-1", false},
      {"unknown ticket", false, "no-such-ticket", "sess-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Ticket> r =
        c.by_user ? dal().GetTicket4User(ctx(), c.ticket, c.owner) : dal().GetTicket4Sess(ctx(), c.ticket, c.owner);
    if (c.found) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->ID, id);
    } else {
      // A wrong owner and an unknown ticket give the same error kind and text, so the answer does
      // not reveal whether the ticket exists.
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
      EXPECT_EQ(r.error().message, kNoDocuments);
    }
  }
}

// ---- message writes ---------------------------------------------------------------

TEST_P(DalBehaviour, MessageWritesStoreTheirKindAndReturnTheRecord) {
  struct Case {
    const char* name;
    std::function<Result<Message>(DAL&, const Context&)> write;
    std::string text;
    std::vector<std::string> files;
    std::string marker;
  };
  // Declared before the cases because their lambdas capture it by reference.
  const std::string ticket = Take(dal().CreateTicket(ctx(), "u", "s", "T", "m"));
  const std::vector<Case> cases = {
      {"PutMessage",
       [&](DAL& d, const Context& c) { return d.PutMessage(c, "hello", "u", "s", ticket, {}); },
       "hello",
       {},
       ""},
      {"PutMessage with files",
       [&](DAL& d, const Context& c) {
         return d.PutMessage(c, "a, b", "u", "s", ticket, {"x1.png", "x2.pdf"});
       },
       "a, b",
       {"x1.png", "x2.pdf"},
       ""},
      {"PutSCResponse",
       [&](DAL& d, const Context& c) { return d.PutSCResponse(c, "screen", "u", "s", ticket, {"sc.jpg"}); },
       "screen",
       {"sc.jpg"},
       "response"},
      {"PutSCRequest",
       [&](DAL& d, const Context& c) { return d.PutSCRequest(c, "u", "s", ticket); },
       "",
       {},
       "acquisition"},
  };
  // Filled in the order of the cases, so index i names the same record in cases, written and
  // stored. That relies on replay in write order, even for writes that share a millisecond.
  std::vector<Message> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Take(c.write(dal(), ctx()));
    EXPECT_EQ(m.ID.size(), 20u);
    EXPECT_EQ(m.TicketID, ticket);
    EXPECT_EQ(m.UserID, "u");
    EXPECT_EQ(m.SessionID, "s");
    EXPECT_EQ(m.Message, c.text);
    ASSERT_TRUE(m.Files.has_value());
    EXPECT_EQ(*m.Files, c.files);
    EXPECT_TRUE(m.Shown.empty());
    EXPECT_EQ(m.RequestScreenshot, c.marker);
    written.push_back(m);
  }
  // Read back: the same records, with their times cut to milliseconds.
  std::vector<Message> stored = AllMessages(dal(), ctx(), ticket);
  ASSERT_EQ(stored.size(), written.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Message expected = written[i];
    // The record returned by a write may carry a finer time than the stored one. Cutting it lets
    // the whole records be compared instead of field by field.
    expected.CreatedAt = expected.CreatedAt.TruncatedToMillis();
    EXPECT_EQ(stored[i], expected);
    ASSERT_TRUE(stored[i].Files.has_value()) << "a given empty list stays a list";
  }
}

// A message write does not check that its ticket exists. The tests with a ghost ticket build on
// this: they get a real message whose ticket is missing.
TEST_P(DalBehaviour, MessageForAnUnknownTicketIsStored) {
  Message m = Take(dal().PutMessage(ctx(), "lost", "u", "s", "no-such-ticket", {}));
  std::vector<Message> stored = AllMessages(dal(), ctx(), "no-such-ticket");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, m.ID);
}

// ---- updates ------------------------------------------------------------------------

TEST_P(DalBehaviour, UpdateTopMessageOfAnUnknownTicketFailsAndWritesNothing) {
  Message m = Take(dal().PutMessage(ctx(), "x", "u", "s", "ghost", {}));
  Status st = dal().UpdateTopMessage(ctx(), "ghost", m);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(st.error().message, kNoDocuments);
  // No state, no search and limit 0 select every ticket in the store, so a count of 0 shows that
  // the failed update did not create one.
  TicketList all = Take(dal().GetTicketPage(ctx(), "", "", 0, 0));
  EXPECT_EQ(all.Count, 0);
  EXPECT_FALSE(all.Data.has_value());
}

TEST_P(DalBehaviour, UpdateTopMessageReplacesTheWholeTopMessage) {
  std::string id = Take(dal().CreateTicket(ctx(), "u", "s", "Title", "first"));
  Ticket before = Take(dal().GetTicket4Sess(ctx(), id, "s"));
  NextMillisecond();
  // The author differs from the ticket's owner, so the comparison below shows that the user and
  // session of the top message are replaced too. The ticket itself stays with session s, which is
  // why it can still be read with it.
  Message m = Take(dal().PutMessage(ctx(), "second", "u2", "s2", id, {"f.png"}));
  Status st = dal().UpdateTopMessage(ctx(), id, m);
  ASSERT_TRUE(st.ok()) << st.error().message;
  Ticket after = Take(dal().GetTicket4Sess(ctx(), id, "s"));
  Message expected = m;
  expected.CreatedAt = expected.CreatedAt.TruncatedToMillis();
  EXPECT_EQ(after.TopMessage, expected) << "identifier included";
  EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.Title, before.Title);
  EXPECT_EQ(after.State, before.State);
}

TEST_P(DalBehaviour, PostMessageStoresTheMessageAndMakesItTheTopMessage) {
  std::string id = Take(dal().CreateTicket(ctx(), "u", "s", "Title", "first"));
  Ticket before = Take(dal().GetTicket4Sess(ctx(), id, "s"));
  NextMillisecond();
  Message posted = Take(dal().PostMessage(ctx(), "second", "u2", "s2", id, {"f.png"}));
  EXPECT_EQ(posted.TicketID, id);
  EXPECT_EQ(posted.Message, "second");
  EXPECT_EQ(posted.Files, std::optional<std::vector<std::string>>(std::vector<std::string>{"f.png"}));
  std::vector<Message> stored = AllMessages(dal(), ctx(), id);
  // Only the posted message is there. The text given to CreateTicket lives in the ticket's top
  // message and is not a message record of its own.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, posted.ID);
  Ticket after = Take(dal().GetTicket4Sess(ctx(), id, "s"));
  Message expected = posted;
  expected.CreatedAt = expected.CreatedAt.TruncatedToMillis();
  EXPECT_EQ(after.TopMessage, expected);
  EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(after.Title, "Title");
}

// The message is written before the ticket is found to be missing, and it stays. A failed post
// therefore does not mean that nothing was stored.
TEST_P(DalBehaviour, PostMessageToAnUnknownTicketStoresTheMessageAndFailsNotFound) {
  auto posted = dal().PostMessage(ctx(), "lost", "u", "s", "ghost", {});
  ASSERT_FALSE(posted.ok());
  EXPECT_TRUE(posted.error().Is(ErrorKind::kNotFound));
  std::vector<Message> stored = AllMessages(dal(), ctx(), "ghost");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Message, "lost");
  EXPECT_EQ(Take(dal().GetTicketPage(ctx(), "", "", 0, 0)).Count, 0);
}

// A signed-in user gets a new ticket every time; an anonymous session keeps
// its first ticket and the later messages are posts to it.
TEST_P(DalBehaviour, CreateTicketWithMessageReusesOnlyTheTicketOfAnAnonymousSession) {
  struct Case {
    const char* name;
    std::string user;
    bool reuse;
  };
  const Case cases[] = {{"signed-in user", "member", false}, {"anonymous session", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session of its own for each case, so the tickets of the signed-in user are neither reused
    // nor counted in the anonymous case.
    const std::string session = std::string("session of ") + c.name;
    CreatedTicket first = Take(dal().CreateTicketWithMessage(ctx(), c.user, session, "one", "first text", c.reuse));
    EXPECT_FALSE(first.existing);
    ASSERT_TRUE(first.message.ok());
    EXPECT_EQ(first.message->TicketID, first.ticketID);
    Ticket t = Take(dal().GetTicket4Sess(ctx(), first.ticketID, session));
    EXPECT_EQ(t.Title, "one");
    EXPECT_EQ(t.UserID, c.user);
    EXPECT_EQ(t.State, "open");
    EXPECT_EQ(t.Rate, -1);
    EXPECT_EQ(t.TopMessage.Message, "first text");
    std::vector<Message> msgs = AllMessages(dal(), ctx(), first.ticketID);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].ID, first.message->ID);
    EXPECT_EQ(msgs[0].Message, "first text");
    EXPECT_EQ(msgs[0].SessionID, session);

    NextMillisecond();
    CreatedTicket second = Take(dal().CreateTicketWithMessage(ctx(), c.user, session, "two", "second text", c.reuse));
    ASSERT_TRUE(second.message.ok());
    EXPECT_EQ(second.existing, c.reuse);
    // Compares two truth values: the ids must be equal exactly when reuse was asked for.
    EXPECT_EQ(second.ticketID == first.ticketID, c.reuse);
    TicketList own = Take(dal().GetTickets4Sess(ctx(), session));
    EXPECT_EQ(own.Count, c.reuse ? 1 : 2);
    if (c.reuse) {
      msgs = AllMessages(dal(), ctx(), first.ticketID);
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[1].ID, second.message->ID);
      Ticket kept = Take(dal().GetTicket4Sess(ctx(), first.ticketID, session));
      // On reuse the second call's title is dropped, while its text becomes both the newest
      // message and the top message.
      EXPECT_EQ(kept.Title, "one");
      EXPECT_EQ(kept.TopMessage.ID, second.message->ID);
    } else {
      EXPECT_EQ(AllMessages(dal(), ctx(), second.ticketID).size(), 1u);
    }
  }
}

TEST_P(DalBehaviour, TopMessageKeepsAnAbsentFileListApartFromAnEmptyOne) {
  std::string id = Take(dal().CreateTicket(ctx(), "u", "s", "T", "m"));
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> files;
  };
  const Case cases[] = {{"absent", std::nullopt}, {"empty", std::vector<std::string>{}}, {"two", {{"a", "b"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PutMessage stores the empty list as a list, so the absent and the filled variants are set on
    // the returned record before it is written as the top message.
    Message m = Take(dal().PutMessage(ctx(), "x", "u", "s", id, {}));
    m.Files = c.files;
    Status st = dal().UpdateTopMessage(ctx(), id, m);
    ASSERT_TRUE(st.ok()) << st.error().message;
    Ticket t = Take(dal().GetTicket4Sess(ctx(), id, "s"));
    EXPECT_EQ(t.TopMessage.Files, c.files);
  }
}

TEST_P(DalBehaviour, SingleFieldUpdatesSetTheFieldAndRefreshUpdatedAt) {
  struct Case {
    const char* name;
    std::function<Status(DAL&, const Context&, const std::string&)> update;
    std::function<bool(const Ticket&)> applied;
  };
  const std::vector<Case> cases = {
      {"SetTicketStatus",
       [](DAL& d, const Context& c, const std::string& id) { return d.SetTicketStatus(c, id, "close"); },
       [](const Ticket& t) { return t.State == "close"; }},
      {"SetRate", [](DAL& d, const Context& c, const std::string& id) { return d.SetRate(c, id, 5); },
       [](const Ticket& t) { return t.Rate == 5; }},
      {"SetAnswerer", [](DAL& d, const Context& c, const std::string& id) { return d.SetAnswerer(c, id, "staff-7"); },
       [](const Ticket& t) { return t.AnswererID == "staff-7"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Take(dal().CreateTicket(ctx(), "u", "s", "T", "m"));
    Ticket before = Take(dal().GetTicket4Sess(ctx(), id, "s"));
    // The field must not hold the new value yet, otherwise the check after the update would prove
    // nothing.
    EXPECT_FALSE(c.applied(before));
    NextMillisecond();
    Status st = c.update(dal(), ctx(), id);
    ASSERT_TRUE(st.ok()) << st.error().message;
    Ticket after = Take(dal().GetTicket4Sess(ctx(), id, "s"));
    EXPECT_TRUE(c.applied(after));
    EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(after.TopMessage, before.TopMessage);

    // An unknown ticket: no error, and nothing appears.
    const std::int64_t count = Take(dal().GetTicketPage(ctx(), "", "", 0, 0)).Count;
    // These setters treat an unknown ticket as a success that changes nothing, unlike
    // UpdateTopMessage, which answers not found. A caller cannot use their status to learn whether
    // the ticket exists.
    Status unknown = c.update(dal(), ctx(), "no-such-ticket");
    EXPECT_TRUE(unknown.ok()) << unknown.error().message;
    EXPECT_EQ(Take(dal().GetTicketPage(ctx(), "", "", 0, 0)).Count, count);
  }
}

// ---- visitor lists ------------------------------------------------------------------

TEST_P(DalBehaviour, SessionTicketsComeInVisitorOrder) {
  std::string a = Take(dal().CreateTicket(ctx(), "", "sess", "A", "m"));
  NextMillisecond();
  std::string b = Take(dal().CreateTicket(ctx(), "", "sess", "B", "m"));
  NextMillisecond();
  std::string c = Take(dal().CreateTicket(ctx(), "", "sess", "C", "m"));
  Take(dal().CreateTicket(ctx(), "", "other-sess", "D", "m"));
  NextMillisecond();
  ASSERT_TRUE(dal().SetTicketStatus(ctx(), a, "close").ok());  // closed: last
  NextMillisecond();
  ASSERT_TRUE(dal().SetRate(ctx(), b, 4).ok());  // updated most recently: after c

  TicketList l = Take(dal().GetTickets4Sess(ctx(), "sess"));
  // Visitor order puts open tickets first and, among those, the least recently updated first. The
  // rating refreshed b after c was created, so c leads, then b, and the closed a comes last.
  EXPECT_THAT(Ids(l.Data), ElementsAre(c, b, a));
  EXPECT_EQ(l.Count, 3);

  TicketList none = Take(dal().GetTickets4Sess(ctx(), "no-such-session"));
  EXPECT_FALSE(none.Data.has_value()) << "nothing matched: an absent list";
  EXPECT_EQ(none.Count, 0);
}

TEST_P(DalBehaviour, UserTicketsAreLimitedAndCountOnlyTheUsersOwn) {
  std::vector<std::string> mine;
  for (int i = 0; i < 25; ++i) {
    // A different session for each ticket, so the list can only have been gathered by user. The
    // step of the clock after each write gives distinct update times and with them one fixed
    // order.
    mine.push_back(Take(dal().CreateTicket(ctx(), "member", "s" + std::to_string(i), "T", "m")));
    NextMillisecond();
  }
  for (int i = 0; i < 3; ++i) Take(dal().CreateTicket(ctx(), "someone-else", "x", "T", "m"));

  struct Case {
    std::int64_t limit;
    std::size_t expected;
  };
  // Limit 0 means no limit, a negative one counts by its size (-5 gives 5), and one above the
  // total gives what there is. The count stays 25 in each case, as it ignores the limit.
  for (const Case c : {Case{20, 20}, Case{0, 25}, Case{-5, 5}, Case{30, 25}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    TicketList l = Take(dal().YieldUserTickets(ctx(), "member", c.limit));
    EXPECT_EQ(l.Count, 25) << "the user's own tickets";
    // Visitor order: all open, the least recently updated first.
    std::vector<std::string> expected(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(c.expected));
    EXPECT_THAT(Ids(l.Data), ElementsAreArray(expected));
  }
  TicketList nobody = Take(dal().YieldUserTickets(ctx(), "nobody", 20));
  EXPECT_FALSE(nobody.Data.has_value());
  EXPECT_EQ(nobody.Count, 0);
}

// ---- staff pages --------------------------------------------------------------------

class TicketPages {
 public:
  // 35 tickets with distinct update times; the last 5 created are closed.
  explicit TicketPages(DAL& dal, const Context& ctx) {
    for (int i = 0; i < 35; ++i) {
      created.push_back(Take(dal.CreateTicket(ctx, "", "s" + std::to_string(i), "T" + std::to_string(i), "m")));
      NextMillisecond();
    }
    // Closing a ticket also refreshes its update time. As they are closed in creation order,
    // ticket 34 is the most recently updated of the closed ones and leads that group below.
    for (int i = 30; i < 35; ++i) {
      if (!dal.SetTicketStatus(ctx, created[static_cast<std::size_t>(i)], "close").ok()) {
        // Constructors cannot use ASSERT macros, so a failure is thrown and ends the test.
        throw std::runtime_error("SetTicketStatus failed");
      }
      NextMillisecond();
    }
    // Staff order: open ones most recently updated first, then closed ones
    // most recently updated first.
    for (int i = 29; i >= 0; --i) staff_order.push_back(created[static_cast<std::size_t>(i)]);
    for (int i = 34; i >= 30; --i) staff_order.push_back(created[static_cast<std::size_t>(i)]);
  }
  std::vector<std::string> created;
  std::vector<std::string> staff_order;

  // Cuts the expected page out of the full order and shortens it at the end: Slice(30, 10) gives
  // the last 5 of 35. The start must not lie beyond the 35 entries.
  std::vector<std::string> Slice(std::size_t from, std::size_t n) const {
    n = std::min(n, staff_order.size() - std::min(from, staff_order.size()));
    return {staff_order.begin() + static_cast<std::ptrdiff_t>(from),
            staff_order.begin() + static_cast<std::ptrdiff_t>(from + n)};
  }
};

TEST_P(DalBehaviour, TicketPagesFollowStaffOrderAndCountTheFilter) {
  TicketPages p(dal(), ctx());
  struct Case {
    const char* name;
    std::string state;
    std::int64_t limit, page;
    std::vector<std::string> expected;
    std::int64_t count;
  };
  std::vector<std::string> closed = p.Slice(30, 5);
  // Pages count from 0 and skip limit times page tickets: page 2 of 10 starts at the 21st, and the
  // second page of 20 open ones holds the remaining 10 of 30. The count belongs to the filter and
  // not to the page, so it is 35 even past the end. States match exactly: the stored word is
  // close, so closed finds nothing.
  const std::vector<Case> cases = {
      {"page 2 of 10", "", 10, 2, p.Slice(20, 10), 35},
      {"first page", "", 10, 0, p.Slice(0, 10), 35},
      {"last, partial page", "", 10, 3, p.Slice(30, 5), 35},
      {"past the end", "", 10, 9, {}, 35},
      {"limit 0 means all, whatever the page", "", 0, 7, p.Slice(0, 35), 35},
      {"negative limit: at most that many", "", -3, 0, p.Slice(0, 3), 35},
      {"closed only", "close", 10, 0, closed, 5},
      {"open only, second page", "open", 20, 1, p.Slice(20, 10), 30},
      {"no such state", "closed", 10, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TicketList l = Take(dal().GetTicketPage(ctx(), c.state, "", c.limit, c.page));
    EXPECT_THAT(Ids(l.Data), ElementsAreArray(c.expected));
    EXPECT_EQ(l.Data.has_value(), !c.expected.empty()) << "an empty page is an absent list";
    EXPECT_EQ(l.Count, c.count);
  }
}

TEST_P(DalBehaviour, NegativeSkipIsRefused) {
  Take(dal().CreateTicket(ctx(), "", "s", "T", "m"));
  Take(dal().PutMessage(ctx(), "m", "", "s", "t", {}));
  struct Case {
    std::int64_t limit, page;
  };
  // The number of records to skip is limit times page, and each of these products is negative:
  // -10, -10 and -5. A negative limit alone is accepted, as on page 0 it skips nothing.
  for (const Case c : {Case{10, -1}, Case{-10, 1}, Case{1, -5}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " x " + std::to_string(c.page));
    EXPECT_FALSE(dal().GetTicketPage(ctx(), "", "", c.limit, c.page).ok());
    EXPECT_FALSE(dal().GetMessagesPage(ctx(), "", "", c.limit, c.page).ok());
  }
}

// ---- full-text search ---------------------------------------------------------------

TEST_P(DalBehaviour, TicketSearchFollowsTheSearchSyntax) {
  const std::string printer =
      Take(dal().CreateTicket(ctx(), "", "s1", "Принтеры печатают полосами", "Бумага застряла в лотке"));
  const std::string login =
      Take(dal().CreateTicket(ctx(), "", "s2", "Login problem", "cannot sign in with my password"));
  const std::string payment = Take(dal().CreateTicket(ctx(), "", "s3", "Оплата картой", "Деньги списали дважды"));
  struct Case {
    const char* search;
    std::vector<std::string> expected;
  };
  // From title:login on, the rows hold text that a search engine could read as its own syntax.
  // They must be answered like other searches and not with an error. NEAR(login problem) still
  // finds its ticket through the words inside.
  const std::vector<Case> cases = {
      {"принтера", {printer}},  // Russian stemming: принтера / Принтеры
      {"бумагу", {printer}},    // the top message is searched too
      {"карта", {payment}},
      {"LOGIN", {login}},
      {"login деньги", {login, payment}},  // words: any of them
      {"\"sign in\"", {login}},
      {"\"in sign\"", {}},
      {"\"cannot sign\" \"my password\"", {login}},  // phrases: all of them
      {"\"cannot sign\" \"списали дважды\"", {}},
      {"problem деньги -password", {payment}},  // excluded words
      {"-password", {}},                        // only exclusions match nothing
      {"problem -\"my password\"", {}},
      {"problems", {}},  // English words are not stemmed
      {"title:login", {login}},
      {"'; DROP TABLE tickets; --", {}},
      {"NEAR(login problem)", {login}},
      {"\"unclosed phrase", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    Result<TicketList> r = dal().GetTicketPage(ctx(), "", c.search, 0, 0);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Compared without order, because the tickets are created without stepping the clock and may
    // share an update time.
    EXPECT_THAT(Ids(r->Data), UnorderedElementsAreArray(c.expected));
    EXPECT_EQ(r->Count, static_cast<std::int64_t>(c.expected.size()));
  }
  // Search and state together; the ticket's own fields are searched as well.
  ASSERT_TRUE(dal().SetTicketStatus(ctx(), login, "close").ok());
  EXPECT_EQ(Take(dal().GetTicketPage(ctx(), "open", "login", 0, 0)).Count, 0);
  EXPECT_THAT(Ids(Take(dal().GetTicketPage(ctx(), "close", "login", 0, 0)).Data), ElementsAre(login));
  // Searches for the ticket's own id, which is indexed like its text.
  EXPECT_THAT(Ids(Take(dal().GetTicketPage(ctx(), "", printer, 0, 0)).Data), ElementsAre(printer));
}

TEST_P(DalBehaviour, SearchSeesTheTicketAsItIsAfterAnUpdate) {
  const std::string id = Take(dal().CreateTicket(ctx(), "", "s", "Title", "старое сообщение"));
  Message m = Take(dal().PutMessage(ctx(), "монитор мигает", "", "s", id, {}));
  ASSERT_TRUE(dal().UpdateTopMessage(ctx(), id, m).ok());
  EXPECT_THAT(Ids(Take(dal().GetTicketPage(ctx(), "", "мониторы", 0, 0)).Data), ElementsAre(id));
  // The old word stood only in the replaced top message. Finding it now would mean that the index
  // kept text the ticket no longer has.
  EXPECT_EQ(Take(dal().GetTicketPage(ctx(), "", "старое", 0, 0)).Count, 0);
  ASSERT_TRUE(dal().SetAnswerer(ctx(), id, "staffmember").ok());
  EXPECT_THAT(Ids(Take(dal().GetTicketPage(ctx(), "", "staffmember", 0, 0)).Data), ElementsAre(id));
}

TEST_P(DalBehaviour, MessagePagesFilterByTicketAndSearch) {
  const std::string t1 = Take(dal().CreateTicket(ctx(), "", "s", "A", "m"));
  const std::string t2 = Take(dal().CreateTicket(ctx(), "", "s", "B", "m"));
  std::vector<std::string> all, in_t1;
  // Records ids in write order, once for all messages and once for the first ticket. After the
  // five calls below, in_t1 holds the first, fourth and fifth message.
  auto put = [&](const std::string& ticket, const std::string& text) {
    Message m = Take(dal().PutMessage(ctx(), text, "", "s", ticket, {}));
    all.push_back(m.ID);
    if (ticket == t1) in_t1.push_back(m.ID);
    NextMillisecond();
    return m.ID;
  };
  const std::string p1 = put(t1, "Принтеры не работают");
  put(t2, "hello");
  const std::string p2 = put(t2, "новый принтер");
  put(t1, "спасибо");
  put(t1, "ещё вопрос");

  struct Case {
    const char* name;
    std::string search, ticket;
    // Despite its name the offset is a page number: limit 2 with offset 1 skips two messages. For
    // the first ticket that leaves only in_t1[2], and for all messages it gives the third and
    // fourth.
    std::int64_t limit, offset;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"everything, limit 0", "", "", 0, 0, all},
      {"one ticket", "", t1, 0, 0, in_t1},
      {"one ticket, second page of 2", "", t1, 2, 1, {in_t1[2]}},
      {"page of all", "", "", 2, 1, {all[2], all[3]}},
      {"search across tickets", "принтера", "", 0, 0, {p1, p2}},
      {"search in one ticket", "принтера", t2, 0, 0, {p2}},
      {"search without match", "nothing-like-this", "", 0, 0, {}},
      {"unknown ticket", "", "no-such-ticket", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search comes before the ticket here, while GetTicketPage takes the state first and the
    // search second. All are strings, so swapped arguments would compile.
    auto r = dal().GetMessagesPage(ctx(), c.search, c.ticket, c.limit, c.offset);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_THAT(Ids(*r), ElementsAreArray(c.expected));
    EXPECT_EQ(r->has_value(), !c.expected.empty());
  }
}

// ---- replay -------------------------------------------------------------------------

TEST_P(DalBehaviour, YieldMessagesReplaysInWriteOrderAndStopsOnCallbackError) {
  const std::string ticket = Take(dal().CreateTicket(ctx(), "", "s", "T", "m"));
  const std::string other = Take(dal().CreateTicket(ctx(), "", "s", "T", "m"));
  std::vector<std::string> written;
  // More than one read batch, many within one millisecond.
  for (int i = 0; i < 300; ++i) {
    written.push_back(Take(dal().PutMessage(ctx(), "m" + std::to_string(i), "", "s", ticket, {})).ID);
    // Three messages of another ticket, at 0, 100 and 200, are mixed in and must not show up in
    // the replay.
    if (i % 100 == 0) Take(dal().PutMessage(ctx(), "elsewhere", "", "s", other, {}));
  }
  std::vector<std::string> seen;
  for (const auto& m : AllMessages(dal(), ctx(), ticket)) seen.push_back(m.ID);
  // Many of these messages share a stored time, so a store cannot get this order from the time
  // alone.
  EXPECT_THAT(seen, ElementsAreArray(written));

  int calls = 0;
  // The second call returns an error, which must come back unchanged as the result of the replay.
  // That the counter stays at 2 shows that no record followed the refused one.
  Status st = dal().YieldMessages(ctx(), ticket,
                                  [&](const Message&) { return ++calls == 2 ? Status(Error("stop here")) : Ok(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "stop here");
  EXPECT_EQ(calls, 2);

  int none = 0;
  EXPECT_OK(dal().YieldMessages(ctx(), "ticket-without-messages", [&](const Message&) {
    ++none;
    return Ok();
  }));
  EXPECT_EQ(none, 0);
}

// ---- watches ------------------------------------------------------------------------

Watcher<Ticket>::Start WatchUser(DAL& dal, std::string user) {
  // The user name is copied because the closure runs on the watcher's thread after this function
  // has returned. The DAL is held by reference and has to outlive the watcher.
  return [&dal, user](const Context& c, const Watcher<Ticket>::Callback& cb, const ReadyCallback& ready) {
    return testing_support::WatchTickets(dal, c, user, cb, ready);
  };
}

Watcher<Ticket>::Start WatchAll(DAL& dal) {
  return [&dal](const Context& c, const Watcher<Ticket>::Callback& cb, const ReadyCallback& ready) {
    return testing_support::WatchAllTickets(dal, c, cb, ready);
  };
}

Watcher<Message>::Start WatchTicket(DAL& dal, std::string ticket) {
  return [&dal, ticket](const Context& c, const Watcher<Message>::Callback& cb, const ReadyCallback& ready) {
    return testing_support::WatchMessages(dal, c, ticket, cb, ready);
  };
}

TEST_P(DalBehaviour, WatchTicketsDeliversTheOwnersChangesWhole) {
  // Exists before the watch starts, so it must not be delivered: a watch reports changes, not the
  // present state.
  Take(dal().CreateTicket(ctx(), "member", "s0", "before the watch", "m"));
  Watcher<Ticket> w(WatchUser(dal(), "member"));
  ASSERT_TRUE(w.Started());

  const std::string mine = Take(dal().CreateTicket(ctx(), "member", "s1", "Mine", "first"));
  Take(dal().CreateTicket(ctx(), "stranger", "s2", "Not mine", "m"));
  ASSERT_TRUE(dal().SetRate(ctx(), mine, 3).ok());
  ASSERT_TRUE(w.WaitFor(2));
  ASSERT_TRUE(dal().SetTicketStatus(ctx(), mine, "close").ok());
  ASSERT_TRUE(w.WaitFor(3));

  std::vector<Ticket> got = w.Got();
  // The stranger's ticket was written before the last two changes. Had it been delivered, either
  // this size or the field checks below would show it.
  ASSERT_EQ(got.size(), 3u) << "one delivery per change of the member's ticket, nothing else";
  EXPECT_EQ(got[0].ID, mine);
  EXPECT_EQ(got[0].State, "open");
  EXPECT_EQ(got[0].Rate, -1);
  EXPECT_EQ(got[0].TopMessage.Message, "first");
  EXPECT_EQ(got[1].Rate, 3);
  EXPECT_EQ(got[1].Title, "Mine") << "an update delivers the whole ticket";
  EXPECT_EQ(got[1].TopMessage, got[0].TopMessage);
  EXPECT_EQ(got[2].State, "close");
  EXPECT_EQ(got[2].Rate, 3);
  // Holds because nothing changes the ticket after it was closed, so the last delivery and a fresh
  // read describe the same state.
  EXPECT_EQ(got[2], Take(dal().GetTicket4User(ctx(), mine, "member"))) << "the record as stored";
  EXPECT_FALSE(w.DeliveredBeforeReady());
  EXPECT_OK(w.Stop());
}

TEST_P(DalBehaviour, WatchAllTicketsDeliversEveryTicket) {
  Watcher<Ticket> w(WatchAll(dal()));
  ASSERT_TRUE(w.Started());
  const std::string a = Take(dal().CreateTicket(ctx(), "u1", "s1", "A", "m"));
  const std::string b = Take(dal().CreateTicket(ctx(), "", "s2", "B", "m"));
  // Writing the message alone does not change the ticket. The third delivery comes from the
  // UpdateTopMessage call that follows.
  Message m = Take(dal().PutMessage(ctx(), "new top", "", "s2", b, {}));
  ASSERT_TRUE(dal().UpdateTopMessage(ctx(), b, m).ok());
  ASSERT_TRUE(w.WaitFor(3));
  std::vector<Ticket> got = w.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, a);
  EXPECT_EQ(got[1].ID, b);
  EXPECT_EQ(got[2].ID, b);
  EXPECT_EQ(got[2].TopMessage.ID, m.ID);
  EXPECT_OK(w.Stop());
}

// The ticket a new top message publishes is the record a read returns
// afterwards, whatever the top message carries.
TEST_P(DalBehaviour, ATopMessageChangeDeliversTheTicketAsStored) {
  const std::string id = Take(dal().CreateTicket(ctx(), "u", "s", "Title", "first"));
  ASSERT_TRUE(dal().SetRate(ctx(), id, 4).ok());
  Watcher<Ticket> w(WatchAll(dal()));
  ASSERT_TRUE(w.Started());
  struct Case {
    const char* name;
    std::function<Message()> top;  // written with UpdateTopMessage; null: a post
  };
  // The lambdas run inside the loop, after the watch has started. A null one selects PostMessage,
  // which writes the message and the new top message in one call.
  const Case cases[] = {
      {"post", nullptr},
      {"no file list",
       [&] {
         Message m = Take(dal().PutMessage(ctx(), "absent", "u", "s", id, {}));
         m.Files = std::nullopt;
         return m;
       }},
      {"files, shown and a marker",
       [&] {
         Message m = Take(dal().PutSCResponse(ctx(), "with files", "u2", "s2", id, {"a.png", "b.png"}));
         m.Shown = {{"staff", 17}, {"visitor", 3}};
         return m;
       }},
      {"an upload",
       [&] {
         return Take(dal().PutUpload(ctx(), "upload", "u", "s", id, {{"obj-1", "shot.png", "image/png"}}, true));
       }},
  };
  // The change that carries the new top message. A store whose feed may
  // still deliver a change made just before the watch started (the rate
  // above) gives it first; it is skipped.
  std::size_t seen = 0;
  // Looks through the deliveries for the one with the given top message and gives up when WaitFor
  // fails. Since seen survives between cases, each search starts after the last record looked at:
  // if the old rate change is record 1 and the post is record 2, the next case starts at 3.
  auto delivered_with_top = [&](const std::string& top_id) -> std::optional<Ticket> {
    for (std::size_t n = seen + 1; w.WaitFor(n); ++n) {
      seen = n;
      const Ticket t = w.Got()[n - 1];
      if (t.TopMessage.ID == top_id) return t;
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextMillisecond();
    std::string top_id;
    if (c.top) {
      const Message m = c.top();
      top_id = m.ID;
      ASSERT_TRUE(dal().UpdateTopMessage(ctx(), id, m).ok());
    } else {
      top_id = Take(dal().PostMessage(ctx(), "posted", "u", "s", id, {"p.png"})).ID;
    }
    const std::optional<Ticket> got = delivered_with_top(top_id);
    ASSERT_TRUE(got) << "no change carried the new top message";
    const Ticket& delivered = *got;
    // The read happens after the delivery and nothing writes in between, so the whole records have
    // to be equal, including the file list, shown entries and marker of the top message.
    EXPECT_EQ(delivered, Take(dal().GetTicket4Sess(ctx(), id, "s")));
    EXPECT_EQ(delivered.Rate, 4);
    EXPECT_EQ(delivered.Title, "Title");
  }
  EXPECT_OK(w.Stop());
}

TEST_P(DalBehaviour, WatchTicketsWithoutUserSeesAnonymousTickets) {
  // An empty user is matched as a value and is no wildcard: it selects tickets without a user, not
  // everyone's. The member's ticket is written first, so a wrong delivery would come before the
  // anonymous one.
  Watcher<Ticket> w(WatchUser(dal(), ""));
  ASSERT_TRUE(w.Started());
  Take(dal().CreateTicket(ctx(), "member", "s1", "signed in", "m"));
  const std::string anon = Take(dal().CreateTicket(ctx(), "", "s2", "anonymous", "m"));
  ASSERT_TRUE(w.WaitFor(1));
  // A later change of the anonymous ticket marks the end of what can arrive.
  ASSERT_TRUE(dal().SetRate(ctx(), anon, 1).ok());
  ASSERT_TRUE(w.WaitFor(2));
  std::vector<Ticket> got = w.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, anon);
  EXPECT_EQ(got[1].ID, anon);
  EXPECT_OK(w.Stop());
}

TEST_P(DalBehaviour, WatchMessagesDeliversOnlyTheTicketsNewMessages) {
  const std::string ticket = Take(dal().CreateTicket(ctx(), "", "s", "T", "m"));
  Take(dal().PutMessage(ctx(), "before the watch", "", "s", ticket, {}));
  Watcher<Message> w(WatchTicket(dal(), ticket));
  ASSERT_TRUE(w.Started());
  Take(dal().PutMessage(ctx(), "other ticket", "", "s", "another-ticket", {}));
  Message a = Take(dal().PutMessage(ctx(), "one", "", "s", ticket, {"f.txt"}));
  // Screenshot requests and responses are messages too, so the watch has to deliver them in line
  // with the plain ones.
  Message b = Take(dal().PutSCRequest(ctx(), "staff", "s9", ticket));
  ASSERT_TRUE(dal().SetRate(ctx(), ticket, 2).ok());  // a ticket change is no message
  Message c = Take(dal().PutSCResponse(ctx(), "sc", "", "s", ticket, {"sc.png"}));
  ASSERT_TRUE(w.WaitFor(3));
  std::vector<Message> got = w.Got();
  ASSERT_EQ(got.size(), 3u);
  std::vector<Message> expected{a, b, c};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i].CreatedAt = expected[i].CreatedAt.TruncatedToMillis();
    EXPECT_EQ(got[i], expected[i]);
  }
  EXPECT_OK(w.Stop());
}

TEST_P(DalBehaviour, WatchEndsWithTheCallbacksErrorAndCallsNoMore) {
  const std::string ticket = Take(dal().CreateTicket(ctx(), "", "s", "T", "m"));
  // Refuses the first record and would accept later ones, so a second record could only come from
  // a watch that went on after the error.
  Watcher<Message> w(WatchTicket(dal(), ticket),
                     [](std::size_t n) { return n == 1 ? Status(Error("client went away")) : Ok(); });
  ASSERT_TRUE(w.Started());
  Take(dal().PutMessage(ctx(), "one", "", "s", ticket, {}));
  Take(dal().PutMessage(ctx(), "two", "", "s", ticket, {}));
  // Waits for the end of the watch and not for a record, because the record is noted before its
  // callback returns the error. From here on both the result and the number of records are final.
  ASSERT_TRUE(w.WaitDone());
  Status st = w.Result();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "client went away");
  EXPECT_EQ(w.Got().size(), 1u);
}

TEST_P(DalBehaviour, CancelledWatchEndsWithoutError) {
  // Nothing is written during this watch, so Stop() shows that cancelling wakes a watch that is
  // waiting for its first change.
  Watcher<Ticket> idle(WatchAll(dal()));
  ASSERT_TRUE(idle.Started());
  EXPECT_OK(idle.Stop());
  EXPECT_TRUE(idle.Got().empty());

  // A context that has already ended: the watch returns at once, no error.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  bool ready = false;
  EXPECT_OK(testing_support::WatchMessages(
      dal(), done, "t", [](const Message&) { return Ok(); }, [&] { ready = true; }));
  // Ready is reported even though the context had already ended, so someone who waits for it is
  // not left hanging.
  EXPECT_TRUE(ready);
}

// ---- reporter identity ---------------------------------------------------------------

TEST_P(DalBehaviour, AdditionalDataReadsIdentityAndProfile) {
  using Identities = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    IdentitySeed seed;
    bool ok;
    std::string email;
    std::int64_t uid;
    std::string lines;
  };
  // A missing display id gives 0 and a missing email gives an empty string, both without an error.
  // A missing identity record or a missing profile fails the whole lookup as not found.
  const std::vector<Case> cases = {
      {"email after another identity",
       {"u1", Identities{{"phone", "+79990001122"}, {"email", "a@example.com"}}, true, 42},
       true,
       "a@example.com",
       42,
       "phone +79990001122\nemail a@example.com\n"},
      {"no email identity", {"u2", Identities{{"phone", "1"}}, true, 7}, true, "", 7, "phone 1\n"},
      {"the last email wins",
       {"u3", Identities{{"email", "x@one"}, {"email", "y@two"}}, true, 9},
       true,
       "y@two",
       9,
       "email x@one\nemail y@two\n"},
      {"the name is matched exactly", {"u4", Identities{{"Email", "X@Y"}}, true, 1}, true, "", 1, "Email X@Y\n"},
      {"profile without display id",
       {"u5", Identities{{"email", "e@f"}}, true, std::nullopt},
       true,
       "e@f",
       0,
       "email e@f\n"},
      {"no identity record", {"u6", std::nullopt, true, 5}, false, "", 0, ""},
      {"identity record without profile",
       {"u7", Identities{{"email", "g@h"}}, false, std::nullopt},
       false,
       "",
       0,
       "email g@h\n"},
  };
  // All users are seeded before the first lookup, so each lookup has to pick its own record out of
  // several.
  for (const auto& c : cases) store().SeedIdentity(c.seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // The lookup prints each identity to standard output as a line with name and value, and that
    // output is part of what is checked. The capture must end before the next case starts another,
    // so nothing may leave the loop body in between.
    Result<Additional> r = dal().GetAdditionalData(ctx(), c.seed.user);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Checked before the failing cases branch off, because they differ in it: u7 has its identity
    // printed although the missing profile makes the lookup fail, while u6 has none to print.
    EXPECT_EQ(out, c.lines);
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
      EXPECT_EQ(r.error().message, kNoDocuments);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Email, c.email);
    EXPECT_EQ(r->Uid, c.uid);
  }
}

}  // namespace

}  // namespace tovane::dal::testing
