/*
 * Checks path clean-up and the escaping of redirect targets on plain strings, with no router or
 * request involved. The first table fixes the canonical form of a path and feeds each expected
 * result back in, because a redirect target that still needed cleaning would cause another
 * redirect. The second sends one input through both the path and the query escaper, which differ
 * mainly in how they treat '%' and the delimiters.
 */
#include "router/path_clean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovane::router {
namespace {

TEST(CleanPathTest, CanonicalForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only whole segments "." and ".." are special, so "..." and "c..d" stay. A final slash is kept,
  // but a final dot segment leaves none behind. In "/a//b/./c/..//d/" the ".." removes "c", the
  // empty and "." segments vanish, and "/a/b/d/" remains.
  const std::vector<Case> cases = {
      // already clean
      {"/", "/"},
      {"/support/send", "/support/send"},
      {"/support/create/", "/support/create/"},
      {"/a.b/c..d/.e", "/a.b/c..d/.e"},
      {"/...", "/..."},
      // not rooted / empty
      {"", "/"},
      {"support/send", "/support/send"},
      {".", "/"},
      {"..", "/"},
      // repeated slashes
      {"//", "/"},
      {"/support//send", "/support/send"},
      {"///support///send///", "/support/send/"},
      // dot segments
      {"/./support/./send", "/support/send"},
      {"/support/send/.", "/support/send"},
      {"/support/send/./", "/support/send/"},
      {"/support/x/../send", "/support/send"},
      {"/support/send/..", "/support"},
      {"/support/send/../", "/support/"},
      {"/a/b/c/../../d", "/a/d"},
      // never above the root
      {"/..", "/"},
      {"/../..", "/"},
      {"/../support/send", "/support/send"},
      {"/a/../../b", "/b"},
      {"/../", "/"},
      // mixed
      {"/abc/def/../../..", "/"},
      {"/a//b/./c/..//d/", "/a/b/d/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << "in: " << c.in;
    EXPECT_EQ(CleanPath(c.out), c.out) << "not idempotent for " << c.out;
  }
}

// The path is the decoded request path, so '%' stands for itself; the query
// is the raw query and keeps its escapes.
TEST(EscapeLocationTest, KeepsValidBytesAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string path;
    std::string query;
  };
  // A '%' becomes "%25" in a path, so "%20" turns into "%2520", while a query keeps it. CR and LF
  // are escaped in both, since raw ones would end the header line. Non-ASCII text is escaped byte
  // by byte: D0 BF gives "%D0%BF".
  const std::vector<Case> cases = {
      {"/support/send", "/support/send", "/support/send"},
      {"/a%20b", "/a%2520b", "/a%20b"},
      {"/a b", "/a%20b", "/a%20b"},
      {"/100%", "/100%25", "/100%"},
      {"/a?b#c", "/a%3Fb%23c", "/a?b#c"},
      {"/x\r\nSet-Cookie: a=b", "/x%0D%0ASet-Cookie:%20a=b", "/x%0D%0ASet-Cookie:%20a=b"},
      {"/\xd0\xbf", "/%D0%BF", "/%D0%BF"},
      {"/<\"{|}^`\\>", "/%3C%22%7B%7C%7D%5E%60%5C%3E", "/<\"{|}^`\\>"},
      {"/a=b&c;d:e@f$g+h,i!j*k'(l)~m", "/a=b&c;d:e@f$g+h,i!j*k'(l)~m", "/a=b&c;d:e@f$g+h,i!j*k'(l)~m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLocationPath(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeLocationQuery(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace tovane::router
