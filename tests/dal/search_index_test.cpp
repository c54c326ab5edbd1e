// The full-text index in its own file, written by its own thread: an
// acknowledged message is found by the next search while its indexing is
// still pending, a run of the index in progress holds no write of the store,
// and a process killed with documents queued (or indexed but not yet taken
// off the queue) loses none and indexes none twice at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "dal/sqlite/text_search.hpp"
#include "dal/sqlite_store.hpp"
#include "embedded/database.hpp"
#include "embedded/schema.hpp"
#include "support/status_matchers.hpp"

namespace tovane::dal::testing {
namespace {

const Context kCtx = Context::Background();

using testing_support::Take;

// The store on a database the test opens itself, so it reaches the index.
struct Store {
  std::shared_ptr<embedded::EmbeddedDatabase> db;
  std::unique_ptr<SqliteDAL> dal;

  explicit Store(const std::filesystem::path& path, int run_documents = 512, bool durable = false) {
    embedded::DatabaseOptions o;
    o.path = path.string();
    o.durable = durable;
    o.index_run_documents = run_documents;
    db = Take(embedded::EmbeddedDatabase::Open(o));
    dal = SqliteDAL::On(db, eventlog::Logger());
  }
  ~Store() {
    dal.reset();
    db->Search().SetRunProbe({});
  }

  // Rows of the ticket index, duplicates included.
  std::int64_t IndexedTickets() {
    auto conn = Take(db->Readers().Acquire(kCtx));
    auto q = Take(conn->Prepare("SELECT count(*) FROM search.tickets_search"));
    if (!Take(q.Step())) return -1;
    return q.Int(0);
  }

  // Index rows of the message table that hold `word`, duplicates included.
  std::int64_t IndexedMessages(const std::string& word) {
    auto conn = Take(db->Readers().Acquire(kCtx));
    auto q = Take(conn->Prepare("SELECT count(*) FROM search.messages_search WHERE messages_search MATCH ?1"));
    q.Bind(1, word);
    if (!Take(q.Step())) return -1;
    return q.Int(0);
  }
};

// Holds every run of the index inside its transaction until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // True once a run waits at the gate (within a generous limit).
  bool Entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// Runs `sql` on a connection with the file's extensions (the tokenizer).
void RunWithExtensions(const std::filesystem::path& file, const std::string& sql) {
  auto c = Take(embedded::Connection::Open(file.string(), embedded::Connection::Options{}));
  if (Status st = c->Exec(sql.c_str()); !st) FAIL() << st.error().message;
}

TEST(SearchIndex, AnAcknowledgedMessageIsFoundByTheNextSearchWhileItsIndexingIsPending) {
  TempFolder folder;
  Store store(folder.path() / "tovane.db");
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  Gate gate;
  store.db->Search().SetRunProbe([&] { gate.Wait(); });
  const Message m = Take(store.dal->PostMessage(kCtx, "paper jammed again", "u", "s", ticket, {}));
  ASSERT_TRUE(gate.Entered());
  const auto backlog = store.db->Search().Backlog();
  ASSERT_TRUE(backlog.indexed.Behind(backlog.queued)) << "the post's documents are not pending";

  auto messages = std::async(std::launch::async, [&] { return store.dal->GetMessagesPage(kCtx, "jammed", "", 0, 0); });
  auto tickets = std::async(std::launch::async, [&] { return store.dal->GetTicketPage(kCtx, "", "jammed", 10, 0); });
  gate.Open();
  auto found = Take(messages.get());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, m.ID);
  // The ticket's document follows its new top message too.
  auto page = Take(tickets.get());
  EXPECT_EQ(page.Count, 1);
  ASSERT_TRUE(page.Data.has_value());
  EXPECT_EQ(page.Data->front().ID, ticket);
}

// A record the writer has not reported to the index (its log may not be on
// disk yet) is not indexed, though a run sees it; once a later write is
// reported beyond it, it is.
TEST(SearchIndex, TheIndexTakesNoRecordBeyondWhatTheWriterReported) {
  TempFolder folder;
  const auto path = folder.path() / "tovane.db";
  Store store(path);
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  ASSERT_TRUE(store.db->Search().WaitIndexed(kCtx).ok());
  // Committed beside the writer, as a commit not yet flushed looks to the
  // index.
  ASSERT_NO_FATAL_FAILURE(RunWithExtensions(
      path,
      "INSERT INTO messages(id, ticket_id, user_id, session_id, message, files, shown, request_screenshot, "
      "created_at_ms) VALUES('unreported', '" +
          ticket + "', 'u', 's', 'toner', NULL, '{}', '', 1)"));
  // A run of the index for a write of no message.
  ASSERT_TRUE(store.dal->SetTicketStatus(kCtx, ticket, "closed").ok());
  ASSERT_TRUE(store.db->Search().WaitIndexed(kCtx).ok());
  EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "closed", "printer", 10, 0)).Count, 1);
  EXPECT_EQ(store.IndexedMessages("toner"), 0);
  Take(store.dal->PostMessage(kCtx, "third", "u", "s", ticket, {}));
  ASSERT_TRUE(store.db->Search().WaitIndexed(kCtx).ok());
  EXPECT_EQ(store.IndexedMessages("toner"), 1);
  EXPECT_EQ(store.IndexedMessages("third"), 1);
}

