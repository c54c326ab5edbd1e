/*
 * Starts a complete app in the test process and talks to it over loopback HTTP through libcurl.
 * The Backend constructor sets the session key before the app starts, and the token helpers then
 * sign with that same key, so their tokens fit the running server. Plain requests block in Request
 * and return everything in an HttpResponse. A stream instead runs on its own thread, which fills a
 * mutex-guarded State and wakes the waiting methods through its condition variable. Stopping a
 * stream sets an atomic flag that the libcurl callbacks poll, then joins the thread.
 */
#include "e2e/backend.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "app/admin.hpp"
#include "jwt/jwt.hpp"

namespace tovane::e2e {
namespace {

constexpr const char* kKey = "end-to-end test key";

// libcurl treats a return value other than the byte count it passed as a write error and aborts
// the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// libcurl hands over one header line per call. The status line has no colon and is skipped, so
// "Content-Type: text/plain\r\n" is stored as "content-type" with the value "text/plain". Repeated
// headers each keep their own entry in the multimap.
size_t CollectHeader(char* p, size_t size, size_t n, void* ud) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(ud)->emplace(name, value);
  }
  return size * n;
}

}  // namespace

HttpResponse Request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     const std::string& body) {
  HttpResponse r;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  // An empty "Expect:" stops libcurl from announcing larger bodies with "Expect: 100-continue" and
  // waiting for the server's go-ahead.
  hl = curl_slist_append(hl, "Expect:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This changes only the method word on the request line; whether a body is sent depends on
  // POSTFIELDS below.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST" || method == "PUT") {
    // libcurl keeps this pointer without copying, so `body` must outlive the transfer. The
    // explicit size lets zero bytes through, and an empty POST or PUT still goes out with a length
    // of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (method == "OPTIONS" || method == "GET") curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(c);
  // The error buffer can stay empty on failure, so the generic text for the code fills in. Status
  // remains 0 when no response arrived at all.
  if (rc != CURLE_OK) r.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// `mu` guards frames, status and ended; `stop` is atomic because the callbacks read it without the
// lock. `pending` holds the bytes after the last complete frame.
struct StreamClient::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  std::string pending;
  long status = 0;
  bool ended = false;
  std::atomic<bool> stop{false};
  CURL* curl = nullptr;
};

StreamClient::StreamClient(std::string url) : state_(std::make_shared<State>()) {
  auto st = state_;
  thread_ = std::thread([st, url] {
    CURL* c = curl_easy_init();
    st->curl = c;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, st.get());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
          auto* s = static_cast<State*>(ud);
          // Returning 0 for a non-empty chunk makes libcurl end the transfer.
          if (s->stop) return 0;
          std::lock_guard lk(s->mu);
          long code = 0;
          curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
          s->status = code;
          s->pending.append(p, size * n);
          // Chunks need not match frames. With "data: a\n\ndata: b" pending, "a" is stored and
          // "data: b" waits for its blank line. A block that does not start with "data: " is
          // dropped.
          for (auto end = s->pending.find("\n\n"); end != std::string::npos; end = s->pending.find("\n\n")) {
            std::string frame = s->pending.substr(0, end);
            s->pending.erase(0, end + 2);
            if (frame.rfind("data: ", 0) == 0) s->frames.push_back(frame.substr(6));
          }
          s->cv.notify_all();
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, st.get());
    // Progress callbacks are off by default. libcurl also calls them while no data arrives, so
    // Stop can end a silent stream.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        c, CURLOPT_XFERINFOFUNCTION, +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<State*>(ud)->stop ? 1 : 0;
        });
    curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(c);
    std::lock_guard lk(st->mu);
    // Covers a response without a body, for which the write callback never ran. Status and `ended`
    // change under one lock, so a waiter that sees the end also sees the final status.
    st->status = code;
    st->ended = true;
    st->cv.notify_all();
  });
}

StreamClient::~StreamClient() { Stop(); }

// Can be called repeatedly, since a joined thread is no longer joinable; the destructor relies on
// this.
void StreamClient::Stop() {
  state_->stop = true;
  if (thread_.joinable()) thread_.join();
}

