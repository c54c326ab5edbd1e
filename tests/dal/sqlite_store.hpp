// A SqliteDAL in a temp folder of its own, removed again when destroyed, for
// the ticket store's tests. Identity rows are written with plain SQL, the way
// the profile store fills them.
#pragma once

#include <sqlite3.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "dal/dal_behaviour.hpp"
#include "dal/sqlite/sqlite_dal.hpp"
#include "embedded/schema.hpp"
#include "embedded/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tovane::dal::testing {

using TempFolder = testing_support::TempDir;

// Runs SQL on the database file with a connection of its own.
inline void RunSql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_path.string());
  }
  sqlite3_busy_timeout(db, 10'000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg);
}

// `text` as an SQL string literal.
inline std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

class SqliteStore final : public StoreUnderTest {
 public:
  explicit SqliteStore(SqliteOptions options = {}, eventlog::Logger log = eventlog::Logger()) {
    options.path = DbPath().string();
    auto r = SqliteDAL::Open(options, std::move(log));
    if (!r) throw std::runtime_error("SqliteDAL::Open: " + r.error().message);
    dal_ = std::move(*r);
  }
  ~SqliteStore() override { dal_.reset(); }

  DAL& Dal() override { return *dal_; }
  SqliteDAL& Sqlite() { return *dal_; }
  std::filesystem::path DbPath() const { return folder_.path() / embedded::kDatabaseFile; }
  const std::filesystem::path& Folder() const { return folder_.path(); }

  void SeedIdentity(const IdentitySeed& seed) override {
    std::string sql;
    if (seed.identities) {
      boost::json::array a;
      for (const auto& [name, value] : *seed.identities) {
        a.push_back(boost::json::object{{"Name", name}, {"Identity", value}});
      }
      sql += "INSERT INTO identity_users(id, identities) VALUES(" + SqlText(seed.user) + ", " +
             SqlText(boost::json::serialize(a)) + ");";
    }
    if (seed.has_profile) {
      sql += "INSERT INTO profiles(id, display_id) VALUES(" + SqlText(seed.user) + ", " +
             (seed.display_id ? std::to_string(*seed.display_id) : std::string("NULL")) + ");";
    }
    if (!sql.empty()) RunSql(DbPath(), sql);
  }

 private:
  TempFolder folder_;  // declared first: removed after the store closed
  std::unique_ptr<SqliteDAL> dal_;
};

}  // namespace tovane::dal::testing