TEST(SearchIndex, ARunOfTheIndexInProgressHoldsNoWriteOfTheStore) {
  TempFolder folder;
  Store store(folder.path() / "tovane.db");
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  Gate gate;
  store.db->Search().SetRunProbe([&] { gate.Wait(); });
  // A heavy message: its run of the index stops at the gate, inside the
  // index's write transaction.
  std::string heavy;
  for (int i = 0; heavy.size() < 64 * 1024; ++i) heavy += "word" + std::to_string(i) + " ";
  Take(store.dal->PostMessage(kCtx, heavy, "u", "s", ticket, {}));
  ASSERT_TRUE(gate.Entered());

  // Small writes of every kind still commit meanwhile.
  auto small = std::async(std::launch::async, [&]() -> Status {
    if (auto m = store.dal->PostMessage(kCtx, "small post", "u", "s", ticket, {}); !m) return m.error();
    if (auto t = store.dal->CreateTicket(kCtx, "u", "s2", "another", "m"); !t) return t.error();
    return store.dal->SetTicketStatus(kCtx, ticket, "closed");
  });
  const bool committed = small.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.Open();
  ASSERT_TRUE(committed) << "a small write waited for the index";
  EXPECT_TRUE(small.get().ok());
  auto heavy_found = Take(store.dal->GetMessagesPage(kCtx, "word7", "", 0, 0));
  ASSERT_TRUE(heavy_found.has_value());
  EXPECT_EQ(heavy_found->size(), 1u);
  EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "closed", "small", 10, 0)).Count, 1);
}

