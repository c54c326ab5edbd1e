// The logging, origin and recovery middleware.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "middleware/middleware.hpp"
#include "middleware/pipeline_harness.hpp"
#include "profile/errors.hpp"

namespace tovane::middleware {
namespace {

using testing::CapturingSink;
using testing::MakeRequest;
using testing::Recorder;

constexpr const char* kRequestEvent = "tovane/middleware!DebugHttpRequest";
constexpr const char* kOriginEvent = "tovane/middleware!ErrorOriginAccess";
constexpr const char* kPanicEvent = "tovane/middleware!ErrorPanicInHttpHandler";
constexpr const char* kWriteEvent = "tovane/middleware!ErrorWritingPanicResponse";

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { mw.logger = eventlog::Logger(sink); }
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  Middleware mw;
  Recorder rec;
};

TEST_F(PipelineTest, LoggerReportsEveryRequestWithoutTheToken) {
  struct Case {
    std::string target;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/support/send", "/support/send"},
      {"/support/getTickets?page=2", "/support/getTickets?page=2"},
      {"/support/ticket?Authorization=secret.token.value", "/support/ticket?Authorization=***"},
      {"/support/ticket?url=t1&Authorization=secret.token.value&x=1", "/support/ticket?url=t1&Authorization=***&x=1"},
      {"/support/ticket?Authorization=secret.token.value&Authorization=secret2",
       "/support/ticket?Authorization=***&Authorization=***"},
      {"/support/ticket?Author%69zation=secret.token.value", "/support/ticket?Author%69zation=***"},
      {"/support/ticket?Authorization=secret.token.value;x", "/support/ticket?Authorization=***"},
      {"/support/ticket?authorization=secret&Authorization", "/support/ticket?authorization=***&Authorization"},
      {"/support/ticket?&&Authorization=secret.token.value&", "/support/ticket?&&Authorization=***&"},
  };
  auto chain = mw.MiddlewareLogger(rec.Handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto before = sink->Entries().size();
    auto calls = rec.seen->calls;
    auto req = MakeRequest("GET", c.target);
    auto out = testing::Run(chain, req);
    EXPECT_EQ(rec.seen->calls, calls + 1);
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().message, kRequestEvent);
    EXPECT_EQ(entries.back().level, eventlog::Level::kDebug);
    EXPECT_EQ(entries.back().Text("Url"), c.logged);
    EXPECT_EQ(entries.back().Text("Url").find("secret"), std::string::npos);
  }
}

