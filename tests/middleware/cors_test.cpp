#include "middleware/cors.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "middleware/pipeline_harness.hpp"

namespace tovane::middleware {
namespace {

using testing::MakeRequest;
using testing::Recorder;

void ExpectCrossOriginHeaders(const http::Headers& h) {
  EXPECT_EQ(h.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(h.Values("Access-Control-Allow-Credentials"), std::vector<std::string>{"true"});
  EXPECT_EQ(h.Values("Access-Control-Allow-Headers"), std::vector<std::string>{"*"});
  EXPECT_EQ(h.Values("Access-Control-Expose-Headers"), std::vector<std::string>{"*"});
}

TEST(CrossOriginTest, AnswersOnlyExactOptions) {
  struct Case {
    std::string method;
    bool answered_here;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", true}, {"options", false}, {"Options", false}, {"GET", false}, {"POST", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Recorder rec;
    rec.status = 401;
    rec.body = "";
    auto req = MakeRequest(c.method, "/support/send");
    testing::Outcome out;
    out.w.Header().Set("Access-Control-Allow-Origin", "https://stale.example");
    testing::RunInto(CrossOrigin()(rec.Handler()), req, out);
    ExpectCrossOriginHeaders(out.w.SentHeaders());
    EXPECT_EQ(out.w.Body(), "");
    if (c.answered_here) {
      EXPECT_EQ(out.w.FinalStatus(), 200);
      EXPECT_EQ(rec.seen->calls, 0);
    } else {
      EXPECT_EQ(out.w.FinalStatus(), 401) << "the inner answer keeps the headers";
      EXPECT_EQ(rec.seen->calls, 1);
    }
  }
}

TEST(CorsPolicyTest, ReadsTheListOfOrigins) {
  struct Case {
    std::string list;
    std::vector<std::string> origins;  // empty: any origin
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"*", {}},
      {" https://a.example , https://b.example:8443,, ", {"https://a.example", "https://b.example:8443"}},
      {"https://a.example,*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto p = CorsPolicy::FromList(c.list);
    EXPECT_EQ(p.Origins(), c.origins);
    EXPECT_EQ(p.AnyOriginAllowed(), c.origins.empty());
  }
}

TEST(CorsPolicyTest, EchoesOnlyListedOriginsAndReplacesStaleHeaders) {
  const auto policy = CorsPolicy::FromList("https://a.example");
  struct Case {
    std::optional<std::string> origin;
    std::string asked_headers;
    std::string allow_origin;   // "" = none
    std::string allow_headers;  // "" = none
  };
  const std::vector<Case> cases = {
      {"https://a.example", "", "https://a.example", "Authorization, Content-Type"},
      {"https://a.example", "authorization, x-custom", "https://a.example", "authorization, x-custom"},
      {"https://a.example", "bad\r\nheader: 1", "https://a.example", "Authorization, Content-Type"},
      {"https://A.example", "", "", ""},
      {"https://a.example.evil", "", "", ""},
      {std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no origin)") + " " + c.asked_headers);
    http::Headers req, answer;
    if (c.origin) req.Set("Origin", *c.origin);
    if (!c.asked_headers.empty()) req.Set("Access-Control-Request-Headers", c.asked_headers);
    answer.Set("Access-Control-Allow-Origin", "*");  // stale, from an inner layer
    policy.Apply(req, answer);
    EXPECT_EQ(answer.GetOr("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(answer.GetOr("Access-Control-Allow-Headers"), c.allow_headers);
    EXPECT_EQ(answer.GetOr("Access-Control-Allow-Credentials"), c.allow_origin.empty() ? "" : "true");
    EXPECT_EQ(answer.Values("Vary"), std::vector<std::string>{"Origin"});
  }
}

}  // namespace
}  // namespace tovane::middleware