// Runs of a few documents end amid the new tickets, the new messages and
// the queue: every document is indexed once, as its record is at the end.
TEST(SearchIndex, RunsOfAFewDocumentsIndexEveryRecordOnceAsItIsNow) {
  for (const int run_documents : {1, 2, 3, 5, 512}) {
    SCOPED_TRACE(run_documents);
    TempFolder folder;
    Store store(folder.path() / "tovane.db", run_documents);
    auto tickets = [&](const std::string& word) {
      std::vector<std::string> ids;
      auto page = Take(store.dal->GetTicketPage(kCtx, "", word, 10, 0));
      for (const Ticket& t : page.Data.value_or(std::vector<Ticket>{})) ids.push_back(t.ID);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    using Ids = std::vector<std::string>;
    // Each step's writes pile up behind one held run of the index.
    auto held = [&](const std::function<void()>& writes) {
      auto gate = std::make_shared<Gate>();  // the held run may still hold it after the release
      store.db->Search().SetRunProbe([gate] { gate->Wait(); });
      writes();
      const bool entered = gate->Entered();
      store.db->Search().SetRunProbe({});
      gate->Open();
      ASSERT_TRUE(entered);
    };
    const std::string a = Take(store.dal->CreateTicket(kCtx, "u", "s1", "alpha", "opening"));
    Message early;
    std::string b, c, d;
    held([&] {
      early = Take(store.dal->PostMessage(kCtx, "crimson", "u", "s1", a, {}));
      b = Take(store.dal->CreateTicket(kCtx, "u", "s2", "beta", "violet"));
      Take(store.dal->PostMessage(kCtx, "amber", "u", "s2", b, {}));
      c = Take(store.dal->CreateTicket(kCtx, "u", "s3", "gamma", "teal"));
      Take(store.dal->PostMessage(kCtx, "scarlet", "u", "s1", a, {}));
      Take(store.dal->PutMessage(kCtx, "ochre", "u", "s3", c, {}));  // not the top message
      d = Take(store.dal->CreateTicketWithMessage(kCtx, "u", "s4", "delta", "indigo", false)).ticketID;
    });
    EXPECT_EQ(tickets("scarlet"), Ids{a});
    EXPECT_EQ(tickets("crimson"), Ids{});
    EXPECT_EQ(tickets("opening"), Ids{});
    EXPECT_EQ(tickets("amber"), Ids{b});
    EXPECT_EQ(tickets("violet"), Ids{});
    EXPECT_EQ(tickets("teal"), Ids{c});
    EXPECT_EQ(tickets("ochre"), Ids{});
    EXPECT_EQ(tickets("indigo"), Ids{d});

    // Changes of documents indexed already, beside new records.
    std::string e;
    held([&] {
      Take(store.dal->PostMessage(kCtx, "cobalt", "u", "s3", c, {}));
      ASSERT_TRUE(store.dal->UpdateTopMessage(kCtx, a, early).ok());  // back to an older message
      ASSERT_TRUE(store.dal->SetTicketStatus(kCtx, b, "closed").ok());
      e = Take(store.dal->CreateTicket(kCtx, "u", "s5", "epsilon", "plum"));
    });
    EXPECT_EQ(tickets("crimson"), Ids{a});
    EXPECT_EQ(tickets("scarlet"), Ids{});
    EXPECT_EQ(tickets("closed"), Ids{b}) << "a status is a word of the ticket's document";
    EXPECT_EQ(tickets("cobalt"), Ids{c});
    EXPECT_EQ(tickets("teal"), Ids{});
    EXPECT_EQ(tickets("plum"), Ids{e});
    for (const char* word : {"crimson", "amber", "scarlet", "ochre", "indigo", "cobalt"}) {
      SCOPED_TRACE(word);
      EXPECT_EQ(store.IndexedMessages(word), 1);
    }
    EXPECT_EQ(store.IndexedTickets(), 5);
  }
}

// The asynchronous post never waits on its caller's thread: when the index
// is too far behind for a large text, the post waits for room elsewhere and
// is answered (and stored) once the index catches up.
TEST(SearchIndex, AnAsynchronousPostBehindAFullIndexReturnsAtOnceAndIsStoredLater) {
  TempFolder folder;
  Store store(folder.path() / "tovane.db");
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  Gate gate;
  store.db->Search().SetRunProbe([&] { gate.Wait(); });
  std::string heavy;
  for (int i = 0; heavy.size() < 64 * 1024; ++i) heavy += "filler" + std::to_string(i) + " ";
  // Fill the queue past the room a large write needs, the index held.
  while (store.db->Search().Backlog().bytes <= (256 << 10))
    Take(store.dal->PostMessage(kCtx, heavy, "u", "s", ticket, {}));
  ASSERT_TRUE(gate.Entered());

  std::promise<Result<Message>> answered;
  store.dal->PostMessageAsync(kCtx, heavy + " latecomer", "u", "s", ticket,
                              [&](Result<Message> r) { answered.set_value(std::move(r)); });
  auto answer = answered.get_future();
  // The call returned while the index is still held: the post cannot have
  // been let in yet.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Message m = Take(answer.get());
  auto found = Take(store.dal->GetMessagesPage(kCtx, "latecomer", "", 0, 0));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, m.ID);
}

// Runs `child` in a process of its own that is killed (SIGKILL) once it
// writes to the pipe.
void RunAndKill(const std::function<void()>& child) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    try {
      child();
    } catch (const std::exception& e) {
      fprintf(stderr, "child: %s\n", e.what());
      _exit(3);
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, 1) << "the child ended before it was ready (status " << status << ")";
}

