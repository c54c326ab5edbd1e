// MongoConnection: the profile and role store on the site's shared MongoDB
// profile database (the cluster deployment). Profiles live in the collection
// "profile", roles in "role" of the database `DbTable`; the list search joins
// e-mail addresses from "dbAuthSvc"."collAuthSvc" on the same server.
//
// The store owns a libmongoc client pool built from `URI`; each operation
// borrows a client for its duration, so the store is safe for concurrent use
// by any number of threads (its own fields do not change after ConnectToDb,
// except that DisconnectFromDb closes the pool, waiting for operations in
// flight). ListenProfile holds one client and a reader thread of its own
// until its context ends. Every operation blocks: call it from the work pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "core/result.hpp"
#include "eventlog/logger.hpp"
#include "profile/layer.hpp"

namespace tovane::mongo {
class ClientPool;
class Collection;
class Doc;
}  // namespace tovane::mongo

namespace tovane::profile {

struct MongoConnectionSettings {
  // Bound of the connection steps and the role seeding together.
  std::chrono::milliseconds connect_bound{10'000};
  // How long one wait of ListenProfile's stream for a change lasts on the
  // server; it bounds how long ListenProfile takes to return after its
  // context ends.
  std::chrono::milliseconds listen_await{1000};
  // Clients in the pool when the URI sets no maxPoolSize (0: the driver's
  // 100); a borrow waits at most `client_wait` for a free one.
  std::size_t max_clients = 0;
  std::chrono::milliseconds client_wait{10'000};
  // The most accounts an e-mail search of the profile list may match; a
  // search that matches more is refused (narrow it), as their ids would not
  // fit in one query.
  std::size_t email_matches_max = 10'000;
};

// Connects the store: the client from `opts.URI` (with the pool's defaults
// where the URI sets none, see driver.hpp), a connection within the bound
// (ErrorDalUnableToConnect when none is made), a ping, the collections
// named in `opts.Collections` (split at "," as written) and the seeding of
// the standard roles. The handle comes back whenever the client could be
// made, with the seeding's error beside it; it is null only when the client
// cannot be created.
std::pair<std::unique_ptr<LayerMongoDb>, Status> ConnectToDb(const Context& ctx, eventlog::Logger logger,
                                                             MongoDbOptions opts,
                                                             const MongoConnectionSettings& settings = {});

class MongoConnection final : public LayerMongoDb {
 public:
  MongoConnection(std::unique_ptr<tovane::mongo::ClientPool> pool, eventlog::Logger hl, MongoDbOptions opts,
                  MongoConnectionSettings settings);
  ~MongoConnection() override;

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

  // The collections opened at connection, by name.
  const std::set<std::string>& Collections() const { return coll_; }

 private:
  class Op;  // one operation's borrowed client under the pool's shared lock
  // Runs `body` with the named collection (one of those opened at connection)
  // on a borrowed client, after checking the context and the connection.
  Status OnCollection(const Context& ctx, const char* name,
                      const std::function<Status(tovane::mongo::Collection&)>& body);
  Status UpdateProfile(const Context& ctx, const std::string& id, const tovane::mongo::Doc& set);

  std::unique_ptr<tovane::mongo::ClientPool> conn_;
  mutable std::shared_mutex conn_mu_;  // exclusive only for DisconnectFromDb
  eventlog::Logger hl_;
  MongoDbOptions opts_;
  MongoConnectionSettings settings_;
  std::set<std::string> coll_;
};

}  // namespace tovane::profile
