// The router on its own: clean-up redirects, exact matching for any method,
// the not-found answer and the order of installed middleware.
#include "router/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "middleware/cors.hpp"
#include "middleware/pipeline_harness.hpp"

namespace tovane::router {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// A middleware that records its name in `trace` for every request it sees
// and counts how often it wrapped a handler.
struct Tracing {
  std::string name;
  // Shared by the fixture's tracers, so a single list shows the order in which they ran.
  std::shared_ptr<std::vector<std::string>> trace;
  // Each Tracing gets its own counter unless one is passed in. The middleware made by Get holds
  // the same counter, so it can be read from outside.
  std::shared_ptr<int> wraps = std::make_shared<int>(0);

  http::Middleware Get() const {
    // Everything is captured by value, so the middleware does not depend on the Tracing object
    // staying alive.
    return [n = name, t = trace, w = wraps](http::Handler next) -> http::Handler {
      // Counted when a handler is wrapped, not when a request arrives; ChainsAreBuiltOncePerRoute
      // relies on this.
      ++*w;
      // Held through a shared pointer so that copies of the returned handler, and the coroutines
      // they start, share one `next` and keep it alive.
      auto nx = std::make_shared<const http::Handler>(std::move(next));
      return [n, t, nx](http::ResponseWriter& rw, http::Request& r) { return Step(n, t, nx, rw, r); };
    };
  }

  // A static coroutine with by-value parameters keeps its own copies in the coroutine frame. A
  // coroutine lambda would read its captures through the closure object, which may be gone by the
  // time it resumes. The writer and the request stay references and must outlive the run.
  static boost::asio::awaitable<void> Step(std::string n, std::shared_ptr<std::vector<std::string>> t,
                                           std::shared_ptr<const http::Handler> next, http::ResponseWriter& w,
                                           http::Request& r) {
    // Recorded before awaiting `next`, so the outermost middleware comes first in the trace.
    t->push_back(n);
    co_await (*next)(w, r);
  }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router(NewRouter(RouteMap{{"/support/send", send.Handler()}, {"/support/create", create.Handler()}})) {
    router.Use(middleware::CrossOrigin());
    router.Use(outer.Get());
    router.Use(inner.Get());
    handler = router.AsHandler();
  }

  std::unique_ptr<testing::Outcome> Serve(std::string method, std::string target) {
    auto req = MakeRequest(std::move(method), std::move(target));
    return testing::Run(handler, req);
  }
  int Calls() const { return send.seen->calls + create.seen->calls; }