// The integer `sql` reads from the file at `db`, -1 when it reads nothing.
std::int64_t ReadInt(const std::filesystem::path& db, const char* sql) {
  std::int64_t n = -1;
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

std::int64_t QueueLength(const std::filesystem::path& db) { return ReadInt(db, "SELECT count(*) FROM search_pending"); }

// A durable store: the writer takes an entry off the queue once the run that
// indexed it is on disk, and only then.
TEST(SearchIndex, ADurableStoreTakesIndexedEntriesOffTheQueue) {
  TempFolder folder;
  const auto path = folder.path() / embedded::kDatabaseFile;
  Store store(path, 512, true);
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  ASSERT_TRUE(store.dal->SetTicketStatus(kCtx, ticket, "closed").ok());
  ASSERT_EQ(QueueLength(path), 1);
  ASSERT_TRUE(store.db->Search().WaitIndexed(kCtx).ok());
  EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "closed", "printer", 10, 0)).Count, 1);
  // The index flushes its run after it is seen: later writes take the entry
  // off once it is.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (QueueLength(path) > 0 && std::chrono::steady_clock::now() < limit) {
    Take(store.dal->PostMessage(kCtx, "toner", "u", "s", ticket, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(QueueLength(path), 0);
  const auto search_file = path.parent_path() / embedded::kSearchFile;
  EXPECT_GE(ReadInt(search_file, "SELECT upto FROM index_state"), 1);
}

// Every write indexed on its own adds segments; once idle the index merges
// them into one, and searches find what they found before.
TEST(SearchIndex, AnIdleIndexMergesItsSegmentsAndFindsTheSameDocuments) {
  TempFolder folder;
  Store store(folder.path() / embedded::kDatabaseFile);
  auto segments = [&] {
    auto conn = Take(store.db->Readers().Acquire(kCtx));
    auto q = Take(conn->Prepare("SELECT count(DISTINCT segid) FROM search.messages_search_idx"));
    return Take(q.Step()) ? q.Int(0) : -1;
  };
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "T", "m"));
  constexpr int kWrites = 40;
  std::int64_t most = 0;
  for (int i = 0; i < kWrites; ++i) {
    Take(store.dal->PutMessage(kCtx, "картридж " + std::to_string(i), "u", "s", ticket, {}));
    // A search waits for the write's indexing.
    ASSERT_EQ(Take(store.dal->GetMessagesPage(kCtx, "картридж", ticket, 0, 0))->size(),
              static_cast<std::size_t>(i + 1));
    most = std::max(most, segments());
  }
  ASSERT_GT(most, 1) << "the writes were indexed in runs of their own";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (segments() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(store.IndexedMessages("картридж"), kWrites);
  auto found = Take(store.dal->GetMessagesPage(kCtx, "картриджи", ticket, 0, 0));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kWrites));
  EXPECT_EQ(Take(store.dal->GetMessagesPage(kCtx, "\"картридж 7\"", ticket, 0, 0))->size(), 1u);
}

TEST(SearchIndex, AKilledProcessLosesNoQueuedDocumentAndIndexesNoneTwice) {
  struct Case {
    const char* name;
    bool index_before_the_kill;  // false: every run of the index is held
  };
  // The posts are found by their row numbers, the status change through the
  // queue.
  for (const Case c : {Case{"written, not indexed", false}, Case{"indexed, still on the queue", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto path = folder.path() / "tovane.db";
    constexpr int kPosts = 20;
    int ids_pipe[2];
    ASSERT_EQ(pipe(ids_pipe), 0);
    ASSERT_NO_FATAL_FAILURE(RunAndKill([&] {
      close(ids_pipe[0]);
      // Kept open until the process is killed.
      Store& store = *new Store(path);
      const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
      auto gate = std::make_shared<Gate>();  // never opened: the process is killed
      if (!c.index_before_the_kill) store.db->Search().SetRunProbe([gate] { gate->Wait(); });
      for (int i = 0; i < kPosts; ++i) {
        const Message m = Take(store.dal->PostMessage(kCtx, "toner " + std::to_string(i), "u", "s", ticket, {}));
        const std::string line = m.ID + "\n";
        if (write(ids_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
      }
      if (!store.dal->SetTicketStatus(kCtx, ticket, "closed")) _exit(7);
      if (c.index_before_the_kill) {
        if (!store.db->Search().WaitIndexed(kCtx)) _exit(6);
      }
      close(ids_pipe[1]);
    }));
    close(ids_pipe[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(ids_pipe[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    close(ids_pipe[0]);
    std::set<std::string> acknowledged;
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      acknowledged.insert(all.substr(at, end - at));
    }
    ASSERT_EQ(acknowledged.size(), static_cast<std::size_t>(kPosts)) << "acknowledged posts";
    // Whether the run committed or not, the entries are still queued.
    ASSERT_GT(QueueLength(path), 0);
    const auto search_file = path.parent_path() / embedded::kSearchFile;
    const std::int64_t last_message = ReadInt(path, "SELECT max(seq) FROM messages");
    const std::int64_t indexed_up_to = ReadInt(search_file, "SELECT messages_upto FROM index_state");
    if (c.index_before_the_kill) {
      ASSERT_EQ(indexed_up_to, last_message);
    } else {
      ASSERT_LT(indexed_up_to, last_message);
    }

    Store store(path);
    auto found = Take(store.dal->GetMessagesPage(kCtx, "toner", "", 0, 0));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), static_cast<std::size_t>(kPosts));
    std::set<std::string> found_ids;
    for (const auto& m : *found) found_ids.insert(m.ID);
    EXPECT_EQ(found_ids, acknowledged);
    EXPECT_EQ(store.IndexedMessages("toner"), kPosts) << "a document is indexed twice or not at all";
    EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "closed", "toner", 10, 0)).Count, 1);
    EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "open", "toner", 10, 0)).Count, 0);
    EXPECT_EQ(store.IndexedTickets(), 1) << "a ticket is indexed twice or not at all";
  }
}

