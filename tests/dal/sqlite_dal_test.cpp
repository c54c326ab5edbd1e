// What the embedded store adds to the port's behaviour: its file and schema,
// the events of failed inserts, group commit under concurrent writers, and
// the full-text index's field boundaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dal/events.hpp"
#include "dal/sqlite/text_search.hpp"
#include "dal/sqlite_store.hpp"
#include "embedded/database.hpp"
#include "support/recording_sink.hpp"
#include "support/status_matchers.hpp"

namespace tovane::dal::testing {
namespace {

const Context kCtx = Context::Background();

using testing_support::Take;

// Keeps every entry the store's logger writes.
using testing_support::RecordingSink;

template <class T>
Status AsStatus(const Result<T>& r) {
  return r.ok() ? Ok() : Status(r.error());
}

std::string FieldText(const eventlog::Fields& fields, const std::string& name) {
  for (const auto& f : fields) {
    if (f.name == name && f.value.is_string()) return std::string(f.value.get_string());
  }
  return "<missing>";
}

std::int64_t UserVersion(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr);
  std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

TEST(SqliteDAL, CreatesTheSchemaAndKeepsDataAcrossReopening) {
  TempFolder folder;
  SqliteOptions options;
  options.path = (folder.path() / "nested" / "tovane.db").string();
  std::string id;
  {
    auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
    id = Take(dal->CreateTicket(kCtx, "u", "s", "Kept", "m"));
    Take(dal->PutMessage(kCtx, "kept message", "u", "s", id, {}));
  }
  EXPECT_EQ(UserVersion(options.path), SqliteDAL::SchemaVersion());
  // The identity tables exist beside the store's own.
  EXPECT_NO_THROW(RunSql(options.path, "SELECT id, identities FROM identity_users; SELECT display_id FROM profiles;"));

  auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
  EXPECT_EQ(Take(dal->GetTicket4Sess(kCtx, id, "s")).Title, "Kept");
  auto page = Take(dal->GetMessagesPage(kCtx, "kept", id, 0, 0));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 1u);
}

std::int64_t IndexCount(const std::filesystem::path& db, const std::string& names) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  std::string sql = "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN (" + names + ")";
  sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

// Runs `sql` on a connection that has the file's extensions (the full-text
// tokenizer), as the builds that wrote older files had.
void RunWithExtensions(const std::filesystem::path& db, const std::string& sql) {
  auto c = embedded::Connection::Open(db.string(), embedded::Connection::Options{});
  if (!c.ok()) throw std::runtime_error(c.error().message);
  if (Status st = (*c)->Exec(sql.c_str()); !st) throw std::runtime_error(st.error().message);
}

// The full-text tables as the builds before the search file kept them, in
// the database file itself, filled with the documents of the records.
constexpr const char* kSearchInTheDatabase = R"sql(
DROP TABLE search_pending;
DROP TABLE search_state;
CREATE VIRTUAL TABLE tickets_search USING fts5(doc, tokenize = 'tovane_russian');
CREATE VIRTUAL TABLE messages_search USING fts5(doc, tokenize = 'tovane_russian');
INSERT INTO tickets_search(rowid, doc) SELECT seq, title || ' ' || top_message FROM tickets;
INSERT INTO messages_search(rowid, doc) SELECT seq, message FROM messages;
)sql";

// The ticket indexes before they left updated_at_ms to the staff order.
constexpr const char* kTicketIndexesWithTheirTimes = R"sql(
DROP INDEX tickets_by_session;
DROP INDEX tickets_by_user;
DROP INDEX tickets_search_keys;
CREATE INDEX tickets_session_order ON tickets(session_id, state DESC, updated_at_ms, id);
CREATE INDEX tickets_user_order ON tickets(user_id, state DESC, updated_at_ms, id);
CREATE INDEX tickets_search_keys ON tickets(seq, state, updated_at_ms, id);
)sql";

