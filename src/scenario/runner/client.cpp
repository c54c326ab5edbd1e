/*
 * Plays a visitor's chat with libcurl and checks the answers through GoogleTest expectations. The
 * ticket step fills the token and ticket that the later steps send, so the steps must run in
 * order. Plain requests block in Post on the calling thread, while StreamReader runs its transfer
 * on a detached thread and passes each frame through FrameQueue. The message step takes one frame
 * from that queue and compares it with the text it sent.
 */
#include "scenario/runner/client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "model/records.hpp"
#include "scenario/runner/frames.hpp"
#include "scenario/scenario.hpp"

namespace tovane::client {
namespace {

// One line of the act's own output, which the scenario's checks read: `head`
// and `value` as they are (the value up to a NUL byte, where a C string
// ends), through the line sink.
void Say(std::string_view head, std::string_view value = {}) {
  std::string line(head);
  line += value.substr(0, value.find('\0'));
  lines::WriteVerbatim(line);
}

// An unbuffered queue of frames: a send waits until the receiver takes it.
class FrameQueue {
 public:
  // The first wait keeps an earlier frame from being overwritten, and the second holds the sender
  // until Receive has emptied the slot. Neither has a time limit, so a frame that nobody receives
  // parks the sending thread.
  void Send(std::string frame) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_; });
    item_ = std::move(frame);
    full_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !full_; });
  }
  // Waits up to `limit` for a frame and returns nullopt when none came, leaving the queue as it
  // was. Clearing full_ and notifying is what releases the sender from its second wait.
  std::optional<std::string> Receive(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return full_; })) return std::nullopt;
    std::string v = std::move(item_);
    full_ = false;
    cv_.notify_all();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string item_;
  bool full_ = false;
};

// The outcome of one Post. transport_error is filled only when code is not CURLE_OK, and status
// stays 0 when no response arrived, so callers look at code before they judge status.
struct Response {
  CURLcode code = CURLE_OK;
  std::string transport_error;
  long status = 0;
  std::string authorization;  // the Authorization response header
  std::string body;
};

// libcurl may deliver the body in several pieces, so each is appended. Returning a count other
// than size * n would make libcurl abort the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Keeps the Authorization header of the final response.
size_t CollectHeader(char* p, size_t size, size_t n, void* ud) {
  std::string_view line(p, size * n);
  auto* r = static_cast<Response*>(ud);
  constexpr std::string_view kName = "authorization:";
  if (line.size() > kName.size()) {
    // Header names are case-insensitive in HTTP. A line "Authorization: abc\r\n" is stored as
    // "abc", and a later match replaces an earlier one.
    if (text::EqualsIgnoreCase(line.substr(0, kName.size()), kName)) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      r->authorization = std::string(v);
    }
  }
  return size * n;
}

