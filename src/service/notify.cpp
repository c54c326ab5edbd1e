// The staff notification: after a visitor's post, tell the staff chat who
// wrote. Runs on the notification pool with the service's lifetime context,
// never on the request's thread and never cut short by the client leaving.
#include "service/tovane.hpp"

namespace tovane::service {

void Tovane::Notify(std::shared_ptr<jwt::JwtAdapter> claims) {
  if (!claims) return;
  bool queued = notify_pool_.TryPost([this, claims = std::move(claims)] { notifyTask(*claims); });
  if (!queued) print("CAN NOT NOTIFY notification queue is full");
}

void Tovane::notifyTask(const jwt::JwtAdapter& claims) {
  const Context& ctx = lifetime_;
  // A failed role lookup counts as no role; staff and other roles are not
  // announced.
  auto role_lookup = ral.GetProfileRole(ctx, claims.User);
  std::string role = role_lookup ? *role_lookup : std::string();
  if (role != kRoleUser && !role.empty()) return;

  if (!claims.User.empty()) {
    auto identity = dal.GetAdditionalData(ctx, claims.User);
    if (identity) {
      if (!notifier) return;
      std::string text(kNotifyUserPrefix);
      text += std::to_string(identity->Uid);
      text += kNotifyUserEmail;
      text += identity->Email;
      sendNotification(text);
      return;
    }
    print("CAN NOT NOTIFY " + identity.error().message);
  }
  if (notifier) sendNotification(std::string(kNotifyUnregistered));
}

void Tovane::sendNotification(const std::string& text) {
  if (Status st = notifier->SendMessage(lifetime_, options_.staff_chat_id, text); !st)
    print("CAN NOT NOTIFY " + st.error().message);
}

}  // namespace tovane::service
