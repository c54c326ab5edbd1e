// The support routes through HTTP: a whole backend on a free port with the
// embedded stores, driven like a browser would.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>

#include "e2e/backend.hpp"

namespace tovane::e2e {
namespace {

namespace bj = boost::json;

// GoogleTest builds a new fixture for each test, so each one has its own backend with empty
// stores. That is why tests can compare exact counts of tickets and messages without cleaning up.
class Support : public ::testing::Test {
 protected:
  Backend b;

  // Sends the token as a bearer header. Tests that need no token, a cookie, a bare token or a
  // content type call Request directly.
  HttpResponse Post(const std::string& path, const std::string& token, const std::string& body) {
    return Request("POST", b.Url(path), {"Authorization: Bearer " + token}, body);
  }
  // Returns the new ticket's id. It uses EXPECT because ASSERT macros work only in functions
  // returning void; if the answer has no Ticket field, at() throws and the test fails there.
  std::string Create(const std::string& token, const std::string& title = "Printer", const std::string& msg = "hello") {
    auto r = Post("/support/create", token, bj::serialize(bj::object{{"Title", title}, {"Message", msg}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = bj::parse(r.body);
    return std::string(v.as_object().at("Ticket").as_string());
  }
  bj::value Json(const HttpResponse& r) { return bj::parse(r.body); }
  // Reads the messages through the API with a staff token, oldest first. A JSON null counts as an
  // empty list, so callers can take the size without a check of their own.
  bj::array MessagesOf(const std::string& staff_token, const std::string& ticket) {
    auto r = Post("/support/getMessages", staff_token, bj::serialize(bj::object{{"ticket", ticket}, {"amt", 0}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = Json(r);
    return v.is_null() ? bj::array{} : v.as_array();
  }
  // The token travels in the query string, as it must for a browser's EventSource, which cannot
  // set request headers. The ticket parameter is left out altogether when empty.
  std::string Stream(const std::string& path, const std::string& token, const std::string& ticket = "") {
    std::string url = b.Url(path) + "?Authorization=" + token;
    if (!ticket.empty()) url += "&ticket=" + ticket;
    return url;
  }
};

TEST_F(Support, TicketCreationAnswersAndRefusesAsDescribed) {
  const std::string anon = Backend::AnonymousToken();
  // The keys are in lower case here and capitalised in the next request; both spellings are
  // accepted.
  auto first = Post("/support/create", anon, R"({"title":"a","message":"b"})");
  ASSERT_EQ(first.status, 200);
  // The opening text has 11 characters, the id 20 and the closing quote and brace 2, so the body
  // is 33 long. A trailing newline would make it 34 and fail.
  EXPECT_EQ(first.body.size(), std::string(R"({"Ticket":")").size() + 20 + 2) << first.body;
  EXPECT_EQ(first.Header("content-type"), "text/plain; charset=utf-8");
  // The answer carries a session token twice, as a header and as a cookie, so a client can keep
  // either one.
  EXPECT_FALSE(first.Header("authorization").empty());
  EXPECT_NE(first.Header("set-cookie").find("Authorization="), std::string::npos);
  // The same anonymous session gets its first ticket again and stores nothing.
  auto again = Post("/support/create", anon, R"({"Title":"other","Message":"other"})");
  EXPECT_EQ(again.body, first.body);
  // A signed-in user gets a new ticket every time.
  const std::string user = Backend::UserToken(b.MakeUser("user"));
  EXPECT_NE(Create(user), Create(user));

  // The cases separate the stages of the check. A wrong type fails as JSON, while null parses and
  // fails only for its missing title; an empty title is treated like an absent one, and the title
  // is checked before the message.
  struct Case {
    std::string method, body, token;
    long status;
    std::string text;
  } cases[] = {
      {"POST", "", anon, 400, "Invalid json\n"},
      {"POST", R"({"Title":5})", anon, 400, "Invalid json\n"},
      {"POST", "null", anon, 400, "No Title\n"},
      {"POST", R"({"Title":"","Message":""})", anon, 400, "No Title\n"},
      {"POST", R"({"Title":"t"})", anon, 400, "No Message\n"},
      {"GET", R"({"Title":"t","Message":"m"})", "", 405, "No session\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // The token goes without the "Bearer " prefix here, unlike in Post. Getting 400 and not 401
    // shows that the bare form is accepted too.
    if (!c.token.empty()) headers.push_back("Authorization: " + c.token);
    auto r = Request(c.method, b.Url("/support/create"), headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
}

// Two users of the same role differ only in who owns the ticket, so the refusals of the second one
// come from ownership. The manager and the admin own nothing and are still let in.
TEST_F(Support, AdmissionKeepsVisitorsToTheirOwnTicketsAndLetsStaffEverywhere) {
  const std::string owner = Backend::UserToken(b.MakeUser("user"));
  const std::string other = Backend::UserToken(b.MakeUser("user"));
  const std::string manager = Backend::UserToken(b.MakeUser("manager"));
  const std::string admin = Backend::UserToken(b.MakeUser("admin"));
  const std::string anon = Backend::AnonymousToken();
  const std::string ticket = Create(owner);
  const std::string msg = bj::serialize(bj::object{{"message", "hi"}, {"ticket", ticket}});

  auto foreign = Post("/support/send", other, msg);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "forbidden");
  // Read before the owner posts, so a message stored despite the 403 would show as a second one.
  EXPECT_EQ(MessagesOf(admin, ticket).size(), 1u);  // only the first message

  auto own = Post("/support/send", owner, msg);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "null\n");
  EXPECT_EQ(own.Header("content-type"), "application/json");
  EXPECT_EQ(MessagesOf(manager, ticket).size(), 2u);

  // The cases run in this order on one ticket. On staff routes an anonymous session gets 401, a
  // signed-in user without a staff role 403. Staff may name a ticket that does not exist and still
  // get 200, so that status does not prove that anything changed.
  struct Case {
    std::string path, token, body;
    long status;
    std::string text;
  } cases[] = {
      {"/support/pick", anon, R"({"ticket":")" + ticket + "\"}", 401, "unauthenticated"},
      {"/support/pick", owner, R"({"ticket":")" + ticket + "\"}", 403, "forbidden"},
      {"/support/pick", manager, R"({"ticket":")" + ticket + "\"}", 200, "null\n"},
      {"/support/getTickets", anon, R"({"amt":10})", 401, "unauthenticated"},
      {"/support/vote", other, R"({"ticket":")" + ticket + R"(","rate":5})", 403, "forbidden"},
      {"/support/close", other, R"({"ticket":")" + ticket + "\"}", 403, "forbidden"},
      {"/support/vote", admin, R"({"ticket":"no-such-ticket","rate":1})", 200, "null\n"},
      {"/support/delegate", admin, R"({"ticket":"no-such-ticket","answerer":"x"})", 200, "null\n"},
      {"/support/send", manager, R"({"message":"staff here","ticket":")" + ticket + "\"}", 200, "null\n"},
      {"/support/requestScreenshot", owner, R"({"ticket":")" + ticket + "\"}", 403, "forbidden"},
      {"/support/requestScreenshot", manager, R"({"ticket":")" + ticket + "\"}", 200, "null\n"},
      {"/support/getTickets", manager, R"({"amt":-1})", 400, "invalid page\n"},
      {"/support/send", owner, "not json", 400, "invalid request data\n"},
      {"/support/send", owner, "null", 400, "invalid request data\n"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " -> " << r.body;
    // The text is compared exactly, line end included: "forbidden" comes without a newline,
    // "null\n" and the 400 texts with one.
    EXPECT_EQ(r.body, c.text) << c.path << " " << c.body;
  }
}

TEST_F(Support, StaffActionsChangeTheTicketAndCloseStoresTheNotice) {
  const std::string owner = Backend::UserToken(b.MakeUser("user"));
  const std::string manager_id = b.MakeUser("manager");
  const std::string manager = Backend::UserToken(manager_id);
  const std::string ticket = Create(owner);

  // A negative rate is accepted and must come back unchanged as -3 in the ticket list below.
  EXPECT_EQ(Post("/support/vote", owner, R"({"ticket":")" + ticket + R"(","rate":-3})").status, 200);
  EXPECT_EQ(Post("/support/pick", manager, R"({"ticket":")" + ticket + "\"}").status, 200);
  // The owner closes the ticket, not the manager who picked it. The answer names the ticket, where
  // most other actions answer null.
  auto closed = Post("/support/close", owner, R"({"ticket":")" + ticket + "\"}");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, R"({"ticket":")" + ticket + "\"}\n");

