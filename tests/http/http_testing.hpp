// Test support for the HTTP server and the adapters: a server on a free
// loopback port served by a thread of its own, and a raw HTTP/1.1 client over
// a blocking socket that reads responses piece by piece (for streams), so
// tests see exactly the bytes that went out. Every read waits on a condition
// with a time limit. Neither is thread-safe; one test thread uses each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tovane::http::testing {

using namespace std::chrono_literals;

// A Server on 127.0.0.1 and a free port, serving until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return server_->Port(); }
  Server& Get() { return *server_; }
  // Stops the server (see Server::Shutdown) and waits for Serve() to return.
  Status Stop(std::chrono::milliseconds grace);
  // What Serve() returned, once it has.
  std::optional<Status> ServeResult();

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<Status> result_;
};

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;                                          // de-chunked
  bool chunked = false;

  std::optional<std::string> Header(std::string_view name) const;
  int HeaderCount(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view bytes);
  // Reads one whole response (Content-Length, chunked, or until close).
  // nullopt when the connection closed or the time ran out first.
  std::optional<Response> ReadResponse(std::chrono::milliseconds limit = 5000ms);
  // Reads the status line and headers only; the body is then read with
  // ReadBodyUntil (de-chunked when chunked).
  std::optional<Response> ReadHead(std::chrono::milliseconds limit = 5000ms);
  // Reads body bytes until the body read so far contains `needle`; returns
  // the body so far (also when the time ran out or the connection closed).
  std::string ReadBodyUntil(std::string_view needle, std::chrono::milliseconds limit = 5000ms);
  // Body bytes received so far, without waiting.
  const std::string& BodySoFar() const { return body_; }
  // Whether the last chunk ("0\r\n\r\n") of a chunked body arrived.
  bool BodyEnded() const { return body_ended_; }
  // Waits until the server closes the connection; true if it did in time.
  bool WaitClosed(std::chrono::milliseconds limit = 5000ms);
  // Whether a byte arrives within `limit` (used to show that none does).
  bool AnyBytesWithin(std::chrono::milliseconds limit);
  void Close();
  // Half-closes the sending side (the server sees end of input).
  void ShutdownWrite();

 private:
  bool Fill(std::chrono::steady_clock::time_point until);  // reads more raw bytes
  void DecodeChunks();

  int fd_ = -1;
  bool eof_ = false;
  std::string raw_;  // bytes not yet consumed
  bool in_body_ = false;
  bool chunked_ = false;
  std::string body_;
  bool body_ended_ = false;
};

// A request text with Host and, when `body` is given, Content-Length.
std::string RequestText(std::string_view method, std::string_view target, std::string_view body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {});

using TempDir = testing_support::TempDir;

// Waits until `cond` holds or `limit` passes; the last value of `cond`.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  return testing_support::WaitUntil(cond, limit);
}

// Captures what the process writes to standard output (or another
// descriptor: 2 for the server's own log lines) while it lives; Text()
// flushes and reads it so far.
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();
  std::string Text();

 private:
  int fd_ = 1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace tovane::http::testing
