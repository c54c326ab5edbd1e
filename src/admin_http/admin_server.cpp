/*
 * Answers liveness, readiness and metrics requests on a listener of its own. ParseAddress turns
 * text into the host and port that Start hands to the HTTP server, together with a handler wrapped
 * around the readiness callback. Start then runs the server's blocking Serve call on a separate
 * thread, and Stop, which the destructor also calls, shuts the server down and joins that thread.
 */
#include "admin_http/admin_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <mutex>

#include "http/server.hpp"
#include "metrics/metrics.hpp"

namespace tovane::admin_http {

namespace {

// Takes the callback's shared_ptr by value, so the coroutine frame keeps the callable alive while
// suspended, even if the handler is gone.
boost::asio::awaitable<void> Serve(std::shared_ptr<const std::function<bool()>> ready, http::ResponseWriter& w,
                                   http::Request& r) {
  const bool known = r.path == "/healthz" || r.path == "/readyz" || r.path == "/metrics";
  if (!known) {
    http::Error(w, "404 page not found", 404);
    co_return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    http::Error(w, "method not allowed", 405);
    co_return;
  }
  w.Header().Set("Cache-Control", "no-store");
  if (r.path == "/healthz") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok\n");
  } else if (r.path == "/readyz") {
    // An empty callback counts as not ready and gives 503; calling it would throw
    // std::bad_function_call.
    const bool is_ready = *ready && (*ready)();
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(is_ready ? 200 : 503);
    (void)w.Write(is_ready ? "ready\n" : "not ready\n");
  } else {
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    (void)w.Write(metrics::Exposition());
  }
}

}  // namespace

Result<AdminOptions> ParseAddress(std::string_view text) {
  auto bad = [&] {
    return Error(ErrorKind::kInvalidArgument, "TQ_ADMIN_ADDR: not host:port: \"" + std::string(text) + "\"");
  };
  // Splits at the last colon, so "[::1]:9090" gives "[::1]" and "9090". An unbracketed host with a
  // colon left in it, as from "::1:80", is refused; an empty host passes.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return bad();
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "80x". Port 0
  // passes, 65536 does not.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return bad();
  AdminOptions o;
  o.host = std::string(host);
  o.port = static_cast<std::uint16_t>(value);
  return o;
}

http::Handler AdminHandler(std::function<bool()> ready) {
  auto shared = std::make_shared<const std::function<bool()>>(std::move(ready));
  return [shared](http::ResponseWriter& w, http::Request& r) { return Serve(shared, w, r); };
}

struct AdminServer::Impl {
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::once_flag stopped;
};

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AdminServer::~AdminServer() { Stop(); }

Result<std::unique_ptr<AdminServer>> AdminServer::Start(AdminOptions options) {
  http::ServerOptions so;
  so.address = options.host;
  so.port = options.port;
  so.io_threads = 2;  // a slow readiness probe leaves the other paths answering
  so.max_body_bytes = 4096;
  so.header_timeout = std::chrono::seconds(10);
  auto server = http::Server::Listen(so, AdminHandler(std::move(options.ready)));
  if (!server) return Error(server.error().kind, "admin listener: " + server.error().message);
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(*server);
  // The raw pointer stays valid because Impl owns the server and Stop joins the thread before Impl
  // is destroyed.
  http::Server* raw = impl->server.get();
  impl->thread = std::thread([raw] { (void)raw->Serve(); });
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

std::uint16_t AdminServer::Port() const { return impl_->server->Port(); }

void AdminServer::Stop() {
  if (!impl_) return;
  // Concurrent callers wait here until the first has finished; later calls do nothing.
  std::call_once(impl_->stopped, [&] {
    (void)impl_->server->Shutdown(std::chrono::seconds(1));
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace tovane::admin_http
