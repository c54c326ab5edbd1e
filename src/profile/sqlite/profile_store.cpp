/*
 * Keeps profiles and roles in an embedded SQLite database and announces profile changes to
 * listeners. Reads lease a connection from one of two pools; changes go through Write, whose
 * callback first empties the role cache and then publishes to hub_, where ListenProfile picks the
 * message up. The update methods share ApplyUpdate, which writes and announces only the fields
 * that differ. Shared state is the role cache with its generation number, both under roles_mu_,
 * and closed_, which turns away new database work once DisconnectFromDb has run.
 */
#include "profile/sqlite/profile_store.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "profile/change_message.hpp"
#include "profile/object_id.hpp"
#include "profile/search_rules.hpp"
#include "profile/store_log.hpp"

namespace tovane::profile {

namespace bj = boost::json;
using embedded::Connection;
using embedded::SearchRows;
using embedded::Statement;

namespace {

// Cached roles at most; beyond, the cache starts over.
constexpr std::size_t kRoleCacheEntries = 100'000;

// A role that initRole adds when no row has its id.
struct StandardRole {
  std::string_view id;
  std::string_view name;
  std::string_view description;
};

constexpr StandardRole kStandardRoles[] = {
    {kAdminRoleID, "admin", "Администратор сервиса"},
    {kManagerRoleID, "manager", "Менеджер сервиса"},
    {kUserRoleID, "user", "Пользователь сервиса"},
};

Error ClosedError() { return Error(ErrorKind::kUnavailable, "sqlite: the profile database is closed"); }

// Milliseconds as the store keeps them (floor division).
std::int64_t StoredMs(model::Time t) { return t.ns / 1'000'000 - (t.ns % 1'000'000 < 0 ? 1 : 0); }
model::Time FromStoredMs(std::int64_t ms) { return model::Time::FromMillis(ms); }

// The columns of a profile row in the order ReadProfile expects.
constexpr const char* kProfileColumns =
    "id, name_first, name_second, name_last, avatar_minified, avatar_origin, sex, country, bday_ms, address, "
    "is_accept_mailing, tariff_id, is_deleted, created_at_ms, updated_at_ms, role_id";

// Column numbers follow kProfileColumns, so a change to that list must be made here and in the
// bindings of WriteProfile too. has_role_id may be null; it tells a NULL role_id from an empty
// one, which p.RoleId alone does not show.
Profile ReadProfile(const Statement& st, bool* has_role_id) {
  Profile p;
  p.ID = st.Text(0);
  p.Name = {st.Text(1), st.Text(2), st.Text(3)};
  p.Avatar = {st.Text(4), st.Text(5)};
  p.Sex = static_cast<std::int32_t>(st.Int(6));
  p.Country = st.Text(7);
  p.BDay = FromStoredMs(st.Int(8));
  p.Address = st.Text(9);
  p.IsAcceptMailing = st.Int(10) != 0;
  p.TariffID = st.Text(11);
  p.IsDeleted = st.Int(12) != 0;
  p.CreatedAt = FromStoredMs(st.Int(13));
  p.UpdatedAt = FromStoredMs(st.Int(14));
  if (has_role_id) *has_role_id = !st.IsNull(15);
  p.RoleId = st.Text(15);
  return p;
}

// The profile as stored (times at millisecond precision).
Profile Stored(Profile p) {
  // Going to milliseconds and back drops the finer part: 1'234'567 ns becomes 1 ms and then
  // 1'000'000 ns. An announced profile thus carries the same times as one read back from the
  // database.
  p.BDay = FromStoredMs(StoredMs(p.BDay));
  p.CreatedAt = FromStoredMs(StoredMs(p.CreatedAt));
  p.UpdatedAt = FromStoredMs(StoredMs(p.UpdatedAt));
  return p;
}

}  // namespace

SqliteProfileStore::SqliteProfileStore(eventlog::Logger hl, MongoDbOptions options,
                                       std::shared_ptr<embedded::EmbeddedDatabase> db, const Clock& clock)
    : hl_(std::move(hl)), opts_(std::move(options)), db_(std::move(db)), clock_(clock) {}

SqliteProfileStore::~SqliteProfileStore() = default;

// Opens a database of its own and hands it to On. A failure is logged through a logger made on the
// spot, since there is no store yet whose hl_ could be used.
Result<std::unique_ptr<SqliteProfileStore>> SqliteProfileStore::Open(const Context& ctx, eventlog::Logger logger,
                                                                     const MongoDbOptions& options, std::string db_path,
                                                                     const Clock& clock) {
  embedded::DatabaseOptions o;
  o.path = std::move(db_path);
  o.readers = 8;
  o.lookups = 8;
  auto db = embedded::EmbeddedDatabase::Open(o);
  if (!db) {
    StoreLogger(logger, options).Emit(ErrorDalNewClient{db.error()});
    return db.error();
  }
  return On(ctx, std::move(logger), options, std::move(*db), clock);
}

std::unique_ptr<SqliteProfileStore> SqliteProfileStore::On(const Context& ctx, eventlog::Logger logger,
                                                           const MongoDbOptions& options,
                                                           std::shared_ptr<embedded::EmbeddedDatabase> db,
                                                           const Clock& clock) {
  std::unique_ptr<SqliteProfileStore> store(
      new SqliteProfileStore(StoreLogger(logger, options), options, std::move(db), clock));
  // One bound for the ping and the seeding together.
  Context connect_ctx = ctx.WithTimeout(std::chrono::seconds(10));
  // A failed ping does not stop the start: Ping logs it, and the seeding is still tried. The
  // caller gets a store in either case, and the outcome of the seeding stays in connect_status_.
  if (store->Ping(connect_ctx)) store->hl_.Emit(InfoDalConnected{});
  store->connect_status_ = store->initRole(connect_ctx);
  return store;
}

// Leases a connection for general reads. An ended context or a closed store is refused before the
// pool is asked, so such a call does not queue for a connection.
Result<SqliteProfileStore::Lease> SqliteProfileStore::Acquire(const Context& ctx) {
  if (ctx.Done()) return embedded::ContextError(ctx);
  if (closed_) return ClosedError();
  return db_->Readers().Acquire(ctx);
}

// The same checks as Acquire, but on the separate pool that role lookups use. List searches that
// occupy the readers therefore take no connection away from GetProfileRole and GetRole.
Result<SqliteProfileStore::Lease> SqliteProfileStore::AcquireLookup(const Context& ctx) {
  if (ctx.Done()) return embedded::ContextError(ctx);
  if (closed_) return ClosedError();
  return db_->Lookups().Acquire(ctx);
}

// The single way to the writer for inserts and updates. `run` does the SQL; `committed` may be
// empty and is called after the cache has been cleared, so a listener that reacts to the
// announcement does not find a role name cached before the change.
Status SqliteProfileStore::Write(const Context& ctx, const embedded::WriteFn& run,
                                 const std::function<void()>& committed) {
  if (ctx.Done()) return embedded::ContextError(ctx);
  if (closed_) return ClosedError();
  return db_->Writer().Submit(ctx, run, [&] {
    {
      std::lock_guard lk(roles_mu_);
      // A cached name depends on a profile row and on a role row, so any write empties the whole
      // cache. The generation moves under the same lock, which lets a GetProfileRole still busy
      // reading see that its result may be old.
      roles_.clear();
      ++roles_generation_;
    }
    if (committed) committed();
  });
}

Status SqliteProfileStore::DisconnectFromDb() {
  // The database may be shared with other stores: it closes with the last
  // of them; this store only stops using it.
  closed_ = true;
  hl_.Emit(InfoDalDisconnected{});
  return Ok();
}

Result<std::int64_t> SqliteProfileStore::Ping(const Context& ctx) {
  auto start = clock_.Steady();
  // The lambda gives the lease and the statement back before anything is logged, and brings its
  // four ways to fail to one place. The measured delay includes the wait for a free reader, not
  // just the query.
  Status st = [&]() -> Status {
    auto lease = Acquire(ctx);
    if (!lease) return lease.error();
    auto stmt = (*lease)->Prepare("SELECT 1");
    if (!stmt) return stmt.error();
    auto row = stmt->Step();
    if (!row) return row.error();
    return Ok();
  }();
  if (!st) {
    hl_.Emit(ErrorDalPingFailed{st.error()});
    return st.error();
  }
  std::int64_t delay = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - start).count();
  hl_.Emit(InfoDalPing{delay});
  return delay;
}

