// Backups of the embedded stores through the real SQLite store: a backup
// taken while a writer keeps posting is a consistent database holding every
// post answered before it began, the attachment folder comes along without
// files of unfinished puts, and a restore replaces what the data folder had.
#include "app/backup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "dal/sqlite/sqlite_dal.hpp"
#include "support/temp_dir.hpp"

namespace tovane::app {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it.
class Folder : public testing_support::TempDir {
 public:
  Folder() : TempDir("tovane-backup") {}
};

// One value of a query on the database file, opened on its own.
std::string Query(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Backup, AnOnlineCopyIsConsistentAndHoldsEveryAnsweredPost) {
  Folder data, target;
  auto store = dal::SqliteDAL::Open(dal::SqliteOptions{(data.path() / "tovane.db").string(), /*durable=*/false},
                                    eventlog::Logger());
  ASSERT_TRUE(store) << store.error().message;
  auto ticket = (*store)->CreateTicket(Context::Background(), "", "session-1", "title", "first");
  ASSERT_TRUE(ticket) << ticket.error().message;
  // Some thousand pages, so the copy is more than one step of work.
  const std::string long_text(2000, 'x');
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE((*store)->PutMessage(Context::Background(), long_text, "", "session-1", *ticket, {}));
  WriteFile(data.path() / "files" / "a.png", "png bytes");
  WriteFile(data.path() / "files" / ".tovane-partial-123", "half a file");

  // A writer posts all the time, before, during and after the copy.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread writer([&] {
    while (!stop) {
      if ((*store)->PutMessage(Context::Background(), "post", "", "session-1", *ticket, {})) ++answered;
    }
  });
  while (answered < 50) std::this_thread::yield();
  const int before = answered.load();
  auto report = Backup(data.path().string(), (target.path() / "copy").string());
  const int after = answered.load();
  stop = true;
  writer.join();
  ASSERT_TRUE(report) << report.error().message;

  const fs::path copy = target.path() / "copy" / "tovane.db";
  EXPECT_EQ(Query(copy, "PRAGMA integrity_check"), "ok");
  // Less the first message and the long ones written before.
  const int copied = std::stoi(Query(copy, "SELECT count(*) FROM messages WHERE message = 'post'"));
  EXPECT_GE(copied, before);
  EXPECT_LE(copied, after + 1);  // a post may be committed but not yet answered
  EXPECT_GT(report->database_bytes, 0);
  EXPECT_EQ(report->files, 1);
  EXPECT_TRUE(fs::exists(target.path() / "copy" / "files" / "a.png"));
  EXPECT_FALSE(fs::exists(target.path() / "copy" / "files" / ".tovane-partial-123"));
}

TEST(Backup, RestoreReplacesTheDatabaseAndTheAttachments) {
  Folder source, backup, data;
  {
    auto store =
        dal::SqliteDAL::Open(dal::SqliteOptions{(source.path() / "tovane.db").string(), false}, eventlog::Logger());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->CreateTicket(Context::Background(), "", "s", "kept", "m"));
  }
  WriteFile(source.path() / "files" / "kept.txt", "kept");
  ASSERT_TRUE(Backup(source.path().string(), (backup.path() / "b").string()));

  // The data folder to restore into has a database and attachments of its own.
  {
    auto store =
        dal::SqliteDAL::Open(dal::SqliteOptions{(data.path() / "tovane.db").string(), false}, eventlog::Logger());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->CreateTicket(Context::Background(), "", "s", "replaced", "m"));
  }
  WriteFile(data.path() / "files" / "stale.txt", "stale");

  auto restored = Restore((backup.path() / "b").string(), data.path().string());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(Query(data.path() / "tovane.db", "SELECT group_concat(title) FROM tickets"), "kept");
  EXPECT_TRUE(fs::exists(data.path() / "files" / "kept.txt"));
  EXPECT_FALSE(fs::exists(data.path() / "files" / "stale.txt"));
  auto reopened =
      dal::SqliteDAL::Open(dal::SqliteOptions{(data.path() / "tovane.db").string(), false}, eventlog::Logger());
  ASSERT_TRUE(reopened) << "the store does not open the restored database";
  // The full-text index is the backup's too: rebuilt from the restored
  // records, nothing left of the data folder's own.
  for (const auto& [word, count] : {std::pair{"kept", 1}, std::pair{"replaced", 0}}) {
    auto found = (*reopened)->GetTicketPage(Context::Background(), "", word, 10, 0);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->Count, count) << word;
  }
}

TEST(Backup, RefusesWhatWouldLoseOrMixData) {
  Folder data, other;
  WriteFile(other.path() / "full" / "something", "x");
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string error_part;
  };
  const Case cases[] = {
      {"no database to copy",
       [&] {
         auto r = Backup(data.path().string(), (other.path() / "new").string());
         return r ? Ok() : Status(r.error());
       },
       "no database"},
      {"into a folder that is not empty",
       [&] {
         WriteFile(data.path() / "tovane.db", "");
         auto r = Backup(data.path().string(), (other.path() / "full").string());
         return r ? Ok() : Status(r.error());
       },
       "not empty"},
      {"restore from a folder without a backup",
       [&] {
         auto r = Restore((other.path() / "full").string(), data.path().string());
         return r ? Ok() : Status(r.error());
       },
       "no backup"},
  };
  for (const Case& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().message.find(c.error_part), std::string::npos) << c.name << ": " << st.error().message;
  }
  EXPECT_TRUE(fs::exists(other.path() / "full" / "something")) << "a refused backup touched the target";
}

}  // namespace
}  // namespace tovane::app
