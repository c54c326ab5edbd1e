// SqliteProfileStore: the embedded adapter of LayerMongoDb. Profiles, roles,
// sign-in identities and accounts live in the identity tables of the
// embedded database (embedded/schema.hpp, TQ_DATA_DIR/tovane.db), which the
// ticket store shares: in the server both stores work on one
// EmbeddedDatabase, so profile writes join the same group commits; another
// process (the admin commands) opens the file with a database of its own,
// and lock waits between the two are bounded.
//
// It gives the same results as the MongoDB adapter: the same identifiers
// (fresh ObjectIds), the same seeding of the three standard roles, the same
// "mongo: no documents in result" error for a missing document, the same
// events through the store's logger (which carries the MongoDbOptions fields,
// the URI's password left out), and ListenProfile messages shaped like the
// change stream's, fed by this store's own committed writes. The options
// only label the log entries: the tables are fixed by the shared schema, so
// DbTable and Collections choose nothing here.
//
// Thread-safe: reads borrow connections from the database's pools and run in
// parallel; writes go through its writer and are announced to listeners in
// commit order. Roles of profiles are cached: an entry lives at most
// kRoleCacheTtl, and every write of this process through the store empties
// the cache as it is announced, so a role set here is seen at once and one
// set by another process within kRoleCacheTtl (by the monotonic time of the
// clock the store was opened with). Operations block: call them
// from the work pool, never from an I/O thread. After DisconnectFromDb every
// operation fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "embedded/database.hpp"
#include "eventlog/logger.hpp"
#include "profile/events.hpp"
#include "profile/layer.hpp"
#include "profile/sqlite/change_hub.hpp"

namespace tovane::profile::sqlite {
enum class ProfileField : int;  // the updatable fields (profile_store.cpp)
}

namespace tovane::profile {

// What the site's identity and authentication services would hold for a
// profile, written beside it by InsertProfileWithIdentity (admin commands).
struct ProfileIdentity {
  std::string Email;                      // non-empty: an "email" identity and an account
  std::optional<std::int64_t> DisplayID;  // the profile's display number
};

// One line of the administrators' profile overview.
struct ProfileSummary {
  std::string ID;
  std::string RoleID;
  std::string RoleName;  // empty when the profile has no role or an unknown one
  ProfileName Name;
  std::string Email;  // from the account, empty when there is none
};

// The longest a cached role of a profile is used.
inline constexpr std::chrono::milliseconds kRoleCacheTtl{500};

class SqliteProfileStore final : public LayerMongoDb {
 public:
  // Opens a database of its own at `db_path` (its folder is made when
  // missing, the schema brought up to date), then as On. Only when the
  // database cannot be opened does it return an error (ErrorDalNewClient).
  static Result<std::unique_ptr<SqliteProfileStore>> Open(const Context& ctx, eventlog::Logger logger,
                                                          const MongoDbOptions& options, std::string db_path,
                                                          const Clock& clock = Clock::System());
  // The store on a database shared with the process's other stores: pings
  // and seeds the standard roles, like ConnectToDb. A failed ping or seeding
  // still gives the handle; ConnectStatus() tells the failure.
  static std::unique_ptr<SqliteProfileStore> On(const Context& ctx, eventlog::Logger logger,
                                                const MongoDbOptions& options,
                                                std::shared_ptr<embedded::EmbeddedDatabase> db,
                                                const Clock& clock = Clock::System());
  ~SqliteProfileStore() override;

  // The error ConnectToDb returns beside the handle: the seeding's result
  // (or the earlier failure that made seeding impossible).
  const Status& ConnectStatus() const { return connect_status_; }
  const std::string& DbPath() const { return db_->Options().path; }