// The definition of each index on the tickets table, by name.
std::map<std::string, std::string> TicketIndexes(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tickets' AND sql "
                     "IS NOT NULL",
                     -1, &st, nullptr);
  std::map<std::string, std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST(SqliteDAL, UpgradesAnOlderSchemaInPlaceAndSearchesIt) {
  struct Case {
    const char* name;
    std::string downgrade;  // from the current file to that older layout
  };
  const Case cases[] = {
      {"the first schema",
       std::string(kSearchInTheDatabase) + kTicketIndexesWithTheirTimes +
           "DROP INDEX tickets_search_keys; DROP INDEX messages_search_keys; ALTER TABLE messages DROP COLUMN "
           "attachments; PRAGMA user_version = 1;"},
      {"the schema before the search file",
       std::string(kSearchInTheDatabase) + kTicketIndexesWithTheirTimes + "PRAGMA user_version = 4;"},
      {"the schema whose ticket indexes held their times",
       std::string(kTicketIndexesWithTheirTimes) + "PRAGMA user_version = 6;"},
  };
  const std::string keys = "'tickets_search_keys', 'messages_search_keys'";
  std::map<std::string, std::string> current;
  {
    TempFolder fresh;
    { auto dal = Take(SqliteDAL::Open(SqliteOptions{.path = (fresh.path() / "tovane.db").string()}, {})); }
    current = TicketIndexes(fresh.path() / "tovane.db");
  }
  ASSERT_EQ(current.count("tickets_by_session"), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    SqliteOptions options;
    options.path = (folder.path() / "tovane.db").string();
    std::string id;
    {
      auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
      id = Take(dal->CreateTicket(kCtx, "u", "s", "Старый принтер", "m"));
      Take(dal->PostMessage(kCtx, "бумага застряла", "u", "s", id, {}));
    }
    RunWithExtensions(options.path, c.downgrade);
    std::filesystem::remove(folder.path() / embedded::kSearchFile);

    auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
    EXPECT_EQ(UserVersion(options.path), SqliteDAL::SchemaVersion());
    EXPECT_EQ(IndexCount(options.path, keys), 2);
    EXPECT_EQ(TicketIndexes(options.path), current) << "the ticket indexes of a new file";
    // The lists the changed indexes serve read the older records in order.
    const std::string closed = Take(dal->CreateTicket(kCtx, "u", "s", "Закрытый", "m"));
    ASSERT_TRUE(dal->SetTicketStatus(kCtx, closed, "close").ok());
    const std::string newer = Take(dal->CreateTicket(kCtx, "u", "s", "Новый", "m"));
    auto ids = [](const TicketList& l) {
      std::vector<std::string> out;
      for (const Ticket& t : l.Data.value_or(std::vector<Ticket>{})) out.push_back(t.ID);
      return out;
    };
    const std::vector<std::string> visitor_order = {id, newer, closed};
    EXPECT_EQ(ids(Take(dal->GetTickets4Sess(kCtx, "s"))), visitor_order);
    EXPECT_EQ(ids(Take(dal->YieldUserTickets(kCtx, "u", 2))),
              std::vector<std::string>(visitor_order.begin(), visitor_order.begin() + 2));
    auto open_found = Take(dal->GetTicketPage(kCtx, "open", "принтеры", 10, 0));
    EXPECT_EQ(open_found.Count, 1);
    EXPECT_EQ(Take(dal->GetTicketPage(kCtx, "close", "принтеры", 10, 0)).Count, 0);
    // The records are found through the search file the upgrade built.
    auto found = Take(dal->GetTicketPage(kCtx, "", "принтеры", 10, 0));
    ASSERT_TRUE(found.Data.has_value());
    EXPECT_EQ(found.Data->front().ID, id);
    EXPECT_EQ(found.Count, 1);
    auto messages = Take(dal->GetMessagesPage(kCtx, "бумаги", "", 0, 0));
    ASSERT_TRUE(messages.has_value());
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->front().Message, "бумага застряла");
    // A post after the upgrade is found like the older records.
    Take(dal->PostMessage(kCtx, "новый картридж", "u", "s", id, {}));
    EXPECT_EQ(Take(dal->GetTicketPage(kCtx, "", "картриджа", 10, 0)).Count, 1);
  }
}

TEST(SqliteDAL, RefusesADatabaseOfANewerSchema) {
  TempFolder folder;
  const auto path = folder.path() / "tovane.db";
  RunSql(path, "PRAGMA user_version = " + std::to_string(SqliteDAL::SchemaVersion() + 1));
  SqliteOptions options;
  options.path = path.string();
  auto r = SqliteDAL::Open(options, eventlog::Logger());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("newer"));
}

TEST(SqliteDAL, StartsOnADatabaseWhoseIdentityTablesCameFirst) {
  TempFolder folder;
  const auto path = folder.path() / "tovane.db";
  RunSql(path, embedded::kIdentitySchema + std::string("INSERT INTO profiles(id, display_id) VALUES('u', 12);") +
                   "INSERT INTO identity_users(id, identities) VALUES('u', '[]');");
  SqliteOptions options;
  options.path = path.string();
  auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
  EXPECT_EQ(Take(dal->GetAdditionalData(kCtx, "u")).Uid, 12);
  EXPECT_EQ(UserVersion(path), SqliteDAL::SchemaVersion());
}

// Writers are answered before their changes are published: true once every
// write answered so far has been published (within a time limit).
bool AllPublished(DAL& dal) { return dal.Feed().AwaitPublished(std::chrono::seconds(10)); }

TEST(SqliteDAL, FailedInsertsEmitErrorInsertAndPublishNothing) {
  auto sink = std::make_shared<RecordingSink>();
  SqliteStore store({}, eventlog::Logger(sink));
  RunSql(store.DbPath(),
         "CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
         "CREATE TRIGGER refuse_tickets BEFORE INSERT ON tickets BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  std::atomic<int> published{0};
  auto subs = store.Dal().Feed().SubscribeMessages("t1", [&](const MessageChange&) { ++published; });
  auto all = store.Dal().Feed().SubscribeAllTickets([&](const TicketChange&) { ++published; });

  struct Case {
    const char* name;
    std::function<Status()> write;
    std::string user, session;
  };
  DAL& dal = store.Dal();
  const std::vector<Case> cases = {
      {"CreateTicket", [&] { return AsStatus(dal.CreateTicket(kCtx, "u1", "s1", "T", "m")); }, "u1", "s1"},
      {"PutMessage", [&] { return AsStatus(dal.PutMessage(kCtx, "m", "u2", "s2", "t1", {})); }, "u2", "s2"},
      {"PutSCRequest", [&] { return AsStatus(dal.PutSCRequest(kCtx, "u3", "s3", "t1")); }, "u3", "s3"},
      {"PutSCResponse", [&] { return AsStatus(dal.PutSCResponse(kCtx, "m", "u4", "s4", "t1", {})); }, "u4", "s4"},
      {"PostMessage", [&] { return AsStatus(dal.PostMessage(kCtx, "m", "u5", "s5", "t1", {})); }, "u5", "s5"},
      {"CreateTicketWithMessage", [&] { return AsStatus(dal.CreateTicketWithMessage(kCtx, "", "s6", "T", "m", true)); },
       "", "s6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink->Entries().size();
    Status st = c.write();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, ::testing::HasSubstr("disk says no"));
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), before + 1);
    const auto& e = entries.back();
    EXPECT_EQ(e.level, eventlog::Level::kError);
    EXPECT_EQ(e.message, "tovane/dal/sqlite!ErrorInsert");
    EXPECT_EQ(e.logger, "DAL");
    EXPECT_THAT(FieldText(e.fields, "Err"), ::testing::HasSubstr("disk says no"));
    EXPECT_EQ(FieldText(e.fields, "UserID"), c.user);
    EXPECT_EQ(FieldText(e.fields, "SessionID"), c.session);
  }
  ASSERT_TRUE(AllPublished(dal));
  EXPECT_EQ(published.load(), 0);
  EXPECT_FALSE(Take(dal.GetMessagesPage(kCtx, "", "", 0, 0)).has_value());
}

