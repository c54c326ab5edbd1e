// The Bot API client against a stand-in Bot API server on loopback that
// records every request and answers from a script.
#include "telegram/bot_api.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "telegram/stand_in_bot_api.hpp"

namespace tovane::telegram {
namespace {

using testing_support::StandInBotApi;

constexpr const char* kToken = "123456:SECRET-bot-token";

TEST(BotApi, SendsExactlyTheChatAndTheTextToSendMessage) {
  StandInBotApi api({{200, R"({"ok":true,"result":{}})"}});
  auto n = MakeBotApiNotifier(api.Base(), kToken);
  const std::string text = "Поступило новое сообщение от пользователя 42 с почтой a@b.c";
  ASSERT_TRUE(n->SendMessage(Context::Background(), -100123, text).ok());
  auto reqs = api.Requests();
  // ASSERT rather than EXPECT, because reqs[0] below needs an element to exist.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, std::string("POST /bot") + kToken + "/sendMessage HTTP/1.1");
  auto body = boost::json::parse(reqs[0].body).as_object();
  // Exactly two keys: an extra field in the request fails the test even when chat_id and text are
  // right.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.at("chat_id").to_number<std::int64_t>(), -100123);
  EXPECT_EQ(body.at("text").as_string(), text);
}

TEST(BotApi, FailuresComeBackAsErrorsWithoutTheToken) {
  // The first reply repeats the token in its description, so an error that quoted the server
  // unaltered would expose it. The second entry's status 0 leaves the call without an answer.
  StandInBotApi api({{401, std::string(R"({"ok":false,"description":"Unauthorized for )") + kToken + "\"}"}, {0, ""}});
  // The base ends in a slash here, unlike in the test above.
  auto n = MakeBotApiNotifier(api.Base() + "/", kToken, std::chrono::milliseconds(300));
  auto refused = n->SendMessage(Context::Background(), 1, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("401"), std::string::npos) << refused.error().message;
  auto hung = n->SendMessage(Context::Background(), 1, "x");  // the server never answers
  ASSERT_FALSE(hung.ok());
  // Port 1 on loopback normally has no listener, so this covers a failed connection, as opposed to
  // a refusal or silence.
  auto unreachable = MakeBotApiNotifier("http://127.0.0.1:1", kToken)->SendMessage(Context::Background(), 1, "x");
  ASSERT_FALSE(unreachable.ok());
  // Searching for a fragment of kToken also catches a message that holds only part of it.
  for (const auto* e : {&refused, &hung, &unreachable})
    EXPECT_EQ(e->error().message.find("SECRET"), std::string::npos) << e->error().message;
}

TEST(Scrub, ReplacesEveryOccurrence) {
  EXPECT_EQ(Scrub("a tok b tok", "tok"), "a *** b ***");
  // An empty search string must leave the text as it is.
  EXPECT_EQ(Scrub("nothing", ""), "nothing");
}

}  // namespace
}  // namespace tovane::telegram