bool StreamClient::WaitFrames(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  // The end of the stream also wakes the wait, so the count is checked again: asking for 3 frames
  // of a stream that ended after 2 gives false at once.
  return state_->cv.wait_for(lk, limit, [&] { return state_->frames.size() >= n || state_->ended; }) &&
         state_->frames.size() >= n;
}

// Status is recorded with the first body bytes or at the end of the transfer, not when the headers
// arrive. The result is 0 if neither happened in time or the connection failed.
long StreamClient::WaitStatus(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, limit, [&] { return state_->status != 0 || state_->ended; });
  return state_->status;
}

bool StreamClient::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [&] { return state_->ended; });
}

std::vector<std::string> StreamClient::Frames() {
  std::lock_guard lk(state_->mu);
  return state_->frames;
}

Backend::Backend(const std::function<void(app::Settings&)>& tweak,
                 const std::function<void(app::Options&)>& tweak_options) {
  jwt::SetSessionKey(kKey);
  app::Options o;
  // Port 0 lets the system pick a free port; WaitListening below reports which one.
  o.NumberPortLocal = "0";
  o.LoggerDevMode = false;
  o.MongoDbTable = "profile";
  o.MongoCollections = "profile,role";
  app::Settings s;
  s.Store = "sqlite";
  s.Blob = "disk";
  s.DataDir = dir_.str();
  s.JwtSecret = kKey;
  // Both hooks run after the defaults, so they can override any of them.
  if (tweak) tweak(s);
  if (tweak_options) tweak_options(o);
  auto a = app::New(Context::Background(), std::any(o), s);
  if (!a) throw std::runtime_error("backend did not start: " + a.error().message);
  app_ = *a;
  auto port = app_->WaitListening(std::chrono::seconds(10));
  if (!port) throw std::runtime_error("backend does not listen");
  port_ = *port;
}

void Backend::Stop() {
  if (app_) app_->Shutdown(std::chrono::seconds(2));
}

Backend::~Backend() {
  Stop();
  // Lets go of the app before `dir_`, which holds its data, is removed.
  app_.reset();
}

std::string Backend::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string Backend::Admin(const std::vector<std::string>& args, int* exit_code) {
  std::ostringstream out, err;
  // Runs in this process on the same data folder. Text written to `err` is not returned, so
  // failure shows through the exit code.
  int rc = app::RunAdmin(args, dir_.str(), out, err);
  if (exit_code) *exit_code = rc;
  return out.str();
}

std::string Backend::MakeUser(const std::string& role) {
  int rc = 0;
  // The command's output, less trailing newlines and spaces, is taken as the new id.
  std::string id = Admin({"profile", "add", "--role", role}, &rc);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (rc != 0 || id.empty()) throw std::runtime_error("profile add failed");
  return id;
}

std::string Backend::AnonymousToken() {
  jwt::JwtAdapter c;
  c.Init();
  return c.Encode().value();
}

std::string Backend::UserToken(const std::string& user) {
  jwt::JwtAdapter c;
  c.Init();
  // The user id must be set before Encode; leaving it out is all that makes AnonymousToken differ.
  c.SetUserID(user);
  return c.Encode().value();
}

TestS3 TestS3::FromEnvironment() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  // Unset variables become "". The order must match the member order in TestS3.
  return {env("TQ_TEST_S3_ENDPOINT"), env("TQ_TEST_S3_ACCESS_KEY"), env("TQ_TEST_S3_SECRET_KEY")};
}

std::unique_ptr<Backend> BackendWithBlob(const std::string& blob) {
  // Any name other than "s3" selects the disk store, and the S3 variables are then not read.
  const bool s3 = blob == "s3";
  return std::make_unique<Backend>([&](app::Settings& s) { s.Blob = s3 ? "s3" : "disk"; },
                                   [&](app::Options& o) {
                                     if (!s3) return;
                                     const TestS3 server = TestS3::FromEnvironment();
                                     o.MinioEndpoint = server.endpoint;
                                     o.MinioAccessKey = server.access_key;
                                     o.MinioSecretKey = server.secret_key;
                                   });
}

// Counts every direct entry of the folder, without descending. A missing spool folder sets `ec`
// and gives 0.
std::size_t SpooledFiles(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(data_dir / "spool", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

}  // namespace tovane::e2e
