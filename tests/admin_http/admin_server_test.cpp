/*
 * Tests the admin listener from outside: address parsing first, then a real server on a loopback
 * port asked through libcurl. Fetch reduces each exchange to an Answer, and its status 0 stands
 * for a request that got no complete answer.
 */
#include "admin_http/admin_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "metrics/metrics.hpp"

namespace tovane::admin_http_test {
namespace {

struct Answer {
  long status = 0;
  std::string body;
  std::string content_type;
};

// A failed transfer leaves the status at 0, which the check after Stop relies on.
Answer Fetch(const std::string& method, const std::string& url) {
  Answer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    // The string belongs to the handle, so it is copied before the cleanup below.
    if (ct) a.content_type = ct;
  }
  curl_easy_cleanup(c);
  return a;
}

TEST(AdminAddress, HostAndPortOrAnErrorNamingTheSetting) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  // An IPv6 host needs brackets, which are dropped from the result: "[::1]:9464" gives "::1",
  // while "::1:9464" is refused. An empty host and port 0 are accepted; 65536 is one above the
  // largest port.
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"[::1]:9464", true, "::1", 9464}, {":9464", true, "", 9464},
      {"localhost:0", true, "localhost", 0},       {"127.0.0.1", false, "", 0},       {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},           {"127.0.0.1:94a", false, "", 0},   {"::1:9464", false, "", 0},
  };
  for (const Case& c : cases) {
    auto r = admin_http::ParseAddress(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.error().message.find("TQ_ADMIN_ADDR"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
  }
}

TEST(AdminServer, AnswersHealthReadinessAndMetricsOnItsOwnPort) {
  std::atomic<bool> ready{true};
  // Port 0 lets the system pick a free port, so the base URL has to come from Port(). The callback
  // reads `ready` at call time, which lets the test flip readiness while the server runs.
  auto server = admin_http::AdminServer::Start({"127.0.0.1", 0, [&] { return ready.load(); }});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());
  metrics::Count("admin_test_hits_total");

  auto health = Fetch("GET", base + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  EXPECT_EQ(Fetch("GET", base + "/readyz").status, 200);
  ready = false;
  auto not_ready = Fetch("GET", base + "/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, "not ready\n");
  EXPECT_EQ(Fetch("GET", base + "/healthz").status, 200) << "health does not depend on readiness";

  auto m = Fetch("GET", base + "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The exact value 1 holds only while nothing else in this process counts under this name.
  EXPECT_NE(m.body.find("# TYPE admin_test_hits_total counter\nadmin_test_hits_total 1\n"), std::string::npos)
      << m.body;
  metrics::Count("admin_test_hits_total");
  EXPECT_NE(Fetch("GET", base + "/metrics").body.find("admin_test_hits_total 2\n"), std::string::npos);

  struct Case {
    std::string method, path;
    long status;
  };
  // Unknown paths give 404, also below a known one; a known path with another method gives 405.
  for (const Case& c : {Case{"GET", "/", 404}, Case{"GET", "/support/send", 404}, Case{"GET", "/metrics/x", 404},
                        Case{"POST", "/metrics", 405}, Case{"DELETE", "/healthz", 405}}) {
    EXPECT_EQ(Fetch(c.method, base + c.path).status, c.status) << c.method << " " << c.path;
  }

  (*server)->Stop();
  EXPECT_EQ(Fetch("GET", base + "/healthz").status, 0) << "still answering after Stop";
}

TEST(AdminServer, ABusyPortIsAnErrorNamingTheListener) {
  // No readiness callback is set here, and the start must still succeed.
  auto first = admin_http::AdminServer::Start({"127.0.0.1", 0, {}});
  ASSERT_TRUE(first.ok());
  // The first server is still alive and holds the port, so this start has to fail.
  auto second = admin_http::AdminServer::Start({"127.0.0.1", (*first)->Port(), {}});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("admin listener"), std::string::npos) << second.error().message;
}

}  // namespace
}  // namespace tovane::admin_http_test