// Sends one blocking POST and reports failure in the Response instead of throwing. An HTTP error
// status still counts as a successful transfer here, with code CURLE_OK.
Response Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body) {
  Response r;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  bool has_type = false;
  for (const auto& h : headers) {
    hl = curl_slist_append(hl, h.c_str());
    if (h.rfind("Content-Type:", 0) == 0) has_type = true;
  }
  if (!has_type) hl = curl_slist_append(hl, "Content-Type:");  // no content type unless given
  // A header name with nothing after the colon tells libcurl to leave that header out. Without
  // this line a larger body could be held back while libcurl waits for a "100 Continue" answer.
  hl = curl_slist_append(hl, "Expect:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so body must stay alive until the transfer ends. The
  // explicit size on the next line lets an uploaded file contain NUL bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  r.code = curl_easy_perform(c);
  // libcurl does not fill the error buffer for every failure, so the generic text for the code
  // stands in when it is empty.
  if (r.code != CURLE_OK) r.transport_error = errbuf[0] ? errbuf : curl_easy_strerror(r.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// The stream-reader task: reads the event stream, hands each frame over the
// queue and prints it.
class StreamReader {
 public:
  StreamReader(std::string url, FrameQueue& frames) : url_(std::move(url)), frames_(frames) {}

  // Starts reading on a thread of its own; returns the status once the
  // response headers arrived (0 on a transport failure).
  long Start(std::string* transport_error) {
    thread_ = std::thread([this] { Run(); });
    thread_.detach();  // outlives the act, like the stream's connection
    std::unique_lock lk(mu_);
    // This wait ends on success and on failure alike: OnHeader publishes at the end of the
    // headers, and Run publishes again after the transfer in case OnHeader never did.
    cv_.wait(lk, [&] { return status_known_; });
    if (transport_error) *transport_error = error_;
    return status_;
  }

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<StreamReader*>(ud);
    std::string_view line(p, size * n);
    if (line == "\r\n" || line == "\n") {  // end of the header block
      long code = 0;
      curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx answers also end with a blank line; skipping them makes Start report the final
      // status.
      if (code >= 200) self->Publish(code, "");
    }
    return size * n;
  }
  static size_t OnData(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<StreamReader*>(ud);
    // Returning 0 for a non-empty piece makes libcurl stop with CURLE_WRITE_ERROR, which is how a
    // stopped scanner ends the transfer.
    return self->scanner_.Feed(std::string_view(p, size * n)) ? size * n : 0;
  }
  void Publish(long status, std::string err) {
    std::lock_guard lk(mu_);
    // The first result wins. Run publishes unconditionally after the transfer, and this check
    // keeps that call from replacing a status or error that Start may already have returned.
    if (status_known_) return;
    status_ = status;
    error_ = std::move(err);
    status_known_ = true;
    cv_.notify_all();
  }
  void Run() {
    curl_ = curl_easy_init();
    curl_slist* hl = nullptr;
    hl = curl_slist_append(hl, "Accept: text/event-stream");
    hl = curl_slist_append(hl, "Cache-Control: no-cache");
    hl = curl_slist_append(hl, "Connection: keep-alive");
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    // Blocks for as long as the stream stays open; the callbacks run on this same thread, so curl_
    // and scanner_ need no lock.
    CURLcode rc = curl_easy_perform(curl_);
    // A write error is left out because it means that the scanner refused the data; its own error
    // is printed below.
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) Publish(0, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    Publish(code, "");
    // Only a clean end flushes the scanner, so the remains of a broken transfer are not handed out
    // as a frame.
    if (rc == CURLE_OK) scanner_.Finish();
    if (scanner_.Err()) {
      Say("scanner.Err() ", *scanner_.Err());
      if (*scanner_.Err() == kTokenTooLong) Say("toolong");
    }
    curl_slist_free_all(hl);
    curl_easy_cleanup(curl_);
  }

  std::string url_;
  FrameQueue& frames_;
  // The copy is taken first because Send consumes the token. The line is printed only after the
  // receiver has taken the frame, and returning true keeps the scanner going.
  FrameScanner scanner_{[this](std::string token) {
    std::string shown = token;
    frames_.Send(std::move(token));
    Say("data from ", shown);
    return true;
  }};
  CURL* curl_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // This flag, status_ and error_ pass from the reader thread to Start under mu_.
  bool status_known_ = false;
  long status_ = 0;
  std::string error_;
};

// Builds 30 hexadecimal digits, each from the low four bits of one random draw. The file content
// is not searched for the boundary; its length is what makes a clash improbable.
std::string RandomBoundary() {
  std::random_device rd;
  std::ostringstream os;
  for (int i = 0; i < 30; ++i) os << std::hex << (rd() & 0xf);
  return os.str();
}

// Returns the extension with its dot, or "" when there is none. "main_test.cpp" gives ".cpp",
// while "/a.b/file" gives "" because its last dot lies before the last slash.
std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

void RunClientAct(const ClientSettings& settings) {
  Say("client");
  const std::string base = "http://127.0.0.1:" + std::to_string(settings.port);

  // The first step sets token and ticket, and the later steps capture them by reference.
  std::string token;
  model::Message unused;
  std::string ticket;
  static FrameQueue frames;  // the reader task outlives the act

  scenario::Test("CreateTicket", [&] {
    std::string body = R"({"Title":"TestTitle","Message":"test"})";
    Response r = Post(base + "/support/create", {"Authorization: " + settings.token}, body);
    if (r.code != CURLE_OK) {
      EXPECT_EQ(r.transport_error, "") << "create: transport failure";
      // scenario::Test does not catch, so this exception leaves RunClientAct and skips the
      // remaining steps, which could not work without a ticket.
      throw std::runtime_error("NotAccepted");
    }
    if (r.status != 200) throw std::runtime_error("NotAccepted");
    token = r.authorization;
    auto parsed = json::ParseFirstValue(r.body);
    EXPECT_TRUE(parsed.ok()) << r.body;
    // The type checks come before the accessors, so an unexpected reply becomes a recorded
    // failure. The act then goes on with an empty ticket.
    if (parsed.ok() && parsed->is_object() && parsed->as_object().contains("Ticket") &&
        parsed->as_object().at("Ticket").is_string()) {
      ticket = std::string(parsed->as_object().at("Ticket").as_string());
    } else {
      ADD_FAILURE() << "create: no ticket in " << r.body;
    }
  });

  scenario::Test("subscribe for tiket", [&] {
    std::string url = base + "/support/ticket?Authorization=" + token + "&ticket=" + ticket;
    auto* reader = new StreamReader(url, frames);  // lives until the process ends
    std::string err;
    // Start returns once the stream has answered, so the next step posts its message only after
    // the subscription request got its response.
    long status = reader->Start(&err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(status, 200);
  });

  scenario::Test("send message", [&] {
    std::string body = R"({"message":"test","ticket":")" + ticket + R"(","files":null,"lang":"ru"})";
    Response r = Post(base + "/support/send", {"Authorization: " + token}, body);
    EXPECT_EQ(r.transport_error, "");
    if (r.code != CURLE_OK) return;
    EXPECT_EQ(r.status, 200);
    auto reply = json::ParseFirstValue(r.body);
    // The reply may be JSON null or a message; the text itself is checked on the streamed frame
    // below.
    EXPECT_TRUE(reply.ok() && (reply->is_null() || model::MessageFromJson(*reply).ok())) << r.body;
    auto frame = frames.Receive(std::chrono::seconds(30));
    EXPECT_TRUE(frame.has_value()) << "no frame arrived on the conversation stream";
    if (!frame) return;
    auto parsed = json::ParseFirstValue(*frame);
    EXPECT_TRUE(parsed.ok()) << *frame;
    if (!parsed) return;
    auto msg = model::MessageFromJson(*parsed);
    EXPECT_TRUE(msg.ok()) << *frame;
    if (msg) EXPECT_EQ(msg->Message, "test");
  });

  scenario::Test("send file", [&] {
    std::string boundary = RandomBoundary();
    std::string field = "f" + Extension(settings.upload_path);
    std::string content;
    // Opening for both input and output requires an existing, writable file and never creates one.
    // If it fails, the failure is recorded and the upload continues with empty content.
    std::ifstream in(settings.upload_path, std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_TRUE(in.is_open()) << "open " << settings.upload_path;
    if (in) {
      std::ostringstream os;
      os << in.rdbuf();
      content = os.str();
    }
    // Each part starts with "--" and the boundary, and a blank line ends its headers. The CRLF
    // after the content belongs to the next delimiter, not to the file, and the final delimiter
    // carries an extra "--".
    std::string body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + field + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += content + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"ticket\"\r\n\r\n";
    body += ticket + "\r\n";
    body += "--" + boundary + "--\r\n";
    Response r = Post(base + "/support/sendFiles",
                      {"Content-Type: multipart/form-data; boundary=" + boundary, "Authorization: " + token}, body);
    EXPECT_EQ(r.transport_error, "");
    if (r.code != CURLE_OK) return;
    EXPECT_EQ(r.status, 200);
    Say("resp files <nil> ", r.body);
  });
}

}  // namespace tovane::client
