// The Telegram Bot API client of the staff notifications: the method
// "sendMessage" with "chat_id" and "text", nothing else.
//
// The bot token is a secret: it travels only in the request URL and never
// appears in an error text (what libcurl reports is scrubbed). Each send is
// bounded by `timeout`. Safe for sends from several threads at once (one
// libcurl handle per send).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/notifier.hpp"

namespace tovane::telegram {

// `api_base` is the Bot API's base URL (e.g. "https://api.telegram.org").
std::shared_ptr<service::Notifier> MakeBotApiNotifier(std::string api_base, std::string token,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Replaces every occurrence of `secret` in `text` by "***".
std::string Scrub(std::string text, const std::string& secret);

}  // namespace tovane::telegram