TEST(SqliteDAL, ConcurrentWritersAreAllCommittedAndVisibleOnceAnswered) {
  SqliteStore store(SqliteOptions{.path = "", .durable = false});
  DAL& dal = store.Dal();
  const std::string ticket = Take(dal.CreateTicket(kCtx, "u", "s", "T", "m"));
  constexpr int kWriters = 16, kEach = 25;
  std::atomic<int> failures{0}, invisible{0};
  std::vector<std::thread> threads;
  std::mutex ids_mu;
  std::set<std::string> ids;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto m = dal.PutMessage(kCtx, "w" + std::to_string(w), "u", "s", ticket, {});
        if (!m.ok() || !dal.UpdateTopMessage(kCtx, ticket, *m).ok()) {
          ++failures;
          continue;
        }
        // Answered means committed: a reader sees it at once.
        auto page = dal.GetMessagesPage(kCtx, "", ticket, 0, 0);
        bool seen = false;
        if (page.ok() && page->has_value()) {
          for (const auto& x : **page) seen = seen || x.ID == m->ID;
        }
        if (!seen) ++invisible;
        std::lock_guard lock(ids_mu);
        ids.insert(m->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(invisible.load(), 0);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach));
  auto all = Take(dal.GetMessagesPage(kCtx, "", ticket, 0, 0));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters * kEach));
  // The ticket was re-indexed many times within shared commits: its search
  // document is its last state only.
  const Ticket last = Take(dal.GetTicket4Sess(kCtx, ticket, "s"));
  for (int w = 0; w < kWriters; ++w) {
    const std::string text = "w" + std::to_string(w);
    SCOPED_TRACE(text);
    EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", text, 0, 0)).Count, last.TopMessage.Message == text ? 1 : 0);
    EXPECT_EQ(Take(dal.GetMessagesPage(kCtx, text, "", 0, 0))->size(), static_cast<std::size_t>(kEach));
  }
}

TEST(SqliteDAL, AFailingWriteInAGroupCommitLeavesTheOthersIn) {
  SqliteStore store(SqliteOptions{.path = "", .durable = false});
  RunSql(store.DbPath(),
         "CREATE TRIGGER refuse_poison BEFORE INSERT ON messages WHEN NEW.message = 'poison' "
         "BEGIN SELECT RAISE(ABORT, 'poisoned'); END;");
  DAL& dal = store.Dal();
  std::mutex mu;
  std::multiset<std::string> published;
  auto sub = dal.Feed().SubscribeMessages("t", [&](const MessageChange& c) {
    std::lock_guard lock(mu);
    published.insert(c.message.Message);
  });
  constexpr int kWriters = 16, kEach = 30;
  std::atomic<int> good_ok{0}, poison_refused{0}, wrong{0}, missing_ticket{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const bool poison = (w + i) % 5 == 0;
        auto m = dal.PutMessage(kCtx, poison ? "poison" : "good", "u", "s", "t", {});
        if (poison)
          (m.ok() ? wrong : poison_refused)++;
        else
          (m.ok() ? good_ok : wrong)++;
        // An update of an unknown ticket shares batches with the others too.
        Message top;
        top.Files = std::vector<std::string>{};
        Status st = dal.UpdateTopMessage(kCtx, "no-such-ticket", top);
        if (!st.ok() && st.error().Is(ErrorKind::kNotFound)) ++missing_ticket;
      }
    });
  }
  for (auto& t : threads) t.join();
  const int poison_total = kWriters * kEach / 5;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(poison_refused.load(), poison_total);
  EXPECT_EQ(good_ok.load(), kWriters * kEach - poison_total);
  EXPECT_EQ(missing_ticket.load(), kWriters * kEach);
  auto stored = Take(dal.GetMessagesPage(kCtx, "", "t", 0, 0));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(static_cast<int>(stored->size()), good_ok.load());
  ASSERT_TRUE(AllPublished(dal));
  std::lock_guard lock(mu);
  EXPECT_EQ(static_cast<int>(published.count("good")), good_ok.load());
  EXPECT_EQ(published.count("poison"), 0u);
}

