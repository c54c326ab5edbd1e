// Backups of the embedded stores: `tovane backup DIR` and `tovane restore DIR`.
//
// Backup makes a consistent copy of the database file (TQ_DATA_DIR/tovane.db)
// with SQLite's online backup API over a connection of its own, so a running
// server goes on serving meanwhile (the copy is the database as of one
// moment), then copies the attachment folder (TQ_DATA_DIR/files) beside it.
// Attachments are written under a temporary name and renamed when complete,
// so the copy never holds half a file; an attachment stored after the
// database snapshot is copied too and is harmless (nothing refers to it).
// DIR must not exist or be empty.
//
// Restore puts a backup back: the database through the backup API again
// (into the data folder's database, whose journal SQLite keeps consistent),
// the attachment folder replaced by the backup's. It must run while no server
// uses the data folder (the caller holds the folder's lock). The full-text
// index (TQ_DATA_DIR/tovane-search.db) is not copied: a restore removes the
// data folder's index and the next start rebuilds it from the records.
#pragma once

#include <string>

#include "core/result.hpp"

namespace tovane::app {

inline constexpr const char* kFilesFolder = "files";

struct BackupReport {
  std::int64_t database_bytes = 0;
  std::int64_t files = 0;
  std::int64_t file_bytes = 0;
};

Result<BackupReport> Backup(const std::string& data_dir, const std::string& target_dir);
Result<BackupReport> Restore(const std::string& backup_dir, const std::string& data_dir);

}  // namespace tovane::app
