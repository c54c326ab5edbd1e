// The admin listener: a small HTTP server of its own, apart from the public
// port, for the operator's probes and the metrics scraper.
//
//   GET /healthz  200 "ok" while the process serves
//   GET /readyz   200 "ready" when `ready` says so, else 503 "not ready"
//   GET /metrics  200, every metric in the Prometheus text format 0.0.4
//
// Any other path is 404, any other method on these paths 405. `ready` is
// called on the listener's own threads for each /readyz and may block for a
// moment (it asks the stores). Start() binds at once and serves on a thread
// of its own until Stop() (or destruction). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "http/handler.hpp"

namespace tovane::admin_http {

struct AdminOptions {
  std::string host;  // "" = every interface
  std::uint16_t port = 0;
  std::function<bool()> ready;
};

// Splits "host:port" ("127.0.0.1:9464", "[::1]:9464", ":9464"); an error
// naming the text when it is not of that form.
Result<AdminOptions> ParseAddress(std::string_view text);

// The listener's handler alone (the tests drive it without a socket too).
http::Handler AdminHandler(std::function<bool()> ready);

class AdminServer {
 public:
  static Result<std::unique_ptr<AdminServer>> Start(AdminOptions options);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  std::uint16_t Port() const;
  void Stop();

  struct Impl;

 private:
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovane::admin_http
