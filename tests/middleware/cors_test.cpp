#include "middleware/cors.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovane::middleware
