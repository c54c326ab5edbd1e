/*
 * Checks two text helpers against tables of input and expected output: the rendering of Unix
 * seconds as an HTTP date, and the masking of one named query parameter inside a request target.
 */
#include "middleware/request_parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovane::middleware {
namespace {

TEST(HttpDateTest, FormatsInGmt) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // A worked case: 1704067199 is 19722 whole days plus 86399 seconds, hence 23:59:59, and 19722
  // mod 7 = 3 steps on from the Thursday of day 0 gives Sunday.
  const std::vector<Case> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpDate(c.seconds), c.text) << c.seconds;
  // The view form, formatted fresh and then taken from the thread's last text.
  for (const auto& c : cases) {
    EXPECT_EQ(HttpDateView(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(HttpDateView(c.seconds), c.text) << c.seconds;
  }
}

TEST(MaskQueryValueTest, MasksOnlyTheNamedParameter) {
  struct Case {
    std::string target;
    std::string masked;
  };
  // The name is compared percent-decoded and without regard to case, but is written back as it
  // came. The value runs to the next ampersand, so "a=b" is masked whole, and a name without an
  // equals sign has nothing to mask.
  const std::vector<Case> cases = {
      {"/p", "/p"},
      {"/p?", "/p?"},
      {"/p?a=1", "/p?a=1"},
      {"/p?Authorization=t", "/p?Authorization=***"},
      {"/p?Authorization=", "/p?Authorization=***"},
      {"/p?a=1&Authorization=t&b=2", "/p?a=1&Authorization=***&b=2"},
      {"/p?Author+ization=t", "/p?Author+ization=t"},
      {"/p?%41uthorization=t", "/p?%41uthorization=***"},
      {"/p?Authorization%=t", "/p?Authorization%=t"},
      {"/p?x=Authorization=t", "/p?x=Authorization=t"},
      {"/p?Authorization=a=b", "/p?Authorization=***"},
      {"/p?authorization=t&AUTHORIZATION=u", "/p?authorization=***&AUTHORIZATION=***"},
      {"/p?Authorization", "/p?Authorization"},
      {"/p?&&Authorization=t&", "/p?&&Authorization=***&"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskQueryValue(c.target, "Authorization"), c.masked) << c.target;
}

}  // namespace
}  // namespace tovane::middleware
