// Readiness follows the stores: the whole backend on the cluster store,
// driven by libmongoc against the wire-level MongoDB stand-in, answers
// /readyz 200 while the stand-in serves and 503 once it is gone, while
// /healthz stays 200.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "jwt/jwt.hpp"
#include "mongo_standin/standin.hpp"
#include "support/temp_dir.hpp"

namespace tovane::app {
namespace {

long Status(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

// Polls `url` until it answers `want` or `limit` passes; the last status.
long WaitStatus(const std::string& url, long want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  long got = 0;
  while (std::chrono::steady_clock::now() < end) {
    got = Status(url);
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

TEST(Readiness, FollowsTheClusterStoreAndEndsWithTheStop) {
  testing::MongoStandIn standin(testing::MongoStandIn::Options{.replica_set = true});
  const tovane::testing_support::TempDir folder("tovane-ready");
  const std::filesystem::path dir = folder.path();
  Options o;
  o.NumberPortLocal = "0";
  o.MongoURI = standin.Uri();
  Settings s;
  s.Store = std::string(kStoreMongo);
  s.Blob = std::string(kBlobDisk);
  s.DataDir = dir.string();
  s.JwtSecret = "readiness-key";
  s.AdminAddr = "127.0.0.1:0";
  jwt::SetSessionKey(s.JwtSecret);
  auto started = New(Context::Background(), std::any(o), s);
  ASSERT_TRUE(started) << started.error().message;
  std::shared_ptr<App> app = *started;
  ASSERT_TRUE(app->WaitListening(std::chrono::seconds(10)));
  ASSERT_TRUE(app->AdminPort());
  const std::string admin = "http://127.0.0.1:" + std::to_string(*app->AdminPort());

  EXPECT_EQ(WaitStatus(admin + "/readyz", 200, std::chrono::seconds(10)), 200);
  standin.Stop();
  EXPECT_EQ(WaitStatus(admin + "/readyz", 503, std::chrono::seconds(15)), 503);
  EXPECT_EQ(Status(admin + "/healthz"), 200);

  app->Shutdown(std::chrono::seconds(1));
  EXPECT_EQ(Status(admin + "/healthz"), 0) << "the admin listener outlived the stop";
  app.reset();
}

}  // namespace
}  // namespace tovane::app