  // Declaration order matters: members are initialized in this order, the router's initializer
  // already calls Handler() on both recorders, and `outer` and `inner` copy `trace`.
  Recorder send, create;
  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
  Tracing outer{"outer", trace}, inner{"inner", trace};
  Router router;
  http::Handler handler;
};

TEST_F(RouterTest, UncleanPathsAreRedirected) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // The path is decoded, cleaned and escaped again, while the query is passed on as it came.
  // "/support/%2e%2e/x%3fy" decodes to "/support/../x?y", cleans to "/x?y" and goes out as
  // "/x%3Fy". A redirect does not need a registered target: "/support/create/" and "/" are not
  // routes.
  const std::vector<Case> cases = {
      {"POST", "/support//send", "/support/send"},
      {"GET", "//support/send?a=1&b=2", "/support/send?a=1&b=2"},
      {"POST", "/support/./create/", "/support/create/"},
      {"GET", "/support/x/../send?Authorization=t", "/support/send?Authorization=t"},
      {"OPTIONS", "/support//send", "/support/send"},
      {"GET", "/support/../../", "/"},
      {"GET", "/support/send/.", "/support/send"},
      {"GET", "/support//se%20nd?q=%20&r=a+b", "/support/se%20nd?q=%20&r=a+b"},
      {"GET", "/support/%2e%2e/x%3fy", "/x%3Fy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto out = Serve(c.method, c.target);
    EXPECT_EQ(out->w.FinalStatus(), 301);
    EXPECT_EQ(out->w.Body(), "");
    EXPECT_EQ(out->w.SentHeaders().GetOr("Location"), c.location);
    EXPECT_FALSE(out->w.SentHeaders().Has("Access-Control-Allow-Origin"));
  }
  // Each test gets a new fixture, so zero here covers the whole table.
  EXPECT_EQ(Calls(), 0);
  EXPECT_TRUE(trace->empty()) << "middleware ran for a redirect";
}

TEST_F(RouterTest, UnknownPathsAreNotFound) {
  // A trailing slash, a shorter or longer path and a different letter case all miss.
  // "/support/create/" is already clean, so it is not redirected to the route without the slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "/support/create/"}, {"POST", "/support/send/"},      {"GET", "/support"},           {"GET", "/"},
      {"POST", "/SUPPORT/SEND"},    {"OPTIONS", "/support/nothing"}, {"GET", "/support/sendx?a=1"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(method + " " + target);
    auto out = Serve(method, target);
    EXPECT_EQ(out->w.FinalStatus(), 404);
    EXPECT_EQ(out->w.Body(), "404 page not found\n");
    EXPECT_EQ(out->w.SentHeaders().GetOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(out->w.SentHeaders().GetOr("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(out->w.SentHeaders().Has("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(Calls(), 0);
  EXPECT_TRUE(trace->empty()) << "middleware ran for a missing route";
}

TEST_F(RouterTest, ExactPathForAnyMethod) {
  // Upper-case OPTIONS is left out because the cross-origin wrapper answers it without calling the
  // handler. Methods are compared by case, so "options" does get through.
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "get", "options", "BREW"}) {
    SCOPED_TRACE(method);
    int before = send.seen->calls;
    // Emptied on each pass so that the comparison below sees this request's entries alone.
    trace->clear();
    auto out = Serve(method, "/support/send?x=1");
    EXPECT_EQ(out->w.FinalStatus(), 200);
    EXPECT_EQ(send.seen->calls, before + 1);
    EXPECT_EQ(send.seen->method, method);
    EXPECT_EQ(*trace, (std::vector<std::string>{"outer", "inner"})) << "first installed runs first";
    EXPECT_EQ(out->w.SentHeaders().GetOr("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(create.seen->calls, 0);
}

TEST_F(RouterTest, ChainsAreBuiltOncePerRoute) {
  // Two routes give two wraps per middleware, already counted before the first request because
  // AsHandler builds the chains.
  EXPECT_EQ(*outer.wraps, 2);
  EXPECT_EQ(*inner.wraps, 2);
  // Odd `i` goes to send and even `i` to create, so five requests make 2 + 3 calls and use both
  // chains.
  for (int i = 0; i < 5; ++i) (void)Serve("POST", i % 2 ? "/support/send" : "/support/create");
  EXPECT_EQ(send.seen->calls + create.seen->calls, 5);
  EXPECT_EQ(*outer.wraps, 2);
  EXPECT_EQ(*inner.wraps, 2);
}

TEST_F(RouterTest, LaterMiddlewareDoesNotChangeATakenHandler) {
  Tracing late{"late", trace};
  // The fixture took `handler` before this call, so that handler keeps its two-step chain. Only
  // one taken afterwards includes `late`, as the innermost step.
  router.Use(late.Get());
  (void)Serve("POST", "/support/send");
  EXPECT_EQ(*trace, (std::vector<std::string>{"outer", "inner"}));
  trace->clear();
  auto fresh = router.AsHandler();
  auto req = MakeRequest("POST", "/support/send");
  (void)testing::Run(fresh, req);
  EXPECT_EQ(*trace, (std::vector<std::string>{"outer", "inner", "late"}));
}

TEST(RouterMapsTest, EveryMapRegisteredAndFirstRegistrationWins) {
  Recorder first, second, other;
  first.body = "first";
  second.body = "second";
  other.body = "other";
  // "/a" appears in both maps. The duplicate is passed over without an error, and the rest of the
  // second map is still registered.
  auto router =
      NewRouter(RouteMap{{"/a", first.Handler()}}, RouteMap{{"/a", second.Handler()}, {"/b", other.Handler()}});
  auto handler = router.AsHandler();
  struct Case {
    std::string target;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"/a", "first"}, {"/b", "other"}}) {
    auto req = MakeRequest("GET", c.target);
    auto out = testing::Run(handler, req);
    EXPECT_EQ(out->w.Body(), c.body) << c.target;
  }
  EXPECT_EQ(second.seen->calls, 0);
}

TEST(RouterMapsTest, HandlerOutlivesTheRouter) {
  Recorder rec;
  http::Handler handler;
  {
    Router router(std::vector<RouteMap>{RouteMap{{"/a", rec.Handler()}}});
    router.Use(middleware::CrossOrigin());
    // The router and its route map are destroyed at the end of this block, so the handler has to
    // own the routes and the wrapped chain and must not point back into the router.
    handler = router.AsHandler();
  }
  auto req = MakeRequest("GET", "/a");
  auto out = testing::Run(handler, req);
  EXPECT_EQ(rec.seen->calls, 1);
  EXPECT_EQ(out->w.SentHeaders().GetOr("Access-Control-Allow-Credentials"), "true");
}

TEST(RouterMapsTest, EmptyPartsAreProgrammingErrors) {
  EXPECT_THROW(NewRouter(RouteMap{{"/a", nullptr}}), std::invalid_argument);
  // A router without routes can be built; only an empty handler or an empty middleware is
  // rejected.
  Router router(std::vector<RouteMap>{});
  EXPECT_THROW(router.Use(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tovane::router
