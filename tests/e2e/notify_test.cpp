// Staff notifications end to end: a backend whose Telegram client talks to a
// stand-in Bot API server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "e2e/backend.hpp"
#include "telegram/stand_in_bot_api.hpp"

namespace tovane::e2e {
namespace {

namespace bj = boost::json;
using testing_support::StandInBotApi;

// The word SECRET makes the token easy to search for: both tests look for it in everything the
// backend printed.
constexpr const char* kBotToken = "777:SECRET-notify-token";
constexpr std::int64_t kChat = -100500;

// Cuts the line end from the admin command's output, so that the rest can serve as a profile id in
// a token. Empty input stays empty.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Returns the texts sorted, because notifications of separate tickets may arrive in any order. On
// the way it checks that each request went to the configured chat.
std::vector<std::string> TextsOf(StandInBotApi& api) {
  std::vector<std::string> texts;
  for (const auto& r : api.Requests()) {
    auto body = bj::parse(r.body).as_object();
    EXPECT_EQ(body.at("chat_id").to_number<std::int64_t>(), kChat);
    texts.emplace_back(body.at("text").as_string());
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

void Configure(app::Settings& s, const std::string& api) {
  s.TelegramToken = kBotToken;
  s.TelegramChatID = kChat;
  s.TelegramAPI = api;
}

HttpResponse Create(Backend& b, const std::string& token) {
  return Request("POST", b.Url("/support/create"), {"Authorization: Bearer " + token},
                 R"({"Title":"Printer","Message":"it jams"})");
}

TEST(Notifications, StaffHearOfVisitorsAndMembersButNotOfStaff) {
  StandInBotApi api({});
  std::string out, err;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // The backend lives entirely between the start of the capture and its reading, so output of
    // its start and its shutdown is searched too.
    Backend b([&](app::Settings& s) { Configure(s, api.Base()); });
    const std::string member =
        Trim(b.Admin({"profile", "add", "--role", "user", "--email", "ann@example.com", "--display-id", "42"}));
    const std::string stranger = Trim(b.Admin({"profile", "add", "--role", "user"}));  // no identity record
    const std::string manager = b.MakeUser("manager");
    const std::string admin = b.MakeUser("admin");
    // Five tickets are created and three notifications expected: the member's names him, the
    // anonymous visitor and the stranger share one text, and the manager and the admin cause none.
    for (const std::string& token :
         {Backend::UserToken(member), Backend::AnonymousToken(), Backend::UserToken(stranger),
          Backend::UserToken(manager), Backend::UserToken(admin)})
      EXPECT_EQ(Create(b, token).status, 200);
    b.Stop();  // waits for the notification tasks
  }
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> expected = {
      "Поступило новое сообщение от незарегистриованного пользователя",
      "Поступило новое сообщение от незарегистриованного пользователя",
      "Поступило новое сообщение от пользователя 42 с почтой ann@example.com",
  };
  // Sorted like the result of TextsOf. The vectors are compared whole, so a missing or an extra
  // notification fails as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TextsOf(api), expected);
  // The Bot API takes the token as part of the path, which is why an error text that quotes the
  // URL would reveal it.
  for (const auto& r : api.Requests())
    EXPECT_EQ(r.request_line, std::string("POST /bot") + kBotToken + "/sendMessage HTTP/1.1");
  EXPECT_NE(out.find("CAN NOT NOTIFY"), std::string::npos);  // the stranger's identity lookup failed
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
}

TEST(Notifications, AFailingBotApiIsReportedAndChangesNothingForThePoster) {
  StandInBotApi api({{500, R"({"ok":false,"description":"Internal Server Error"})"}});
  std::string out, err;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Declared outside the block so that it is checked after the capture has ended; a failure
  // message printed earlier would land in the captured text.
  long status = 0;
  {
    Backend b([&](app::Settings& s) { Configure(s, api.Base()); });
    status = Create(b, Backend::AnonymousToken()).status;
    b.Stop();
  }
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 200);
  // Exactly one request: the 500 answer is not followed by another attempt.
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_NE(out.find("CAN NOT NOTIFY telegram: sendMessage answered 500"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace tovane::e2e
