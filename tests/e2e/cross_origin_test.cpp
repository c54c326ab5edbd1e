// Cross-origin answers through HTTP: every answer carries the rules, the
// ones the router and the server make themselves (301, 404, 413) included,
// with the wildcard default and with a list of allowed origins.
#include <gtest/gtest.h>

#include "e2e/backend.hpp"

namespace tovane::e2e {
namespace {

constexpr const char* kShop = "https://shop.example";
constexpr const char* kBlog = "https://blog.example:8443";

std::string Upload(std::size_t bytes) {
  return "--B\r\nContent-Disposition: form-data; name=\"ticket\"\r\n\r\nt\r\n--B\r\nContent-Disposition: form-data; "
         "name=\"f.bin\"; filename=\"f.bin\"\r\n\r\n" +
         std::string(bytes, 'x') + "\r\n--B--\r\n";
}

struct Answer {
  std::string what;
  HttpResponse r;
  long status;
};

// The router's 301 and 404, the server's 413 and a route's own answer.
std::vector<Answer> Answers(Backend& b, const std::vector<std::string>& headers) {
  std::vector<std::string> upload = headers;
  upload.push_back("Authorization: Bearer " + Backend::AnonymousToken());
  upload.push_back("Content-Type: multipart/form-data; boundary=B");
  return {
      {"301", Request("GET", b.Url("/support//send"), headers), 301},
      {"404", Request("GET", b.Url("/nowhere"), headers), 404},
      {"413", Request("POST", b.Url("/support/sendFiles"), upload, Upload(4096)), 413},
      {"401 of a route", Request("POST", b.Url("/support/send"), headers, "{}"), 401},
  };
}

TEST(CrossOrigin, EveryAnswerCarriesTheWildcardByDefault) {
  Backend b([](app::Settings& s) { s.MaxUploadBytes = 1024; });
  for (const auto& a : Answers(b, {"Origin: https://anyone.example"})) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.r.status, a.status) << a.r.body << a.r.error;
    EXPECT_EQ(a.r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(a.r.Header("access-control-allow-credentials"), "true");
    EXPECT_EQ(a.r.Header("access-control-expose-headers"), "*");
    EXPECT_EQ(a.r.Header("vary"), "");
  }
  // The session cookie stays as it was without a list of origins.
  auto created = Request("POST", b.Url("/support/create"), {"Authorization: Bearer " + Backend::AnonymousToken()},
                         R"({"Title":"t","Message":"m"})");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created.Header("set-cookie").find("SameSite"), std::string::npos) << created.Header("set-cookie");
}

TEST(CrossOrigin, ListedOriginsAreEchoedWithCredentialsOthersGetNothing) {
  Backend b([](app::Settings& s) {
    s.MaxUploadBytes = 1024;
    s.AllowedOrigins = std::string(" ") + kShop + " , " + kBlog;
  });
  for (const char* origin : {kShop, kBlog}) {
    for (const auto& a : Answers(b, {std::string("Origin: ") + origin})) {
      SCOPED_TRACE(std::string(origin) + " " + a.what);
      EXPECT_EQ(a.r.status, a.status) << a.r.body << a.r.error;
      EXPECT_EQ(a.r.Header("access-control-allow-origin"), origin);
      EXPECT_EQ(a.r.Header("access-control-allow-credentials"), "true");
      EXPECT_EQ(a.r.Header("access-control-expose-headers"), "Authorization");
      EXPECT_EQ(a.r.Header("vary"), "Origin");
    }
  }

  // Origins that are not listed exactly: no cross-origin grant, and the
  // origin rule refuses their requests.
  for (const char* origin :
       {"https://evil.example", "http://shop.example", "https://shop.example:443", "https://blog.example", "null"}) {
    SCOPED_TRACE(origin);
    auto r = Request("POST", b.Url("/support/send"),
                     {std::string("Origin: ") + origin, "Authorization: Bearer " + Backend::AnonymousToken()},
                     R"({"message":"x","ticket":"y"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden origin\n");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "");
    EXPECT_EQ(r.Header("vary"), "Origin");
  }

  // The server's own pages (the console) post with its own origin.
  const std::string self = b.Url("");
  auto own = Request("POST", b.Url("/support/create"),
                     {"Origin: " + self, "Authorization: Bearer " + Backend::AnonymousToken()},
                     R"({"Title":"t","Message":"m"})");
  EXPECT_EQ(own.status, 200) << own.body;
  auto lookalike = Request("POST", b.Url("/support/create"),
                           {"Origin: " + self + ".evil.example", "Authorization: Bearer " + Backend::AnonymousToken()},
                           R"({"Title":"t","Message":"m"})");
  EXPECT_EQ(lookalike.status, 403);

  // A preflight of a listed origin names what it may send; an unlisted one
  // learns nothing.
  auto preflight = Request("OPTIONS", b.Url("/support/send"),
                           {std::string("Origin: ") + kShop, "Access-Control-Request-Method: POST",
                            "Access-Control-Request-Headers: authorization, content-type"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.Header("access-control-allow-origin"), kShop);
  EXPECT_EQ(preflight.Header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(preflight.Header("access-control-allow-methods"), "GET, POST, OPTIONS");
  auto foreign = Request("OPTIONS", b.Url("/support/send"),
                         {"Origin: https://evil.example", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(foreign.Header("access-control-allow-origin"), "");
  EXPECT_EQ(foreign.Header("access-control-allow-methods"), "");

  // Over plain HTTP the session cookie is kept to same-site requests.
  auto created = Request("POST", b.Url("/support/create"),
                         {std::string("Origin: ") + kShop, "Authorization: Bearer " + Backend::AnonymousToken()},
                         R"({"Title":"t","Message":"m"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(created.Header("set-cookie").ends_with("; SameSite=Lax")) << created.Header("set-cookie");
}

}  // namespace
}  // namespace tovane::e2e
