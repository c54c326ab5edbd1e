/*
 * Posts a chat message as JSON to the Bot API and turns the HTTP answer into a Status.
 * MakeBotApiNotifier builds the notifier, whose settings stay unchanged after construction, so
 * concurrent sends share nothing that is written. The token is part of the request URL, so error
 * texts built from libcurl's or the server's words pass through Scrub before they are returned.
 */
#include "telegram/bot_api.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <mutex>

namespace tovane::telegram {
namespace {

// Returning less than the full count would make libcurl end the transfer with a write error.
size_t Collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

class BotApiNotifier final : public service::Notifier {
 public:
  BotApiNotifier(std::string api_base, std::string token, std::chrono::milliseconds timeout)
      : api_base_(std::move(api_base)), token_(std::move(token)), timeout_(timeout) {
    while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
    static std::once_flag once;
    // The global setup is process-wide, so it runs once however many notifiers are made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Status SendMessage(const Context& ctx, std::int64_t chatID, const std::string& text) override {
    // The context is checked only before the transfer; after that the timeout bounds it.
    if (ctx.Done()) return Error(ErrorKind::kCanceled, "telegram: context ended");
    boost::json::object body;
    body["chat_id"] = chatID;
    body["text"] = text;
    const std::string payload = boost::json::serialize(body);
    const std::string url = api_base_ + "/bot" + token_ + "/sendMessage";

    CURL* c = curl_easy_init();
    if (!c) return Error(ErrorKind::kUnavailable, "telegram: cannot make a request");
    std::string reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer without copying the body, so payload must live until the transfer
    // ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);

    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return Error(ErrorKind::kUnavailable, Scrub("telegram: " + why, token_));
    }
    if (status != 200) {
      std::string description;
      boost::system::error_code ec;
      auto v = boost::json::parse(reply, ec);
      // A reply that is not a JSON object leaves the description empty, and the error then carries
      // just the status, as in "telegram: sendMessage answered 502".
      if (!ec && v.is_object()) {
        if (auto* d = v.as_object().if_contains("description"); d && d->is_string())
          description = std::string(d->as_string());
      }
      std::string msg = "telegram: sendMessage answered " + std::to_string(status);
      if (!description.empty()) msg += ": " + description;
      return Error(ErrorKind::kUnavailable, Scrub(msg, token_));
    }
    return Ok();
  }

 private:
  std::string api_base_;
  std::string token_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::string Scrub(std::string text, const std::string& secret) {
  // An empty secret would match at every position and the loop would never end.
  if (secret.empty()) return text;
  // The search goes on behind the three asterisks just written, so a secret such as "*" is not
  // found again in its own replacement.
  for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3))
    text.replace(p, secret.size(), "***");
  return text;
}

std::shared_ptr<service::Notifier> MakeBotApiNotifier(std::string api_base, std::string token,
                                                      std::chrono::milliseconds timeout) {
  return std::make_shared<BotApiNotifier>(std::move(api_base), std::move(token), timeout);
}

}  // namespace tovane::telegram
