// Notifier: the outgoing side of the staff notifications, one message to one
// chat. The Telegram Bot API client implements it ("sendMessage" with
// "chat_id" and "text"); tests use a recorder. Implementations must accept
// sends from several threads at once and bound each send's time themselves:
// the notification task gives them a context without a deadline.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"

namespace tovane::service {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends `text` to the chat `chatID`; an error value when the message did not
  // go out. The error text must not carry credentials (a bot token).
  virtual Status SendMessage(const Context& ctx, std::int64_t chatID, const std::string& text) = 0;
};

}  // namespace tovane::service