  // The status filter selects closed tickets. The only ticket of this backend must be among them,
  // so both the count and the first entry can be checked exactly.
  auto page = Post("/support/getTickets", manager, R"({"amt":10,"page":0,"status":"close"})");
  ASSERT_EQ(page.status, 200) << page.body;
  auto v = Json(page).as_object();
  EXPECT_EQ(v.at("count").to_number<std::int64_t>(), 1);
  auto t = v.at("data").as_array().at(0).as_object();
  EXPECT_EQ(t.at("id").as_string(), ticket);
  EXPECT_EQ(t.at("state").as_string(), "close");
  EXPECT_EQ(t.at("rate").to_number<std::int64_t>(), -3);
  // Picking a ticket records the profile id of the staff member, not the token used for the
  // request.
  EXPECT_EQ(t.at("ans").as_string(), manager_id);
  auto msgs = MessagesOf(manager, ticket);
  ASSERT_FALSE(msgs.empty());
  // Closing appends a message of its own, so the notice is the last entry. The word "close" stands
  // in its text and in both sender fields, which marks it as written by neither a user nor a
  // session.
  auto notice = msgs.back().as_object();
  EXPECT_EQ(notice.at("message").as_string(), "close");
  EXPECT_EQ(notice.at("user_id").as_string(), "close");
  EXPECT_EQ(notice.at("session_id").as_string(), "close");
}

