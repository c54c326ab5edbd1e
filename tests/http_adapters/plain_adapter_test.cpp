#include "http_adapters/plain_adapter.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "http_testing.hpp"

namespace tovane::http_adapters {
namespace {

using http::testing::RawClient;
using http::testing::RequestText;
using http::testing::TestServer;

// Stands in for the outer middleware: sets a header first, and answers a
// fault the way the recovery middleware does (only when no status went out).
http::Handler Outer(http::Handler inner, std::vector<std::string>& faults) {
  return [inner, &faults](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    std::string fault;
    try {
      co_await inner(w, req);
    } catch (const std::exception& e) {
      fault = e.what();
    }
    if (fault.empty()) co_return;
    faults.push_back(fault);
    if (!w.StatusSent()) w.WriteHeader(500);
    (void)w.Write("recovered");
  };
}

TEST(PlainHandler, CopiesWhatTheBlockingHandlerWrote) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&, http::Request&)> fn;
    int status;
    std::string body;
    std::optional<std::string> header;  // X-Handler
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"status, header and body",
       [](http::ResponseWriter& w, http::Request& req) {
         w.Header().Set("X-Handler", w.Header().GetOr("Access-Control-Allow-Origin") + req.body);
         w.WriteHeader(201);
         (void)w.Write("created:");
         (void)w.Write(req.path);
       },
       201, "created:/create", "*payload", std::nullopt},
      {"nothing written", [](http::ResponseWriter&, http::Request&) {}, 200, "", std::nullopt, std::nullopt},
      {"header changed after the status",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(202);
         w.Header().Set("X-Handler", "late");
       },
       202, "", std::nullopt, std::nullopt},
      {"fault after an answer",
       [](http::ResponseWriter& w, http::Request&) {
         w.Header().Set("X-Handler", "kept");
         http::Error(w, "forbidden", 403);
         throw std::runtime_error("after the answer");
       },
       403, "forbidden\nrecovered", "kept", "after the answer"},
      {"fault before any answer",
       [](http::ResponseWriter& w, http::Request&) {
         w.Header().Set("X-Handler", "kept");
         throw std::runtime_error("too early");
       },
       500, "recovered", "kept", "too early"},
  };
  for (const auto& c : cases) {
    WorkPool pool(1, "plain-op");
    std::string thread_name;
    std::vector<std::string> faults;
    auto handler = PlainHandler(pool, [&](http::ResponseWriter& w, http::Request& req) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
      c.fn(w, req);
    });
    TestServer server(Outer(handler, faults));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("POST", "/create", "payload")));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->Header("X-Handler"), c.header) << c.name;
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*") << c.name << ": headers set before stay";
    EXPECT_EQ(thread_name, "plain-op") << c.name << ": runs on the work pool";
    if (c.fault) {
      ASSERT_EQ(faults.size(), 1u) << c.name;
      EXPECT_EQ(faults[0], *c.fault) << c.name;
    } else {
      EXPECT_TRUE(faults.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovane::http_adapters