Result<std::string> SqliteProfileStore::InsertProfile(const Context& ctx, Profile& p) {
  return WriteProfile(ctx, p, ProfileIdentity{});
}

Result<std::string> SqliteProfileStore::InsertProfileWithIdentity(const Context& ctx, Profile& p,
                                                                  const ProfileIdentity& identity) {
  return WriteProfile(ctx, p, identity);
}

// Fills in p for the caller: an id if it has none, mailing consent set to true whatever was
// passed, and both times from the clock. These changes stay in p even when the write fails. The
// profile row and the optional identity and account rows go to the writer as one function.
Result<std::string> SqliteProfileStore::WriteProfile(const Context& ctx, Profile& p, const ProfileIdentity& identity) {
  if (p.ID.empty()) p.ID = NewObjectId();
  p.IsAcceptMailing = true;
  p.CreatedAt = model::Time::Now(clock_);
  p.UpdatedAt = model::Time::Now(clock_);
  auto fail = [&](const Error& e) -> Result<std::string> {
    hl_.Emit(ErrorInsertProfile{e});
    return e;
  };
  auto run = [&](Connection& conn, SearchRows&) -> Status {
    {
      auto st = conn.Prepare(std::string("INSERT INTO profiles (") + kProfileColumns +
                             ", display_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                             "?15, ?16, ?17)");
      if (!st) return st.error();
      st->Bind(1, p.ID)
          .Bind(2, p.Name.First)
          .Bind(3, p.Name.Second)
          .Bind(4, p.Name.Last)
          .Bind(5, p.Avatar.Minified)
          .Bind(6, p.Avatar.Origin)
          .Bind(7, static_cast<std::int64_t>(p.Sex))
          .Bind(8, p.Country)
          .Bind(9, StoredMs(p.BDay))
          .Bind(10, p.Address)
          .Bind(11, std::int64_t{p.IsAcceptMailing ? 1 : 0})
          .Bind(12, p.TariffID)
          .Bind(13, std::int64_t{p.IsDeleted ? 1 : 0})
          .Bind(14, StoredMs(p.CreatedAt))
          .Bind(15, StoredMs(p.UpdatedAt))
          .Bind(16, p.RoleId);
      // An absent display id is stored as NULL, not as an empty or zero value.
      if (identity.DisplayID)
        st->Bind(17, *identity.DisplayID);
      else
        st->BindNull(17);
      if (auto s = st->Run(); !s) return s;
    }
    // Without an email neither row is written, so the profile has no account to join. With one,
    // both rows take the profile's id, and identities holds a JSON array with one object:
    // [{"Name":"email","Identity":"..."}].
    if (!identity.Email.empty()) {
      bj::array identities{bj::object{{"Name", "email"}, {"Identity", identity.Email}}};
      auto st = conn.Prepare("INSERT INTO identity_users (id, identities) VALUES (?1, ?2)");
      if (!st) return st.error();
      if (auto s = st->Bind(1, p.ID).Bind(2, bj::serialize(identities)).Run(); !s) return s;
      auto acc = conn.Prepare("INSERT INTO accounts (id, email) VALUES (?1, ?2)");
      if (!acc) return acc.error();
      if (auto s = acc->Bind(1, p.ID).Bind(2, identity.Email).Run(); !s) return s;
    }
    return Ok();
  };
  // Taken after the id and times are set and before the write, so the announcement shows the row
  // as stored and not p as the caller passed it.
  const Profile announced = Stored(p);
  Status written = Write(ctx, run, [&] {
    hub_.Publish(std::make_shared<const std::string>(EncodeChangeMessage(ProfileDocumentJson(announced))));
  });
  if (!written) return fail(written.error());
  return p.ID;
}