// A file of the schema before (7), whose writes queued every new record:
// what it indexed stays, what it queued and did not index yet is indexed
// once, and a write after the upgrade is found as well.
TEST(SearchIndex, AnUpgradeIndexesTheQueueOfTheOlderBuildAndNoRecordTwice) {
  TempFolder folder;
  const auto path = folder.path() / embedded::kDatabaseFile;
  const auto search_file = folder.path() / embedded::kSearchFile;
  std::string id;
  {
    Store store(path);
    id = Take(store.dal->CreateTicket(kCtx, "u", "s", "Старый принтер", "m"));
    Take(store.dal->PostMessage(kCtx, "бумага застряла", "u", "s", id, {}));
    ASSERT_TRUE(store.db->Search().WaitIndexed(kCtx).ok());
  }
  // The older layout: no row-number marks, and the older build's writes.
  // The first message was indexed and is still on the queue (the writer
  // takes entries off at its next commit); a second message, its ticket's
  // top message, and a new ticket were queued and not indexed.
  ASSERT_NO_FATAL_FAILURE(
      RunWithExtensions(search_file,
                        "ALTER TABLE index_state DROP COLUMN tickets_upto; ALTER TABLE index_state DROP COLUMN "
                        "messages_upto; UPDATE index_state SET upto = 1;"));
  ASSERT_NO_FATAL_FAILURE(RunWithExtensions(path, R"sql(
DELETE FROM search_state WHERE key IN ('tickets_from', 'messages_from');
INSERT INTO search_pending(id, tbl, doc_rowid, replaces, bytes)
  SELECT 1, 'messages_search', seq, 0, 10 FROM messages;
INSERT INTO messages(id, ticket_id, user_id, session_id, message, files, shown, request_screenshot, created_at_ms)
  SELECT 'm2', ticket_id, user_id, session_id, 'картридж кончился', files, shown, request_screenshot,
         created_at_ms + 1 FROM messages;
UPDATE tickets SET top_id = 'm2', top_message = 'картридж кончился';
INSERT INTO tickets(id, user_id, session_id, answerer_id, state, top_id, top_ticket_id, top_user_id, top_session_id,
                    top_message, top_files, top_shown, top_request_screenshot, top_created_at_ms, title,
                    created_at_ms, updated_at_ms, rate)
  SELECT 't2', user_id, 's2', answerer_id, state, 'm3', 't2', top_user_id, 's2', 'сломался', top_files, top_shown,
         top_request_screenshot, top_created_at_ms, 'Новый сканер', created_at_ms, updated_at_ms, rate FROM tickets;
INSERT INTO search_pending(tbl, doc_rowid, replaces, bytes) SELECT 'messages_search', seq, 0, 10 FROM messages
  WHERE id = 'm2';
INSERT INTO search_pending(tbl, doc_rowid, replaces, bytes) SELECT 'tickets_search', seq, 1, 10 FROM tickets;
PRAGMA user_version = 7;
)sql"));

  Store store(path);
  EXPECT_EQ(ReadInt(path, "PRAGMA user_version"), embedded::LatestSchemaVersion());
  auto ticket_ids = [&](const std::string& word) {
    std::vector<std::string> ids;
    auto page = Take(store.dal->GetTicketPage(kCtx, "", word, 10, 0));
    for (const Ticket& t : page.Data.value_or(std::vector<Ticket>{})) ids.push_back(t.ID);
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ticket_ids("картриджа"), Ids{id});
  EXPECT_EQ(ticket_ids("бумага"), Ids{}) << "the ticket's document before its queued change";
  EXPECT_EQ(ticket_ids("сканеры"), Ids{"t2"});
  EXPECT_EQ(store.IndexedMessages("бумага"), 1);
  EXPECT_EQ(store.IndexedMessages("картридж"), 1);
  EXPECT_EQ(store.IndexedTickets(), 2);
  // Written after the upgrade, found by its row number.
  const Message later = Take(store.dal->PostMessage(kCtx, "тонер", "u", "s2", "t2", {}));
  auto found = Take(store.dal->GetMessagesPage(kCtx, "тонера", "", 0, 0));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, later.ID);
  EXPECT_EQ(ticket_ids("тонер"), Ids{"t2"});
  EXPECT_EQ(store.IndexedTickets(), 2);
}

