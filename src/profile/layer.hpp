// LayerMongoDb: the profile and role store's port. Adapters: MongoConnection
// (MongoDB, the site's shared profile database) and the embedded SQLite store.
// Blocking operations; call from the work pool. Safe for concurrent use.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "model/records.hpp"

namespace tovane::profile {

using model::Time;

struct MongoDbOptions {
  std::string DalName;
  std::string URI;
  std::string DbTable;
  std::string Collections;
};

struct ProfileName {
  std::string First;
  std::string Second;
  std::string Last;
};

struct ProfileAvatar {
  std::string Minified;
  std::string Origin;
};

struct Profile {
  std::string ID;
  ProfileName Name;
  ProfileAvatar Avatar;
  std::int32_t Sex = 0;
  std::string Country;
  Time BDay;
  std::string Address;
  bool IsAcceptMailing = false;
  std::string TariffID;
  bool IsDeleted = false;
  Time CreatedAt;
  Time UpdatedAt;
  std::string RoleId;
};

struct Role {
  std::string ID;
  std::string Name;
  std::string Description;
};

struct ProfileSearch {
  ProfileName Name;
  std::string Address;
  std::string CreateDay;  // d/m/yyyy
  std::string Email;
};

struct GetProfileList {
  std::int64_t Limit = 0;
  std::int64_t Page = 0;
  ProfileSearch Search;
  std::string Role;
};

struct ProfileListResult {
  std::string ID;
  ProfileName Name;
  std::int32_t Sex = 0;
  std::string Email;
  std::string Country;
  Time CreatedAt;
};

// The standard roles, seeded at every connect in this order.
inline constexpr std::string_view kAdminRoleID = "60811e5039ea90352d9e67d0";
inline constexpr std::string_view kManagerRoleID = "60811e5039ea90352d9e67d1";
inline constexpr std::string_view kUserRoleID = "60811e5139ea90352d9e67d2";

// A closable queue of JSON messages for ListenProfile (the caller owns it).
class ByteQueue {
 public:
  virtual ~ByteQueue() = default;
  // Waits until the caller takes the bytes or `ctx` ends; false if it ended.
  virtual bool Send(const Context& ctx, std::string bytes) = 0;
};

class LayerMongoDb {
 public:
  virtual ~LayerMongoDb() = default;
  virtual Status DisconnectFromDb() = 0;
  // No such profile: nullopt and no error.
  virtual Result<std::optional<Profile>> GetProfile(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<ProfileListResult>> GetProfileList(const Context& ctx,
                                                                const struct GetProfileList& req) = 0;
  // Missing profile: "" and the kNotFound error; no role_id: "" and no error.
  virtual Result<std::string> GetProfileRole(const Context& ctx, const std::string& id) = 0;
  virtual Result<Role> GetRole(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Role>> GetRoles(const Context& ctx) = 0;
  virtual Result<std::string> InsertProfile(const Context& ctx, Profile& p) = 0;
  virtual Result<std::string> InsertRole(const Context& ctx, const Role& r) = 0;
  // Blocks until ctx ends (returns at once when the stream cannot be opened).
  virtual void ListenProfile(ByteQueue& queue, const Context& ctx) = 0;
  virtual Result<std::int64_t> Ping(const Context& ctx) = 0;
  virtual Status UpdateProfileAddress(const Context& ctx, Profile p) = 0;
  virtual Status UpdateProfileAvatar(const Context& ctx, const Profile& p) = 0;
  virtual Status UpdateProfileBDay(const Context& ctx, Profile p) = 0;
  virtual Status UpdateProfileCountry(const Context& ctx, Profile p) = 0;
  virtual Status UpdateProfileMailing(const Context& ctx, Profile p) = 0;
  virtual Status UpdateProfileName(const Context& ctx, Profile p) = 0;
  virtual Status UpdateProfileRole(const Context& ctx, const std::string& profileID, const std::string& roleID) = 0;
  virtual Status UpdateProfileSex(const Context& ctx, const Profile& p) = 0;
  virtual Status initRole(const Context& ctx) = 0;  // NOLINT: the store's own name
};

}  // namespace tovane::profile