// An unknown id is a success with an empty optional and is not logged, whereas GetRole reports an
// unknown role as an error.
Result<std::optional<Profile>> SqliteProfileStore::GetProfile(const Context& ctx, const std::string& id) {
  auto fail = [&](const Error& e) -> Result<std::optional<Profile>> {
    hl_.Emit(ErrorGetProfile{e});
    return e;
  };
  auto lease = Acquire(ctx);
  if (!lease) return fail(lease.error());
  auto st = (*lease)->Prepare(std::string("SELECT ") + kProfileColumns + " FROM profiles WHERE id = ?1");
  if (!st) return fail(st.error());
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Profile>();
  return std::optional<Profile>(ReadProfile(*st, nullptr));
}

// Answers from the cache while an entry is younger than kRoleCacheTtl, and otherwise reads the
// database with roles_mu_ released, so that one slow lookup does not hold up the other callers.
// "Not found" is cached as well and covers both a missing profile and a role_id without a role.
// Other errors are returned but not cached, so the next call tries again.
Result<std::string> SqliteProfileStore::GetProfileRole(const Context& ctx, const std::string& id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(roles_mu_);
    auto it = roles_.find(id);
    if (it != roles_.end() && clock_.Steady() - it->second.at < kRoleCacheTtl && !closed_) {
      if (it->second.missing) return NotFoundError();
      return it->second.name;
    }
    // Must be read before the lookup starts. If it is 7 here and a write makes it 8 during the
    // lookup, the result still goes to this caller but is not cached.
    generation = roles_generation_;
  }
  auto role = LookUpProfileRole(ctx, id);
  const bool missing = !role && role.error().Is(ErrorKind::kNotFound);
  if (!role && !missing) return role;
  std::lock_guard lk(roles_mu_);
  // A write announced meanwhile may have changed what was read: not kept.
  if (generation == roles_generation_) {
    // Dropping everything bounds the memory without tracking the age or use of entries; the cost
    // is that later calls read the database again.
    if (roles_.size() >= kRoleCacheEntries) roles_.clear();
    roles_[id] = CachedRole{missing ? std::string() : *role, missing, clock_.Steady()};
  }
  return role;
}