// The searches of the pair tests: phrases whose pairs or triples
// over-match unless their positions are compared (a word repeated, "a b"
// and "b c" apart), pairs and triples across two fields (title and
// message, the files of the top message), folded case and diacritics,
// stemmed forms, a top message replaced by a post, phrases of three words
// and more, with words, states and exclusions.
const char* const kPairSearches[] = {
    "\"a b\"",
    "\"a b a b\"",
    "\"a b a\"",
    "\"b a b\"",
    "\"a b c\"",
    "\"x a b c\"",
    "\"beta gamma\"",  // the last word of the title, the first of the message
    "\"x y w\"",       // "x y" ends the title, "y w" begins the message
    "\"y w\"",
    "\"one two\"",  // two files of the top message
    "\"report one\"",
    "\"cafe creme\"",
    "\"CAFÉ Crème brulee\"",
    "\"еще немного\"",
    "\"ЕЩЁ немного слов\"",
    "\"принтеры сломан\"",
    "\"old phrase\"",  // the top message before the post
    "\"new words now\"",
    "common -\"a b\"",
    "\"a b\" -\"b c\"",
    "\"a b\" \"x a\"",
    "\"a b\" common",
    "\"a b\" -common",
    "\"a\"",
    "\"«» a b\"",
    "\"common filler words\"",
    "\"a b x b\"",  // three and four words: one triple, or the phrase of the triples
    "\"b x b c\"",
    "\"b a b a\"",
    "\"принтер сломан опять\"",
    "\"Принтеры сломаны\" -\"сломан опять\"",
    "\"old phrase here\"",  // the top message before the post
    "\"later a b\"",        // a post replacing a top message "a b here"
    "\"a b here\"",
    "\"a b c\" -\"x a b c\"",
    "\"b c x\"",  // three and four words across two fields: no ticket
    "\"alpha beta gamma\"",
    "\"beta gamma delta\"",
    "\"x y y w\"",
    "\"сломан опять принтеры\"",
    "\"report one two\"",  // two files of the top message
    "\"x a b a\"",         // the message, then the title
    "\"delta alpha beta\"",
    "\"y w x y\"",
    "\"сломаны принтер сломан\"",
    // Four words and more, from the triples' positions on the pages.
    "\"p q r s\"",  // "p q r" and "q r s" apart in one ticket
    "\"p q r s t\"",
    "\"r s t p q r s\"",  // "q r s" twice in one field, and in the other
    "\"q r s t u\"",
    "\"t u p q\"",                // the title's end and the message's start: no ticket
    "\"old phrase here again\"",  // the top message before the post
    "\"new words now again\"",
    "\"p q r s\" -\"s t u\"",
};

