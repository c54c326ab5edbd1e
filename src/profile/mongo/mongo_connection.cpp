/*
 * Keeps profiles and roles in MongoDB and streams profile changes to a queue. ConnectToDb builds
 * the client pool, tests the server and seeds the standard roles. Operations go through Op, which
 * holds the connection lock shared and keeps one borrowed client until it is destroyed; many reach
 * it through OnCollection, which first checks the context and the collection name.
 * DisconnectFromDb takes the same lock exclusively, so it waits for running operations, and later
 * ones find no connection. Failures come back as Error values and are logged as events.
 */
#include "profile/mongo/mongo_connection.hpp"

#include <atomic>
#include <map>
#include <thread>

#include "core/clock.hpp"
#include "mongo/driver.hpp"
#include "profile/change_message.hpp"
#include "profile/events.hpp"
#include "profile/mongo/profile_bson.hpp"
#include "profile/object_id.hpp"
#include "profile/search_rules.hpp"
#include "profile/store_log.hpp"

namespace tovane::profile {

using tovane::mongo::Doc;
using tovane::mongo::ToError;

namespace {

// Opened looks these names up in the configured list, so an operation on a collection that is not
// listed is refused before a client is borrowed.
constexpr const char* kProfile = "profile";
constexpr const char* kRole = "role";

struct StandardRole {
  std::string_view id, name, description;
};
constexpr StandardRole kStandardRoles[] = {
    {kAdminRoleID, "admin", "Администратор сервиса"},
    {kManagerRoleID, "manager", "Менеджер сервиса"},
    {kUserRoleID, "user", "Пользователь сервиса"},
};

// Shared by Op, for work after a disconnect, and by DisconnectFromDb, for a second disconnect.
Error Disconnected() { return Error(ErrorKind::kUnavailable, "client is disconnected"); }

// The first document matching `filter`, copied; NotFoundError() when none.
// Read from the primary, whatever the URI says: profiles and roles decide
// what a caller may do, and a lagging secondary must not decide it.
Result<Doc> FindOne(mongoc_collection_t* coll, const Doc& filter, const Doc* projection) {
  Doc opts;
  if (projection) opts.Sub("projection", *projection);
  // One document in a single batch is all that is wanted, so the server keeps no cursor open for
  // more.
  opts.Int64("limit", 1).Bool("singleBatch", true);
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  tovane::mongo::Cursor cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), primary));
  // The cursor holds its own copy of the read preference, so this one can go at once.
  mongoc_read_prefs_destroy(primary);
  // The document belongs to the cursor, which is destroyed on return, hence the copy. The cursor's
  // failure must be asked for before NotFoundError(): Next() also returns null on a failure, and a
  // lost connection would otherwise read as a missing document.
  if (const bson_t* doc = cursor.Next()) return Doc::CopyOf(doc);
  if (auto failure = cursor.Failure()) return *failure;
  return NotFoundError();
}

// A condition for one field: the literal may stand anywhere in the text, because the pattern is
// not anchored.
Doc Regex(std::string_view literal) {
  Doc d;
  d.Str("$regex", QuoteRegexMeta(literal)).Str("$options", "i");
  return d;
}

}  // namespace

// One operation: the pool's shared lock and a borrowed client.
class MongoConnection::Op {
 public:
  // The lock is taken before conn_ is looked at, so DisconnectFromDb cannot destroy the pool while
  // this operation uses it. With no pool, both client_ and failure_ stay empty, which error()
  // reports as disconnected.
  explicit Op(const MongoConnection& c) : lock_(c.conn_mu_) {
    if (!c.conn_) return;
    auto borrowed = c.conn_->Borrow();
    if (borrowed)
      client_.emplace(std::move(*borrowed));
    else
      failure_ = borrowed.error();
  }
  bool ok() const { return client_.has_value(); }
  // Why there is no client: disconnected, or none came free in time.
  Error error() const { return failure_ ? *failure_ : Disconnected(); }
  // Call only when ok() is true; otherwise there is no client to dereference.
  mongoc_client_t* client() const { return client_->get(); }