  Status DisconnectFromDb() override;
  Result<std::optional<Profile>> GetProfile(const Context& ctx, const std::string& id) override;
  Result<std::vector<ProfileListResult>> GetProfileList(const Context& ctx, const struct GetProfileList& req) override;
  Result<std::string> GetProfileRole(const Context& ctx, const std::string& id) override;
  Result<Role> GetRole(const Context& ctx, const std::string& id) override;
  Result<std::vector<Role>> GetRoles(const Context& ctx) override;
  Result<std::string> InsertProfile(const Context& ctx, Profile& p) override;
  Result<std::string> InsertRole(const Context& ctx, const Role& r) override;
  void ListenProfile(ByteQueue& queue, const Context& ctx) override;
  Result<std::int64_t> Ping(const Context& ctx) override;
  Status UpdateProfileAddress(const Context& ctx, Profile p) override;
  Status UpdateProfileAvatar(const Context& ctx, const Profile& p) override;
  Status UpdateProfileBDay(const Context& ctx, Profile p) override;
  Status UpdateProfileCountry(const Context& ctx, Profile p) override;
  Status UpdateProfileMailing(const Context& ctx, Profile p) override;
  Status UpdateProfileName(const Context& ctx, Profile p) override;
  Status UpdateProfileRole(const Context& ctx, const std::string& profileID, const std::string& roleID) override;
  Status UpdateProfileSex(const Context& ctx, const Profile& p) override;
  Status initRole(const Context& ctx) override;  // NOLINT: the store's own name

  // Embedded-only operations (the admin commands).

  // InsertProfile, plus the identity data in the same transaction: with an
  // e-mail, an identity_users row [{"Name":"email","Identity":E}] and an
  // accounts row; with a display number, profiles.display_id. Nothing is
  // written when any part fails.
  Result<std::string> InsertProfileWithIdentity(const Context& ctx, Profile& p, const ProfileIdentity& identity);
  // UpdateProfileRole that reports the update result (MatchedCount 0: no
  // such profile).
  Result<UpdateResult> SetProfileRole(const Context& ctx, const std::string& profileID, const std::string& roleID);
  // The first role (in stored order) with this exact name; nullopt when none.
  Result<std::optional<Role>> FindRoleByName(const Context& ctx, const std::string& name);
  // Every profile, newest first, with its role's name and account e-mail.
  Result<std::vector<ProfileSummary>> ListProfiles(const Context& ctx);
  // The number of ListenProfile calls currently subscribed.
  std::size_t ListenerCount() const { return hub_.SubscriberCount(); }

 private:
  using Field = sqlite::ProfileField;
  using Lease = embedded::ReaderPool::Lease;
  SqliteProfileStore(eventlog::Logger hl, MongoDbOptions options, std::shared_ptr<embedded::EmbeddedDatabase> db,
                     const Clock& clock);

  // A reader for queries; a lookup connection for the short reads that
  // admit requests.
  Result<Lease> Acquire(const Context& ctx);
  Result<Lease> AcquireLookup(const Context& ctx);
  // Runs `run` through the database's writer; `committed` runs once it is
  // committed, after the role cache was emptied.
  Status Write(const Context& ctx, const embedded::WriteFn& run, const std::function<void()>& committed);
  Result<std::string> LookUpProfileRole(const Context& ctx, const std::string& id);
  // Sets `fields` of profile `id` to their values in `next`, in one
  // transaction; only fields whose stored value differs are written and
  // announced (an update that changes nothing modifies nothing).
  Result<UpdateResult> ApplyUpdate(const Context& ctx, const std::string& id, const Profile& next,
                                   const std::vector<Field>& fields);
  Status ReportUpdate(const Result<UpdateResult>& r);
  Result<std::string> WriteProfile(const Context& ctx, Profile& p, const ProfileIdentity& identity);

  eventlog::Logger hl_;
  MongoDbOptions opts_;
  std::shared_ptr<embedded::EmbeddedDatabase> db_;
  const Clock& clock_;  // the role cache's time
  Status connect_status_;
  std::atomic<bool> closed_{false};
  sqlite::ChangeHub hub_;

  // A profile's role, or the answer that there is no such profile (a member
  // without a profile posts as often as anyone), for a short time.
  struct CachedRole {
    std::string name;
    bool missing = false;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex roles_mu_;
  std::unordered_map<std::string, CachedRole> roles_;  // guarded by roles_mu_
  std::uint64_t roles_generation_ = 0;                 // guarded by roles_mu_; bumped when emptied
};

}  // namespace tovane::profile
