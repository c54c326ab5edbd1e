// The whole pipeline as the assembly installs it: cross-origin wrapper,
// MiddlewareLogger, MiddlewareOriginAccess, MiddlewareRecovery,
// MiddlewareJwt, MiddlewareGetJwt, then the route's handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "middleware/cors.hpp"
#include "middleware/middleware.hpp"
#include "middleware/pipeline_harness.hpp"
#include "model/id.hpp"
#include "profile/errors.hpp"
#include "router/router.hpp"

namespace tovane::router {
namespace {

using testing::CapturingSink;
using testing::MakeRequest;
using testing::Recorder;

// The unreachable co_return is what makes this function a coroutine. Without it the exception
// would leave the call itself; with it, the exception surfaces where the awaitable is awaited, as
// it would from a real handler that refuses after starting.
boost::asio::awaitable<void> Refuse(http::ResponseWriter&, http::Request&) {
  throw profile::Forbidden();
  co_return;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is set before Encode is called and before any middleware runs, so the token made
    // here is one the JWT middleware accepts in these tests.
    jwt::SetSessionKey("test key");
    jwt::JwtAdapter c;
    c.ID = model::NewID();
    c.Session = model::NewID();
    c.Created = c.LastSeen = jwt::Timestamp();
    auto t = c.Encode();
    ASSERT_TRUE(t.ok());
    token = *t;

    // Fill in `mw` before the Use calls below: their lambdas capture it by value, so a later
    // change to `mw` would not reach the installed middleware.
    mw.logger = eventlog::Logger(sink);
    mw.allowedOrigins = "https://site.example";
    mw.cookieDomain = "site.example";
    auto router = NewRouter(RouteMap{{"/support/send", send.Handler()},
                                     {"/support/ticket", ticket.Handler()},
                                     {"/support/close", http::Handler(&Refuse)}});
    // Installation order is nesting order, first one outermost. The cross-origin wrapper therefore
    // puts its headers on refusals from further in, the logger sees requests that the origin check
    // turns away, and recovery sits around the JWT steps and the handler, whose exceptions it
    // turns into answers.
    router.Use(middleware::CrossOrigin());
    router.Use([m = mw](http::Handler next) { return m.MiddlewareLogger(std::move(next)); });
    router.Use([m = mw](http::Handler next) { return m.MiddlewareOriginAccess(std::move(next)); });
    router.Use([m = mw](http::Handler next) { return m.MiddlewareRecovery(std::move(next)); });
    router.Use([m = mw](http::Handler next) { return m.MiddlewareJwt(std::move(next)); });
    router.Use([m = mw](http::Handler next) { return m.MiddlewareGetJwt(std::move(next)); });
    // Taken last, because a handler already taken does not pick up middleware installed
    // afterwards.
    handler = router.AsHandler();
  }

