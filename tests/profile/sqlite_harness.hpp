// The embedded store's side of the behaviour suite, and helpers for the
// embedded store's own tests: a temporary data folder per test (removed
// afterwards) and direct writes to its database file, as the site's other
// services would make them.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "profile_behaviour.hpp"
#include "support/temp_dir.hpp"

namespace tovane::profile::testing_sqlite {

using TempDir = testing_support::TempDir;

// A plain connection to a database file, for arranging and inspecting data.
class RawDb {
 public:
  explicit RawDb(const std::string& path);  // creates the shared tables
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  Status Exec(const std::string& sql);
  // Runs `sql` with text parameters ?1, ?2, ... bound to `args`.
  Status Run(const std::string& sql, const std::vector<std::string>& args);
  // The first column of the first row as text ("" when no row; "NULL" for NULL).
  Result<std::string> Scalar(const std::string& sql, const std::vector<std::string>& args = {});

 private:
  sqlite3* db_ = nullptr;
};

Status PutProfileRow(RawDb& db, const Profile& p, bool with_role_id);

class SqliteHarness final : public behaviour::StoreHarness {
 public:
  SqliteHarness();
  std::unique_ptr<LayerMongoDb> Connect(const eventlog::Logger& logger, Status& connect_status) override;
  Status PutRoles(const std::vector<Role>& roles) override;
  Status PutProfileDocument(const Profile& p, bool with_role_id) override;
  Status PutAccount(const std::string& id, const std::string& email) override;
  const std::string& db_path() const { return db_path_; }

 private:
  TempDir dir_;
  std::string db_path_;
};

MongoDbOptions TestOptions(const std::string& db_path);

}  // namespace tovane::profile::testing_sqlite
