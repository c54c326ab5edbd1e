#include "service/notifications.hpp"

#include "core/lines.hpp"
#include "metrics/metrics.hpp"
#include "service/admission.hpp"

namespace tovane::service {

Notifications::Notifications(dal::DAL& tickets, profile::LayerMongoDb& profiles, std::shared_ptr<Notifier> notifier,
                             Context lifetime, NotificationOptions options, LinePrinter print)
    : tickets_(tickets),
      profiles_(profiles),
      notifier_(std::move(notifier)),
      lifetime_(std::move(lifetime)),
      chat_(options.staff_chat_id),
      print_(std::move(print)),
      pool_(options.threads, options.queue, "notify") {}

Notifications::~Notifications() { Stop(); }

void Notifications::Notify(std::shared_ptr<jwt::JwtAdapter> claims) {
  if (!claims) return;
  // A visitor's notification, with nowhere to send it, does nothing at all
  // (see run): it is not queued.
  if (!notifier_ && claims->User.empty()) return;
  bool queued = pool_.TryPost([this, claims = std::move(claims)] {
    // A pool thread keeps its standard-output lines in a batch for as long
    // as it lives, written out within about lines::kBatchDelay and when the
    // thread ends (which Stop() waits for): every post of a member whose
    // identity cannot be read prints a line, which would otherwise cost a
    // write and the stdout lock each.
    thread_local lines::BatchedThread batched;
    run(*claims);
  });
  if (!queued) {
    metrics::Count("tovane_notifications_total", {{"result", "dropped"}});
    print_("CAN NOT NOTIFY notification queue is full");
  }
}

bool Notifications::Drain(std::chrono::milliseconds limit) { return pool_.Drain(limit); }

void Notifications::Stop() { pool_.Stop(); }

void Notifications::run(const jwt::JwtAdapter& claims) {
  const Context& ctx = lifetime_;
  // A visitor without a user has no profile, so no role: the lookup is left
  // out and the visitor counts as no staff, as a failed lookup would.
  if (!claims.User.empty()) {
    auto role_lookup = profiles_.GetProfileRole(ctx, claims.User);
    std::string role = role_lookup ? *role_lookup : std::string();
    if (role != kRoleUser && !role.empty()) return;

    auto identity = tickets_.GetAdditionalData(ctx, claims.User);
    if (identity) {
      if (!notifier_) return;
      std::string text(kNotifyUserPrefix);
      text += std::to_string(identity->Uid);
      text += kNotifyUserEmail;
      text += identity->Email;
      send(text);
      return;
    }
    print_("CAN NOT NOTIFY " + identity.error().message);
  }
  if (notifier_) send(std::string(kNotifyUnregistered));
}

void Notifications::send(const std::string& text) {
  if (Status st = notifier_->SendMessage(lifetime_, chat_, text); !st) {
    metrics::Count("tovane_notifications_total", {{"result", "failed"}});
    print_("CAN NOT NOTIFY " + st.error().message);
    return;
  }
  metrics::Count("tovane_notifications_total", {{"result", "sent"}});
}

}  // namespace tovane::service
