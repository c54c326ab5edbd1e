// Retries with a request key and the rate limits through HTTP: a whole
// backend on a free port with the embedded stores, driven with curl.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>

#include "e2e/backend.hpp"
#include "http_testing.hpp"
#include "support/temp_dir.hpp"

namespace tovane::e2e {
namespace {

namespace bj = boost::json;

// Retries and rate limits are checked end to end: requests go over real HTTP to a started backend,
// and stored messages are read back to see what was kept. The fixture starts a backend with low
// limits, and its Post and MessagesIn carry the first two tests. The upload and proxy tests need
// other settings and build their own backends, the upload test also using a raw client to see an
// answer that comes before the body is complete. The last test checks that a bad proxy list keeps
// the backend from starting.
class LimitsOverHttp : public ::testing::Test {
 protected:
  Backend b{[](app::Settings& s) {
    // Three posts use up a visitor's allowance, so the fourth in a quick row is refused; creates
    // have their own count and stay far below 20.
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
    // An amt of 0 has to bring back the whole ticket, as the callers compare the count with the
    // number of stored messages, up to ten.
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

  // The key is bound to the body it first came with, so reusing it for different content is an
  // error and not a replay.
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

  // The message stored by the create is not charged to the send limit, so three sends still fit.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post("/support/send", visitor, send).status, 200) << i;
  auto refused = Post("/support/send", visitor, send);
  EXPECT_EQ(refused.status, 429);
  const std::string wait = refused.Header("retry-after");
  ASSERT_FALSE(wait.empty());
  EXPECT_GE(std::stoi(wait), 1);
  // Three posts a minute give one token back every 20 seconds, the longest wait for a single post.
  EXPECT_LE(std::stoi(wait), 20);

  // Six posts are twice the visitor limit, so the later ones pass because of the role.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Post("/support/send", admin, send).status, 200) << i;
  EXPECT_EQ(MessagesIn(admin, ticket), 1u + 3u + 6u) << "the refused post was not stored";
}

// Builds a two-part multipart body: the ticket field, then one file. The boundary has to match the
// one in the Content-Type header, and content must not contain it; the callers fill content with
// one repeated letter.
std::string Form(const std::string& boundary, const std::string& ticket, const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ticket\"\r\n\r\n" + ticket + "\r\n--" +
         boundary + "\r\nContent-Disposition: form-data; name=\"a.bin\"; filename=\"a.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

// A visitor over the upload-byte allowance is refused before the body is
// kept: an anonymous session from the headers alone (the 429 with
// Retry-After comes instead of 100 Continue, or before the rest of a body
// sent without waiting), a signed-in user, who might be staff, as soon as the
// first bytes arrive. Nothing is spooled, a refusal takes nothing from the
// allowance, an upload answered with an error gives its bytes back, and staff
// stay unheld.
TEST(UploadByteLimit, AnUploadOverTheAllowanceIsRefusedBeforeItsBodyIsKept) {
  Backend b([](app::Settings& s) { s.RateUploadBytes = 256 << 10; });
  const std::string admin = Backend::UserToken(b.MakeUser("admin"));
  const std::string anonymous = Backend::AnonymousToken();
  const std::string user = Backend::UserToken(b.MakeUser("user"));
  auto create = [&](const std::string& token) {
    auto created =
        Request("POST", b.Url("/support/create"), {"Authorization: Bearer " + token}, R"({"Title":"t","Message":"m"})");
    EXPECT_EQ(created.status, 200) << created.body;
    return std::string(bj::parse(created.body).at("Ticket").as_string());
  };
  // Each session gets a ticket of its own; posting to the other's is what makes the first upload
  // below fail.
  const std::string anonymous_ticket = create(anonymous), user_ticket = create(user);
  const std::string boundary = "tovane-limit-boundary";
  auto upload = [&](const std::string& token, const std::string& ticket, std::size_t bytes) {
    return Request("POST", b.Url("/support/sendFiles"),
                   {"Authorization: Bearer " + token, "Content-Type: multipart/form-data; boundary=" + boundary},
                   Form(boundary, ticket, std::string(bytes, 'u')));
  };
  // 200 KiB to a ticket the session may not post to: refused, and given back,
  // so 200 KiB more still fit the 256 KiB.
  EXPECT_GE(upload(anonymous, user_ticket, 200 << 10).status, 400);
  ASSERT_EQ(upload(anonymous, anonymous_ticket, 200 << 10).status, 200);
  ASSERT_EQ(upload(user, user_ticket, 200 << 10).status, 200);

  const std::string url = b.Url("");
  // Takes the digits after the last colon, since the scheme has a colon too.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::size_t declared = 64u << 20;  // far over what is left, within the upload size limit
  struct Case {
    const char* what;
    const std::string& token;
    const std::string& ticket;
    bool expect_continue;
    bool continues;  // whether 100 Continue comes before the refusal
  } cases[] = {
      {"anonymous, waiting for 100 Continue", anonymous, anonymous_ticket, true, false},
      {"anonymous, sending the body at once", anonymous, anonymous_ticket, false, false},
      {"signed-in user, waiting for 100 Continue", user, user_ticket, true, true},
      {"signed-in user, sending the body at once", user, user_ticket, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::testing::RawClient client(port);
    std::string head = "POST /support/sendFiles HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + c.token +
                       "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                       "\r\nContent-Length: " + std::to_string(declared) + "\r\n";
    if (c.expect_continue) head += "Expect: 100-continue\r\n";
    head += "\r\n";
    // The content is 256 KiB but the cut keeps the first 200 KiB, so the closing boundary is
    // missing and the server has to answer an unfinished body.
    const std::string start = Form(boundary, c.ticket, std::string(256 << 10, 'x')).substr(0, 200 << 10);
    ASSERT_TRUE(client.Send(c.expect_continue ? head : head + start));
    std::optional<http::testing::Response> answer;
    // Here the head went out alone, so the first body bytes are still owed; without them the
    // refusal would not come.
    if (c.continues) {
      auto interim = client.ReadHead();
      ASSERT_TRUE(interim);
      ASSERT_EQ(interim->status, 100);
      ASSERT_TRUE(client.Send(start));
    }
    answer = client.ReadResponse();
    ASSERT_TRUE(answer) << "no answer before the rest of the body";
    EXPECT_EQ(answer->status, 429);
    const std::string wait = answer->Header("Retry-After").value_or("");
    ASSERT_FALSE(wait.empty());
    EXPECT_GE(std::stoi(wait), 1);
    // The declared 64 MiB were not sent in full, so a next request on this connection could not be
    // told from leftover body bytes.
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(SpooledFiles(b.DataDir()), 0u);
  }

  // The refusals took nothing: a small upload still fits what is left.
  EXPECT_EQ(upload(anonymous, anonymous_ticket, 16 << 10).status, 200);
  // 200 and 16 KiB of the 256 are spent, leaving about 40 KiB plus the refill of some 4 KiB a
  // second. The 100 KiB are over that unless the test has stalled for around 14 seconds.
  EXPECT_EQ(upload(anonymous, anonymous_ticket, 100 << 10).status, 429) << "over what is left of the allowance";
  // A staff member over the same allowance is let through.
  auto staff_first = upload(admin, user_ticket, 200 << 10);
  // Together with the first this makes 400 KiB against an allowance of 256 KiB.
  auto staff_again = upload(admin, user_ticket, 200 << 10);
  EXPECT_EQ(staff_first.status, 200) << staff_first.body;
  EXPECT_EQ(staff_again.status, 200) << staff_again.body;
}

TEST(LimitsBehindAProxy, ForwardedForNamesTheClientOnlyWhenThePeerIsTrusted) {
  // Every session may post once; one address kAddressFactor (10) times.
  auto run = [](const std::string& trusted) {
    // A fresh backend for each run, so buckets filled in the first run cannot affect the second.
    Backend b([&](app::Settings& s) {
      s.RateCreate = 1;
      s.TrustedProxies = trusted;
    });
    std::vector<long> statuses;
    auto create = [&](const std::string& client) {
      // A new anonymous session per request keeps the session limit of one out of play and leaves
      // the address limit as the one that can refuse.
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
  // The test connects over loopback, so both its IPv4 and IPv6 forms are listed.
  auto behind_trusted = run("127.0.0.0/8, ::1");
  EXPECT_EQ(std::vector<long>(behind_trusted.begin(), behind_trusted.begin() + 10), ten_ok);
  EXPECT_EQ(behind_trusted[10], 429) << "the eleventh from the same client";
  EXPECT_EQ(behind_trusted[11], 200) << "another client behind the proxy has its own bucket";

  auto untrusted = run("");
  // The peer is the same for the twelve requests, so they share one bucket of ten: the last two
  // are refused whatever the header says.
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
  // The first entry is valid and the second is a host name, which Parse refuses; the error has to
  // name both the setting and that entry.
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
