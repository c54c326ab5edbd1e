#include "app/backup.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "embedded/sqlite.hpp"

namespace tovane::app {

namespace fs = std::filesystem;

namespace {

Error Failed(std::string what) { return Error(std::move(what)); }

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Result<Db> OpenDb(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK)
    return Failed("can not open " + path.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, 10'000);
  return db;
}

// Copies every page of `from` into `to` with the online backup API in one
// step: one read transaction, so the copy is the database as of its start.
// The store runs in WAL mode, where a reader holds up no writer (only the
// checkpoint waits), so the server keeps serving meanwhile. (Copying in
// several steps would start over after every write in between, which under a
// steady stream of posts might never end.)
Status CopyDatabase(sqlite3* from, sqlite3* to, const std::string& what) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) return Failed(what + ": " + sqlite3_errmsg(to));
  int rc;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(10);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Failed(what + ": " + sqlite3_errstr(rc));
  if (int e = sqlite3_errcode(to); e != SQLITE_OK && e != SQLITE_DONE) return Failed(what + ": " + sqlite3_errmsg(to));
  return Ok();
}

// Copies the completed attachments (not the temporary files of puts in
// progress) of `from` into `to`, counting them.
Status CopyFiles(const fs::path& from, const fs::path& to, BackupReport& report) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Failed("can not create " + to.string() + ": " + ec.message());
  if (!fs::exists(from, ec)) return Ok();
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), from, ec);
    if (ec) break;
    if (it->is_directory(ec)) {
      fs::create_directories(to / rel, ec);
      continue;
    }
    if (!it->is_regular_file(ec) || it->path().filename().string().starts_with(".")) continue;
    fs::copy_file(it->path(), to / rel, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // A file removed while we copied (a failed upload cleaned up) is no loss.
      if (!fs::exists(it->path())) {
        ec.clear();
        continue;
      }
      break;
    }
    report.files += 1;
    report.file_bytes += static_cast<std::int64_t>(fs::file_size(to / rel, ec));
  }
  if (ec) return Failed("can not copy the attachments: " + ec.message());
  return Ok();
}

}  // namespace

Result<BackupReport> Backup(const std::string& data_dir, const std::string& target_dir) {
  const fs::path source = fs::path(data_dir) / embedded::kDatabaseFile;
  const fs::path target(target_dir);
  std::error_code ec;
  if (!fs::exists(source, ec)) return Failed("no database at " + source.string());
  if (fs::exists(target, ec) && !fs::is_empty(target, ec))
    return Failed(target.string() + " is not empty; a backup goes into a new folder");
  fs::create_directories(target, ec);
  if (ec) return Failed("can not create " + target.string() + ": " + ec.message());

  BackupReport report;
  {
    auto from = OpenDb(source, SQLITE_OPEN_READONLY);
    if (!from) return from.error();
    auto to = OpenDb(target / embedded::kDatabaseFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!to) return to.error();
    if (Status st = CopyDatabase(from->get(), to->get(), "backup of " + source.string()); !st) return st.error();
  }
  report.database_bytes = static_cast<std::int64_t>(fs::file_size(target / embedded::kDatabaseFile, ec));
  if (Status st = CopyFiles(fs::path(data_dir) / kFilesFolder, target / kFilesFolder, report); !st) return st.error();
  return report;
}

Result<BackupReport> Restore(const std::string& backup_dir, const std::string& data_dir) {
  const fs::path source = fs::path(backup_dir) / embedded::kDatabaseFile;
  const fs::path data(data_dir);
  std::error_code ec;
  if (!fs::exists(source, ec)) return Failed("no backup at " + backup_dir + " (" + source.string() + " is missing)");
  fs::create_directories(data, ec);
  if (ec) return Failed("can not create " + data.string() + ": " + ec.message());

  BackupReport report;
  {
    auto from = OpenDb(source, SQLITE_OPEN_READONLY);
    if (!from) return from.error();
    auto to = OpenDb(data / embedded::kDatabaseFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!to) return to.error();
    if (Status st = CopyDatabase(from->get(), to->get(), "restore into " + data.string()); !st) return st.error();
    // The full-text index is not part of a backup: the restored file gets a
    // generation of its own, so the next start rebuilds the index from its
    // records (a file of an older schema gets one at its upgrade).
    sqlite3_exec(to->get(), "UPDATE search_state SET value = lower(hex(randomblob(16))) WHERE key = 'generation'",
                 nullptr, nullptr, nullptr);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(data / (std::string(embedded::kSearchFile) + suffix), ec);
  }
  report.database_bytes = static_cast<std::int64_t>(fs::file_size(source, ec));
  // The attachment folder becomes the backup's: first beside the old one,
  // then swapped in.
  const fs::path files = data / kFilesFolder;
  const fs::path incoming = data / ".files-restoring";
  fs::remove_all(incoming, ec);
  if (Status st = CopyFiles(fs::path(backup_dir) / kFilesFolder, incoming, report); !st) return st.error();
  fs::remove_all(files, ec);
  if (ec) return Failed("can not remove " + files.string() + ": " + ec.message());
  fs::rename(incoming, files, ec);
  if (ec) return Failed("can not move the attachments into " + files.string() + ": " + ec.message());
  return report;
}

}  // namespace tovane::app
