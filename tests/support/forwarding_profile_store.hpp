// A profile store that hands every call on to another one. A test double
// derives from it and overrides only the calls it watches or makes fail; the
// rest reach the real store unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "profile/layer.hpp"

namespace tovane::testing_support {

// Relays each profile and role call to the wrapped store and gives back what that store answers,
// adding no state or checks of its own. A derived double replaces single virtual methods; since
// the wrapped store does not know the wrapper, calls it makes on itself do not come back through
// those overrides. The parameter forms follow the interface, and they decide whether a profile is
// shared with the caller, only read, or moved along.
class ForwardingProfileStore : public profile::LayerMongoDb {
 public:
  // Borrows the store, which must outlive this object.
  explicit ForwardingProfileStore(profile::LayerMongoDb& next) : next_(next) {}

  Status DisconnectFromDb() override { return next_.DisconnectFromDb(); }
  Result<std::optional<profile::Profile>> GetProfile(const Context& ctx, const std::string& id) override {
    return next_.GetProfile(ctx, id);
  }
  // The word `struct` limits the lookup to types, so the request type is found even though this
  // method has the same name.
  Result<std::vector<profile::ProfileListResult>> GetProfileList(const Context& ctx,
                                                                 const struct profile::GetProfileList& req) override {
    return next_.GetProfileList(ctx, req);
  }
  Result<std::string> GetProfileRole(const Context& ctx, const std::string& id) override {
    return next_.GetProfileRole(ctx, id);
  }
  Result<profile::Role> GetRole(const Context& ctx, const std::string& id) override { return next_.GetRole(ctx, id); }
  Result<std::vector<profile::Role>> GetRoles(const Context& ctx) override { return next_.GetRoles(ctx); }
  // The profile is a non-const reference, so whatever the store writes into it reaches the
  // caller's object; a copy made here would lose that.
  Result<std::string> InsertProfile(const Context& ctx, profile::Profile& p) override {
    return next_.InsertProfile(ctx, p);
  }
  Result<std::string> InsertRole(const Context& ctx, const profile::Role& r) override {
    return next_.InsertRole(ctx, r);
  }
  void ListenProfile(profile::ByteQueue& queue, const Context& ctx) override { next_.ListenProfile(queue, ctx); }
  Result<std::int64_t> Ping(const Context& ctx) override { return next_.Ping(ctx); }
  // `p` is this call's own copy and is moved on, which saves a second copy. An override that
  // forwards the same way must read what it needs from `p` before the move.
  Status UpdateProfileAddress(const Context& ctx, profile::Profile p) override {
    return next_.UpdateProfileAddress(ctx, std::move(p));
  }
  Status UpdateProfileAvatar(const Context& ctx, const profile::Profile& p) override {
    return next_.UpdateProfileAvatar(ctx, p);
  }
  Status UpdateProfileBDay(const Context& ctx, profile::Profile p) override {
    return next_.UpdateProfileBDay(ctx, std::move(p));
  }
  Status UpdateProfileCountry(const Context& ctx, profile::Profile p) override {
    return next_.UpdateProfileCountry(ctx, std::move(p));
  }
  Status UpdateProfileMailing(const Context& ctx, profile::Profile p) override {
    return next_.UpdateProfileMailing(ctx, std::move(p));
  }
  Status UpdateProfileName(const Context& ctx, profile::Profile p) override {
    return next_.UpdateProfileName(ctx, std::move(p));
  }
  // Both identifiers are strings: the profile comes first, then the role.
  Status UpdateProfileRole(const Context& ctx, const std::string& profileID, const std::string& roleID) override {
    return next_.UpdateProfileRole(ctx, profileID, roleID);
  }
  Status UpdateProfileSex(const Context& ctx, const profile::Profile& p) override {
    return next_.UpdateProfileSex(ctx, p);
  }
  Status initRole(const Context& ctx) override { return next_.initRole(ctx); }  // NOLINT: the port's name

 private:
  profile::LayerMongoDb& next_;
};

}  // namespace tovane::testing_support