Result<std::string> SqliteProfileStore::LookUpProfileRole(const Context& ctx, const std::string& id) {
  auto fail = [&](const Error& e) -> Result<std::string> {
    hl_.Emit(ErrorGetProfile{e});
    return e;
  };
  // The inner block ends the first lease before GetRole takes another from the same pool. If it
  // were still held, callers could use up all lookup connections with their first lease and then
  // wait for each other.
  std::string role_id;
  {
    auto lease = AcquireLookup(ctx);
    if (!lease) return fail(lease.error());
    auto st = (*lease)->Prepare("SELECT role_id FROM profiles WHERE id = ?1");
    if (!st) return fail(st.error());
    st->Bind(1, id);
    auto row = st->Step();
    if (!row) return fail(row.error());
    if (!*row) return fail(NotFoundError());
    // A NULL role_id means a profile without a role: the answer is an empty name, not an error.
    // The same holds for an empty text below.
    if (st->IsNull(0)) return std::string();
    if (!st->IsText(0)) return fail(Error(ErrorKind::kInvalidArgument, "profile " + id + ": role_id is not text"));
    role_id = st->Text(0);
  }
  if (role_id.empty()) return std::string();
  auto role = GetRole(ctx, role_id);
  // GetRole has logged its failure already, so this one does not go through fail(), which would
  // log it a second time.
  if (!role) return role.error();
  return role->Name;
}

Result<Role> SqliteProfileStore::GetRole(const Context& ctx, const std::string& id) {
  auto fail = [&](const Error& e) -> Result<Role> {
    hl_.Emit(ErrorGetRole{e});
    return e;
  };
  auto lease = AcquireLookup(ctx);
  if (!lease) return fail(lease.error());
  auto st = (*lease)->Prepare("SELECT id, name, description FROM roles WHERE id = ?1");
  if (!st) return fail(st.error());
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return fail(NotFoundError());
  return Role{st->Text(0), st->Text(1), st->Text(2)};
}

// Several roles may share a name; the one with the lowest seq is taken. No match gives an empty
// optional, and errors go to the caller without a log entry.
Result<std::optional<Role>> SqliteProfileStore::FindRoleByName(const Context& ctx, const std::string& name) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  auto st = (*lease)->Prepare("SELECT id, name, description FROM roles WHERE name = ?1 ORDER BY seq LIMIT 1");
  if (!st) return st.error();
  st->Bind(1, name);
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<Role>();
  return std::optional<Role>(Role{st->Text(0), st->Text(1), st->Text(2)});
}

Result<std::vector<Role>> SqliteProfileStore::GetRoles(const Context& ctx) {
  auto fail = [&](const Error& e) -> Result<std::vector<Role>> {
    hl_.Emit(ErrorGetRoles{e});
    return e;
  };
  auto lease = Acquire(ctx);
  if (!lease) return fail(lease.error());
  auto st = (*lease)->Prepare("SELECT id, name, description FROM roles ORDER BY seq");
  if (!st) return fail(st.error());
  // Filled row by row; an error part of the way discards what was read, so callers get the full
  // list or an error.
  std::vector<Role> roles;
  while (true) {
    auto row = st->Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    roles.push_back(Role{st->Text(0), st->Text(1), st->Text(2)});
  }
  return roles;
}

Result<std::string> SqliteProfileStore::InsertRole(const Context& ctx, const Role& r) {
  auto fail = [&](const Error& e) -> Result<std::string> {
    hl_.Emit(ErrorInsertRole{e});
    return e;
  };
  // r stays unchanged, so the caller learns a generated id only from the returned value. The write
  // passes no `committed` function: a new role clears the role cache but is not announced to
  // listeners.
  std::string id = r.ID.empty() ? NewObjectId() : r.ID;
  Status written = Write(ctx,
                         [&](Connection& conn, SearchRows&) -> Status {
                           auto st = conn.Prepare("INSERT INTO roles (id, name, description) VALUES (?1, ?2, ?3)");
                           if (!st) return st.error();
                           return st->Bind(1, id).Bind(2, r.Name).Bind(3, r.Description).Run();
                         },
                         {});
  if (!written) return fail(written.error());
  return id;
}

// Adds the standard roles that are missing and may run at each start, since ids that exist are
// skipped. It stops at the first error: if the second role fails, the first stays inserted and the
// third is not tried. A failed insert is logged by InsertRole and again here.
Status SqliteProfileStore::initRole(const Context& ctx) {
  for (const StandardRole& role : kStandardRoles) {
    std::int64_t count = 0;
    {
      auto lease = Acquire(ctx);
      if (!lease) {
        hl_.Emit(ErrorInitRole{lease.error()});
        return lease.error();
      }
      auto st = (*lease)->Prepare("SELECT count(*) FROM roles WHERE id = ?1");
      // Joins the errors of Prepare and Step into one result, so a single check covers both.
      Result<bool> row = st ? st->Bind(1, role.id).Step() : Result<bool>(st.error());
      if (!row) {
        hl_.Emit(ErrorInitRole{row.error()});
        return row.error();
      }
      count = st->Int(0);
    }
    if (count != 0) continue;  // kept as stored, even under another name
    auto inserted = InsertRole(ctx, Role{std::string(role.id), std::string(role.name), std::string(role.description)});
    if (!inserted) {
      hl_.Emit(ErrorInitRole{inserted.error()});
      return inserted.error();
    }
  }
  return Ok();
}

}  // namespace tovane::profile

