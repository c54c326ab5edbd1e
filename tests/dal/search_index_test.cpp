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

}  // namespace
}  // namespace tovane::dal::testing