 private:
  // Must stay declared before client_: members are destroyed in reverse order, so the client goes
  // back to its pool before the lock is released and a waiting disconnect can destroy that pool.
  std::shared_lock<std::shared_mutex> lock_;
  std::optional<tovane::mongo::PooledClient> client_;
  std::optional<Error> failure_;
};

// The store is null only when the pool cannot be created. After that the caller gets a store even
// if the status is a failure, so the status has to be checked apart from the pointer.
std::pair<std::unique_ptr<LayerMongoDb>, Status> ConnectToDb(const Context& ctx, eventlog::Logger logger,
                                                             MongoDbOptions opts,
                                                             const MongoConnectionSettings& settings) {
  eventlog::Logger hl = StoreLogger(logger, opts);
  tovane::mongo::PoolOptions pool_options;
  pool_options.max_clients = settings.max_clients;
  pool_options.wait_limit = settings.client_wait;
  auto pool = tovane::mongo::ClientPool::Create(opts.URI, pool_options);
  if (!pool) {
    hl.Emit(ErrorDalNewClient{pool.error()});
    return {nullptr, pool.error()};
  }
  // One bound covers the test connection, the store's ping and the seeding together, not each of
  // them.
  Context bounded = ctx.WithTimeout(settings.connect_bound);
  // The driver connects on first use: a connection of its own, whose time
  // limits end with the bound, shows whether one can be made.
  Status connected = (*pool)->PingBy(MONGOC_READ_PRIMARY, bounded.Deadline());
  if (!connected) {
    hl.Emit(ErrorDalUnableToConnect{connected.error()});
    // The later steps go on but find the bound spent: the pool's own server
    // selection would wait for a server far longer.
    bounded.Cancel();
  }
  auto store = std::make_unique<MongoConnection>(std::move(*pool), hl, std::move(opts), settings);
  // After a failed test connection the bound is cancelled, so this ping and the seeding stop at
  // CheckContext: each logs its failure event without borrowing a client.
  if (store->Ping(bounded).ok()) hl.Emit(InfoDalConnected{});
  Status seeded = store->initRole(bounded);
  bounded.Cancel();
  // Without a connection, its failure says more than the seeding's.
  return {std::move(store), connected ? seeded : connected};
}