namespace tovane::profile::sqlite {
// The fields the update family sets.
enum class ProfileField : int {
  kUpdatedAt,
  kCountry,
  kNameFirst,
  kNameSecond,
  kNameLast,
  kMailing,
  kAddress,
  kBDay,
  kAvatar,
  kSex,
  kRoleId,
};
}  // namespace tovane::profile::sqlite

namespace tovane::profile {

// Field metadata: the path a change is announced under, the columns it is
// stored in, and how its values are bound, compared and shown.
namespace {

using Field = sqlite::ProfileField;

// A new Field needs a case here and in FieldColumns, BindField, SameValue and FieldJson. A value
// without one would get an empty path and no columns, and would count as changed each time.
std::string_view FieldPath(Field f) {
  switch (f) {
    case Field::kUpdatedAt:
      return "updated_at";
    case Field::kCountry:
      return "country";
    case Field::kNameFirst:
      return "name.first";
    case Field::kNameSecond:
      return "name.second";
    case Field::kNameLast:
      return "name.last";
    case Field::kMailing:
      return "is_accept_mailing";
    case Field::kAddress:
      return "address";
    case Field::kBDay:
      return "bday";
    case Field::kAvatar:
      return "avatar";
    case Field::kSex:
      return "sex";
    case Field::kRoleId:
      return "role_id";
  }
  return "";
}

// The order of the columns must match the order in which BindField binds them; the avatar is the
// one field with two.
std::vector<std::string_view> FieldColumns(Field f) {
  switch (f) {
    case Field::kUpdatedAt:
      return {"updated_at_ms"};
    case Field::kCountry:
      return {"country"};
    case Field::kNameFirst:
      return {"name_first"};
    case Field::kNameSecond:
      return {"name_second"};
    case Field::kNameLast:
      return {"name_last"};
    case Field::kMailing:
      return {"is_accept_mailing"};
    case Field::kAddress:
      return {"address"};
    case Field::kBDay:
      return {"bday_ms"};
    case Field::kAvatar:
      return {"avatar_minified", "avatar_origin"};
    case Field::kSex:
      return {"sex"};
    case Field::kRoleId:
      return {"role_id"};
  }
  return {};
}

// Moves index on by the number of columns bound, two for the avatar and one for the others, so
// that the caller can go on with the next free parameter.
void BindField(Statement& st, int& index, Field f, const Profile& p) {
  switch (f) {
    case Field::kUpdatedAt:
      st.Bind(index++, StoredMs(p.UpdatedAt));
      break;
    case Field::kCountry:
      st.Bind(index++, p.Country);
      break;
    case Field::kNameFirst:
      st.Bind(index++, p.Name.First);
      break;
    case Field::kNameSecond:
      st.Bind(index++, p.Name.Second);
      break;
    case Field::kNameLast:
      st.Bind(index++, p.Name.Last);
      break;
    case Field::kMailing:
      st.Bind(index++, std::int64_t{p.IsAcceptMailing ? 1 : 0});
      break;
    case Field::kAddress:
      st.Bind(index++, p.Address);
      break;
    case Field::kBDay:
      st.Bind(index++, StoredMs(p.BDay));
      break;
    case Field::kAvatar:
      st.Bind(index++, p.Avatar.Minified);
      st.Bind(index++, p.Avatar.Origin);
      break;
    case Field::kSex:
      st.Bind(index++, static_cast<std::int64_t>(p.Sex));
      break;
    case Field::kRoleId:
      st.Bind(index++, p.RoleId);
      break;
  }
}

// Times are compared in stored milliseconds, because a finer difference would be lost in the
// column and would make a change that nobody could read back.
bool SameValue(Field f, const Profile& old, bool old_has_role_id, const Profile& next) {
  switch (f) {
    case Field::kUpdatedAt:
      return StoredMs(old.UpdatedAt) == StoredMs(next.UpdatedAt);
    case Field::kCountry:
      return old.Country == next.Country;
    case Field::kNameFirst:
      return old.Name.First == next.Name.First;
    case Field::kNameSecond:
      return old.Name.Second == next.Name.Second;
    case Field::kNameLast:
      return old.Name.Last == next.Name.Last;
    case Field::kMailing:
      return old.IsAcceptMailing == next.IsAcceptMailing;
    case Field::kAddress:
      return old.Address == next.Address;
    case Field::kBDay:
      return StoredMs(old.BDay) == StoredMs(next.BDay);
    case Field::kAvatar:
      return old.Avatar.Minified == next.Avatar.Minified && old.Avatar.Origin == next.Avatar.Origin;
    case Field::kSex:
      return old.Sex == next.Sex;
    case Field::kRoleId:
      // NULL differs from an empty role here, so setting an empty role on a row with NULL is a
      // real change and is written.
      return old_has_role_id && old.RoleId == next.RoleId;
  }
  return false;
}

// Gives the value as a reader of the row would see it, with times cut to milliseconds first. The
// avatar is one nested object, while the parts of a name are separate values under dotted paths.
bj::value FieldJson(Field f, const Profile& p) {
  switch (f) {
    case Field::kUpdatedAt:
      return bj::value(FormatRfc3339Local(FromStoredMs(StoredMs(p.UpdatedAt))));
    case Field::kCountry:
      return bj::value(p.Country);
    case Field::kNameFirst:
      return bj::value(p.Name.First);
    case Field::kNameSecond:
      return bj::value(p.Name.Second);
    case Field::kNameLast:
      return bj::value(p.Name.Last);
    case Field::kMailing:
      return bj::value(p.IsAcceptMailing);
    case Field::kAddress:
      return bj::value(p.Address);
    case Field::kBDay:
      return bj::value(FormatRfc3339Local(FromStoredMs(StoredMs(p.BDay))));
    case Field::kAvatar:
      return bj::object{{"minified", p.Avatar.Minified}, {"origin", p.Avatar.Origin}};
    case Field::kSex:
      return bj::value(static_cast<std::int64_t>(p.Sex));
    case Field::kRoleId:
      return bj::value(p.RoleId);
  }
  return nullptr;
}

}  // namespace

// Compares the listed fields of `next` with the stored row and writes those that differ; the other
// members of `next` are not looked at. In the result the first number is 1 when the row was found
// and the second is 1 when it was changed. `result` and `changed` live outside the function given
// to the writer because the announcement and the return value need them afterwards.
Result<UpdateResult> SqliteProfileStore::ApplyUpdate(const Context& ctx, const std::string& id, const Profile& next,
                                                     const std::vector<Field>& fields) {
  UpdateResult result;
  std::vector<Field> changed;
  auto run = [&](Connection& conn, SearchRows&) -> Status {
    // Reset at the start so that, should the function be run more than once, nothing of an earlier
    // run is counted or announced.
    result = UpdateResult{};
    changed.clear();
    Profile old;
    bool old_has_role_id = false;
    {
      auto st = conn.Prepare(std::string("SELECT ") + kProfileColumns + " FROM profiles WHERE id = ?1");
      if (!st) return st.error();
      st->Bind(1, id);
      auto row = st->Step();
      if (!row) return row.error();
      if (!*row) return Ok();  // matches nothing: no failure
      old = ReadProfile(*st, &old_has_role_id);
    }
    for (Field f : fields)
      if (!SameValue(f, old, old_has_role_id, next)) changed.push_back(f);
    if (changed.empty()) {
      // Found but already equal: no UPDATE is run and nothing is announced. This needs updated_at
      // to be equal too, or not listed, as in SetProfileRole.
      result = UpdateResult{1, 0, 0, ""};
      return Ok();
    }
    // Only fixed column names enter the text. A changed time and avatar give "UPDATE profiles SET
    // updated_at_ms = ?1, avatar_minified = ?2, avatar_origin = ?3 WHERE id = ?4".
    std::string sql = "UPDATE profiles SET ";
    int param = 1;
    for (Field f : changed) {
      for (std::string_view col : FieldColumns(f)) {
        if (param > 1) sql += ", ";
        sql += std::string(col) + " = ?" + std::to_string(param++);
      }
    }
    sql += " WHERE id = ?" + std::to_string(param);
    auto st = conn.Prepare(sql);
    if (!st) return st.error();
    int index = 1;
    // Walks `changed` in the same order as the loop that built the SQL; after it, index equals
    // param, the number of the id in the WHERE clause.
    for (Field f : changed) BindField(*st, index, f, next);
    st->Bind(index, id);
    if (auto s = st->Run(); !s) return s;
    result = UpdateResult{1, 1, 0, ""};
    return Ok();
  };
  Status written = Write(ctx, run, [&] {
    // Empty when no row matched or nothing differed; listeners then hear nothing.
    if (changed.empty()) return;
    bj::object message;
    message["_id"] = id;
    // Dotted paths are used as plain keys: a new first name is sent as "name.first" at the top
    // level, not as an object "name".
    for (Field f : changed) message[FieldPath(f)] = FieldJson(f, next);
    hub_.Publish(std::make_shared<const std::string>(EncodeChangeMessage(message)));
  });
  if (!written) return written.error();
  return result;
}

// Logs the outcome and reduces it to a status. An id that matched no row is still a success here;
// only the numbers in the log entry show it.
Status SqliteProfileStore::ReportUpdate(const Result<UpdateResult>& r) {
  if (!r) {
    hl_.Emit(ErrorUpdateProfile{r.error()});
    return r.error();
  }
  hl_.Emit(InfoUpdateProfile{*r});
  return Ok();
}

// p is a copy, so the new time does not reach the caller. Setting the same country again still
// moves updated_at, and the message then holds only the id and that time.
Status SqliteProfileStore::UpdateProfileCountry(const Context& ctx, Profile p) {
  p.UpdatedAt = model::Time::Now(clock_);
  return ReportUpdate(ApplyUpdate(ctx, p.ID, p, {Field::kUpdatedAt, Field::kCountry}));
}

Status SqliteProfileStore::UpdateProfileName(const Context& ctx, Profile p) {
  p.UpdatedAt = model::Time::Now(clock_);
  std::vector<Field> fields{Field::kUpdatedAt};
  // An empty part means "leave as stored", so this method cannot clear a part of the name. With
  // all three empty only updated_at is set.
  if (!p.Name.First.empty()) fields.push_back(Field::kNameFirst);
  if (!p.Name.Second.empty()) fields.push_back(Field::kNameSecond);
  if (!p.Name.Last.empty()) fields.push_back(Field::kNameLast);
  return ReportUpdate(ApplyUpdate(ctx, p.ID, p, fields));
}

Status SqliteProfileStore::UpdateProfileMailing(const Context& ctx, Profile p) {
  p.UpdatedAt = model::Time::Now(clock_);
  return ReportUpdate(ApplyUpdate(ctx, p.ID, p, {Field::kUpdatedAt, Field::kMailing}));
}

Status SqliteProfileStore::UpdateProfileAddress(const Context& ctx, Profile p) {
  p.UpdatedAt = model::Time::Now(clock_);
  return ReportUpdate(ApplyUpdate(ctx, p.ID, p, {Field::kUpdatedAt, Field::kAddress}));
}

Status SqliteProfileStore::UpdateProfileBDay(const Context& ctx, Profile p) {
  p.UpdatedAt = model::Time::Now(clock_);
  return ReportUpdate(ApplyUpdate(ctx, p.ID, p, {Field::kUpdatedAt, Field::kBDay}));
}

// Both avatar texts count as one value: if one differs, both columns are written from p, including
// an empty one.
Status SqliteProfileStore::UpdateProfileAvatar(const Context& ctx, const Profile& p) {
  Profile next = p;
  next.UpdatedAt = model::Time::Now(clock_);
  return ReportUpdate(ApplyUpdate(ctx, p.ID, next, {Field::kUpdatedAt, Field::kAvatar}));
}

Status SqliteProfileStore::UpdateProfileSex(const Context& ctx, const Profile& p) {
  Profile next = p;
  next.UpdatedAt = model::Time::Now(clock_);
  return ReportUpdate(ApplyUpdate(ctx, p.ID, next, {Field::kUpdatedAt, Field::kSex}));
}

// For callers that need only success or failure; SetProfileRole also gives the numbers.
Status SqliteProfileStore::UpdateProfileRole(const Context& ctx, const std::string& profileID,
                                             const std::string& roleID) {
  auto r = SetProfileRole(ctx, profileID, roleID);
  return r ? Ok() : Status(r.error());
}

Result<UpdateResult> SqliteProfileStore::SetProfileRole(const Context& ctx, const std::string& profileID,
                                                        const std::string& roleID) {
  // A blank profile is enough, because ApplyUpdate reads only the fields it is told to. updated_at
  // is not in the list, so a change of role leaves it as it was.
  Profile next;
  next.RoleId = roleID;
  auto r = ApplyUpdate(ctx, profileID, next, {Field::kRoleId});
  (void)ReportUpdate(r);
  // The status of ReportUpdate is dropped, since r carries the same error together with the
  // result.
  return r;
}

// Checks the paging and the day first, so a bad request fails without taking a connection. Then it
// builds one SELECT whose optional parts depend on the filters, binds the values and copies the
// rows out.
Result<std::vector<ProfileListResult>> SqliteProfileStore::GetProfileList(const Context& ctx,
                                                                          const struct GetProfileList& req) {
  auto fail = [&](const Error& e) -> Result<std::vector<ProfileListResult>> {
    hl_.Emit(ErrorGetProfileList{e});
    return e;
  };
  auto skip = ListSkip(req);
  if (!skip) return fail(skip.error());
  std::optional<DayBounds> day;
  if (!req.Search.CreateDay.empty()) {
    auto parsed = ParseCreateDay(req.Search.CreateDay);
    if (!parsed) return fail(parsed.error());
    day = *parsed;
  }
  const bool by_email = !req.Search.Email.empty();
  // The statement's shape depends only on which filters are present; every
  // value the caller gave is bound as a parameter.
  std::string sql = "SELECT p.id, p.name_first, p.name_second, p.name_last, p.sex, p.country, p.created_at_ms, ";
  // Accounts are joined only for an email search, and then profiles without an account row drop
  // out. In other searches the Email of each result is empty, even if the profile has an account.
  sql += by_email ? "a.email" : "''";
  sql += " FROM profiles p";
  if (by_email) sql += " JOIN accounts a ON a.id = p.id";
  sql +=
      " WHERE tovane_icontains(p.name_first, ?1) AND tovane_icontains(p.name_second, ?2)"
      " AND tovane_icontains(p.name_last, ?3) AND tovane_icontains(p.address, ?4) AND p.role_id = ?5";
  if (by_email) sql += " AND typeof(a.id) = 'text' AND typeof(a.email) = 'text' AND tovane_icontains(a.email, ?6)";
  if (day) sql += " AND p.created_at_ms > ?7 AND p.created_at_ms < ?8";
  sql += " ORDER BY p.id DESC LIMIT ?9 OFFSET ?10";

  auto lease = Acquire(ctx);
  if (!lease) return fail(lease.error());
  auto st = (*lease)->Prepare(sql);
  if (!st) return fail(st.error());
  st->Bind(1, req.Search.Name.First)
      .Bind(2, req.Search.Name.Second)
      .Bind(3, req.Search.Name.Last)
      .Bind(4, req.Search.Address)
      .Bind(5, ListedRole(req));
  // The parameters have fixed numbers, so a filter that is left out leaves a gap and does not
  // shift ?9 and ?10. Its value must be bound under the same condition that put it into the SQL.
  if (by_email) st->Bind(6, req.Search.Email);
  if (day) st->Bind(7, day->after_ms).Bind(8, day->before_ms);
  // SQLite reads a negative LIMIT as no limit, which is how a Limit of 0 returns all matches;
  // ListSkip gives 0 for it. Limit 20 and Page 2 become LIMIT 20 OFFSET 40.
  st->Bind(9, req.Limit == 0 ? std::int64_t{-1} : req.Limit).Bind(10, *skip);
  std::vector<ProfileListResult> out;
  while (true) {
    auto row = st->Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ProfileListResult r;
    r.ID = st->Text(0);
    r.Name = {st->Text(1), st->Text(2), st->Text(3)};
    r.Sex = static_cast<std::int32_t>(st->Int(4));
    r.Country = st->Text(5);
    r.CreatedAt = FromStoredMs(st->Int(6));
    r.Email = st->Text(7);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<ProfileSummary>> SqliteProfileStore::ListProfiles(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  // The left joins keep profiles whose role or account is missing, and coalesce turns their NULLs
  // into empty texts. There is no paging: the result holds the whole table in memory.
  auto st = (*lease)->Prepare(
      "SELECT p.id, coalesce(p.role_id, ''), coalesce(r.name, ''), p.name_first, p.name_second, p.name_last, "
      "coalesce(a.email, '') FROM profiles p LEFT JOIN roles r ON r.id = p.role_id "
      "LEFT JOIN accounts a ON a.id = p.id ORDER BY p.id DESC");
  if (!st) return st.error();
  std::vector<ProfileSummary> out;
  while (true) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back(
        ProfileSummary{st->Text(0), st->Text(1), st->Text(2), {st->Text(3), st->Text(4), st->Text(5)}, st->Text(6)});
  }
  return out;
}

// Blocks until ctx ends, passing on the messages published since Subscribe. Cancelling wins over
// waiting messages: what is still buffered then is dropped.
void SqliteProfileStore::ListenProfile(ByteQueue& queue, const Context& ctx) {
  auto sub = hub_.Subscribe();
  auto wake = ctx.OnCancel([sub] {
    // The lock matters: without it the notification could fall between the listener's check of
    // ctx.Done() and its sleep, and be lost. The captured pointer keeps the subscription alive for
    // as long as the callback exists.
    std::lock_guard lk(sub->mu);
    sub->cv.notify_all();
  });
  while (true) {
    sqlite::ChangeHub::Bytes next;
    {
      std::unique_lock lk(sub->mu);
      sub->cv.wait(lk, [&] { return ctx.Done() || sub->overflowed || !sub->items.empty(); });
      if (ctx.Done()) break;
      if (sub->overflowed) {
        // Released before the long wait, because the cancel callback and Publish both need this
        // mutex. The call then stays open without messages until the context ends.
        lk.unlock();
        hl_.Emit(ErrorListenProfile{
            Error(ErrorKind::kUnavailable, "profile listener fell behind: its caller stopped taking messages")});
        ctx.Wait();
        break;
      }
      next = std::move(sub->items.front());
      sub->items.pop_front();
    }
    // Sent with the mutex released, so a slow queue does not block Publish; new messages collect
    // in the subscription meanwhile.
    if (!queue.Send(ctx, *next)) {
      ctx.Wait();  // the caller stopped taking messages; the call still lasts until ctx ends
      break;
    }
  }
  wake.Reset();
  hub_.Unsubscribe(sub);
}

}  // namespace tovane::profile
