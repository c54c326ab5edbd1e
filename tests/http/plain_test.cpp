#include "http/plain.hpp"

#include <gtest/gtest.h>

#include "http/buffered_response.hpp"

namespace tovane::http {
namespace {

Request WithQuery(std::string query) {
  Request r{.ctx = Context::Background()};
  r.raw_query = std::move(query);
  return r;
}

TEST(Request, QueryValueTakesTheFirstDecodedValue) {
  struct Case {
    std::string query, name, want;
  };
  const std::vector<Case> cases = {
      {"ticket=abc", "ticket", "abc"},
      {"ticket=first&ticket=second", "ticket", "first"},
      {"a=1&ticket=x%20y+z", "ticket", "x y z"},
      {"tick%65t=encoded-key", "ticket", "encoded-key"},
      {"ticket", "ticket", ""},
      {"ticket=", "ticket", ""},
      {"other=1", "ticket", ""},
      {"", "ticket", ""},
      {"ticket=%zz&ticket=good", "ticket", "good"},    // a pair that does not unescape is skipped
      {"ticket=bad%4&ticket=next", "ticket", "next"},  // truncated escape
      {"ticket=a;b&ticket=c", "ticket", "c"},          // ';' makes the pair invalid
      {"&&ticket=after-empties", "ticket", "after-empties"},
      {"Ticket=case", "ticket", ""},  // names are case-sensitive
      {"ticket=%E2%9C%93", "ticket", "\xE2\x9C\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithQuery(c.query).QueryValue(c.name), c.want) << c.query;
}

TEST(Request, CookieReadsEveryCookieHeader) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"Authorization=tok"}, "tok"},
      {{"a=1; Authorization=tok; b=2"}, "tok"},
      {{"  a=1 ;  Authorization=tok  "}, "tok"},
      {{"a=1", "Authorization=second-line"}, "second-line"},
      {{"Authorization=\"quoted\""}, "quoted"},
      {{"Authorization=first; Authorization=second"}, "first"},
      {{"Authorization=bad\\value; Authorization=good"}, "good"},  // invalid byte: skipped
      {{"authorization=lower"}, std::nullopt},
      {{"Authorization"}, ""},
      {{"x=1"}, std::nullopt},
      {{}, std::nullopt},
      {{"Author ization=x; Authorization=y"}, "y"},
  };
  for (const auto& c : cases) {
    Request r{.ctx = Context::Background()};
    for (const auto& l : c.lines) r.headers.Add("Cookie", l);
    EXPECT_EQ(r.Cookie("Authorization"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(PlainError, WritesTheRefusalForm) {
  BufferedResponse w;
  w.Header().Set("Content-Length", "5");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  Error(w, "no token", 401);
  EXPECT_EQ(w.FinalStatus(), 401);
  EXPECT_EQ(w.Body(), "no token\n");
  const Headers& h = w.SentHeaders();
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace tovane::http
