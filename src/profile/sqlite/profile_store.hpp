// SqliteProfileStore: the embedded adapter of LayerMongoDb. Profiles, roles,
// sign-in identities and accounts live in the tables of
// dal/sqlite/identity_schema.hpp inside the embedded database file
// (TQ_DATA_DIR/tovane.db), which the ticket store shares; the file is opened
// in WAL mode and lock waits are bounded, so both stores may write at once.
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
// Thread-safe: operations borrow a connection from an internal pool, so reads
// run in parallel; profile writes of this process are applied one at a time
// and announced to listeners in commit order. Operations block: call them
// from the work pool, never from an I/O thread. The store owns its
// connections; DisconnectFromDb closes them, after which every operation
// fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/logger.hpp"
#include "profile/events.hpp"
#include "profile/layer.hpp"
#include "profile/sqlite/change_hub.hpp"

namespace tovane::profile::sqlite {
class Connection;
enum class ProfileField : int;  // the updatable fields (profile_store.cpp)
}

namespace tovane::profile {

// What the site's identity and authentication services would hold for a
// profile, written beside it by InsertProfileWithIdentity (admin commands).
struct ProfileIdentity {
  std::string Email;                    // non-empty: an "email" identity and an account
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

class SqliteProfileStore final : public LayerMongoDb {
 public:
  // Opens the database at `db_path` (its folder is made when missing),
  // creates the shared tables, pings and seeds the standard roles, like
  // ConnectToDb. Only when the database cannot be opened at all does it
  // return an error (ErrorDalNewClient); a failed schema step or ping or
  // seeding still gives the handle, and ConnectStatus() tells the failure.
  static Result<std::unique_ptr<SqliteProfileStore>> Open(const Context& ctx, eventlog::Logger logger,
                                                          const MongoDbOptions& options, std::string db_path);
  ~SqliteProfileStore() override;

  // The error ConnectToDb returns beside the handle: the seeding's result
  // (or the earlier failure that made seeding impossible).
  const Status& ConnectStatus() const { return connect_status_; }
  const std::string& DbPath() const { return db_path_; }

  Status DisconnectFromDb() override;
  Result<std::optional<Profile>> GetProfile(const Context& ctx, const std::string& id) override;
  Result<std::vector<ProfileListResult>> GetProfileList(const Context& ctx,
                                                        const struct GetProfileList& req) override;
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
  class Lease;
  using Field = sqlite::ProfileField;
  SqliteProfileStore(eventlog::Logger hl, MongoDbOptions options, std::string db_path);

  Result<Lease> Acquire(const Context& ctx);
  void Release(std::unique_ptr<sqlite::Connection> conn);
  // Sets `fields` of profile `id` to their values in `next`, in one
  // transaction; only fields whose stored value differs are written and
  // announced (an update that changes nothing modifies nothing).
  Result<UpdateResult> ApplyUpdate(const Context& ctx, const std::string& id, const Profile& next,
                                   const std::vector<Field>& fields);
  Status ReportUpdate(const Result<UpdateResult>& r);
  Result<std::string> WriteProfile(const Context& ctx, Profile& p, const ProfileIdentity& identity);

  eventlog::Logger hl_;
  MongoDbOptions opts_;
  std::string db_path_;
  Status connect_status_;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_;  // guarded by pool_mu_
  bool closed_ = false;                                    // guarded by pool_mu_

  std::mutex write_mu_;  // one profile or role write of this process at a time
  sqlite::ChangeHub hub_;
};

}  // namespace tovane::profile