  // The fixture keeps its own handle on the sink behind the logger, so that the tests can read the
  // entries back.
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  middleware::Middleware mw;
  Recorder send, ticket;
  std::string token;
  http::Handler handler;
};

TEST_F(ChainTest, RequestsThroughTheWholePipeline) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    bool cross_origin;  // the four headers are present
    bool refreshed;     // Authorization header and cookie written
    int send_calls;     // how often the send handler ran
    // The exact messages this one request adds to the log, in order; an empty list means it logged
    // nothing.
    std::vector<std::string> events;
  };
  const std::string debug = "tovane/middleware!DebugHttpRequest";
  // Redirects and 404s come from the router before the chain starts, hence no cross-origin headers
  // and no events. A foreign origin is refused ahead of the JWT step, so even a good token is not
  // refreshed. In the /support/close case the refresh has already happened when the handler
  // throws, so the 403 still carries the new header and cookie. The token is accepted both bare
  // and after "Bearer ", and only upper-case OPTIONS is answered by the wrapper.
  const std::vector<Case> cases = {
      {"OPTIONS is answered by the wrapper", "OPTIONS", "/support/send", {}, 200, "", true, false, 0, {}},
      {"OPTIONS to an unknown path", "OPTIONS", "/support/none", {}, 404, "404 page not found\n", false, false, 0, {}},
      {"unclean path", "POST", "/support//send", {{"Authorization", token}}, 301, "", false, false, 0, {}},
      {"PUT with a token is handled",
       "PUT",
       "/support/send",
       {{"Authorization", "Bearer " + token}},
       200,
       "handled",
       true,
       true,
       1,
       {debug}},
      {"no token: 401 keeps the cross-origin headers",
       "POST",
       "/support/send",
       {},
       401,
       "",
       true,
       false,
       0,
       {debug, "tovane/middleware!ErrorJwtAccess"}},
      {"lower-case options goes through",
       "options",
       "/support/send",
       {},
       401,
       "",
       true,
       false,
       0,
       {debug, "tovane/middleware!ErrorJwtAccess"}},
      {"foreign origin",
       "POST",
       "/support/send",
       {{"Origin", "https://evil.example"}, {"Authorization", token}},
       403,
       "forbidden origin\n",
       true,
       false,
       0,
       {debug, "tovane/middleware!ErrorOriginAccess"}},
      {"listed origin",
       "POST",
       "/support/send",
       {{"Origin", "https://site.example"}, {"Authorization", token}},
       200,
       "handled",
       true,
       true,
       1,
       {debug}},
      {"admission refusal is recovered",
       "POST",
       "/support/close",
       {{"Authorization", token}},
       403,
       "forbidden",
       true,
       true,
       0,
       {debug, "tovane/middleware!ErrorPanicInHttpHandler"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink and the recorder keep counting across the cases, so both are read before the
    // request and only the growth is compared.
    auto before = sink->Entries().size();
    int calls = send.seen->calls;
    auto req = MakeRequest(c.method, c.target, c.headers);
    auto out = testing::Run(handler, req);
    // The exception thrown by Refuse must be turned into an answer inside the pipeline, leaving
    // nothing in `fault`.
    ASSERT_FALSE(out->fault);
    const auto& h = out->w.SentHeaders();
    EXPECT_EQ(out->w.FinalStatus(), c.status);
    EXPECT_EQ(out->w.Body(), c.body);
    EXPECT_EQ(h.Has("Access-Control-Allow-Origin"), c.cross_origin);
    EXPECT_EQ(h.Has("Access-Control-Allow-Credentials"), c.cross_origin);
    EXPECT_EQ(h.Has("Access-Control-Allow-Headers"), c.cross_origin);
    EXPECT_EQ(h.Has("Access-Control-Expose-Headers"), c.cross_origin);
    EXPECT_EQ(h.Has("Authorization"), c.refreshed);
    EXPECT_EQ(h.Has("Set-Cookie"), c.refreshed);
    EXPECT_EQ(send.seen->calls - calls, c.send_calls);
    std::vector<std::string> events;
    auto entries = sink->Entries();
    for (auto i = before; i < entries.size(); ++i) events.push_back(entries[i].message);
    EXPECT_EQ(events, c.events);
  }
}

// An event stream's GET: the query token becomes the session, the log shows
// no token and nothing is refreshed.
TEST_F(ChainTest, StreamTokenInTheQuery) {
  // No Authorization header is sent, so the session checked below can only come from the query
  // parameter.
  auto req = MakeRequest("GET", "/support/ticket?url=t1&Authorization=" + token);
  auto out = testing::Run(handler, req);
  EXPECT_EQ(out->w.FinalStatus(), 200);
  ASSERT_TRUE(ticket.seen->session);
  EXPECT_FALSE(out->w.SentHeaders().Has("Set-Cookie"));
  auto logged = sink->Named("tovane/middleware!DebugHttpRequest");
  ASSERT_EQ(logged.size(), 1u);
  // Only the token's value is masked; the parameter's name and the `url` parameter before it stay
  // readable.
  EXPECT_EQ(logged[0].Text("Url"), "/support/ticket?url=t1&Authorization=***");
  // Field values are serialized to JSON before the search, so a token nested inside an object or
  // array would be found too.
  for (const auto& e : sink->Entries())
    for (const auto& f : e.fields)
      EXPECT_EQ(boost::json::serialize(f.value).find(token), std::string::npos) << "token logged in " << f.name;
}

}  // namespace
}  // namespace tovane::router