MongoConnection::MongoConnection(std::unique_ptr<tovane::mongo::ClientPool> pool, eventlog::Logger hl,
                                 MongoDbOptions opts, MongoConnectionSettings settings)
    : conn_(std::move(pool)), hl_(std::move(hl)), opts_(std::move(opts)), settings_(settings) {
  // The names exactly as listed: a blank after a comma stays in the name.
  std::string_view list = opts_.Collections;
  // Splits at commas: "profile, role" gives "profile" and " role", so a lookup of "role" would
  // then fail. The last name has no comma after it; substr with npos takes the whole rest. An
  // empty list puts one empty name into the set.
  for (;;) {
    auto comma = list.find(',');
    coll_.insert(std::string(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

MongoConnection::~MongoConnection() = default;

namespace {
// The collection `name` if it was opened at connection.
Result<std::string> Opened(const std::set<std::string>& coll, const char* name) {
  // The error names the collection, so a wrong list in the settings can be told from a server
  // failure.
  if (coll.count(name) == 0) return Error(ErrorKind::kInvalidArgument, std::string("collection not opened: ") + name);
  return std::string(name);
}
}  // namespace

// Runs `body` on one collection with a client lent for just that long. The context and the name
// are checked first because borrowing may wait for a free client. The body must not call another
// operation of this store: that would take the shared lock twice on one thread and hold a second
// client. Logging is left to the caller, which knows the event type.
Status MongoConnection::OnCollection(const Context& ctx, const char* name,
                                     const std::function<Status(tovane::mongo::Collection&)>& body) {
  if (Status live = tovane::mongo::CheckContext(ctx); !live) return live;
  auto coll = Opened(coll_, name);
  if (!coll) return coll.error();
  Op op(*this);
  if (!op.ok()) return op.error();
  // Declared after op so that it is destroyed first, while the client is still borrowed.
  tovane::mongo::Collection collection(op.client(), opts_.DbTable, *coll);
  return body(collection);
}

Result<std::int64_t> MongoConnection::Ping(const Context& ctx) {
  Status st = tovane::mongo::CheckContext(ctx);
  std::int64_t delay = 0;
  if (st) {
    Op op(*this);
    if (!op.ok()) {
      st = op.error();
    } else {
      // The clock starts after the client is borrowed, so a busy pool does not count as a slow
      // server.
      auto before = Clock::System().Steady();
      st = tovane::mongo::Ping(op.client(), MONGOC_READ_PRIMARY);
      delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::System().Steady() - before).count();
    }
  }
  if (!st) {
    hl_.Emit(ErrorDalPingFailed{st.error()});
    return st.error();
  }
  hl_.Emit(InfoDalPing{delay});
  return delay;
}

Status MongoConnection::DisconnectFromDb() {
  Status st;
  {
    // Waits until every running Op has ended, including one held by ListenProfile, whose context
    // must therefore end before a disconnect can finish.
    std::unique_lock lock(conn_mu_);
    if (!conn_) {
      st = Disconnected();
    } else {
      conn_.reset();
    }
  }
  // Events are logged after the lock is released. A second call returns kUnavailable, and the
  // disconnected event follows in both cases.
  if (!st) hl_.Emit(ErrorDalDisconnectFailure{st.error()});
  hl_.Emit(InfoDalDisconnected{});
  return st;
}

// ---------------------------------------------------------------- roles

Status MongoConnection::initRole(const Context& ctx) {
  // Counts each standard role by id and inserts it when absent. The first failure ends the loop,
  // so later roles are not tried; those already inserted stay, and the next connect skips them.
  for (const auto& role : kStandardRoles) {
    // The zero is only a start value: each branch below replaces it with a count or an error.
    Result<std::int64_t> count = std::int64_t{0};
    if (Status live = tovane::mongo::CheckContext(ctx); !live) {
      count = live.error();
    } else {
      // This Op ends with its block, before InsertRole takes the lock and a client of its own.
      Op op(*this);
      if (!op.ok()) {
        count = op.error();
      } else {
        // The database's "role" collection itself, whatever the list names.
        tovane::mongo::Collection roles(op.client(), opts_.DbTable, kRole);
        Doc filter;
        filter.Str("_id", role.id);
        Doc reply;
        bson_error_t err;
        std::int64_t n =
            mongoc_collection_count_documents(roles.get(), filter.get(), nullptr, nullptr, reply.get(), &err);
        // The driver reports a failure as a negative count, and only then is err filled in.
        count = n < 0 ? Result<std::int64_t>(ToError(err)) : Result<std::int64_t>(n);
      }
    }
    if (!count) {
      hl_.Emit(ErrorInitRole{count.error()});
      return count.error();
    }
    if (*count != 0) continue;  // kept as stored, even with another name
    // Unlike the count above, InsertRole goes through OnCollection and so needs "role" in the
    // configured list. Its failure is logged twice, as ErrorInsertRole there and as ErrorInitRole
    // here.
    auto inserted = InsertRole(ctx, Role{std::string(role.id), std::string(role.name), std::string(role.description)});
    if (!inserted) {
      hl_.Emit(ErrorInitRole{inserted.error()});
      return inserted.error();
    }
  }
  return Ok();
}

Result<std::string> MongoConnection::InsertRole(const Context& ctx, const Role& r) {
  // The caller's role is const, so a generated id goes into this copy; the caller learns it from
  // the returned value.
  Role role = r;
  if (role.ID.empty()) role.ID = NewObjectId();
  Status st = OnCollection(ctx, kRole, [&](tovane::mongo::Collection& roles) -> Status {
    Status status;
    Doc doc = mongo_bson::EncodeRole(role);
    bson_error_t err;
    if (!mongoc_collection_insert_one(roles.get(), doc.get(), nullptr, nullptr, &err)) status = ToError(err);
    return status;
  });
  if (!st) {
    hl_.Emit(ErrorInsertRole{st.error()});
    return st.error();
  }
  return role.ID;
}

// A missing role is an error here and is logged, in contrast to GetProfile, where a missing
// profile is a normal answer.
Result<Role> MongoConnection::GetRole(const Context& ctx, const std::string& id) {
  Result<Role> out = Role{};
  Status st = OnCollection(ctx, kRole, [&](tovane::mongo::Collection& roles) -> Status {
    Status status;
    Doc filter;
    filter.Str("_id", id);
    auto doc = FindOne(roles.get(), filter, nullptr);
    if (!doc) {
      status = doc.error();
    } else {
      out = mongo_bson::DecodeRole(doc->get());
      // The decoding error is copied into the status so that it takes the same path to the event
      // as a failed read.
      if (!out) status = out.error();
    }
    return status;
  });
  if (!st) {
    hl_.Emit(ErrorGetRole{st.error()});
    return st.error();
  }
  return out;
}

Result<std::vector<Role>> MongoConnection::GetRoles(const Context& ctx) {
  std::vector<Role> out;
  Status st = OnCollection(ctx, kRole, [&](tovane::mongo::Collection& roles) -> Status {
    Status status;
    Doc filter;
    // With no read preference given, the one set for the client applies, whereas FindOne insists
    // on the primary. The empty filter selects all roles.
    tovane::mongo::Cursor cursor(mongoc_collection_find_with_opts(roles.get(), filter.get(), nullptr, nullptr));
    while (const bson_t* doc = cursor.Next()) {
      auto r = mongo_bson::DecodeRole(doc);
      if (!r) {
        // One role that cannot be decoded fails the whole call; no partial list is returned.
        status = r.error();
        break;
      }
      out.push_back(std::move(*r));
    }
    // The cursor is asked only if decoding went well, so that a decoding error is not overwritten.
    // Without this check a read broken off halfway would look like a complete, shorter list.
    if (status) {
      if (auto failure = cursor.Failure()) status = *failure;
    }
    return status;
  });
  if (!st) {
    hl_.Emit(ErrorGetRoles{st.error()});
    return st.error();
  }
  return out;
}

// ---------------------------------------------------------------- profiles

Result<std::string> MongoConnection::InsertProfile(const Context& ctx, Profile& p) {
  // Changes the caller's profile: an empty ID is generated, mailing is switched on whatever the
  // caller set, and both times become now. These changes stay in `p` even when the insert fails.
  // An ID that is already stored is refused by the server, since _id is unique.
  if (p.ID.empty()) p.ID = NewObjectId();
  p.IsAcceptMailing = true;
  p.CreatedAt = model::Time::Now();
  p.UpdatedAt = model::Time::Now();
  Status st = OnCollection(ctx, kProfile, [&](tovane::mongo::Collection& profiles) -> Status {
    Status status;
    Doc doc = mongo_bson::EncodeProfile(p);
    bson_error_t err;
    if (!mongoc_collection_insert_one(profiles.get(), doc.get(), nullptr, nullptr, &err)) status = ToError(err);
    return status;
  });
  if (!st) {
    hl_.Emit(ErrorInsertProfile{st.error()});
    return st.error();
  }
  return p.ID;
}

// Common end of the UpdateProfile... methods: sets the given fields on the profile with this id
// and logs the counts. An id that matches nothing is no error; it returns Ok, and only
// MatchedCount 0 in the event shows it. No upsert is requested, so nothing is inserted.
Status MongoConnection::UpdateProfile(const Context& ctx, const std::string& id, const Doc& set) {
  UpdateResult info;
  Status st = OnCollection(ctx, kProfile, [&](tovane::mongo::Collection& profiles) -> Status {
    Status status;
    Doc filter;
    filter.Str("_id", id);
    Doc update;
    update.Sub("$set", set);
    Doc reply;
    bson_error_t err;
    if (!mongoc_collection_update_one(profiles.get(), filter.get(), update.get(), nullptr, reply.get(), &err)) {
      status = ToError(err);
    } else {
      bson_iter_t it;
      // The counts are read from the driver's reply; a field that is absent leaves its zero in
      // place.
      if (bson_iter_init_find(&it, reply.get(), "matchedCount")) info.MatchedCount = bson_iter_as_int64(&it);
      if (bson_iter_init_find(&it, reply.get(), "modifiedCount")) info.ModifiedCount = bson_iter_as_int64(&it);
      if (bson_iter_init_find(&it, reply.get(), "upsertedCount")) info.UpsertedCount = bson_iter_as_int64(&it);
      if (bson_iter_init_find(&it, reply.get(), "upsertedId") && BSON_ITER_HOLDS_UTF8(&it))
        info.UpsertedID = bson_iter_utf8(&it, nullptr);
    }
    return status;
  });
  if (!st) {
    hl_.Emit(ErrorUpdateProfile{st.error()});
    return st;
  }
  hl_.Emit(InfoUpdateProfile{info});
  return Ok();
}

namespace {
// The start of a $set document. Because it already holds updated_at, the update is not empty even
// when the caller adds nothing.
Doc Touched() {
  Doc d;
  d.DateMs("updated_at", model::Time::Now().Millis());
  return d;
}
}  // namespace

Status MongoConnection::UpdateProfileCountry(const Context& ctx, Profile p) {
  Doc set = Touched();
  set.Str("country", p.Country);
  return UpdateProfile(ctx, p.ID, set);
}

Status MongoConnection::UpdateProfileName(const Context& ctx, Profile p) {
  Doc set = Touched();
  // An empty part keeps its stored value, so this method cannot clear one. Dotted paths change
  // single parts: with only First "Ann" given, name.first and updated_at are set while name.second
  // and name.last stay.
  if (!p.Name.First.empty()) set.Str("name.first", p.Name.First);
  if (!p.Name.Second.empty()) set.Str("name.second", p.Name.Second);
  if (!p.Name.Last.empty()) set.Str("name.last", p.Name.Last);
  return UpdateProfile(ctx, p.ID, set);
}

Status MongoConnection::UpdateProfileMailing(const Context& ctx, Profile p) {
  Doc set = Touched();
  set.Bool("is_accept_mailing", p.IsAcceptMailing);
  return UpdateProfile(ctx, p.ID, set);
}

Status MongoConnection::UpdateProfileAddress(const Context& ctx, Profile p) {
  Doc set = Touched();
  set.Str("address", p.Address);
  return UpdateProfile(ctx, p.ID, set);
}

Status MongoConnection::UpdateProfileBDay(const Context& ctx, Profile p) {
  Doc set = Touched();
  // A birthday may lie at an end of the nanosecond range, so it needs the conversion that maps
  // those ends; updated_at comes from the clock and does not.
  set.DateMs("bday", tovane::mongo::DateMsFromNanos(p.BDay.ns));
  return UpdateProfile(ctx, p.ID, set);
}

Status MongoConnection::UpdateProfileAvatar(const Context& ctx, const Profile& p) {
  Doc set = Touched();
  // Replaces the whole sub-document, unlike the dotted paths for the name, so the caller must
  // supply both avatar fields.
  set.Sub("avatar", mongo_bson::EncodeAvatar(p.Avatar));
  return UpdateProfile(ctx, p.ID, set);
}

Status MongoConnection::UpdateProfileSex(const Context& ctx, const Profile& p) {
  Doc set = Touched();
  set.Int32("sex", p.Sex);
  return UpdateProfile(ctx, p.ID, set);
}

Status MongoConnection::UpdateProfileRole(const Context& ctx, const std::string& profileID, const std::string& roleID) {
  // Does not start from Touched(), so a change of role leaves updated_at as it was.
  Doc set;
  set.Str("role_id", roleID);
  return UpdateProfile(ctx, profileID, set);
}

Result<std::optional<Profile>> MongoConnection::GetProfile(const Context& ctx, const std::string& id) {
  std::optional<Profile> out;
  Status st = OnCollection(ctx, kProfile, [&](tovane::mongo::Collection& profiles) -> Status {
    Status status;
    Doc filter;
    filter.Str("_id", id);
    auto doc = FindOne(profiles.get(), filter, nullptr);
    if (!doc) {
      // Returning Ok leaves `out` without a value, which keeps "not stored" apart from a document
      // that cannot be read or decoded; those are errors.
      if (doc.error().Is(ErrorKind::kNotFound)) return Ok();  // no such profile: none, no event
      status = doc.error();
    } else {
      auto p = mongo_bson::DecodeProfile(doc->get());
      if (!p)
        status = p.error();
      else
        out = std::move(*p);
    }
    return status;
  });
  if (!st) {
    hl_.Emit(ErrorGetProfile{st.error()});
    return st.error();
  }
  return out;
}

// Follows role_id from the profile to the role and returns the role's name, not its id. A role_id
// that points to no stored role gives GetRole's error, also kNotFound, just as a missing profile
// does.
Result<std::string> MongoConnection::GetProfileRole(const Context& ctx, const std::string& id) {
  std::string role_id;
  Status st = OnCollection(ctx, kProfile, [&](tovane::mongo::Collection& profiles) -> Status {
    Status status;
    Doc filter;
    filter.Str("_id", id);
    Doc projection;
    projection.Int32("role_id", 1);
    auto doc = FindOne(profiles.get(), filter, &projection);
    if (!doc) {
      status = doc.error();
    } else {
      bson_iter_t it;
      // An absent field leaves role_id empty, which ends below in an empty name without an error.
      if (bson_iter_init_find(&it, doc->get(), "role_id")) {
        // A role_id that is not text names no role: refused, never read
        // as staff.
        auto text = tovane::mongo::BsonField::Text(it, "role_id");
        if (!text)
          status = text.error();
        else
          role_id = std::move(*text);
      }
    }
    return status;
  });
  if (!st) {
    hl_.Emit(ErrorGetProfile{st.error()});
    return st.error();
  }
  if (role_id.empty()) return std::string();
  // Runs after OnCollection has returned, so the first client and the lock are already released.
  // GetRole logs its own failure, so no second event is emitted here.
  auto role = GetRole(ctx, role_id);
  if (!role) return role.error();
  return role->Name;
}

Result<std::vector<ProfileListResult>> MongoConnection::GetProfileList(const Context& ctx,
                                                                       const struct GetProfileList& req) {
  // Failing exits go through this helper, so that none returns an error without its event.
  auto fail = [&](const Error& e) -> Result<std::vector<ProfileListResult>> {
    hl_.Emit(ErrorGetProfileList{e});
    return e;
  };
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return fail(st.error());
  auto skip = ListSkip(req);
  if (!skip) return fail(skip.error());
  auto coll = Opened(coll_, kProfile);
  if (!coll) return fail(coll.error());
  // One client serves both the account query and the profile query, and is held until the page is
  // complete.
  Op op(*this);
  if (!op.ok()) return fail(op.error());

  // 1. Name parts and address match literally, in any letter case; the role.
  Doc filter;
  // The conditions are joined by "and". A $regex condition does not match a document that lacks
  // the field, whatever the search text is.
  filter.Sub("name.first", Regex(req.Search.Name.First));
  filter.Sub("name.second", Regex(req.Search.Name.Second));
  filter.Sub("name.last", Regex(req.Search.Name.Last));
  filter.Sub("address", Regex(req.Search.Address));
  filter.Str("role_id", ListedRole(req));

  // 2. The e-mail join with the authentication service's accounts.
  std::map<std::string, std::string> emails;
  // Without an e-mail search the accounts are not read, and the Email of every result stays empty.
  if (!req.Search.Email.empty()) {
    tovane::mongo::Collection accounts(op.client(), "dbAuthSvc", "collAuthSvc");
    Doc account_filter;
    account_filter.Sub("email", Regex(req.Search.Email));
    Doc projection;
    projection.Int32("_id", 1).Int32("email", 1);
    Doc sort;
    sort.Int32("_id", -1);
    // One more than the most that may match: enough to tell a search that
    // matches too many, whose ids would overflow the profile query.
    const std::size_t max = settings_.email_matches_max;
    Doc opts;
    // With a maximum of 100 the limit is 101: when a 101st document arrives and 100 ids are
    // collected, the loop refuses the search instead of dropping matches silently.
    opts.Sub("projection", projection).Sub("sort", sort).Int64("limit", static_cast<std::int64_t>(max) + 1);
    tovane::mongo::Cursor cursor(
        mongoc_collection_find_with_opts(accounts.get(), account_filter.get(), opts.get(), nullptr));
    Doc ids;
    std::size_t n = 0;
    while (const bson_t* doc = cursor.Next()) {
      if (n == max)
        return fail(Error(ErrorKind::kInvalidArgument, "the e-mail search matches more than " + std::to_string(max) +
                                                           " accounts: give more of the address"));
      bson_iter_t id_it, email_it;
      if (!bson_iter_init_find(&id_it, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&id_it)) continue;
      if (!bson_iter_init_find(&email_it, doc, "email") || !BSON_ITER_HOLDS_UTF8(&email_it)) continue;
      std::string id = bson_iter_utf8(&id_it, nullptr);
      // The counter advances only for accounts that are kept, so the array keys run "0", "1", "2"
      // without gaps.
      ids.Str(std::to_string(n++), id);
      emails[id] = bson_iter_utf8(&email_it, nullptr);
    }
    // Checked before the ids are used, since a list cut short would quietly hide profiles.
    if (auto failure = cursor.Failure()) return fail(*failure);
    Doc in;
    // When no account matches, the list is empty and $in matches nothing, so the result is an
    // empty page, not an unfiltered one.
    in.Array("$in", ids);
    filter.Sub("_id", in);
  }

  // 3. The day of registration, both ends of it left out.
  if (!req.Search.CreateDay.empty()) {
    auto day = ParseCreateDay(req.Search.CreateDay);
    if (!day) return fail(day.error());
    Doc range;
    range.DateMs("$gt", day->after_ms).DateMs("$lt", day->before_ms);
    filter.Sub("created_at", range);
  }

  // 4. Newest first, one page.
  tovane::mongo::Collection profiles(op.client(), opts_.DbTable, *coll);
  Doc projection;
  projection.Int32("_id", 1).Int32("name", 1).Int32("sex", 1).Int32("country", 1).Int32("created_at", 1);
  Doc sort;
  // The order comes from _id, not from created_at.
  sort.Int32("_id", -1);
  Doc opts;
  opts.Sub("projection", projection).Sub("sort", sort);
  if (*skip != 0) opts.Int64("skip", *skip);
  // A Limit of 0 sends no limit, so all matching profiles after the skip are returned.
  if (req.Limit != 0) opts.Int64("limit", req.Limit);
  tovane::mongo::Cursor cursor(mongoc_collection_find_with_opts(profiles.get(), filter.get(), opts.get(), nullptr));
  std::vector<ProfileListResult> out;
  while (const bson_t* doc = cursor.Next()) {
    auto r = mongo_bson::DecodeListResult(doc);
    if (!r) return fail(r.error());
    auto e = emails.find(r->ID);
    r->Email = e == emails.end() ? std::string() : e->second;
    out.push_back(std::move(*r));
  }
  if (auto failure = cursor.Failure()) return fail(*failure);
  return out;
}

// ---------------------------------------------------------------- listening

void MongoConnection::ListenProfile(ByteQueue& queue, const Context& ctx) {
  // Opens a change stream, lets a reader thread turn its events into messages, and keeps the
  // calling thread waiting for the context. If the reader stops early on an error, this call still
  // blocks until the context ends.
  auto coll = Opened(coll_, kProfile);
  if (!coll) {
    hl_.Emit(ErrorListenProfile{coll.error()});
    return;
  }
  // Held for the whole time of listening: one client of the pool is out of use and the connection
  // lock stays shared.
  Op op(*this);
  if (!op.ok()) {
    hl_.Emit(ErrorListenProfile{op.error()});
    return;
  }
  tovane::mongo::Collection profiles(op.client(), opts_.DbTable, *coll);
  Doc pipeline = Doc::FromJson(
      R"({"pipeline": [{"$match": {"$or": [{"operationType": "insert"}, {"operationType": "update"}]}}]})");
  Doc opts;
  // "default" makes an update event carry only its changed fields, not the full document. The
  // await time limits how long one wait for an event lasts, and so how late the reader notices
  // `stop`.
  opts.Str("fullDocument", "default").Int64("maxAwaitTimeMS", settings_.listen_await.count());
  tovane::mongo::ChangeStream stream(mongoc_collection_watch(profiles.get(), pipeline.get(), opts.get()));
  bson_error_t err;
  // Opening a stream returns a handle even when it failed, so the error must be asked for.
  if (mongoc_change_stream_error_document(stream.get(), &err, nullptr)) {
    hl_.Emit(ErrorListenProfile{ToError(err)});
    return;
  }

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // An exception that left the thread's function would terminate the process, so it is logged
    // instead.
    try {
      while (!stop.load()) {
        const bson_t* event = nullptr;
        // False means either that no event came in time or that the stream failed; the error
        // document tells which. In the first case the loop goes round and looks at `stop` again.
        if (!mongoc_change_stream_next(stream.get(), &event)) {
          bson_error_t e;
          if (mongoc_change_stream_error_document(stream.get(), &e, nullptr)) {
            hl_.Emit(ErrorListenProfile{ToError(e)});
            return;
          }
          continue;
        }
        bson_iter_t it;
        std::string op_type;
        if (bson_iter_init_find(&it, event, "operationType") && BSON_ITER_HOLDS_UTF8(&it))
          op_type = bson_iter_utf8(&it, nullptr);
        // Makes `out` a view of an embedded document, found by its dotted path. Nothing is copied:
        // the view points into `event` and holds only until the next call for an event, so it is
        // turned into JSON within this round.
        auto sub_doc = [&](const char* path, bson_t& out) {
          bson_iter_t root, found;
          if (!bson_iter_init(&root, event) || !bson_iter_find_descendant(&root, path, &found) ||
              !BSON_ITER_HOLDS_DOCUMENT(&found))
            return false;
          std::uint32_t len = 0;
          const std::uint8_t* data = nullptr;
          bson_iter_document(&found, &len, &data);
          return bson_init_static(&out, data, len);
        };
        Result<boost::json::object> message = boost::json::object{};
        if (op_type == "insert") {
          bson_t full;
          message = sub_doc("fullDocument", full)
                        ? mongo_bson::DocumentJson(&full)
                        : Result<boost::json::object>(Error(ErrorKind::kInvalidArgument, "insert without a document"));
        } else if (op_type == "update") {
          bson_t fields, key;
          if (!sub_doc("updateDescription.updatedFields", fields) || !sub_doc("documentKey", key)) {
            message = Error(ErrorKind::kInvalidArgument, "update without its fields or document key");
          } else {
            // An update message is the changed fields plus the _id from the document key, because
            // the changed fields alone do not say whose they are. Removed fields are not reported.
            message = mongo_bson::DocumentJson(&fields);
            auto key_json = mongo_bson::DocumentJson(&key);
            if (!key_json)
              message = key_json.error();
            else if (message)
              (*message)["_id"] = key_json->contains("_id") ? key_json->at("_id") : nullptr;
          }
        } else {
          continue;  // the pipeline lets only inserts and updates through
        }
        if (!message) {
          // A message that cannot be built ends the reader; the event is not skipped.
          hl_.Emit(ErrorListenProfile{message.error()});
          return;
        }
        // Waits for the caller to take the message, so a slow caller holds back the reading of
        // further events.
        if (!queue.Send(ctx, EncodeChangeMessage(*message))) return;  // the context ended
      }
    } catch (const std::exception& e) {
      hl_.Emit(ErrorListenProfile{Error(std::string("listener fault: ") + e.what())});
    }
  });
  // The order matters: wait for the context, raise the flag, then join. The reader uses stream,
  // queue and stop by reference, so it must have ended before these locals are destroyed; the join
  // may take up to one await time.
  ctx.Wait();
  stop.store(true);
  reader.join();
  // The stream closes when it goes out of scope (a killCursors of its own).
}

}  // namespace tovane::profile