// Counts rows of the database file with a connection of its own.
std::int64_t CountRows(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_busy_timeout(h, 10'000);
  sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  if (v < 0) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

// A fault between the message and the top-message update: the ticket refuses
// a top message "poison". The two writes of the port's default (what the
// MongoDB store does) keep the message; the embedded store's one
// transaction keeps neither, also when the post shares a group commit with
// good ones.
TEST(SqliteDAL, APostIsOneTransactionOfMessageAndTopMessage) {
  SqliteStore store(SqliteOptions{.path = "", .durable = false});
  RunSql(store.DbPath(),
         "CREATE TRIGGER refuse_top BEFORE UPDATE OF top_message ON tickets WHEN NEW.top_message = 'poison' "
         "BEGIN SELECT RAISE(ABORT, 'top refused'); END;");
  SqliteDAL& dal = store.Sqlite();
  const std::string ticket = Take(dal.CreateTicket(kCtx, "u", "s", "T", "first"));

  auto two_writes = dal.DAL::PostMessage(kCtx, "poison", "u", "s", ticket, {});
  ASSERT_FALSE(two_writes.ok());
  EXPECT_EQ(CountRows(store.DbPath(), "SELECT count(*) FROM messages WHERE message = 'poison'"), 1)
      << "the fault the single transaction removes";
  ASSERT_TRUE(AllPublished(dal)) << "the subscription below sees only later changes";

  std::mutex mu;
  std::multiset<std::string> published;
  auto sub = dal.Feed().SubscribeMessages(ticket, [&](const MessageChange& c) {
    std::lock_guard lock(mu);
    published.insert(c.message.Message);
  });
  constexpr int kWriters = 16, kEach = 20;
  std::atomic<int> good_ok{0}, poison_refused{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const bool poison = (w + i) % 4 == 0;
        auto m = dal.PostMessage(kCtx, poison ? "poison" : "good", "u", "s", ticket, {});
        if (poison) {
          (m.ok() ? wrong : poison_refused)++;
          if (!m.ok() && !m.error().message.contains("top refused")) ++wrong;
        } else {
          (m.ok() ? good_ok : wrong)++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(poison_refused.load(), kWriters * kEach / 4);
  EXPECT_EQ(CountRows(store.DbPath(), "SELECT count(*) FROM messages WHERE message = 'poison'"), 1)
      << "only the one the two writes left";
  EXPECT_EQ(CountRows(store.DbPath(), "SELECT count(*) FROM messages WHERE message = 'good'"), good_ok.load());
  // Each good message was the top message once: the ticket points at one of them.
  const Ticket last = Take(dal.GetTicket4Sess(kCtx, ticket, "s"));
  EXPECT_EQ(last.TopMessage.Message, "good");
  auto found = Take(dal.GetMessagesPage(kCtx, "", ticket, 0, 0));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(std::any_of(found->begin(), found->end(), [&](const Message& m) { return m.ID == last.TopMessage.ID; }));
  ASSERT_TRUE(AllPublished(dal));
  std::lock_guard lock(mu);
  EXPECT_EQ(published.count("poison"), 0u);
  EXPECT_EQ(static_cast<int>(published.count("good")), good_ok.load());
  EXPECT_GT(dal.WriteBatches().largest, 1) << "posts shared commits";
}

// A failing insert of the first message leaves no ticket (the port's default
// keeps an empty one); once the fault is gone a retry stores both.
TEST(SqliteDAL, CreationAndFirstMessageAreOneWrite) {
  SqliteStore store(SqliteOptions{.path = "", .durable = false});
  SqliteDAL& dal = store.Sqlite();
  RunSql(store.DbPath(),
         "CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  struct Case {
    const char* name;
    std::string user;
    bool reuse;
  };
  const Case cases[] = {{"signed-in user", "member", false}, {"anonymous session", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = std::string("s-") + c.name;
    auto failed = dal.CreateTicketWithMessage(kCtx, c.user, session, "T", "help", c.reuse);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message, ::testing::HasSubstr("disk full"));
    EXPECT_EQ(Take(dal.GetTickets4Sess(kCtx, session)).Count, 0);
    EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "", 0, 0)).Count, 0);
  }
  auto kept = dal.DAL::CreateTicketWithMessage(kCtx, "member", "s-default", "T", "help", false);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->message.ok()) << "the port's default leaves a ticket without its message";
  EXPECT_EQ(Take(dal.GetTickets4Sess(kCtx, "s-default")).Count, 1);

  RunSql(store.DbPath(), "DROP TRIGGER refuse_messages");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = std::string("s-") + c.name;
    CreatedTicket retry = Take(dal.CreateTicketWithMessage(kCtx, c.user, session, "T", "help", c.reuse));
    EXPECT_FALSE(retry.existing);
    ASSERT_TRUE(retry.message.ok());
    auto msgs = Take(dal.GetMessagesPage(kCtx, "", retry.ticketID, 0, 0));
    ASSERT_TRUE(msgs.has_value());
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ(msgs->front().Message, "help");
    EXPECT_EQ(Take(dal.GetTickets4Sess(kCtx, session)).Count, 1);
    EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "help", 0, 0)).Data.has_value(), true);
  }
}