// Tickets with the traps of kPairSearches and fillers of "common filler
// words" in three states; the index has caught up when it returns.
void FillPairTraps(SqliteDAL& dal) {
  struct Ticket {
    const char* title;
    const char* message;
  };
  const Ticket tickets[] = {
      {"a b a b", "x"},
      {"a b x a b", "x"},
      {"b a b a", "x"},
      {"a b x b c", "x"},
      {"x a b c", "x"},
      {"alpha beta", "gamma delta"},
      {"x y", "y w"},
      {"Café CRÈME brûlée", "ещё немного слов"},
      {"cafe creme", "еще немного"},
      {"Принтер сломан опять", "принтеры сломаны"},
      {"p q r x q r s", "q r s"},
      {"p q r s t u", "p q r s"},
      {"r s t p q r s t", "q r s t u"},
  };
  int n = 0;
  for (const Ticket& t : tickets) {
    const std::string id = Take(dal.CreateTicket(kCtx, "u", "s" + std::to_string(n), t.title, t.message));
    if (n % 3 == 1) ASSERT_TRUE(dal.SetTicketStatus(kCtx, id, "close").ok());
    ++n;
  }
  const std::string replaced = Take(dal.CreateTicket(kCtx, "u", "sr", "replaced", "old phrase here again"));
  // Indexed before the post replaces its document (a search waits for it).
  ASSERT_TRUE(dal.GetTicketPage(kCtx, "", "replaced", 1, 0).ok());
  Take(dal.PostMessage(kCtx, "new words now again", "u", "sr", replaced, {}));
  const std::string filed = Take(dal.CreateTicket(kCtx, "u", "sf", "filed", "m"));
  Take(dal.PostMessage(kCtx, "see files", "u", "sf", filed, {"report one", "two final"}));
  for (int i = 0; i < 40; ++i) {
    const std::string id = Take(dal.CreateTicket(kCtx, "u", "c" + std::to_string(i), "common filler words",
                                                 i % 4 == 0 ? "a b here" : "nothing"));
    if (i % 3 == 0) ASSERT_TRUE(dal.SetTicketStatus(kCtx, id, "close").ok());
    if (i % 7 == 0) Take(dal.PostMessage(kCtx, "later a b", "u", "c" + std::to_string(i), id, {}));
  }
  ASSERT_TRUE(dal.GetTicketPage(kCtx, "", "common", 1, 0).ok());
}

// Every search of kPairSearches, without a state and with "open" and
// "close", gives through the store the tickets, order, count and pages of
// the plain query (the positional phrases of tickets_search, read by
// `plain`, on the database with the search file attached).
void ExpectThePlainResults(SqliteDAL& dal, embedded::Connection& plain) {
  for (const char* search : kPairSearches) {
    const auto expression = sqlite::MatchExpression(search);
    ASSERT_TRUE(expression.has_value()) << search;
    for (const std::string state : {"", "open", "close"}) {
      SCOPED_TRACE(std::string(search) + " / \"" + state + "\"");
      auto q = Take(plain.Prepare(
          "SELECT id FROM tickets WHERE (?1 = '' OR state = ?1) AND seq IN (SELECT rowid FROM search.tickets_search "
          "WHERE tickets_search MATCH ?2) ORDER BY state DESC, updated_at_ms DESC, id DESC"));
      q.Bind(1, state).Bind(2, *expression);
      std::vector<std::string> expected;
      while (Take(q.Step())) expected.push_back(q.Text(0));
      for (std::int64_t limit : {0, 2, 5}) {
        for (std::int64_t page = 0; page == 0 || page * limit <= static_cast<std::int64_t>(expected.size()); ++page) {
          const TicketList got = Take(dal.GetTicketPage(kCtx, state, search, limit, page));
          EXPECT_EQ(got.Count, static_cast<std::int64_t>(expected.size())) << "limit " << limit << " page " << page;
          const std::size_t from = limit == 0 ? 0 : std::min<std::size_t>(expected.size(), page * limit);
          const std::size_t to = limit == 0 ? expected.size() : std::min<std::size_t>(expected.size(), from + limit);
          std::vector<std::string> ids;
          for (const Ticket& t : got.Data.value_or(std::vector<Ticket>{})) ids.push_back(t.ID);
          EXPECT_EQ(ids, std::vector<std::string>(expected.begin() + from, expected.begin() + to))
              << "limit " << limit << " page " << page;
          if (limit == 0) break;
        }
      }
    }
  }
}

std::unique_ptr<embedded::Connection> PlainReader(const std::filesystem::path& db) {
  return Take(embedded::Connection::Open(
      db.string(), {.durable = false,
                    .query_only = true,
                    .attach = {{"search", (db.parent_path() / embedded::kSearchFile).string()}}}));
}

