// A whole backend on a free port with the embedded stores in a fresh folder,
// and a small HTTP client (libcurl) to talk to it, for end-to-end tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "support/temp_dir.hpp"

namespace tovane::e2e {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string error;                                // transport failure
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

HttpResponse Request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     const std::string& body = "");

// An event stream read on a thread of its own; frames are the "data: "
// values in arrival order.
class StreamClient {
 public:
  explicit StreamClient(std::string url);
  ~StreamClient();
  // Waits until at least `n` frames arrived (or the stream ended); false on timeout.
  bool WaitFrames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the response status is known.
  long WaitStatus(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> Frames();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

class Backend {
 public:
  // `tweak` may change the settings before the backend starts.
  explicit Backend(const std::function<void(app::Settings&)>& tweak = {},
                   const std::function<void(app::Options&)>& tweak_options = {});
  ~Backend();
  std::string Url(const std::string& path) const;
  // Stops the server and waits for its background work (notifications).
  void Stop();
  const std::filesystem::path& DataDir() const { return dir_.path(); }
  // Runs the admin subcommand on this backend's data folder; its output.
  std::string Admin(const std::vector<std::string>& args, int* exit_code = nullptr);

  // Session tokens signed with the backend's key.
  static std::string AnonymousToken();
  static std::string UserToken(const std::string& user);
  // A profile with that role; its id.
  std::string MakeUser(const std::string& role);

 private:
  testing_support::TempDir dir_{"tovane-e2e"};  // removed after the app
  std::shared_ptr<app::App> app_;
  std::uint16_t port_ = 0;
};

// The suite's S3 test server: TQ_TEST_S3_ENDPOINT (host:port, "" when the
// suite has none), TQ_TEST_S3_ACCESS_KEY and TQ_TEST_S3_SECRET_KEY.
struct TestS3 {
  std::string endpoint, access_key, secret_key;
  static TestS3 FromEnvironment();
};

// A backend whose blob store is `blob`: "disk" (the attachment folder) or
// "s3" (the suite's S3 test server, which must be there).
std::unique_ptr<Backend> BackendWithBlob(const std::string& blob);

// The files spooled under a data folder while upload bodies arrive.
std::size_t SpooledFiles(const std::filesystem::path& data_dir);

}  // namespace tovane::e2e
