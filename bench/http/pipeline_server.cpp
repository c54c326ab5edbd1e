// The request-pipeline benchmark's server: one JSON route with a trivial
// typed operation, mounted through HandlerWrapper, served by Tovane's HTTP
// server. With --chain=full the route sits behind the router and the whole
// middleware chain of the system, in its order (cross-origin wrapper,
// logger, origin, recovery, session, GET session); with --chain=bare it is
// the server's only handler. --op chooses where the operation runs. The assembly's own chain is the one to measure;
// BuildChain() below is where a changed chain goes.
//
// Prints "port <n>" and "token <session token>" (for the Authorization
// header of the load generator), then serves until killed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/work_pool.hpp"
#include "eventlog/logger.hpp"
#include "http/server.hpp"
#include "http_adapters/json_adapter.hpp"
#include "jwt/jwt.hpp"
#include "middleware/cors.hpp"
#include "middleware/middleware.hpp"
#include "router/router.hpp"

#include "args.hpp"

namespace {

using namespace tovane;

struct BenchReq {
  std::string Ticket;
  std::int64_t Page = 0;
  static constexpr std::array<std::string_view, 2> kJsonNames{"ticket", "page"};
};
BOOST_DESCRIBE_STRUCT(BenchReq, (), (Ticket, Page))

http::Handler BuildChain(http::Handler route, bool full) {
  if (!full) return route;
  middleware::Middleware m;
  m.logger = eventlog::Logger();  // events go nowhere, as with a production sink that drops Debug
  m.allowedOrigins = "*";
  auto r = router::NewRouter(router::RouteMap{{"/support/bench", std::move(route)}});
  r.Use(middleware::CrossOrigin());
  r.Use([m](http::Handler next) { return m.MiddlewareLogger(std::move(next)); });
  r.Use([m](http::Handler next) { return m.MiddlewareOriginAccess(std::move(next)); });
  r.Use([m](http::Handler next) { return m.MiddlewareRecovery(std::move(next)); });
  r.Use([m](http::Handler next) { return m.MiddlewareJwt(std::move(next)); });
  r.Use([m](http::Handler next) { return m.MiddlewareGetJwt(std::move(next)); });
  return r.AsHandler();
}

using bench_http::Arg;

}  // namespace

int main(int argc, char** argv) {
  const bool full = Arg(argc, argv, "--chain", "full") == "full";
  const auto port = static_cast<std::uint16_t>(std::stoi(Arg(argc, argv, "--port", "0")));
  const auto threads = static_cast<std::size_t>(std::stoi(Arg(argc, argv, "--threads", "2")));

  jwt::SetSessionKey("benchmark session key");
  jwt::JwtAdapter claims;
  claims.Init();
  auto token = claims.Encode();
  if (!token) {
    std::fprintf(stderr, "token: %s\n", token.error().message.c_str());
    return 1;
  }

  WorkPool pool(threads, "bench-op");
  auto op = [](const Context&, BenchReq req) {
    return OpResult{boost::json::object{{"ticket", req.Ticket}, {"page", req.Page}}, Outcome::kOk};
  };
  // --op=pool: the operation runs on the work pool (the routes that still
  // block); --op=inline: on the I/O thread (no hop); --op=async: started on
  // the I/O thread and answered through its completion, as the busiest
  // routes are (here the answer comes at once, so what is measured is the
  // adapter's path, not a store).
  const std::string op_mode = Arg(argc, argv, "--op", "pool");
  http::Handler route;
  if (op_mode == "inline") {
    route = http_adapters::InlineHandlerWrapper<BenchReq>(op);
  } else if (op_mode == "async") {
    route = http_adapters::AsyncHandlerWrapper<BenchReq>(
        [op](const Context& ctx, BenchReq req, OpCompletion done) { done(nullptr, op(ctx, std::move(req))); });
  } else {
    route = http_adapters::HandlerWrapper<BenchReq>(pool, op);
  }
  http::ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = port;
  opts.io_threads = threads;
  auto server = http::Server::Listen(opts, BuildChain(std::move(route), full));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("port %u\ntoken %s\n", (*server)->Port(), token->c_str());
  std::fflush(stdout);
  Status st = (*server)->Serve();
  return st.ok() ? 0 : 1;
}