TEST(SearchIndex, PhrasesReadThroughThePairsAreThoseOfThePositionalPhrases) {
  TempFolder folder;
  const auto path = folder.path() / embedded::kDatabaseFile;
  Store store(path);
  ASSERT_NO_FATAL_FAILURE(FillPairTraps(*store.dal));
  // The pairs hold every indexed ticket, so the store reads its phrases
  // from them.
  const auto search_file = folder.path() / embedded::kSearchFile;
  ASSERT_EQ(ReadInt(search_file, "SELECT pairs_upto = tickets_upto AND tickets_upto > 0 FROM index_state"), 1);
  auto plain = PlainReader(path);
  ASSERT_NO_FATAL_FAILURE(ExpectThePlainResults(*store.dal, *plain));
}

// A file of the schema step before the pairs, or of the one before the
// triples, gets them built from the documents already indexed, in bounded
// steps after its start; until they hold every ticket, phrases are read
// from their words' positions, and the results are the same before and
// after. A file that went back to the step before the pairs and comes
// forward again has its pairs built again: the older build's writes
// changed documents without them.
TEST(SearchIndex, AFileOfTheStepBeforeThePairsBuildsThemAndAnswersTheSameMeanwhile) {
  struct Case {
    const char* name;
    const char* search_file_sql;  // on the search file, the database attached as `store`
    const char* database_sql;
  };
  const Case cases[] = {
      {"a search file from before the pairs",
       "DROP TABLE tickets_pairs; ALTER TABLE index_state DROP COLUMN pairs_upto; ALTER TABLE index_state DROP "
       "COLUMN pairs_for;",
       "DELETE FROM search_state WHERE key = 'pairs'; PRAGMA user_version = 9;"},
      {"the older build changed a document without its pairs",
       "DELETE FROM tickets_search WHERE rowid = 1; INSERT INTO tickets_search(rowid, doc) VALUES(1, 'fresh a b c "
       "words'); DELETE FROM tickets_search WHERE rowid = 2;  INSERT INTO tickets_search(rowid, doc) VALUES(2, "
       "'a');",
       "UPDATE tickets SET title = 'fresh a b c words', top_message = '' WHERE seq = 1; UPDATE tickets SET title = "
       "'a', top_message = '' WHERE seq = 2; PRAGMA user_version = 9;"},
      // Its pairs table empty here: a build that read triples from it would
      // find none.
      {"a search file from before the triples", "INSERT INTO tickets_pairs(tickets_pairs) VALUES('delete-all');",
       "PRAGMA user_version = 10;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto path = folder.path() / embedded::kDatabaseFile;
    const auto search_file = folder.path() / embedded::kSearchFile;
    {
      Store store(path);
      ASSERT_NO_FATAL_FAILURE(FillPairTraps(*store.dal));
    }
    ASSERT_NO_FATAL_FAILURE(RunWithExtensions(search_file, c.search_file_sql));
    ASSERT_NO_FATAL_FAILURE(RunWithExtensions(path, c.database_sql));
    // One document a step: the pairs take a step per ticket.
    Store store(path, 1);
    Gate gate;
    store.db->Search().SetRunProbe([&] { gate.Wait(); });
    ASSERT_TRUE(gate.Entered());
    EXPECT_EQ(ReadInt(path, "PRAGMA user_version"), embedded::LatestSchemaVersion());
    ASSERT_EQ(ReadInt(search_file, "SELECT pairs_upto < tickets_upto FROM index_state"), 1)
        << "the pairs were built before the searches below";
    auto plain = PlainReader(path);
    {
      SCOPED_TRACE("while the pairs are built");
      ASSERT_NO_FATAL_FAILURE(ExpectThePlainResults(*store.dal, *plain));
    }
    gate.Open();
    store.db->Search().SetRunProbe({});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadInt(search_file, "SELECT pairs_upto = tickets_upto FROM index_state") != 1 &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ReadInt(search_file, "SELECT pairs_upto = tickets_upto FROM index_state"), 1);
    SCOPED_TRACE("once the pairs hold every ticket");
    ASSERT_NO_FATAL_FAILURE(ExpectThePlainResults(*store.dal, *plain));
    // A ticket written since is found by its pairs and triples as well.
    const std::int64_t triple_before = Take(store.dal->GetTicketPage(kCtx, "", "\"x a b\"", 0, 0)).Count;
    Take(store.dal->CreateTicket(kCtx, "u", "later", "x a b c", "m"));
    EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "", "\"x a b c\"", 0, 0)).Count, 2);
    EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "", "\"x a b\"", 0, 0)).Count, triple_before + 1);
  }
}

}  // namespace
}  // namespace tovane::dal::testing
