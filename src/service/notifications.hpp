// Staff notifications: after a visitor's post, tell the staff chat who
// wrote. Each notification runs on this unit's own small pool with the
// service's lifetime context, never on the request's thread and never cut
// short by the client leaving; a full queue drops it with a "CAN NOT NOTIFY"
// line.
//
// Who is announced: a member whose role is "user", or who has no role (a
// failed role lookup counts as none), with its display number and e-mail
// address; when that identity cannot be read, or for an anonymous visitor,
// the unregistered text. Staff and other roles are not announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/context.hpp"
#include "dal/dal.hpp"
#include "jwt/jwt.hpp"
#include "profile/layer.hpp"
#include "service/bounded_pool.hpp"
#include "service/line_printer.hpp"
#include "service/notifier.hpp"

namespace tovane::service {

// The two staff-chat texts; the first is completed with the poster's display
// number and e-mail address.
inline constexpr std::string_view kNotifyUserPrefix = "Поступило новое сообщение от пользователя ";
inline constexpr std::string_view kNotifyUserEmail = " с почтой ";
inline constexpr std::string_view kNotifyUnregistered =
    "Поступило новое сообщение от незарегистриованного пользователя";

struct NotificationOptions {
  std::int64_t staff_chat_id = 0;  // the Telegram chat of the notifications
  std::size_t threads = 2;
  std::size_t queue = 1'000;  // notifications waiting beyond this are dropped
};

class Notifications {
 public:
  // The stores belong to the caller and must outlive this record; `notifier`
  // may be null (the lookups are made, nothing is sent). `lifetime` is the
  // context of every lookup and send; `print` must be set.
  Notifications(dal::DAL& tickets, profile::LayerMongoDb& profiles, std::shared_ptr<Notifier> notifier,
                Context lifetime, NotificationOptions options, LinePrinter print);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Queues the notification for a post by `claims` and returns at once;
  // null claims notify nothing.
  void Notify(std::shared_ptr<jwt::JwtAdapter> claims);
  // Waits, at most `limit`, until none is queued or running; true when none is.
  bool Drain(std::chrono::milliseconds limit);
  // Lets the queued ones finish and joins the pool; later ones are dropped.
  void Stop();

 private:
  void run(const jwt::JwtAdapter& claims);
  void send(const std::string& text);

  dal::DAL& tickets_;
  profile::LayerMongoDb& profiles_;
  const std::shared_ptr<Notifier> notifier_;
  const Context lifetime_;
  const std::int64_t chat_;
  const LinePrinter print_;
  BoundedPool pool_;
};

}  // namespace tovane::service
