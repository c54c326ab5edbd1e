// The browser side as the server hands it out: the pages with their security
// headers, every file they refer to, and the switch that turns it off.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "e2e/backend.hpp"

namespace tovane::e2e {
namespace {

// The local files a page refers to (src and href values without a scheme).
std::set<std::string> References(const std::string& page) {
  std::set<std::string> out;
  // The custom re delimiter is needed because the pattern itself contains a parenthesis followed
  // by a quote, which would end a plain raw string. A value with a colon or a hash anywhere in it
  // is skipped whole, not cut short.
  static const std::regex ref(R"re((?:src|href)="([^":#]+)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

// Collects the modules a script imports by relative path, without the leading dot and slash: from
// './api.js' gives api.js, ready to be appended to /app/. Only single-quoted specifiers match.
std::set<std::string> Imports(const std::string& script) {
  std::set<std::string> out;
  static const std::regex ref(R"re(from '\./([^']+)')re");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), ref); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

TEST(WebApp, PagesComeWithAStrictPolicyAndEveryFileTheyUse) {
  Backend b;
  for (const std::string page : {"/app/", "/app/demo.html"}) {
    SCOPED_TRACE(page);
    auto r = Request("GET", b.Url(page), {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    const std::string csp = r.Header("content-security-policy");
    for (const char* rule : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
                             "frame-ancestors 'none'", "object-src 'none'"})
      EXPECT_NE(csp.find(rule), std::string::npos) << rule << " in " << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(csp.find("http"), std::string::npos) << "no outside sources";
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    // Only the bare tag is looked for, so a script element with a src attribute passes.
    EXPECT_EQ(r.body.find("<script>"), std::string::npos) << "no inline script";
    EXPECT_EQ(r.body.find("style=\""), std::string::npos) << "no inline style";

    std::set<std::string> files = References(r.body);
    files.erase("data:,");
    EXPECT_FALSE(files.empty());
    std::set<std::string> seen;
    // Walks the import graph: each script fetched may add more names, and the loop ends once no
    // unseen name is left.
    while (!files.empty()) {
      // A copy, since the erase below destroys the set's own element.
      const std::string f = *files.begin();
      files.erase(files.begin());
      // Modules that import each other, or share an import, would otherwise be fetched again, in a
      // cycle without end.
      if (!seen.insert(f).second) continue;
      SCOPED_TRACE(f);
      auto file = Request("GET", b.Url("/app/" + f), {});
      EXPECT_EQ(file.status, 200);
      if (f.ends_with(".js")) {
        EXPECT_EQ(file.Header("content-type"), "text/javascript; charset=utf-8");
        // Sites load the widget and its modules from their own origin.
        EXPECT_EQ(file.Header("access-control-allow-origin"), "*");
        for (const auto& i : Imports(file.body)) files.insert(i);
      }
    }
    // Either script counts, whether the page names it itself or another script imports it.
    EXPECT_TRUE(seen.count("widget.js") || seen.count("console.js"));
  }
}

TEST(WebApp, OnlyReadsOfKnownFiles) {
  Backend b;
  struct Case {
    std::string method, path;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/app", 301},         {"GET", "/app/widget.js", 200},    {"GET", "/app/api.js", 200},
      {"GET", "/app/nope.js", 404}, {"GET", "/app/../README.md", 404}, {"POST", "/app/", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Request(c.method, b.Url(c.path), {}, c.method == "POST" ? "x" : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    // Checked for every case, so the redirect and the error answers must carry the header too.
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  }
  EXPECT_EQ(Request("GET", b.Url("/app"), {}).Header("location"), "/app/");
  auto first = Request("GET", b.Url("/app/widget.js"), {});
  const std::string etag = first.Header("etag");
  // An empty tag would make the conditional request below meaningless, so the test stops here.
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(Request("GET", b.Url("/app/widget.js"), {"If-None-Match: " + etag}).status, 304);
}

TEST(WebApp, OffWhenTurnedOff) {
  Backend b([](app::Settings& s) { s.Web = false; });
  auto r = Request("GET", b.Url("/app/"), {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // A 401 instead of a 404 shows that the path is still routed and refuses a request sent without
  // credentials.
  EXPECT_EQ(Request("POST", b.Url("/support/send"), {}, "{}").status, 401) << "the routes stay";
}

}  // namespace
}  // namespace tovane::e2e
