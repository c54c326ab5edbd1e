// Retries with a request key and the rate limits through HTTP: a whole
// backend on a free port with the embedded stores, driven with curl.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>

#include "e2e/backend.hpp"
#include "support/temp_dir.hpp"

namespace tovane::e2e {
namespace {

namespace bj = boost::json;

class LimitsOverHttp : public ::testing::Test {
 protected:
  Backend b{[](app::Settings& s) {
    s.RateSend = 3;
    s.RateCreate = 20;
  }};

  HttpResponse Post(const std::string& path, const std::string& token, const std::string& body,
                    const std::string& key = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " + token};
    if (!key.empty()) headers.push_back("Idempotency-Key: " + key);
    return Request("POST", b.Url(path), headers, body);
  }
  std::size_t MessagesIn(const std::string& staff, const std::string& ticket) {
    auto r = Post("/support/getMessages", staff, bj::serialize(bj::object{{"ticket", ticket}, {"amt", 0}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = bj::parse(r.body);
    return v.is_null() ? 0 : v.as_array().size();
  }
};

TEST_F(LimitsOverHttp, RetriedCreateAndSendStoreOnceAndAnswerTheSame) {
  const std::string admin = Backend::UserToken(b.MakeUser("admin"));
  const std::string visitor = Backend::UserToken(b.MakeUser("user"));
  const std::string create = R"({"Title":"Printer","Message":"it jams"})";

  auto first = Post("/support/create", visitor, create, "create-1");
  ASSERT_EQ(first.status, 200) << first.body;
  auto retry = Post("/support/create", visitor, create, "create-1");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, first.body);
  EXPECT_EQ(retry.Header("idempotent-replayed"), "true");
  const std::string ticket(bj::parse(first.body).at("Ticket").as_string());
  EXPECT_EQ(MessagesIn(admin, ticket), 1u);

  auto other = Post("/support/create", visitor, R"({"Title":"Printer","Message":"other"})", "create-1");
  EXPECT_EQ(other.status, 422) << other.body;

  const std::string send = bj::serialize(bj::object{{"message", "still jams"}, {"ticket", ticket}});
  auto sent = Post("/support/send", visitor, send, "send-1");
  auto resent = Post("/support/send", visitor, send, "send-1");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(resent.status, 200);
  EXPECT_EQ(resent.body, sent.body);
  EXPECT_EQ(resent.Header("content-type"), sent.Header("content-type"));
  EXPECT_EQ(MessagesIn(admin, ticket), 2u) << "the retried post is stored once";
}

TEST_F(LimitsOverHttp, PostsOverTheLimitAre429AndStaffAreNotLimited) {
  const std::string admin = Backend::UserToken(b.MakeUser("admin"));
  const std::string visitor = Backend::UserToken(b.MakeUser("user"));
  auto created = Post("/support/create", visitor, R"({"Title":"t","Message":"m"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string ticket(bj::parse(created.body).at("Ticket").as_string());
  const std::string send = bj::serialize(bj::object{{"message", "again"}, {"ticket", ticket}});

  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post("/support/send", visitor, send).status, 200) << i;
  auto refused = Post("/support/send", visitor, send);
  EXPECT_EQ(refused.status, 429);
  const std::string wait = refused.Header("retry-after");
  ASSERT_FALSE(wait.empty());
  EXPECT_GE(std::stoi(wait), 1);
  EXPECT_LE(std::stoi(wait), 20);

  for (int i = 0; i < 6; ++i) EXPECT_EQ(Post("/support/send", admin, send).status, 200) << i;
  EXPECT_EQ(MessagesIn(admin, ticket), 1u + 3u + 6u) << "the refused post was not stored";
}

TEST(LimitsBehindAProxy, ForwardedForNamesTheClientOnlyWhenThePeerIsTrusted) {
  // Every session may post once; one address kAddressFactor (10) times.
  auto run = [](const std::string& trusted) {
    Backend b([&](app::Settings& s) {
      s.RateCreate = 1;
      s.TrustedProxies = trusted;
    });
    std::vector<long> statuses;
    auto create = [&](const std::string& client) {
      auto r = Request("POST", b.Url("/support/create"),
                       {"Authorization: Bearer " + Backend::AnonymousToken(), "X-Forwarded-For: " + client},
                       R"({"Title":"t","Message":"m"})");
      statuses.push_back(r.status);
    };
    for (int i = 0; i < 10; ++i) create("198.51.100.1");
    create("198.51.100.1");
    create("198.51.100.2");
    return statuses;
  };
  std::vector<long> ten_ok(10, 200);
  auto behind_trusted = run("127.0.0.0/8, ::1");
  EXPECT_EQ(std::vector<long>(behind_trusted.begin(), behind_trusted.begin() + 10), ten_ok);
  EXPECT_EQ(behind_trusted[10], 429) << "the eleventh from the same client";
  EXPECT_EQ(behind_trusted[11], 200) << "another client behind the proxy has its own bucket";

  auto untrusted = run("");
  EXPECT_EQ(std::vector<long>(untrusted.begin(), untrusted.begin() + 10), ten_ok);
  EXPECT_EQ(untrusted[10], 429);
  EXPECT_EQ(untrusted[11], 429) << "a client's own X-Forwarded-For does not give it a new bucket";
}

TEST(LimitsBehindAProxy, AnUnusableProxyListStopsTheStart) {
  const testing_support::TempDir folder("tovane-proxies");
  const std::filesystem::path dir = folder.path();
  app::Options o;
  o.NumberPortLocal = "0";
  app::Settings s;
  s.DataDir = dir.string();
  s.JwtSecret = "a key for this test only";
  s.TrustedProxies = "10.0.0.0/8, proxy.local";
  auto started = app::New(Context::Background(), std::any(o), s);
  EXPECT_FALSE(started.ok()) << "the backend started";
  if (!started.ok()) {
    EXPECT_NE(started.error().message.find("TQ_TRUSTED_PROXIES"), std::string::npos) << started.error().message;
    EXPECT_NE(started.error().message.find("proxy.local"), std::string::npos) << started.error().message;
  }
  started = Error("done");  // stops a backend that did start before the folder goes
}

}  // namespace
}  // namespace tovane::e2e
