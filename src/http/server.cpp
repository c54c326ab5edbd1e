// The listener and lifecycle of the HTTP server; the connections themselves
// are in connection.hpp. Nothing of Beast or Asio leaves src/http except
// through http/streaming.hpp and http/blocking.hpp (awaitable).
//
// Threads: one io_context per I/O thread, each run by that thread alone;
// connections are dealt to them in turn. A connection's coroutines therefore
// never move between threads, which is also what keeps clang 16's coroutine
// code sound: it may keep a thread-local address across a co_await, and a
// coroutine resumed on another thread then corrupts that thread's state
// (Asio's handler memory), as a shared multi-threaded io_context showed under
// load. Blocking work and other threads only post to a connection's context.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <sys/resource.h>

#include "core/lines.hpp"
#include "http/server_internal.hpp"

namespace tovane::http {

using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Descriptors kept back from the connection ceiling for the store, the
// files and the listener.
constexpr std::size_t kReservedDescriptors = 64;

std::size_t DefaultConnectionCeiling() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1'000'000;
  auto soft = static_cast<std::size_t>(rl.rlim_cur);
  return soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
}

bool OutOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

bool TransientAcceptError(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR || v == EAGAIN ||
          v == EPROTO || v == EPERM);
}

// "open prod.crt: no such file or directory" when a file cannot be read.
Status CheckReadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return tovane::Error(ErrorKind::kNotFound, "open " + path + ": " + why);
  }
  std::fclose(f);
  return Ok();
}

}  // namespace

