// The baseline of the request-pipeline benchmark: the smallest Beast server
// on the same machine, answering every request with {} and nothing else (no
// routing, no middleware, no work pool). Keep-alive, one coroutine a
// connection, `--threads` I/O threads. Prints "port <n>" and serves until
// killed.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

#include "args.hpp"

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Session(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, kTuple);
    if (ec) co_return;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, req.version());
    res.set(bhttp::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = "{}\n";
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(socket, res, kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

// Connections go round-robin to the I/O contexts, one thread each (as in
// Tovane's server: a coroutine never moves between threads).
asio::awaitable<void> Accept(std::vector<std::unique_ptr<asio::io_context>>& ios, tcp::acceptor& acceptor) {
  std::size_t next = 0;
  for (;;) {
    asio::io_context& io = *ios[next++ % ios.size()];
    tcp::socket socket(io);
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(io, Session(std::move(socket)), asio::detached);
  }
}

using bench_http::Arg;

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(std::stoi(Arg(argc, argv, "--port", "0")));
  const int threads = std::stoi(Arg(argc, argv, "--threads", "2"));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < std::max(threads, 1); ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*ios[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(*ios[0], Accept(ios, acceptor), asio::detached);
  std::vector<std::thread> pool;
  auto guards = std::vector<asio::executor_work_guard<asio::io_context::executor_type>>();
  for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
  for (std::size_t i = 1; i < ios.size(); ++i) pool.emplace_back([&, i] { ios[i]->run(); });
  ios[0]->run();
  for (auto& t : pool) t.join();
}