// Concurrent creates of one anonymous session: one ticket, every message in
// it, every caller told its id. Signed-in users' creates stay separate.
TEST(SqliteDAL, ConcurrentCreatesOfOneAnonymousSessionMakeOneTicket) {
  SqliteStore store(SqliteOptions{.path = "", .durable = false});
  SqliteDAL& dal = store.Sqlite();
  constexpr int kSessions = 20, kCreatesEach = 8;
  std::mutex mu;
  std::map<std::string, std::set<std::string>> ids_by_session;
  std::map<std::string, int> fresh_by_session;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions * kCreatesEach; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "anon-" + std::to_string(t % kSessions);
      auto r = dal.CreateTicketWithMessage(kCtx, "", session, "T", "m" + std::to_string(t), true);
      if (!r.ok() || !r->message.ok()) {
        ++failures;
        return;
      }
      std::lock_guard lock(mu);
      ids_by_session[session].insert(r->ticketID);
      if (!r->existing) ++fresh_by_session[session];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(ids_by_session.size(), static_cast<std::size_t>(kSessions));
  for (const auto& [session, ids] : ids_by_session) {
    SCOPED_TRACE(session);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(fresh_by_session[session], 1);
    EXPECT_EQ(Take(dal.GetTickets4Sess(kCtx, session)).Count, 1);
    auto msgs = Take(dal.GetMessagesPage(kCtx, "", *ids.begin(), 0, 0));
    ASSERT_TRUE(msgs.has_value());
    EXPECT_EQ(msgs->size(), static_cast<std::size_t>(kCreatesEach));
  }
  EXPECT_EQ(CountRows(store.DbPath(), "SELECT count(*) FROM tickets"), kSessions);
}

// A search's page is read either by walking the staff order (many matches)
// or by sorting the matches (few): both give the staff order's page of the
// matching tickets, with and without a state, at every offset.
TEST(SqliteDAL, SearchPagesFollowTheStaffOrderWhateverTheShareOfMatches) {
  SqliteStore store(SqliteOptions{.path = "", .durable = false});
  SqliteDAL& dal = store.Sqlite();
  constexpr int kTickets = 120;
  for (int i = 0; i < kTickets; ++i) {
    std::string title = "t" + std::to_string(i) + (i % 2 == 0 ? " common" : "") + (i % 40 == 0 ? " rare" : "");
    const std::string id = Take(dal.CreateTicket(kCtx, "u", "s" + std::to_string(i), title, "text"));
    if (i % 3 == 0) ASSERT_TRUE(dal.SetTicketStatus(kCtx, id, "close").ok());
  }
  for (const std::string word : {"common", "rare"}) {
    for (const std::string state : {"", "open", "close"}) {
      SCOPED_TRACE(word + " / " + state);
      std::vector<std::string> expected;
      const TicketList all = Take(dal.GetTicketPage(kCtx, state, "", 0, 0));
      for (const Ticket& t : *all.Data) {
        if (t.Title.find(" " + word) != std::string::npos) expected.push_back(t.ID);
      }
      ASSERT_FALSE(expected.empty());
      for (std::int64_t limit : {1, 7, 50}) {
        for (std::int64_t page = 0; page * limit <= static_cast<std::int64_t>(expected.size()); ++page) {
          const TicketList got = Take(dal.GetTicketPage(kCtx, state, word, limit, page));
          EXPECT_EQ(got.Count, static_cast<std::int64_t>(expected.size()));
          std::vector<std::string> want(expected.begin() + std::min<std::size_t>(expected.size(), page * limit),
                                        expected.begin() + std::min<std::size_t>(expected.size(), (page + 1) * limit));
          std::vector<std::string> ids;
          if (got.Data) {
            for (const Ticket& t : *got.Data) ids.push_back(t.ID);
          }
          EXPECT_EQ(ids, want) << "limit " << limit << " page " << page;
        }
      }
    }
  }
}

