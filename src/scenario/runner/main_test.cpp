// The runner's one test: boots the whole backend in this process with the
// scenario's fixed configuration and plays the client act against it.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/config.hpp"
#include "core/lines.hpp"
#include "jwt/jwt.hpp"
#include "scenario/runner/client.hpp"
#include "scenario/runner/runner.hpp"
#include "scenario/scenario.hpp"

namespace tovane::runner {
namespace {

// The fallback applies only when the variable is unset; one set to an empty string yields "".
std::string Env(const char* key, std::string fallback = "") {
  const char* v = std::getenv(key);
  return v ? std::string(v) : fallback;
}

void Say(const std::string& line) { lines::WriteVerbatim(line); }

// The session key of this run: JWT_SECRET, or a random key made for the run.
std::string SessionKey() {
  std::string key = Env("JWT_SECRET");
  if (!key.empty()) return key;
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  // Each byte becomes two digits, high half first, so 0x3f adds "3f" and the 32 bytes give a key
  // of 64 characters.
  for (unsigned char c : raw) {
    key += hex[c >> 4];
    key += hex[c & 15];
  }
  std::cerr << "tovane-scenario: JWT_SECRET is not set; using a random key for this run\n";
  return key;
}

// Guards run_data_dir, which TestTicket sets and RemoveRunData reads and clears.
std::mutex run_data_mu;
std::string run_data_dir;  // the folder this run made, if any

}  // namespace

void RemoveRunData() {
  std::lock_guard lk(run_data_mu);
  // Empty means that no run recorded a folder or that it was already removed, so a repeated call
  // does nothing.
  if (run_data_dir.empty()) return;
  std::error_code ec;
  // The error_code form reports a failed removal through ec instead of throwing, so cleanup does
  // not disturb the exit status.
  std::filesystem::remove_all(run_data_dir, ec);
  run_data_dir.clear();
}

RunnerConfig ScenarioConfig() {
  RunnerConfig rc;
  const std::string mongo = Env("TQ_SCENARIO_MONGO_URI");
  const std::string minio = Env("TQ_SCENARIO_MINIO_EP");
  rc.options.MongoURI = mongo.empty() ? "mongodb://mongo:27017" : mongo;
  rc.options.NumberPortLocal = Env("TQ_SCENARIO_PORT", "1488");
  rc.options.LoggerDevMode = false;
  rc.options.MinioEndpoint = minio.empty() ? "minio:9000" : minio;
  rc.options.MinioAccessKey = Env("TQ_SCENARIO_MINIO_AK");
  rc.options.MinioSecretKey = Env("TQ_SCENARIO_MINIO_SK");
  rc.options.MinioToken = "";
  rc.options.MongoDbTable = "profile";
  rc.options.MongoCollections = "profile,role";
  // Each address variable also selects the kind of store. The two choices are independent, so a
  // Mongo store can be combined with blobs on disk.
  rc.settings.Store = mongo.empty() ? "sqlite" : "mongo";
  rc.settings.Blob = minio.empty() ? "disk" : "s3";
  std::error_code ec;
  // The process ID keeps the folders of runs that are active at the same time apart.
  auto dir = std::filesystem::temp_directory_path(ec) / ("tovane-scenario-" + std::to_string(::getpid()));
  rc.settings.DataDir = dir.string();
  rc.settings.JwtSecret = SessionKey();
  rc.upload_path = Env("TQ_SCENARIO_UPLOAD", "main_test.cpp");
  return rc;
}

void TestTicket() {
  Say("start test");
  Context ctx = Context::Background().WithCancel();
  // The destructor calls Cancel on every way out of this function, including an exception from a
  // step.
  struct CancelAtEnd {
    Context c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancel_at_end{ctx};

  RunnerConfig rc = ScenarioConfig();
  {
    std::lock_guard lk(run_data_mu);
    // Recorded before the backend thread starts, so RemoveRunData knows the folder even when a
    // later step throws.
    run_data_dir = rc.settings.DataDir;
  }
  // The key is set before the visitor's token is encoded and before the backend starts, so both
  // come after the same key is in place.
  jwt::SetSessionKey(rc.settings.JwtSecret);
  client::ClientSettings cs;
  cs.port = std::atoi(rc.options.NumberPortLocal.c_str());
  cs.upload_path = rc.upload_path;
  // A token from the environment is used as it stands, so it must already include the "Bearer "
  // prefix that is added to a generated one.
  cs.token = Env("TQ_SCENARIO_TOKEN");
  if (cs.token.empty()) {
    jwt::JwtAdapter claims;
    claims.Init();
    auto token = claims.Encode();
    if (!token) throw std::runtime_error("cannot make the visitor's token: " + token.error().message);
    cs.token = "Bearer " + *token;
  }

  scenario::Scenario("SupportChat", [&](const std::string&) {
    // The backend task: starts the assembly 3 s in and keeps it for the
    // rest of the process.
    std::thread([ctx, rc] {
      // ctx and rc are captured by value because this detached thread can outlive the locals of
      // TestTicket.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      Say("start service");
      auto app = app::New(ctx, std::any(rc.options), rc.settings);
      if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        // Ends the whole process at once, without destructors or a test summary, since the client
        // act has nothing to talk to.
        std::_Exit(1);
      }
      static std::shared_ptr<app::App> keep;  // serves until the process ends
      keep = *app;
    }).detach();
    // The backend begins 3 s in, so this leaves it about 2 s to start listening. The delay is the
    // only thing that orders the two; no readiness signal is awaited.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    scenario::Act("client", [&] { client::RunClientAct(cs); });
  });
}

}  // namespace tovane::runner
