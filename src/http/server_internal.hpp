// Internal to the HTTP server (server.cpp, connection_*.cpp): the server's
// state shared with its connections. Not for use outside src/http.
//
// Server::Impl is shared by the listener and every connection: `options`,
// `handler` and `ssl` are fixed once Listen() returns; the registry of
// connections and the lifecycle flags are guarded by `mu`; `stopping` and
// `base` may be read from any thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/server.hpp"

namespace tovane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection if it waits for a request; safe from any thread.
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it does; safe from any thread.
  virtual void ForceClose() = 0;
};

class Server::Impl {
 public:
  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}
  ~Impl() {
    acceptor.reset();
    ios.clear();  // destroys what is left of the connections first
  }
  // Stops every I/O context (Serve() returns once their threads end).
  void StopIo() {
    for (auto& c : ios) c->stop();
  }

  Status Bind();
  Status Serve();
  Status Shutdown(std::chrono::milliseconds grace);
  asio::awaitable<void> AcceptLoop();
  void Register(std::uint64_t id, std::weak_ptr<ConnectionBase> c) {
    std::lock_guard lk(mu);
    conns.emplace(id, std::move(c));
  }
  void Unregister(std::uint64_t id) {
    {
      std::lock_guard lk(mu);
      conns.erase(id);
    }
    cv.notify_all();
  }
  std::size_t OpenCount() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  std::vector<std::shared_ptr<ConnectionBase>> Live() {
    std::vector<std::shared_ptr<ConnectionBase>> out;
    std::lock_guard lk(mu);
    for (auto& [id, w] : conns)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }

  ServerOptions options;
  Handler handler;
  std::optional<asio::ssl::context> ssl;
  Context base = Context::Background().WithCancel();
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> next_id{1};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionBase>> conns;
  bool serve_started = false;
  bool serving = false;
  bool shutdown_started = false;
  bool shutdown_done = false;
  Status shutdown_result;
  Status serve_failure;
  std::uint16_t port = 0;

  // Declared last: destroyed first (see ~Impl). ios[0] also runs the
  // listener; each context has one thread.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::optional<tcp::acceptor> acceptor;
};

// Starts serving an accepted connection on its socket's I/O context
// (connection_plain.cpp, connection_tls.cpp); `peer` is the client's address
// as the accept gave it.
void SpawnConnection(Server::Impl& server, tcp::socket socket, const tcp::endpoint& peer);
void SpawnTlsConnection(Server::Impl& server, tcp::socket socket, const tcp::endpoint& peer);

}  // namespace tovane::http