// Whatever way the store reads a search (the index's lists combined phrase
// by phrase, a status counted along its stretch of the staff order or looked
// up match by match, the page walked or sorted), its count and pages are
// those of the plain query: the tickets whose seq the MATCH expression finds,
// in staff order. The words are spread so that each way is taken: "common"
// in half the tickets, "mid" in a fifth, "rare" in a 25th; posts move some
// tickets ahead so that the staff order is not the order of creation.
TEST(SqliteDAL, SearchCountsAndPagesAreThoseOfThePlainQuery) {
  SqliteStore store(SqliteOptions{.path = "", .durable = false});
  SqliteDAL& dal = store.Sqlite();
  constexpr int kTickets = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kTickets; ++i) {
    std::string title = "n" + std::to_string(i);
    if (i % 2 == 0) title += " common";
    if (i % 5 == 0) title += " mid";
    if (i % 25 == 0) title += " rare";
    if (i % 3 == 0) title += " paper jam";
    if (i % 7 == 0) title += " jam paper";
    if (i % 11 == 0) title += " принтеры";
    if (i % 13 == 0) title += " принтер сломан";
    ids.push_back(Take(dal.CreateTicket(kCtx, "u", "s" + std::to_string(i), title, "text")));
    if (i % 3 == 1) ASSERT_TRUE(dal.SetTicketStatus(kCtx, ids.back(), "close").ok());
  }
  for (int i = 0; i < kTickets; i += 9) Take(dal.PutMessage(kCtx, "later", "u", "s" + std::to_string(i), ids[i], {}));
  // The index has caught up with every write once a search has answered.
  ASSERT_TRUE(dal.GetTicketPage(kCtx, "", "common", 1, 0).ok());

  auto opened = embedded::Connection::Open(store.DbPath().string(),
                                           {.durable = false,
                                            .query_only = true,
                                            .attach = {{"search", (store.Folder() / embedded::kSearchFile).string()}}});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  embedded::Connection& plain = **opened;
  auto Ids = [](const std::optional<std::vector<Ticket>>& list) {
    std::vector<std::string> out;
    for (const Ticket& t : list.value_or(std::vector<Ticket>{})) out.push_back(t.ID);
    return out;
  };
  auto PlainIds = [&](const std::string& state, const std::string& expression) {
    auto q = plain.Prepare(
        "SELECT id FROM tickets WHERE (?1 = '' OR state = ?1) AND seq IN (SELECT rowid FROM search.tickets_search "
        "WHERE tickets_search MATCH ?2) ORDER BY state DESC, updated_at_ms DESC, id DESC");
    EXPECT_TRUE(q.ok());
    std::vector<std::string> out;
    if (!q.ok()) return out;
    q->Bind(1, state).Bind(2, expression);
    for (;;) {
      auto step = q->Step();
      EXPECT_TRUE(step.ok()) << step.error().message;
      if (!step.ok() || !*step) break;
      out.push_back(q->Text(0));
    }
    return out;
  };

  const char* const searches[] = {
      "common",                    // many matches: the staff order is walked
      "rare",                      // few: they are sorted
      "mid rare",                  // OR of words
      "common mid -rare",          // OR less a word
      "common -mid -rare",         // less two words
      "\"paper jam\"",             // a phrase holds its words in order
      "\"paper jam\" \"jam\"",     // AND of phrases
      "\"paper\" -\"paper jam\"",  // a phrase less a phrase
      "\"jam\" \"paper\" -common",
      "принтер",  // stemmed: both forms
      "\"принтер сломан\" -mid",
      "pap*",            // no prefix search: "pap" is a word of its own
      "common -common",  // everything excluded
      "\"«»\" common",   // a phrase of no term matches nothing
      "common -«»",      // and excludes nothing
      "absent",
      "n7",  // one ticket
  };
  for (const char* search : searches) {
    const auto expression = sqlite::MatchExpression(search);
    ASSERT_TRUE(expression.has_value()) << search;
    for (const std::string state : {"", "open", "close"}) {
      SCOPED_TRACE(std::string(search) + " / \"" + state + "\"");
      const std::vector<std::string> expected = PlainIds(state, *expression);
      const TicketList whole = Take(dal.GetTicketPage(kCtx, state, search, 0, 0));
      EXPECT_EQ(whole.Count, static_cast<std::int64_t>(expected.size()));
      EXPECT_EQ(Ids(whole.Data), expected);
      for (std::int64_t limit : {3, 20}) {
        for (std::int64_t page = 0; page * limit <= static_cast<std::int64_t>(expected.size()); ++page) {
          const TicketList got = Take(dal.GetTicketPage(kCtx, state, search, limit, page));
          EXPECT_EQ(got.Count, static_cast<std::int64_t>(expected.size())) << "limit " << limit << " page " << page;
          const std::vector<std::string> want(
              expected.begin() + std::min<std::size_t>(expected.size(), page * limit),
              expected.begin() + std::min<std::size_t>(expected.size(), (page + 1) * limit));
          EXPECT_EQ(Ids(got.Data), want) << "limit " << limit << " page " << page;
        }
      }
    }
  }
}

