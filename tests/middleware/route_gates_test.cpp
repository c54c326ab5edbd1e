// The method gate of the operation routes behind the real session middleware.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "middleware/middleware.hpp"
#include "middleware/pipeline_harness.hpp"
#include "middleware/route_gates.hpp"
#include "model/id.hpp"

namespace tovane::middleware {
namespace {

using testing::CapturingSink;
using testing::MakeRequest;
using testing::Recorder;

TEST(OperationMethods, BodylessMethodsNeverReachTheOperation) {
  jwt::SetSessionKey("test key");
  jwt::JwtAdapter claims;
  claims.ID = model::NewID();
  claims.Session = "session-a";
  claims.Created = claims.LastSeen = 1'700'000'000'000;
  auto token = claims.Encode();
  ASSERT_TRUE(token.ok());
  // The same token travels in two forms because its place decides whether it is read: on GET the
  // cookie makes a session and the header does not.
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + *token}};
  const std::vector<std::pair<std::string, std::string>> cookie = {{"Cookie", "Authorization=" + *token}};

  Middleware mw;
  mw.logger = eventlog::Logger(std::make_shared<CapturingSink>());
  Recorder rec;
  rec.body = "operation ran";
  // The session middleware is outermost, so it settles the token before the gate looks at the
  // method: HEAD without a token ends in its 401, while HEAD with one gets past it to the gate's
  // 405.
  auto chain = mw.MiddlewareJwt(OperationMethods(rec.Handler()));

  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool runs;
    std::optional<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"POST with a session", "POST", bearer, 200, true, std::nullopt},
      {"PUT with a session", "PUT", bearer, 200, true, std::nullopt},
      {"HEAD with a session", "HEAD", bearer, 405, false, std::string(kOperationMethods)},
      {"HEAD with a cookie", "HEAD", cookie, 405, false, std::string(kOperationMethods)},
      {"GET with a cookie session", "GET", cookie, 405, false, std::string(kOperationMethods)},
      // The session middleware reads no header on GET: the operation refuses
      // the sessionless request itself, and learns the allowed methods.
      {"GET without a session", "GET", bearer, 200, true, std::string(kOperationMethods)},
      {"HEAD without a token", "HEAD", {}, 401, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One recorder serves the whole table, so its counter keeps growing and each case is judged by
    // the increase: the third case starts at 2 and must leave it at 2.
    const int calls = rec.seen->calls;
    auto req = MakeRequest(c.method, "/support/send", c.headers);
    auto out = testing::Run(chain, req);
    ASSERT_FALSE(out->fault);
    EXPECT_EQ(out->w.StatusCode(), c.status);
    EXPECT_EQ(rec.seen->calls, calls + (c.runs ? 1 : 0));
    // Compared as an optional, so nullopt demands that no Allow header goes out at all.
    EXPECT_EQ(out->w.SentHeaders().Get("Allow"), c.allow);
    // The gate's refusal has a body, unlike the bare 401, and by then the session middleware has
    // already written the refreshed token.
    if (c.status == 405) {
      EXPECT_EQ(out->w.Body(), "method not allowed\n");
      EXPECT_TRUE(out->w.SentHeaders().Get("Authorization")) << "the refusal still refreshes the session";
    }
  }
}

}  // namespace
}  // namespace tovane::middleware
