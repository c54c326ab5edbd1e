// Caller admission: who may see and post to a ticket, and who is staff.
//
// A caller is the session claims in the request context. Staff (the roles
// "admin" and "manager") are admitted to every ticket; a signed-in member to
// the tickets of its user, an anonymous visitor to those of its session. A
// ticket's state does not matter: its owner still reaches a closed ticket.
// A failed role lookup counts as no staff role.
//
// Refusals are raised as profile::Unauthenticated (no session, or no user
// where staff is required) and profile::Forbidden, which the recovery
// middleware answers; Check gives the same answer as a value. All calls are
// blocking (store lookups) and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dal/dal.hpp"
#include "profile/layer.hpp"

namespace tovane::service {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleManager = "manager";
inline constexpr std::string_view kRoleUser = "user";

// True for the roles that make a caller staff.
bool IsStaffRole(std::string_view role);

class Admission {
 public:
  // Both stores belong to the caller and must outlive this record.
  Admission(dal::DAL& tickets, profile::LayerMongoDb& profiles) : tickets_(tickets), profiles_(profiles) {}

  // The role of a user's profile, as the profile store answers.
  Result<std::string> RoleOf(const Context& ctx, const std::string& user) const;

  // Returns when the caller is staff; raises otherwise.
  void RequireStaff(const Context& ctx) const;
  // Returns when the caller may see and post to `ticket`; raises otherwise.
  void AdmitTicket(const Context& ctx, const std::string& ticket) const;
  // AdmitTicket as a value: Ok, or an error of kind kUnauthenticated /
  // kForbidden.
  Status Check(const Context& ctx, const std::string& ticket) const;

 private:
  dal::DAL& tickets_;
  profile::LayerMongoDb& profiles_;
};

}  // namespace tovane::service
