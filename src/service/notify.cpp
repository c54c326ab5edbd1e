// The staff notification: after a visitor's post, tell the staff chat who
// wrote. Runs on the notification pool with the service's lifetime context,
// never on the request's thread and never cut short by the client leaving.
#include "metrics/metrics.hpp"
#include "service/tovane.hpp"

namespace tovane::service {

void Tovane::Notify(std::shared_ptr<jwt::JwtAdapter> claims) {
  if (!claims) return;
  bool queued = notify_pool_.TryPost([this, claims = std::move(claims)] { notifyTask(*claims); });
  if (!queued) {
    metrics::Count("tovane_notifications_total", {{"result", "dropped"}});
    print("CAN NOT NOTIFY notification queue is full");
  }
}

void Tovane::notifyTask(const jwt::JwtAdapter& claims) {
  const Context& ctx = lifetime_;
  // A visitor without a user has no profile, so no role: the lookup is left
  // out and the visitor counts as no staff, as a failed lookup would. A
  // failed role lookup counts as no role; staff and other roles are not
  // announced.
  if (!claims.User.empty()) {
    auto role_lookup = ral.GetProfileRole(ctx, claims.User);
    std::string role = role_lookup ? *role_lookup : std::string();
    if (role != kRoleUser && !role.empty()) return;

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
  if (Status st = notifier->SendMessage(lifetime_, options_.staff_chat_id, text); !st) {
    metrics::Count("tovane_notifications_total", {{"result", "failed"}});
    print("CAN NOT NOTIFY " + st.error().message);
    return;
  }
  metrics::Count("tovane_notifications_total", {{"result", "sent"}});
}

}  // namespace tovane::service
