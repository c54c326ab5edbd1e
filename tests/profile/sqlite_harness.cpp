#include "sqlite_harness.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "embedded/schema.hpp"
#include "embedded/sqlite.hpp"
#include "profile/sqlite/profile_store.hpp"

namespace tovane::profile::testing_sqlite {

namespace {
std::int64_t Ms(model::Time t) { return t.ns / 1'000'000 - (t.ns % 1'000'000 < 0 ? 1 : 0); }
}  // namespace

RawDb::RawDb(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  sqlite3_busy_timeout(db_, 5000);
  if (!Exec(embedded::kIdentitySchema)) throw std::runtime_error("cannot create the shared tables");
}

RawDb::~RawDb() { sqlite3_close(db_); }

Status RawDb::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return Ok();
  std::string text = msg ? msg : "?";
  sqlite3_free(msg);
  return Error(text);
}

Status RawDb::Run(const std::string& sql, const std::vector<std::string>& args) {
  auto r = Scalar(sql, args);
  if (!r) return r.error();
  return Ok();
}

Result<std::string> RawDb::Scalar(const std::string& sql, const std::vector<std::string>& args) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return Error(sqlite3_errmsg(db_));
  for (std::size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  std::string out;
  if (rc == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  }
  std::string err = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Error(err);
  return out;
}

Status PutProfileRow(RawDb& db, const Profile& p, bool with_role_id) {
  return db.Run(
      "INSERT INTO profiles (id, name_first, name_second, name_last, avatar_minified, avatar_origin, sex, country, "
      "bday_ms, address, is_accept_mailing, tariff_id, is_deleted, created_at_ms, updated_at_ms, role_id) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, CAST(?7 AS INTEGER), ?8, CAST(?9 AS INTEGER), ?10, CAST(?11 AS INTEGER), ?12, "
      "CAST(?13 AS INTEGER), CAST(?14 AS INTEGER), CAST(?15 AS INTEGER), " +
          std::string(with_role_id ? "?16" : "NULL") + ")",
      {p.ID, p.Name.First, p.Name.Second, p.Name.Last, p.Avatar.Minified, p.Avatar.Origin, std::to_string(p.Sex),
       p.Country, std::to_string(Ms(p.BDay)), p.Address, p.IsAcceptMailing ? "1" : "0", p.TariffID,
       p.IsDeleted ? "1" : "0", std::to_string(Ms(p.CreatedAt)), std::to_string(Ms(p.UpdatedAt)), p.RoleId});
}

MongoDbOptions TestOptions(const std::string& db_path) {
  // A password in the URI shows that the log leaves it out.
  return MongoDbOptions{"SQLite", "file://tester:secret@localhost" + db_path, "profile", "profile,role"};
}

SqliteHarness::SqliteHarness() : db_path_(dir_.str() + "/tovane.db") {}

std::unique_ptr<LayerMongoDb> SqliteHarness::Connect(const eventlog::Logger& logger, Status& connect_status) {
  auto opened = SqliteProfileStore::Open(Context::Background(), logger, TestOptions(db_path_), db_path_);
  if (!opened) {
    connect_status = opened.error();
    return nullptr;
  }
  connect_status = (*opened)->ConnectStatus();
  return std::move(*opened);
}

Status SqliteHarness::PutRoles(const std::vector<Role>& roles) {
  RawDb db(db_path_);
  for (const Role& r : roles)
    if (auto s = db.Run("INSERT INTO roles (id, name, description) VALUES (?1, ?2, ?3)", {r.ID, r.Name, r.Description});
        !s)
      return s;
  return Ok();
}

Status SqliteHarness::PutProfileDocument(const Profile& p, bool with_role_id) {
  RawDb db(db_path_);
  return PutProfileRow(db, p, with_role_id);
}

Status SqliteHarness::PutAccount(const std::string& id, const std::string& email) {
  RawDb db(db_path_);
  return db.Run("INSERT INTO accounts (id, email) VALUES (?1, ?2)", {id, email});
}

}  // namespace tovane::profile::testing_sqlite