// Exact match against the comma-separated list; "*" allows all; a missing
// Origin header always passes; refusals are 403 "forbidden origin".
TEST_F(PipelineTest, OriginAccess) {
  struct Case {
    const char* name;
    std::string allowed;
    std::optional<std::string> origin;
    bool passes;
  };
  const std::string two = "https://a.example.com,https://b.example.com";
  const std::vector<Case> cases = {
      {"star allows any", "*", "https://evil.example", true},
      {"star allows null", "*", "null", true},
      {"first listed", two, "https://a.example.com", true},
      {"second listed", two, "https://b.example.com", true},
      {"blanks around entries", " https://a.example.com ,\thttps://b.example.com ", "https://b.example.com", true},
      {"no Origin header", two, std::nullopt, true},
      {"no Origin header, empty list", "", std::nullopt, true},
      {"empty Origin header counts as none", two, "", true},
      {"leading part of a listed origin", two, "https://a.example", false},
      {"listed origin with more after it", two, "https://a.example.com.evil", false},
      {"both joined", two, "https://a.example.com,https://b.example.com", false},
      {"other scheme", two, "http://a.example.com", false},
      {"case differs", two, "https://A.example.com", false},
      {"empty list", "", "https://a.example.com", false},
      {"star inside a list is no wildcard", "https://a.example.com,*", "https://c.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mw.allowedOrigins = c.allowed;
    auto before = sink->Entries().size();
    auto calls = rec.seen->calls;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    auto req = MakeRequest("POST", "/support/send?Authorization=secret", headers);
    testing::Outcome out;
    out.w.Header().Set("Access-Control-Allow-Origin", "*");  // as the outer wrapper leaves it
    testing::RunInto(mw.MiddlewareOriginAccess(rec.Handler()), req, out);
    auto entries = sink->Entries();
    if (c.passes) {
      EXPECT_EQ(rec.seen->calls, calls + 1);
      EXPECT_EQ(out.w.FinalStatus(), 200);
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    EXPECT_EQ(rec.seen->calls, calls);
    EXPECT_EQ(out.w.FinalStatus(), 403);
    EXPECT_EQ(out.w.Body(), "forbidden origin\n");
    EXPECT_EQ(out.w.SentHeaders().GetOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(out.w.SentHeaders().GetOr("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(out.w.SentHeaders().GetOr("Access-Control-Allow-Origin"), "*");
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().message, kOriginEvent);
    EXPECT_EQ(entries.back().Text("Origin"), *c.origin);
    EXPECT_EQ(entries.back().Text("Url"), "/support/send?Authorization=***");
  }
}

// A handler that optionally starts its answer, then raises `fault`.
struct RaisingState {
  std::function<void()> fault;
  int status_first = 0;
  std::string body_first;
};

boost::asio::awaitable<void> RaiseAfterStart(std::shared_ptr<const RaisingState> s, http::ResponseWriter& w) {
  if (s->status_first) w.WriteHeader(s->status_first);
  if (!s->body_first.empty()) (void)w.Write(s->body_first);
  s->fault();
  co_return;
}

http::Handler Raising(std::function<void()> fault, int status_first = 0, std::string body_first = {}) {
  auto st = std::make_shared<const RaisingState>(RaisingState{std::move(fault), status_first, std::move(body_first)});
  return [st](http::ResponseWriter& w, http::Request&) { return RaiseAfterStart(st, w); };
}

TEST_F(PipelineTest, RecoveryAnswersFaults) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    int status_first;  // status the handler wrote before the fault (0: none)
    std::string body_first;
    int status;  // status that went out
    std::string body;
    int code;  // Code of the event
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text fault", [] { throw std::runtime_error("boom: index out of range"); }, 0, "", 500,
       "boom: index out of range", 500, "boom: index out of range"},
      {"forbidden", [] { throw profile::Forbidden(); }, 0, "", 403, "forbidden", 403, "forbidden"},
      {"unauthenticated", [] { throw profile::Unauthenticated(); }, 0, "", 401, "unauthenticated", 401,
       "unauthenticated"},
      {"forbidden error value", [] { throw Error(ErrorKind::kForbidden, "no role"); }, 0, "", 403, "forbidden", 403,
       "forbidden"},
      {"unauthenticated error value", [] { throw Error(ErrorKind::kUnauthenticated, "no user"); }, 0, "", 401,
       "unauthenticated", 401, "unauthenticated"},
      {"other error value", [] { throw Error("store gone"); }, 0, "", 500, "store gone", 500, "store gone"},
      {"thrown text", [] { throw std::string("plain text"); }, 0, "", 500, "plain text", 500, "plain text"},
      {"thrown C text", [] { throw "c text"; }, 0, "", 500, "c text", 500, "c text"},
      {"any other value", [] { throw 42; }, 0, "", 500, "unknown fault", 500, "unknown fault"},
      {"after the status went out", [] { throw std::runtime_error("late"); }, 202, "", 202, "late", 500, "late"},
      {"after part of the body", [] { throw profile::Forbidden(); }, 200, "{\"partial\":", 200,
       "{\"partial\":forbidden", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = sink->Entries().size();
    auto req = MakeRequest("POST", "/support/send");
    auto out = testing::Run(mw.MiddlewareRecovery(Raising(c.fault, c.status_first, c.body_first)), req);
    EXPECT_FALSE(out->fault) << "the fault escaped";
    EXPECT_EQ(out->w.FinalStatus(), c.status);
    EXPECT_EQ(out->w.Body(), c.body);
    EXPECT_FALSE(out->w.SentHeaders().Has("Content-Type"));
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), before + 1);
    const auto& e = entries.back();
    EXPECT_EQ(e.message, kPanicEvent);
    EXPECT_EQ(e.level, eventlog::Level::kError);
    EXPECT_EQ(e.Field("Code"), boost::json::value(c.code));
    EXPECT_EQ(e.Field("Message"), boost::json::value(c.message));
    EXPECT_EQ(e.Field("Recovered"), boost::json::value(c.message));
  }
}

// When the answer cannot be written, ErrorWritingPanicResponse comes first,
// then ErrorPanicInHttpHandler.
TEST_F(PipelineTest, RecoveryReportsWriteFailures) {
  struct Case {
    const char* name;
    int status_first;
    bool client_gone;
  };
  const std::vector<Case> cases = {{"status without body", 204, false}, {"client gone", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = sink->Entries().size();
    auto req = MakeRequest("POST", "/support/close");
    testing::Outcome out;
    if (c.client_gone) out.w.FailWrites();
    testing::RunInto(mw.MiddlewareRecovery(Raising([] { throw std::runtime_error("after close"); }, c.status_first)),
                     req, out);
    EXPECT_FALSE(out.fault);
    EXPECT_EQ(out.w.Body(), "");
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_EQ(entries[before].message, kWriteEvent);
    EXPECT_FALSE(entries[before].Text("Err").empty());
    EXPECT_EQ(entries[before + 1].message, kPanicEvent);
    EXPECT_EQ(entries[before + 1].Text("Message"), "after close");
  }
}

// Without a fault the recovery middleware is invisible.
TEST_F(PipelineTest, RecoveryPassesNormalAnswers) {
  rec.status = 201;
  auto req = MakeRequest("POST", "/support/send");
  auto out = testing::Run(mw.MiddlewareRecovery(rec.Handler()), req);
  EXPECT_EQ(out->w.FinalStatus(), 201);
  EXPECT_EQ(out->w.Body(), "handled");
  EXPECT_TRUE(sink->Entries().empty());
}

TEST(MiddlewareWrapTest, EmptyNextHandlerIsAProgrammingError) {
  Middleware mw;
  EXPECT_THROW(mw.MiddlewareJwt(nullptr), std::invalid_argument);
  EXPECT_THROW(mw.MiddlewareGetJwt(nullptr), std::invalid_argument);
  EXPECT_THROW(mw.MiddlewareLogger(nullptr), std::invalid_argument);
  EXPECT_THROW(mw.MiddlewareOriginAccess(nullptr), std::invalid_argument);
  EXPECT_THROW(mw.MiddlewareRecovery(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tovane::middleware
