/*
 * Admits or refuses a caller by the session claims in its context. AdmitTicket tries the role
 * first and ticket ownership only when that gives no staff role, and Check turns its two refusals
 * into error values.
 */
#include "service/admission.hpp"

#include "jwt/jwt.hpp"
#include "profile/errors.hpp"

namespace tovane::service {

bool IsStaffRole(std::string_view role) { return role == kRoleAdmin || role == kRoleManager; }

Result<std::string> Admission::RoleOf(const Context& ctx, const std::string& user) const {
  return profiles_.GetProfileRole(ctx, user);
}

void Admission::RequireStaff(const Context& ctx) const {
  auto claims = jwt::SessionOf(ctx);
  // An anonymous session has claims but no user, so here it counts as unauthenticated, not
  // forbidden.
  if (!claims || claims->User.empty()) throw profile::Unauthenticated();
  auto role = RoleOf(ctx, claims->User);
  if (!role || !IsStaffRole(*role)) throw profile::Forbidden();
}

void Admission::AdmitTicket(const Context& ctx, const std::string& ticket) const {
  auto claims = jwt::SessionOf(ctx);
  if (!claims) throw profile::Unauthenticated();
  if (!claims->User.empty()) {
    auto role = RoleOf(ctx, claims->User);
    // A failed lookup does not refuse yet: the user may still own the ticket.
    if (role && IsStaffRole(*role)) return;
    if (tickets_.GetTicket4User(ctx, ticket, claims->User)) return;
    throw profile::Forbidden();
  }
  if (tickets_.GetTicket4Sess(ctx, ticket, claims->Session)) return;
  throw profile::Forbidden();
}

Status Admission::Check(const Context& ctx, const std::string& ticket) const {
  // Other exceptions pass through.
  try {
    AdmitTicket(ctx, ticket);
    return Ok();
  } catch (const profile::Unauthenticated&) {
    return Error(ErrorKind::kUnauthenticated, "unauthenticated");
  } catch (const profile::Forbidden&) {
    return Error(ErrorKind::kForbidden, "forbidden");
  }
}

}  // namespace tovane::service
