/*
 * Checks the request and response pieces that need no network: query and cookie lookup, the header
 * list, the response head and the plain-text error answer. The lookup tests walk tables of raw
 * input and expected value, while the header and head tests apply a sequence of changes and look
 * at the state left behind. Error is run against a BufferedResponse, which keeps status, body and
 * headers for inspection.
 */
#include "http/plain.hpp"

#include <gtest/gtest.h>

#include "http/buffered_response.hpp"

namespace tovane::http {
namespace {

// Sets only the raw query text besides the context, so QueryValue has to split and decode that
// text itself.
Request WithQuery(std::string query) {
  Request r{.ctx = Context::Background()};
  r.raw_query = std::move(query);
  return r;
}

TEST(Request, QueryValueTakesTheFirstDecodedValue) {
  struct Case {
    std::string query, name, want;
  };
  // Names are decoded before they are compared: %65 is 'e', so tick%65t matches ticket. A missing
  // parameter and an empty one both give an empty string, so a caller cannot tell them apart by
  // the value.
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
    // nullopt means that no usable cookie has the name; a bare name without '=' counts as present,
    // with an empty value.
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

// Names given as literals are kept as views, others as strings of their own;
// both kinds must match, replace and survive copies and moves alike.
TEST(Headers, LiteralAndOwnedNamesBehaveAlike) {
  Headers h;
  std::string owned_name = "x-request-id";
  h.Set("Content-Type", "text/plain");
  h.Set(owned_name, "one");
  h.Add(std::string_view("Set-Cookie"), "a=1");
  h.Add("set-cookie", "b=2");
  owned_name.assign("clobbered-after-set");  // the headers hold their own copy

  h.Set(std::string("content-type"), "application/json");  // owned name replaces a literal one
  h.Set("X-Request-ID", "two");                            // literal name replaces an owned one

  Headers copy = h;
  Headers moved = std::move(h);
  for (const Headers* each : {&copy, &moved}) {
    ASSERT_EQ(each->Items().size(), 4u);
    EXPECT_EQ(each->GetOr("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(each->GetOr("x-request-id"), "two");
    EXPECT_EQ(each->Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(each->Has("clobbered-after-set"));
    std::vector<std::string> names;
    for (const auto& [name, value] : each->Items()) names.emplace_back(std::string_view(name));
    // Set drops the old entry and appends the new one at the end, spelled as just given. The two
    // cookies were added third and fourth, so after both replacements they come first.
    EXPECT_EQ(names, (std::vector<std::string>{"Set-Cookie", "set-cookie", "content-type", "X-Request-ID"}));
  }
}

TEST(ResponseHead, ResetForgetsStatusAndEveryField) {
  ResponseHead head;
  head.Header().Set("Content-Type", "text/plain");
  head.SetStatus(404);
  head.Header().Set("Late", "1");  // after the status: not what is sent
  EXPECT_FALSE(head.Sent().Has("Late"));
  head.Reset();
  EXPECT_EQ(head.Status(), 0);
  EXPECT_TRUE(head.Sent().Items().empty());
  head.Header().Set("Vary", "Origin");
  // While no status is set, Sent() shows the live fields. SetStatus(404) above had fixed them,
  // which is why Late stayed out.
  EXPECT_EQ(head.Sent().GetOr("vary"), "Origin");
  EXPECT_FALSE(head.Header().Has("Late"));
}

TEST(PlainError, WritesTheRefusalForm) {
  BufferedResponse w;
  // A length that no longer fits: the body Error writes is 9 bytes with its newline, so a kept 5
  // would misframe the answer.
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