TEST_F(Support, ConversationReplaysStoredMessagesInOrderThenLiveOnes) {
  const std::string anon = Backend::AnonymousToken();
  const std::string ticket = Create(anon, "t", "one");
  // Each post is answered before the next one is sent, which fixes the order of the stored
  // messages.
  for (const char* text : {"two", "three"})
    ASSERT_EQ(Post("/support/send", anon, bj::serialize(bj::object{{"message", text}, {"ticket", ticket}})).status,
              200);
  // The session's refreshed token is another text for the same session.
  StreamClient s(Stream("/support/ticket", anon, ticket));
  // Waiting for the three stored messages before posting the fourth keeps the two phases apart:
  // frames one to three are the replay, and the fourth can only have come live.
  ASSERT_TRUE(s.WaitFrames(3));
  ASSERT_EQ(Post("/support/send", anon, bj::serialize(bj::object{{"message", "four"}, {"ticket", ticket}})).status,
            200);
  ASSERT_TRUE(s.WaitFrames(4));
  std::vector<std::string> texts;
  for (const auto& f : s.Frames()) texts.push_back(std::string(bj::parse(f).as_object().at("message").as_string()));
  // The whole list is compared, so a message delivered both by the replay and live would fail as
  // an extra entry.
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(s.WaitStatus(), 200);
}