Status Server::Impl::Bind() {
  std::size_t n = options.io_threads ? options.io_threads : std::max(1u, std::thread::hardware_concurrency());
  if (options.max_connections == 0) options.max_connections = DefaultConnectionCeiling();
  for (std::size_t i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *ios[0];
  if (options.tls) {
    if (auto st = CheckReadable(options.cert_file); !st) return st;
    if (auto st = CheckReadable(options.key_file); !st) return st;
    ssl.emplace(asio::ssl::context::tls_server);
    ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    error_code ec;
    ssl->use_certificate_chain_file(options.cert_file, ec);
    if (ec) return tovane::Error("tls: loading " + options.cert_file + ": " + ec.message());
    ssl->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
    if (ec) return tovane::Error("tls: loading " + options.key_file + ": " + ec.message());
    if (SSL_CTX_check_private_key(ssl->native_handle()) != 1)
      return tovane::Error("tls: private key does not match public key");
  }

  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (options.address.empty()) {
    endpoints.emplace_back(tcp::v6(), options.port);
    endpoints.emplace_back(tcp::v4(), options.port);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(options.address, std::to_string(options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec)
      return tovane::Error("listen tcp " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  auto lower = [](std::string m) {
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
  };
  std::string last_error = "no address to listen on";
  for (const auto& ep : endpoints) {
    tcp::acceptor a(io);
    a.open(ep.protocol(), ec);
    if (ec) {
      last_error = "socket: " + lower(ec.message());
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && options.address.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last_error = "bind: " + lower(ec.message());
      if (ec == asio::error::address_in_use) break;  // another family would only hide it
      continue;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = "listen: " + lower(ec.message());
      continue;
    }
    port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    return Ok();
  }
  return tovane::Error(ErrorKind::kUnavailable,
                       "listen tcp " + options.address + ":" + std::to_string(options.port) + ": " + last_error);
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  asio::steady_timer pause(*ios[0]);
  std::size_t next = 0;
  bool paused = false;  // at the ceiling or out of descriptors, logged once
  for (;;) {
    if (OpenCount() >= options.max_connections) {
      if (!paused) {
        std::cerr << "http: connection ceiling reached: " << options.max_connections
                  << " open connections; accepting paused" << std::endl;
        paused = true;
      }
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      if (stopping.load()) co_return;
      continue;
    }
    tcp::socket sock(*ios[next % ios.size()]);
    tcp::endpoint peer;  // from the accept itself: no lookup of the address later
    auto [ec] = co_await acceptor->async_accept(sock, peer, kTuple);
    if (stopping.load()) {
      error_code ignored;
      sock.close(ignored);
      co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (TransientAcceptError(ec)) {
        if (OutOfDescriptors(ec) && !paused) {
          std::cerr << "http: out of file descriptors with " << OpenCount() << " open connections; accepting paused"
                    << std::endl;
          paused = true;
        }
        pause.expires_after(backoff);
        co_await pause.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      {
        std::lock_guard lk(mu);
        serve_failure = tovane::Error(ErrorKind::kUnavailable, "accept: " + ec.message());
      }
      stopping = true;
      base.Cancel();
      for (auto& c : Live()) c->ForceClose();
      StopIo();
      co_return;
    }
    ++next;
    backoff = std::chrono::milliseconds(5);
    if (paused) {
      std::cerr << "http: accepting resumed with " << OpenCount() << " open connections" << std::endl;
      paused = false;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (ssl) {
      SpawnTlsConnection(*this, std::move(sock), peer);
    } else {
      SpawnConnection(*this, std::move(sock), peer);
    }
  }
}

Status Server::Impl::Serve() {
  {
    std::lock_guard lk(mu);
    if (serve_started) return tovane::Error("http: Serve called twice");
    serve_started = true;
    if (stopping.load()) return Ok();
    serving = true;
  }
  asio::co_spawn(*ios[0], AcceptLoop(), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;  // idle contexts wait for work
  for (auto& c : ios) keep.push_back(asio::make_work_guard(*c));
  // The I/O threads write their diagnostic lines in batches, each its own
  // on a timer of its own loop (no other thread wakes to write them); each
  // thread's are out once it stops serving.
  auto serve = [](asio::io_context& io) {
    asio::steady_timer write_out(io);
    bool armed = false;
    lines::BatchedThread batched([&] {
      if (armed) return;
      armed = true;
      write_out.expires_after(lines::kBatchDelay);
      write_out.async_wait([&armed](const boost::system::error_code& ec) {
        if (ec) return;  // the loop is gone: its thread wrote its lines out as it ended
        armed = false;
        lines::WriteOutBatch();
      });
    });
    io.run();
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < ios.size(); ++i) threads.emplace_back([this, i, serve] { serve(*ios[i]); });
  serve(*ios[0]);
  for (auto& t : threads) t.join();
  std::lock_guard lk(mu);
  serving = false;
  cv.notify_all();
  return serve_failure;
}

Status Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lk(mu);
  if (shutdown_started) {
    cv.wait(lk, [&] { return shutdown_done; });
    return shutdown_result;
  }
  shutdown_started = true;
  lk.unlock();

  stopping = true;
  asio::post(*ios[0], [this] {
    error_code ec;
    if (acceptor) acceptor->close(ec);
  });
  base.Cancel();
  for (auto& c : Live()) c->CloseIfIdle();

  Status result;
  lk.lock();
  bool idle = cv.wait_for(lk, grace, [&] { return conns.empty() || !serving; });
  if (!idle || !conns.empty()) {
    std::size_t left = conns.size();
    lk.unlock();
    for (auto& c : Live()) c->ForceClose();
    lk.lock();
    cv.wait_for(lk, std::chrono::seconds(1), [&] { return conns.empty() || !serving; });
    if (left > 0)
      result = tovane::Error(ErrorKind::kCanceled, "http: shutdown: " + std::to_string(left) +
                                                       " connection(s) still active after the grace period");
  }
  lk.unlock();
  StopIo();
  lk.lock();
  shutdown_result = result;
  shutdown_done = true;
  cv.notify_all();
  return result;
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  if (auto st = impl->Bind(); !st) return st.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->serving; });
}

std::uint16_t Server::Port() const { return impl_->port; }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(std::chrono::milliseconds grace) { return impl_->Shutdown(grace); }
std::size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tovane::http