// A search limited to a state counts its matches by walking the smaller
// side: the state's tickets (a state of few tickets, or one that shares its
// packed character with others) or the matches, tested in the packed
// states, whose rows are read as one range or one by one. The fixture puts
// each side in front: "common" in half of 8,400 tickets, "rare" in a
// 700th, "sparse" in five tickets eight rows of the packed states apart;
// states "open" and "close" of many tickets, "pending" of few, a hundred
// states of one ticket each (the last ones without a character of their
// own) and "crowd", a quarter of the tickets, without one either. Counts
// and every page, across the last one, are those of the plain query, as
// written, and again once the file went back a version with the packed
// states left stale and came forward again.
TEST(SqliteDAL, SearchesByStateWalkTheSmallerSideWithThePlainResults) {
  TempFolder folder;
  SqliteOptions options;
  options.path = (folder.path() / "tovane.db").string();
  options.durable = false;
  constexpr int kTickets = 8'400;
  struct Query {
    const char* state;
    const char* search;
  };
  const Query queries[] = {
      {"open", "common"},   // the matches, the packed rows read as a range
      {"close", "sparse"},  // the matches, the packed rows read one by one
      {"open", "rare"},     // few matches over many rows
      {"close", "common -rare"},
      {"pending", "common"},  // the state's few tickets
      {"pending", "rare"},
      {"own85", "common"},  // a character of its own, one ticket
      {"own98", "common"},  // no character of its own: the state's ticket
      {"crowd", "sparse"},  // no character of its own: the matches looked up
      {"crowd", "common"},  // no character of its own: the state's stretch
      {"close", "\"common sparse\""},
      {"absent", "common"},  // no ticket was ever in it
      {"", "common"},
      {"", "sparse"},
  };
  std::vector<std::string> ids;
  std::unique_ptr<embedded::Connection> plain;
  auto check = [&](SqliteDAL& dal, const char* when) {
    // The index has caught up with every write once a search has answered.
    ASSERT_TRUE(dal.GetTicketPage(kCtx, "", "common", 1, 0).ok());
    for (const Query& query : queries) {
      SCOPED_TRACE(std::string(when) + ": \"" + query.state + "\" / " + query.search);
      const auto expression = sqlite::MatchExpression(query.search);
      ASSERT_TRUE(expression.has_value());
      auto q = plain->Prepare(
          "SELECT id FROM tickets WHERE (?1 = '' OR state = ?1) AND seq IN (SELECT rowid FROM search.tickets_search "
          "WHERE tickets_search MATCH ?2) ORDER BY state DESC, updated_at_ms DESC, id DESC");
      ASSERT_TRUE(q.ok()) << q.error().message;
      q->Bind(1, query.state).Bind(2, *expression);
      std::vector<std::string> expected;
      for (;;) {
        auto step = q->Step();
        ASSERT_TRUE(step.ok()) << step.error().message;
        if (!*step) break;
        expected.push_back(q->Text(0));
      }
      if (std::string(query.state) != "absent") ASSERT_FALSE(expected.empty());
      for (std::int64_t limit : {7, 500}) {
        for (std::int64_t page = 0; page * limit <= static_cast<std::int64_t>(expected.size()); ++page) {
          const TicketList got = Take(dal.GetTicketPage(kCtx, query.state, query.search, limit, page));
          EXPECT_EQ(got.Count, static_cast<std::int64_t>(expected.size())) << "limit " << limit << " page " << page;
          const std::vector<std::string> want(
              expected.begin() + std::min<std::size_t>(expected.size(), page * limit),
              expected.begin() + std::min<std::size_t>(expected.size(), (page + 1) * limit));
          std::vector<std::string> page_ids;
          for (const Ticket& t : got.Data.value_or(std::vector<Ticket>{})) page_ids.push_back(t.ID);
          ASSERT_EQ(page_ids, want) << "limit " << limit << " page " << page;
        }
      }
    }
  };
  {
    auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
    for (int i = 0; i < kTickets; ++i) {
      std::string title = "n" + std::to_string(i);
      if (i % 2 == 0) title += " common";
      if (i % 700 == 0) title += " rare";
      if (i == 1 || i == 3 || i == 4 || i == 8'302 || i == 8'303) title += " sparse";
      ids.push_back(Take(dal->CreateTicket(kCtx, "u", "s" + std::to_string(i), title, "text")));
    }
    for (int i = 0; i < kTickets; ++i) {
      if (i % 3 == 1) ASSERT_TRUE(dal->SetTicketStatus(kCtx, ids[i], "close").ok());
    }
    for (int i = 8; i < kTickets; i += 500) ASSERT_TRUE(dal->SetTicketStatus(kCtx, ids[i], "pending").ok());
    ASSERT_TRUE(dal->SetTicketStatus(kCtx, ids[2'800], "pending").ok());
    for (int k = 0; k < 100; ++k) {
      ASSERT_TRUE(dal->SetTicketStatus(kCtx, ids[1'000 + k * 2], "own" + std::to_string(k)).ok());
    }
    for (int i = 3; i < kTickets; i += 4) ASSERT_TRUE(dal->SetTicketStatus(kCtx, ids[i], "crowd").ok());
    // Back and forth: closed tickets open again, and tickets written after
    // the states came.
    for (int i = 10; i < kTickets; i += 27) ASSERT_TRUE(dal->SetTicketStatus(kCtx, ids[i], "open").ok());
    for (int i = 0; i < 30; ++i) {
      ids.push_back(Take(dal->CreateTicket(kCtx, "u", "late" + std::to_string(i), "late common", "text")));
      if (i % 2 == 0) ASSERT_TRUE(dal->SetTicketStatus(kCtx, ids.back(), "crowd").ok());
    }
    for (int i = 0; i < kTickets; i += 97)
      Take(dal->PutMessage(kCtx, "later", "u", "s" + std::to_string(i), ids[i], {}));

    auto opened = embedded::Connection::Open(
        options.path, {.durable = false,
                       .query_only = true,
                       .attach = {{"search", (folder.path() / embedded::kSearchFile).string()}}});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    plain = std::move(*opened);
    check(*dal, "as written");
  }
  // Writes of a build before the packed states leave them behind.
  RunSql(options.path,
         "DROP TRIGGER tickets_state_added; DROP TRIGGER tickets_state_changed; UPDATE tickets SET state = 'close' "
         "WHERE seq % 5 = 0; UPDATE tickets SET state = 'pending' WHERE seq % 301 = 0; PRAGMA user_version = 8;");
  auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
  EXPECT_EQ(UserVersion(options.path), SqliteDAL::SchemaVersion());
  check(*dal, "after the upgrade");
}

TEST(SqliteDAL, APhraseDoesNotMatchAcrossTwoFields) {
  SqliteStore store;
  DAL& dal = store.Dal();
  const std::string id = Take(dal.CreateTicket(kCtx, "", "s", "alpha", "beta gamma"));
  EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "\"beta gamma\"", 0, 0)).Count, 1);
  EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "\"alpha beta\"", 0, 0)).Count, 0);
  EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "alpha", 0, 0)).Count, 1);
  (void)id;
}