TEST_F(Support, ConversationRefusalsEndTheStreamWithOneEvent) {
  const std::string anon = Backend::AnonymousToken();
  // The ticket belongs to another anonymous session, so none of the tokens below has a claim to
  // it.
  const std::string ticket = Create(Backend::AnonymousToken());
  const std::string member = Backend::UserToken(b.MakeUser("user"));
  // The token itself is valid but names a profile that was never created, so the refusal comes
  // from the missing role.
  const std::string nobody = Backend::UserToken("no-such-profile");
  // The wording depends on the kind of caller: "session" for an anonymous one, "user" for a
  // signed-in one. An anonymous session without tickets gets the same text whether it names a
  // ticket or not.
  struct Case {
    std::string token, ticket, frame;
  } cases[] = {
      {anon, ticket, "no tickets 4 session"},
      {anon, "", "no tickets 4 session"},
      {member, ticket, "no tickets 4 user"},
      {nobody, ticket, "no role in profile"},
  };
  for (const auto& c : cases) {
    StreamClient s(Stream("/support/ticket", c.token, c.ticket));
    ASSERT_TRUE(s.WaitEnded()) << c.frame;
    auto frames = s.Frames();
    ASSERT_FALSE(frames.empty()) << c.frame;
    // The refusal has to be the last frame before the stream ends; the check leaves room for
    // frames before it.
    EXPECT_EQ(frames.back(), c.frame);
  }
  // Without a token no stream is opened at all: the refusal is an ordinary 401 with a text body.
  auto refused = Request("GET", b.Url("/support/ticket?ticket=" + ticket), {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "no token\n");
}

TEST_F(Support, StaffFeedCarriesEveryChangeAsTheWholeTicket) {
  const std::string manager = Backend::UserToken(b.MakeUser("manager"));
  const std::string owner = Backend::UserToken(b.MakeUser("user"));
  StreamClient feed(Stream("/support/subscribe", manager));
  // The feed sends nothing before the first change; give the subscription
  // a created ticket to prove it is live.
  std::string ticket;
  // A change made before the subscription is in place is not delivered, so tickets are created
  // until one shows up. With 50 attempts of 200 ms each, the loop gives up after about 10 seconds.
  for (int attempt = 0; attempt < 50 && feed.Frames().empty(); ++attempt) {
    ticket = Create(owner);
    feed.WaitFrames(1, std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(feed.Frames().empty());
  // The number of frames so far depends on how many attempts were needed, so later frames are
  // counted from here.
  std::size_t base = feed.Frames().size();
  // The closing brace is left off so that each call can add its own fields. For the send,
  // substr(1) drops the opening brace as well, giving {"message":"m","ticket":"..."}.
  const std::string body = R"({"ticket":")" + ticket + "\"";
  ASSERT_EQ(Post("/support/send", owner, R"({"message":"m",)" + body.substr(1) + "}").status, 200);
  ASSERT_EQ(Post("/support/pick", manager, body + "}").status, 200);
  ASSERT_EQ(Post("/support/delegate", manager, body + R"(,"answerer":"colleague"})").status, 200);
  ASSERT_EQ(Post("/support/vote", owner, body + R"(,"rate":4})").status, 200);
  ASSERT_EQ(Post("/support/close", owner, body + "}").status, 200);
  // Five actions make five frames: send, pick, delegate, vote and close. If base is 1, the close
  // is the sixth frame, at index 5.
  ASSERT_TRUE(feed.WaitFrames(base + 5));
  auto frames = feed.Frames();
  // The last frame alone shows the result of all the actions. The delegate has replaced the
  // manager as answerer, and the top message is still the owner's "m", not the closing notice.
  auto last = bj::parse(frames[base + 4]).as_object();
  EXPECT_EQ(last.at("id").as_string(), ticket);
  EXPECT_EQ(last.at("state").as_string(), "close");
  EXPECT_EQ(last.at("ans").as_string(), "colleague");
  EXPECT_EQ(last.at("rate").to_number<std::int64_t>(), 4);
  EXPECT_EQ(last.at("top_message").as_object().at("message").as_string(), "m");
}

TEST_F(Support, MemberAndVisitorFeedsStartWithTheirOwnTickets) {
  const std::string member_id = b.MakeUser("user");
  const std::string member = Backend::UserToken(member_id);
  // 25 tickets are more than one page: the first frame carries 20 of them, while its count still
  // gives the total of 25.
  for (int i = 0; i < 25; ++i) Create(member, "t" + std::to_string(i));
  StreamClient feed(Stream("/support/subscribe", member));
  ASSERT_TRUE(feed.WaitFrames(1));
  auto first = bj::parse(feed.Frames()[0]).as_object();
  EXPECT_EQ(first.at("data").as_array().size(), 20u);
  EXPECT_EQ(first.at("count").to_number<std::int64_t>(), 25);

  const std::string anon = Backend::AnonymousToken();
  Create(anon);
  StreamClient visitor(Stream("/support/subscribe", anon));
  ASSERT_TRUE(visitor.WaitFrames(1));
  EXPECT_EQ(bj::parse(visitor.Frames()[0]).as_object().at("data").as_array().size(), 1u);
  Post("/support/send", anon, R"({"message":"later"})");  // no ticket: refused, and nothing more arrives
  // Here the wait is expected to run out. It is kept to 300 ms because a passing test spends the
  // whole time.
  EXPECT_FALSE(visitor.WaitFrames(2, std::chrono::milliseconds(300)));
}

TEST_F(Support, FilesUploadWithCurlAndLandInTheFolderStore) {
  const std::string anon = Backend::AnonymousToken();
  const std::string ticket = Create(anon);
  // The file is called report.txt on disk but is sent in a field named a.png. The checks below
  // expect the field name in the message and its extension on the stored object.
  auto path = b.DataDir() / "report.txt";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // curl reads it.
  std::ofstream(path) << "line one\nline two\n";
  // The body goes to the file "resp", while -w prints the status to standard output, which the
  // shell redirects to "code". The single quotes keep the shell from interpreting the values.
  std::string cmd = "curl -s -o " + (b.DataDir() / "resp").string() + " -w '%{http_code}' -H 'Authorization: Bearer " +
                    anon + "' -F 'a.png=@" + path.string() + "' -F 'ticket=" + ticket + "' '" +
                    b.Url("/support/sendFiles") + "' > " + (b.DataDir() / "code").string();
  // Without -f curl exits with 0 for an HTTP error too, so this only shows that the transfer took
  // place. The status is checked from the file below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string code, resp;
  std::getline(std::ifstream(b.DataDir() / "code"), code);
  std::getline(std::ifstream(b.DataDir() / "resp"), resp);
  EXPECT_EQ(code, "200") << resp;
  auto msg_id = std::string(bj::parse(resp).as_object().at("message").as_string());
  EXPECT_EQ(msg_id.size(), 20u);
  const std::string manager = Backend::UserToken(b.MakeUser("manager"));
  auto msgs = MessagesOf(manager, ticket);
  auto last = msgs.back().as_object();
  EXPECT_EQ(last.at("id").as_string(), msg_id);
  EXPECT_EQ(last.at("message").as_string(), "a.png");
  auto object = std::string(last.at("files").as_array().at(0).as_string());
  EXPECT_TRUE(object.ends_with(".png")) << object;
  // Read straight from the attachment folder, so the stored bytes are checked without the
  // backend's help.
  std::ifstream stored(b.DataDir() / "files" / object);
  std::string content((std::istreambuf_iterator<char>(stored)), {});
  EXPECT_EQ(content, "line one\nline two\n");

  const std::string other = Backend::AnonymousToken();
  // The body is written by hand and is well formed, with a ticket that exists. Only the session is
  // wrong, so 403 is the expected answer and not a 400 for the form.
  auto foreign = Request(
      "POST", b.Url("/support/sendFiles"),
      {"Authorization: Bearer " + other, "Content-Type: multipart/form-data; boundary=XX"},
      "--XX\r\nContent-Disposition: form-data; name=\"ticket\"\r\n\r\n" + ticket +
          "\r\n--XX\r\nContent-Disposition: form-data; name=\"f.txt\"; filename=\"f.txt\"\r\n\r\nx\r\n--XX--\r\n");
  EXPECT_EQ(foreign.status, 403);
  // Compared with the count taken after the successful upload: the refused one must not have added
  // a message.
  EXPECT_EQ(MessagesOf(manager, ticket).size(), msgs.size());
}

TEST_F(Support, RoutingAnswersAroundTheChain) {
  // A browser's preflight request carries no credentials, so OPTIONS has to succeed without a
  // token. Header gives an empty string for an absent header, which shows that no session token
  // was issued.
  auto options = Request("OPTIONS", b.Url("/support/send"), {});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(options.Header("authorization"), "");
  auto missing = Request("OPTIONS", b.Url("/nope"), {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // The router's own answers carry the cross-origin headers too, so a page
  // of another origin can read them.
  EXPECT_EQ(missing.Header("access-control-allow-origin"), "*");
  // The double slash is answered with a redirect to the tidy path, and the query string survives
  // it.
  auto untidy = Request("GET", b.Url("/support//send?x=1"), {});
  EXPECT_EQ(untidy.status, 301);
  EXPECT_EQ(untidy.Header("location"), "/support/send?x=1");
  EXPECT_EQ(untidy.Header("access-control-allow-origin"), "*");
  // A missing token on this route gives an empty body, unlike the ticket stream, which answers "no
  // token".
  auto no_token = Request("POST", b.Url("/support/send"), {}, "{}");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, "");
  EXPECT_EQ(no_token.Header("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace tovane::e2e