TEST(SqliteDAL, SearchTextNeverReachesSqlOrFtsSyntax) {
  SqliteStore store;
  DAL& dal = store.Dal();
  Take(dal.CreateTicket(kCtx, "", "s", "plain", "text"));
  for (const char* hostile : {"\"", "\"\"\"", "doc:plain", "plain*", "^plain", "plain) OR (text", "x' OR '1'='1", "NOT",
                              "AND plain", "{doc}:plain", "\x1f"}) {
    SCOPED_TRACE(hostile);
    auto tickets = dal.GetTicketPage(kCtx, "", hostile, 0, 0);
    ASSERT_TRUE(tickets.ok()) << tickets.error().message;
    auto messages = dal.GetMessagesPage(kCtx, hostile, "", 0, 0);
    ASSERT_TRUE(messages.ok()) << messages.error().message;
  }
  // Operators typed by users are words like any other.
  EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "NOT", 0, 0)).Count, 0);
  EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "doc:plain", 0, 0)).Count, 1);  // "doc" or "plain"
  RunSql(store.DbPath(), "SELECT count(*) FROM tickets");                    // the table is still there
  // Beyond the port's bounds the store refuses the search itself too.
  for (const std::string& big : {std::string(kMaxSearchBytes + 1, 'p'), [] {
                                   std::string s;
                                   for (std::size_t i = 0; i <= kMaxSearchTerms; ++i) s += "plain ";
                                   return s;
                                 }()}) {
    auto tickets = dal.GetTicketPage(kCtx, "", big, 0, 0);
    ASSERT_FALSE(tickets.ok());
    EXPECT_TRUE(tickets.error().Is(ErrorKind::kInvalidArgument));
    auto messages = dal.GetMessagesPage(kCtx, big, "", 0, 0);
    ASSERT_FALSE(messages.ok());
    EXPECT_TRUE(messages.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(SqliteDAL, ReadsAndWritesRefuseAnEndedContext) {
  SqliteStore store;
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  DAL& dal = store.Dal();
  Status write = AsStatus(dal.CreateTicket(ended, "u", "s", "T", "m"));
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().Is(ErrorKind::kCanceled));
  Status read = AsStatus(dal.GetTicketPage(ended, "", "", 0, 0));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(Take(dal.GetTicketPage(kCtx, "", "", 0, 0)).Count, 0);
}

// The lookups that admit a request read a connection of the calling
// thread's own: they are answered while every pooled connection is leased,
// from any number of threads at once (as the I/O threads make them).
TEST(SqliteDAL, AdmissionLookupsWaitForNoLease) {
  TempFolder folder;
  embedded::DatabaseOptions o;
  o.path = (folder.path() / "tovane.db").string();
  o.durable = false;
  o.readers = 1;
  o.lookups = 1;
  auto db = Take(embedded::EmbeddedDatabase::Open(o));
  auto dal = SqliteDAL::On(db, eventlog::Logger());
  const std::string ticket = Take(dal->CreateTicket(kCtx, "member", "sess", "T", "first"));
  auto reader = Take(db->Readers().Acquire(kCtx));
  auto lookup = Take(db->Lookups().Acquire(kCtx));

  std::vector<std::future<int>> lookups;
  for (int t = 0; t < 4; ++t) {
    lookups.push_back(std::async(std::launch::async, [&] {
      // A lookup that queued for a lease would end with this context.
      const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(3));
      int found = 0;
      for (int i = 0; i < 50; ++i) {
        found += dal->GetTicket4Sess(ctx, ticket, "sess").ok();
        found += dal->GetTicket4User(ctx, ticket, "member").ok();
        found += dal->GetTicket4User(ctx, ticket, "someone else").ok();  // never: not the owner
      }
      return found;
    }));
  }
  for (auto& f : lookups) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a lookup waited for a lease";
    EXPECT_EQ(f.get(), 100);
  }
  // A ticket made after a thread's connection was opened is seen by it.
  const std::string later = Take(dal->CreateTicket(kCtx, "member", "sess", "T2", "second"));
  EXPECT_TRUE(dal->GetTicket4Sess(kCtx, later, "sess").ok());
}

}  // namespace
}  // namespace tovane::dal::testing

namespace tovane::dal::testing {
namespace {

TEST(SqliteDAL, UploadMessagesKeepTheirAttachmentsAcrossReopeningAndUpgrade) {
  TempFolder folder;
  SqliteOptions options;
  options.path = (folder.path() / "tovane.db").string();
  const std::vector<model::Attachment> files = {{"o1.png", "Снимок.png", "image/png"}, {"o2.bin", "", ""}};
  std::string id, plain_id;
  {
    auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
    id = Take(dal->CreateTicket(kCtx, "u", "s", "t", "m"));
    plain_id = Take(dal->PutMessage(kCtx, "before", "u", "s", id, {"old.txt"})).ID;
    auto shot = Take(dal->PutUpload(kCtx, "o1.png, o2.bin", "u", "s", id, files, true));
    EXPECT_EQ(shot.RequestScreenshot, "response");
    EXPECT_EQ(shot.Files, (std::vector<std::string>{"o1.png", "o2.bin"}));
    EXPECT_EQ(shot.Attachments, files);
  }
  auto dal = Take(SqliteDAL::Open(options, eventlog::Logger()));
  std::map<std::string, model::Message> seen;
  ASSERT_TRUE(dal->YieldMessages(kCtx, id,
                                 [&](const model::Message& m) {
                                   seen[m.ID] = m;
                                   return Ok();
                                 })
                  .ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.at(plain_id).Attachments.empty());
  for (const auto& [mid, m] : seen) {
    if (mid != plain_id) EXPECT_EQ(m.Attachments, files);
  }
  auto page = Take(dal->GetMessagesPage(kCtx, "", id, 0, 0));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->back().Attachments, files);
}

}  // namespace
}  // namespace tovane::dal::testing
