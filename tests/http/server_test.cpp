/*
 * Runs the HTTP server on real sockets and checks the bytes a raw client gets back: request
 * parsing, response framing, keep-alive, limits, timeouts, streaming, uploads and shutdown.
 * Handlers are coroutines that run on the server's side while the test thread drives the client,
 * so the two share state through atomics or under a mutex. Whatever a handler refers to is
 * declared before the server and therefore outlives it. Tests that need a handler to be in the
 * middle of its work first wait for a flag or counter it sets, and only then act on the
 * connection.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "http/blocking.hpp"
#include "http/streaming.hpp"
#include "http_testing.hpp"

namespace tovane::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RequestText;
using testing::TestServer;
using testing::WaitFor;

// Echoes what the server made of the request, one "name=value" line each.
Handler EchoRequest() {
  // The lambda captures nothing, so the handler can be copied and run for several connections at
  // once without shared state.
  return [](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    std::string out = "method=" + req.method + "\ntarget=" + req.target + "\npath=" + req.path +
                      "\nquery=" + req.raw_query + "\nbody=" + req.body + "\nx-test=" + req.headers.GetOr("X-Test") +
                      "\n";
    (void)w.Write(out);
    // A coroutine needs at least one co_ keyword in its body. Without this line the lambda would
    // be a plain function that runs off its end without returning an awaitable.
    co_return;
  };
}

TEST(Server, FillsTheRequestFromWhatArrives) {
  struct Case {
    std::string request;
    // A run of adjacent lines from the echo, not the whole of it, so a case lists just the fields
    // it is about.
    std::string expect_lines;
  };
  const std::vector<Case> cases = {
      {RequestText("GET", "/support/ticket?ticket=a%20b&x=1"),
       "method=GET\ntarget=/support/ticket?ticket=a%20b&x=1\npath=/support/ticket\nquery=ticket=a%20b&x=1\n"},
      {RequestText("POST", "/support/%73end", R"({"a":1})", {{"X-Test", "yes"}}),
       "method=POST\ntarget=/support/%73end\npath=/support/send\nquery=\nbody={\"a\":1}\nx-test=yes\n"},
      {RequestText("PUT", "http://example.org/a/b?q", "x"),
       "method=PUT\ntarget=http://example.org/a/b?q\npath=/a/b\nquery=q\nbody=x\n"},
      {RequestText("options", "//two//slashes/"), "method=options\ntarget=//two//slashes/\npath=//two//slashes/\n"},
      {"POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "path=/chunked\nquery=\nbody=abcde\n"},
  };
  TestServer server(EchoRequest());
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(c.expect_lines), std::string::npos) << r->body;
  }
}

// The request carries the other end of its own connection: the client's
// loopback address and the port its socket was given, one per connection.
TEST(Server, TheRequestsClientIsTheOtherEndOfItsConnection) {
  TestServer server([](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    (void)w.Write(req.client.ip + " " + std::to_string(req.client.port) + " " + req.client.ToString());
    co_return;
  });
  std::vector<std::string> ports;
  for (int i = 0; i < 2; ++i) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/whoami")));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    const std::string port = r->body.substr(r->body.find(' ') + 1, r->body.rfind(' ') - r->body.find(' ') - 1);
    EXPECT_EQ(r->body, "127.0.0.1 " + port + " 127.0.0.1:" + port);
    EXPECT_GT(std::stoi(port), 0);
    ports.push_back(port);
  }
  EXPECT_NE(ports[0], ports[1]) << "each connection has its own port";
}

TEST(Server, SendsTheResponseTheHandlerLeft) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> handler;
    int status;
    std::string body;
    // nullopt means that the header must be absent, which differs from an empty value.
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
  };
  // An empty 200 still states a length of 0, but 204 and 304 state none, since they never have a
  // body. A type is filled in only when there is a body and the handler set none. The first
  // WriteHeader or Write fixes status and headers, so later changes are without effect, and the
  // length is counted from the body: 3 for "abc", not the 99 that was set.
  const std::vector<Case> cases = {
      {"nothing written", [](ResponseWriter&) {}, 200, "", std::nullopt, "0"},
      {"text without a type", [](ResponseWriter& w) { (void)w.Write("hi"); }, 200, "hi", "text/plain; charset=utf-8",
       "2"},
      {"own type kept",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Type", "application/json");
         w.WriteHeader(201);
         (void)w.Write("{}\n");
       },
       201, "{}\n", "application/json", "3"},
      {"204 refuses a body",
       [](ResponseWriter& w) {
         w.WriteHeader(204);
         if (w.Write("x")) w.Header().Set("X-Wrote", "1");
       },
       204, "", std::nullopt, std::nullopt},
      {"304 without body", [](ResponseWriter& w) { w.WriteHeader(304); }, 304, "", std::nullopt, std::nullopt},
      {"only the first status counts",
       [](ResponseWriter& w) {
         (void)w.Write("a");
         w.WriteHeader(500);
       },
       200, "a", "text/plain; charset=utf-8", "1"},
      {"headers after the status do not count",
       [](ResponseWriter& w) {
         w.WriteHeader(202);
         w.Header().Set("Content-Type", "late/type");
         (void)w.Write("z");
       },
       202, "z", "text/plain; charset=utf-8", "1"},
      {"stale length replaced",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "99");
         (void)w.Write("abc");
       },
       200, "abc", "text/plain; charset=utf-8", "3"},
  };
  for (const auto& c : cases) {
    // The capture by reference holds because the server lives inside the loop body and is
    // destroyed before c moves on to the next case.
    TestServer server([&c](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
      c.handler(w);
      co_return;
    });
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/")));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->Header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(r->Header("Content-Length"), c.content_length) << c.name;
    EXPECT_FALSE(r->Header("X-Wrote")) << c.name;
    EXPECT_TRUE(r->Header("Date")) << c.name;
    // The connection stays usable after every kind of answer.
    ASSERT_TRUE(client.Send(RequestText("GET", "/")));
    // A second answer on the same connection shows that the first was framed exactly; a stray or
    // missing byte would spoil the reading of this one.
    EXPECT_TRUE(client.ReadResponse()) << c.name;
  }
}

// Many clients at once on several I/O threads, each request with a pool hop
// and a flush: every answer must come back whole and to the right client.
TEST(Server, ServesManyConcurrentClients) {
  // Declared before the server, so it is destroyed after it and no running handler can lose the
  // pool it waits on.
  WorkPool pool(4);
  ServerOptions opts;
  opts.io_threads = 4;
  TestServer server(
      [&](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
        // The job may refer to req because the coroutine stays suspended here until the job has
        // returned its string.
        std::string echo = co_await RunBlocking(pool, [&req] { return req.path + "?" + req.raw_query; });
        (void)w.Write(echo);
        // Queries that end in 0 (n=0, n=10, up to n=140) are flushed halfway, 15 of each client's
        // 150. This mixes answers sent in two parts with answers sent whole on the same
        // connection.
        if (req.raw_query.back() == '0') (void)co_await dynamic_cast<StreamingWriter&>(w).Flush();
        (void)w.Write(";end");
      },
      opts);
  constexpr int kClients = 16, kRequests = 150;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client(server.Port());
      for (int i = 0; i < kRequests; ++i) {
        std::string target = "/c" + std::to_string(c) + "?n=" + std::to_string(i);
        // When i is a multiple of 3 the request is a POST with a 4-byte body, otherwise a GET
        // without one, so the server must also consume bodies correctly between requests.
        if (!client.Send(RequestText(i % 3 ? "GET" : "POST", target, i % 3 ? "" : "body"))) return;
        auto r = client.ReadResponse();
        // The target names both client and request, such as /c3?n=42, so an answer that went to
        // the wrong connection or came out of order does not match. The thread then just stops,
        // and the total falls short of 16 * 150 = 2400.
        if (!r || r->status != 200 || r->body != target + ";end") return;
        ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST(Server, HeaderValuesCannotAddLinesToTheResponse) {
  TestServer server([](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    // The CR and the LF are each replaced by a space, which gives the two spaces expected below
    // and keeps the text inside one header line. A name with a space in it cannot be a header
    // name, so that field is left out altogether.
    w.Header().Set("X-Name", "a\r\nX-Injected: 1");
    w.Header().Set("Bad Name", "v");
    (void)w.Write("ok");
    co_return;
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Name"), "a  X-Injected: 1");
  EXPECT_FALSE(r->Header("X-Injected"));
  EXPECT_FALSE(r->Header("Bad Name"));
  EXPECT_EQ(r->body, "ok");
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  std::atomic<int> served{0};
  TestServer server([&](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    ++served;
    (void)w.Write(req.path);
    co_return;
  });
  RawClient client(server.Port());
  // All three requests go out in one send, so the server may read several at once. It has to keep
  // the bytes behind the first request, including those after the 4-byte body of the second, for
  // the next turn.
  ASSERT_TRUE(
      client.Send(RequestText("GET", "/one") + RequestText("POST", "/two", "body") + RequestText("GET", "/three")));
  for (std::string want : {"/one", "/two", "/three"}) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
    // HTTP/1.1 connections persist by default, so a kept connection needs no Connection header; it
    // appears only on the answer after which the server closes.
    EXPECT_FALSE(r->Header("Connection")) << want;
  }
  ASSERT_TRUE(client.Send(RequestText("GET", "/four", "", {{"Connection", "close"}})));
  auto last = client.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/four");
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(served.load(), 4);
  // Polled, because the client can see the close a moment before the server has dropped the
  // connection from its count.
  EXPECT_TRUE(WaitFor([&] { return server.Get().OpenConnections() == 0; })) << "closed connections are forgotten";
}

// While a handler waits, the server watches the connection: a client that
// goes away ends the request context, and a request the client sends
// meanwhile is answered next. Handlers that wait at once and those that first
// answer without waiting on earlier requests of the connection are alike.
TEST(Server, WatchesTheConnectionWhileAHandlerWaits) {
  std::atomic<int> waiting{0};
  std::atomic<bool> ended{false}, finished{false};
  TestServer server([&](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    if (req.path == "/wait") {
      ++waiting;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      // At most 100 turns of 10 ms, about one second in all. The context is looked at before each
      // turn, so a client that leaves ends the loop early, while one that stays lets it run out
      // with Done() still false.
      for (int i = 0; i < 100 && !req.ctx.Done(); ++i) {
        t.expires_after(10ms);
        // as_tuple hands the timer's error back as a value instead of throwing it out of the
        // handler.
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      // Stored before finished: the test waits for finished and then reads ended, so the other
      // order could show it an old value.
      ended = req.ctx.Done();
      finished = true;
    }
    (void)w.Write(req.path);
  });
  for (bool answered_first : {false, true}) {
    SCOPED_TRACE(answered_first);
    waiting = 0;
    ended = finished = false;
    {
      RawClient client(server.Port());
      if (answered_first) {
        ASSERT_TRUE(client.Send(RequestText("GET", "/now")));
        auto r = client.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "/now");
      }
      ASSERT_TRUE(client.Send(RequestText("GET", "/wait")));
      // Without this wait the client could close before the handler has started, and the test
      // would not show that a waiting handler is told.
      ASSERT_TRUE(WaitFor([&] { return waiting.load() == 1; }));
      client.Close();
      ASSERT_TRUE(WaitFor([&] { return finished.load(); }));
      EXPECT_TRUE(ended.load()) << "the client went away while the handler waited";
    }
    // The handler of the first connection has already set finished, so nothing else writes these
    // flags while they are reset for the second half.
    waiting = 0;
    ended = finished = false;
    {
      RawClient client(server.Port());
      ASSERT_TRUE(client.Send(RequestText("GET", "/wait")));
      ASSERT_TRUE(WaitFor([&] { return waiting.load() == 1; }));
      if (answered_first) std::this_thread::sleep_for(30ms);  // the handler has waited a few turns
      ASSERT_TRUE(client.Send(RequestText("GET", "/next")));
      // The waiting handler runs its full time: the next request is no end.
      auto r = client.ReadResponse(10'000ms);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "/wait");
      EXPECT_FALSE(ended.load());
      auto next = client.ReadResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "/next");
    }
  }
}

TEST(Server, RefusesBodiesOverTheLimit) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // One byte over the limit of 32 set below; the other body meets it exactly and must pass.
  const std::string big(33, 'x');
  const std::string fits(32, 'y');
  // The chunked body has no length up front. Its first chunk, 20 in hex, is 32 bytes and still
  // fits, and the single byte of the second makes 33, so the limit has to be checked while chunks
  // arrive. The client that waits for a go-ahead declares 40 bytes and must get the 413 as its
  // first answer, not a 100.
  const std::vector<Case> cases = {
      {"length over the limit", RequestText("POST", "/", big), 413, "request body too large\n"},
      {"length at the limit", RequestText("POST", "/", fits), 200, fits},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + fits + "\r\n1\r\nz\r\n0\r\n\r\n", 413,
       "request body too large\n"},
      {"expect continue over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\nExpect: 100-continue\r\n\r\n", 413,
       "request body too large\n"},
  };
  ServerOptions opts;
  opts.max_body_bytes = 32;
  std::atomic<int> calls{0};
  TestServer server(
      [&](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
        ++calls;
        (void)w.Write(req.body);
        co_return;
      },
      opts);
  int want_calls = 0;
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      // The connection cannot be reused after a refusal, since the unread rest of the body would
      // be taken for the next request.
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    } else {
      ++want_calls;
    }
  }
  EXPECT_EQ(calls.load(), want_calls) << "refused requests never reach the handler";
}

TEST(Server, AnswersExpectContinueBeforeReadingTheBody) {
  TestServer server([](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    (void)w.Write(req.body);
    co_return;
  });
  RawClient client(server.Port());
  // Only the head is sent. The body follows after the interim answer, so a server that waited for
  // the 5 bytes first would leave both sides waiting.
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // ReadHead fits here because a 100 answer has no body and is not the final one; the real
  // response follows on the same connection.
  auto interim = client.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("hello"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST(Server, MalformedRequestsGet400AndTheServerGoesOn) {
  // These fail at different places: the request line, a length that is no number, a broken escape,
  // a target that is not a path, a header line without a colon, and two lengths that disagree.
  // Each gets its own connection.
  const std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: nope\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET nothing-like-a-path HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      // Both framings at once: a request that could be read two ways.
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
  };
  TestServer server(EchoRequest());
  for (const auto& request : bad) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 400) << request;
    // After a request that cannot be read, the server does not know where the next one starts, so
    // it has to close instead of reading on.
    EXPECT_EQ(r->Header("Connection"), "close") << request;
    EXPECT_TRUE(client.WaitClosed()) << request;
  }
  // A fresh connection shows that the earlier failures stayed with their own connections.
  RawClient good(server.Port());
  ASSERT_TRUE(good.Send(RequestText("GET", "/still")));
  auto r = good.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A body whose end the server would have to guess hides a second request:
// a front proxy that reads the codings differently forwards the hidden POST
// as part of the first request, while a lax server runs it on its own. Each
// such request is refused and the connection closed, so the hidden one never
// runs; a plain chunked body still arrives whole.
TEST(Server, RefusesBodiesWhoseFramingIsNotPlainChunked) {
  std::mutex mu;
  std::vector<std::string> served;
  TestServer server([&](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      // Recorded before the answer is written, so once a client has its response the entry is in
      // the list and the test can compare it.
      served.push_back(req.method + " " + req.path + " " + req.body);
    }
    (void)w.Write("ok");
    co_return;
  });
  const std::string hidden = "POST /support/send HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nhidden";
  // Builds one text of two requests: a first whose body is the closing chunk "0", and right behind
  // it the hidden POST with its 6-byte body. Read as chunked, the first ends where the hidden one
  // begins; read in another way, the hidden one is part of the first body.
  auto wrapped = [&](std::string_view version, std::string_view codings) {
    std::string chunk = "0\r\n\r\n";
    return "POST /first " + std::string(version) + "\r\nHost: h\r\n" + std::string(codings) + "\r\n" + chunk + hidden;
  };
  struct Case {
    std::string name, request;
    int status;
  };
  // The codings must be exactly one "chunked", on HTTP/1.1, counted over all fields of that name
  // together; otherwise the answer is 400. The last case differs: chunked comes last, so the end
  // of the body is clear, but the gzip inside it is not decoded, which makes it a 501.
  const std::vector<Case> cases = {
      {"gzip", wrapped("HTTP/1.1", "Transfer-Encoding: gzip\r\n"), 400},
      {"xchunked", wrapped("HTTP/1.1", "Transfer-Encoding: xchunked\r\n"), 400},
      {"chunked then identity", wrapped("HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n"), 400},
      {"identity", wrapped("HTTP/1.1", "Transfer-Encoding: identity\r\n"), 400},
      {"empty list", wrapped("HTTP/1.1", "Transfer-Encoding: ,\r\n"), 400},
      {"chunked twice", wrapped("HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"split over fields", wrapped("HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"), 400},
      {"on HTTP/1.0", wrapped("HTTP/1.0", "Transfer-Encoding: chunked\r\n"), 400},
      {"coding we do not decode", wrapped("HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), 501},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->Header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
    // Goes beyond the close: had the hidden request been run, its answer would be waiting behind
    // the first one.
    EXPECT_FALSE(client.ReadResponse(200ms)) << c.name << ": a second answer came back";
  }
  {
    std::lock_guard lk(mu);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(served.empty()) << served.front();
  }
  // The sound form, with the coding's name in any case, is read as before and
  // the request behind it is a request of its own.
  RawClient good(server.Port());
  // Both requests are sent together. The chunk holds 2 bytes, "ab", and the closing chunk ends the
  // first request, so the hidden one is served second with its own body.
  ASSERT_TRUE(good.Send("POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nab\r\n0\r\n\r\n" +
                        hidden));
  for (int i = 0; i < 2; ++i) {
    auto r = good.ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(served, (std::vector<std::string>{"POST /first ab", "POST /support/send hidden"}));
}

TEST(Server, Http10ClientsGetTheirOwnFraming) {
  TestServer server([](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    (void)w.Write("part one;");
    // The flush sends the head before the total length is known, so this answer cannot state one.
    if (req.path == "/stream") (void)co_await dynamic_cast<StreamingWriter&>(w).Flush();
    (void)w.Write("part two");
  });
  struct Case {
    std::string request;
    bool closes;
    std::optional<std::string> length;
  };
  // The two parts are 9 and 8 bytes, which gives the length of 17 when the answer is sent whole.
  // HTTP/1.0 connections close by default, so staying open takes the client's keep-alive and is
  // confirmed in the answer's Connection header.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.0\r\n\r\n", true, "17"},
      {"GET /stream HTTP/1.0\r\n\r\n", true, std::nullopt},  // no chunks for 1.0: the end is the close
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "17"},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->version, "HTTP/1.0") << c.request;
    EXPECT_EQ(r->body, "part one;part two") << c.request;
    EXPECT_FALSE(r->chunked) << c.request;
    EXPECT_EQ(r->Header("Content-Length"), c.length) << c.request;
    EXPECT_EQ(r->Header("Connection"), c.closes ? "close" : "keep-alive") << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed()) << c.request;
    } else {
      // The same request again on the same connection; the answer shows that keep-alive was kept
      // and not merely announced.
      ASSERT_TRUE(client.Send(c.request));
      EXPECT_TRUE(client.ReadResponse()) << c.request;
    }
  }
}

TEST(Server, OversizedHeadsGet431) {
  ServerOptions opts;
  // The cookie of 2000 bytes alone exceeds this limit, whatever the rest of the head adds.
  opts.max_header_bytes = 1024;
  TestServer server(EchoRequest(), opts);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/", "", {{"Cookie", std::string(2000, 'c')}})));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(Server, HeadRequestsGetTheLengthWithoutTheBody) {
  TestServer server([](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    (void)w.Write("twelve bytes");
    co_return;
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("HEAD", "/")));
  // Only the head is read, because a whole-response read would wait for the 12 announced bytes,
  // which a HEAD answer never sends.
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "12");
  ASSERT_TRUE(client.Send(RequestText("GET", "/")));
  auto r = client.ReadResponse();  // the next response follows at once: no body bytes in between
  ASSERT_TRUE(r);
  // Body bytes wrongly sent after the HEAD answer would stand in front of this status line, and
  // the version would not match.
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->body, "twelve bytes");
}

TEST(Server, ClosesConnectionsWhoseHeadDoesNotArriveInTime) {
  ServerOptions opts;
  opts.header_timeout = 200ms;
  TestServer server(EchoRequest(), opts);
  RawClient slow(server.Port());
  // The head breaks off inside a header line and the client then stays silent, so only the time
  // limit can end this connection.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(slow.WaitClosed(5000ms));
  RawClient idle(server.Port());
  ASSERT_TRUE(idle.Send(RequestText("GET", "/")));
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_TRUE(idle.WaitClosed(5000ms)) << "a kept-alive connection waits for the next head only so long";
}

// The wait for a head counts from the end of the previous response: a client
// that keeps asking with pauses shorter than the limit stays connected for
// many times the limit, and is let go once it pauses for longer.
TEST(Server, TheHeadTimeoutCountsFromTheLastAnswer) {
  ServerOptions opts;
  opts.header_timeout = 300ms;
  TestServer server(EchoRequest(), opts);
  RawClient client(server.Port());
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  // Runs for 1200 ms, four times the limit, with pauses of 100 ms. A limit counted from the
  // connect, or from the first answer, would cut the client off partway and fail one of the checks
  // inside.
  while (std::chrono::steady_clock::now() - start < 1200ms) {
    ASSERT_TRUE(client.Send(RequestText("GET", "/again"))) << "after " << answered << " answers";
    ASSERT_TRUE(client.ReadResponse()) << "after " << answered << " answers";
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  // About a dozen answers fit when the machine is quick; the low bound leaves room for a slow one.
  EXPECT_GE(answered, 4);
  EXPECT_TRUE(client.WaitClosed(5000ms));
}

TEST(Server, FlushSendsTheHeadAndBytesWhileTheHandlerRuns) {
  std::atomic<bool> client_saw_first{false};
  // They start as true and are expected to be false, so the checks at the end also fail if the
  // handler never stored anything.
  std::atomic<bool> status_before{true}, flushed_before{true};
  WorkPool pool(1);
  TestServer server([&](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    auto& sw = dynamic_cast<StreamingWriter&>(w);
    w.Header().Set("Content-Type", "text/event-stream");
    status_before = sw.StatusSent();
    flushed_before = sw.Flushed();
    (void)w.Write("first;");
    Status st = co_await sw.Flush();
    // A failed flush means the client can no longer be reached, so there is no point in waiting
    // for it.
    if (!st) co_return;
    w.Header().Set("X-Late", "1");  // too late to count
    // The wait blocks its thread, so it runs on the pool and leaves the server's I/O free. The
    // client sets the flag only after it has read "first;", which proves that those bytes left
    // while the handler was still running.
    co_await RunBlocking(pool, [&] { WaitFor([&] { return client_saw_first.load(); }); });
    (void)w.Write("second;");
    (void)w.Write("third;");  // goes out when the handler ends
    co_return;
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/stream")));
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  // The length is unknown when the head goes out, so the body is chunked and its end is marked by
  // the last chunk.
  EXPECT_FALSE(head->Header("Content-Length"));
  EXPECT_FALSE(head->Header("X-Late"));
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.ReadBodyUntil("first;"), "first;");
  EXPECT_FALSE(client.BodyEnded());
  client_saw_first = true;
  // The body accumulates over calls, so the text read earlier stands at its start.
  EXPECT_EQ(client.ReadBodyUntil("third;"), "first;second;third;");
  // The needle does not occur in the body, so each call just reads for up to 10 ms. That picks up
  // the closing chunk, which can arrive after the text; the comma drops the returned body and
  // tests BodyEnded().
  EXPECT_TRUE(WaitFor([&] { return client.ReadBodyUntil("never", 10ms), client.BodyEnded(); }));
  EXPECT_FALSE(status_before.load());
  EXPECT_FALSE(flushed_before.load());
  // client_saw_first is still true, so the handler runs through this time without waiting.
  ASSERT_TRUE(client.Send(RequestText("GET", "/again")));  // a finished stream leaves the connection usable
  auto again = client.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// The handler waits (on the pool) for its context to end and reports why.
struct ContextProbe {
  // Two threads, so that two handlers can block at the same time; the shutdown test below needs
  // both of its requests waiting together.
  WorkPool pool{2};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  // The handler keeps a pointer to this probe, so the probe has to outlive the server it is given
  // to.
  Handler Make(std::chrono::milliseconds wait_limit = 5000ms) {
    return [this, wait_limit](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
      ++started;
      // A copy of its own, so the job on the pool thread does not reach into the request.
      Context ctx = req.ctx;
      bool done = co_await RunBlocking(pool, [ctx, wait_limit] { return ctx.WaitFor(wait_limit); });
      // Counted only when the context really ended; a wait that merely ran out of time gives "not
      // ended" and leaves the counter alone.
      if (done) ++ended;
      (void)w.Write(done ? "ended" : "not ended");
    };
  }
};

TEST(Server, EndsTheRequestContextWhenTheClientGoesAway) {
  // A client that only shuts down its sending side is treated like one that closed: end of input
  // while the handler waits ends the context in both rounds.
  for (bool half_close : {false, true}) {
    ContextProbe probe;
    TestServer server(probe.Make());
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/wait")));
    // The client must leave while the handler is waiting, so the test first makes sure it has been
    // called.
    ASSERT_TRUE(WaitFor([&] { return probe.started.load() == 1; }));
    if (half_close) {
      client.ShutdownWrite();
    } else {
      client.Close();
    }
    EXPECT_TRUE(WaitFor([&] { return probe.ended.load() == 1; })) << "half close: " << half_close;
  }
}

TEST(Server, ShutdownLetsRequestsFinishAndEndsEveryContext) {
  ContextProbe probe;
  TestServer server(probe.Make());
  RawClient idle(server.Port());
  ASSERT_TRUE(idle.Send(RequestText("GET", "/warm")));
  RawClient busy(server.Port());
  ASSERT_TRUE(busy.Send(RequestText("GET", "/wait")));
  // Both handlers must be waiting before the shutdown begins, or a request might not have been
  // taken up yet.
  ASSERT_TRUE(WaitFor([&] { return probe.started.load() == 2; }));
  // The first request is answered at shutdown too (its context ends then).
  Status st = server.Stop(3000ms);
  // The grace of 3000 ms is shorter than the 5000 ms a probe would wait, so an ok status means
  // that the contexts were ended, not that the waits ran out.
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  // The server has already stopped, but the answer it sent before closing is still in the client's
  // socket and can be read.
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ended");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  auto first = idle.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_TRUE(idle.WaitClosed());
  auto result = server.ServeResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
  // RawClient connects in its constructor and throws when it cannot, so the exception stands for a
  // refused connection.
  EXPECT_THROW(RawClient late(server.Port()), std::runtime_error) << "the listener is closed";
}

TEST(Server, ShutdownCutsOffRequestsThatOutlastTheGrace) {
  WorkPool pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  TestServer server([&](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    started = true;
    // Waits for the release flag and pays no attention to the context, so the handler outlasts the
    // grace of 100 ms. The limit of 10 seconds keeps a failed test from hanging.
    co_await RunBlocking(pool, [&] { WaitFor([&] { return release.load(); }, 10000ms); });
    (void)w.Write("late");
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/stuck")));
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  // The connection is cut off while its handler still runs.
  std::atomic<bool> cut{false};
  // Stop keeps the test thread busy, so a second thread has to see the cut and then let the
  // handler go. The client is not thread-safe, so the test thread leaves it alone until the join.
  std::thread watcher([&] {
    cut = client.WaitClosed();
    // Set whether or not the close was seen, so the handler is freed in either case and Stop can
    // come to its end.
    release = true;
  });
  Status st = server.Stop(100ms);
  watcher.join();
  ASSERT_FALSE(st.ok());
  // The error counts the connections that were still open when the grace ran out; here that is the
  // one stuck request.
  EXPECT_NE(st.error().message.find("1 connection(s) still active"), std::string::npos) << st.error().message;
  EXPECT_TRUE(cut.load());
  // The pool is declared first and so destroyed last, after the release flag its job reads.
  // Stopping it here ends its use while that flag still exists.
  pool.Stop();
}

TEST(Server, AFaultThatEscapesTheHandlerGets500AndCloses) {
  struct Case {
    std::string name;
    bool flush_first;
  };
  for (const Case& c : std::vector<Case>{{"before anything went out", false}, {"after a flush", true}}) {
    TestServer server([&c](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
      w.Header().Set("X-Partial", "1");
      (void)w.Write("partial");
      // Decides what the server can still do about the fault. Without a flush nothing has been
      // sent, so the buffered text and X-Partial are dropped for a clean 500; after it the 200 is
      // on the wire and closing early is the only signal left.
      if (c.flush_first) (void)co_await dynamic_cast<StreamingWriter&>(w).Flush();
      throw std::runtime_error("boom");
    });
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/")));
    if (!c.flush_first) {
      auto r = client.ReadResponse();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, 500) << c.name;
      EXPECT_EQ(r->body, "internal server error\n") << c.name;
      EXPECT_FALSE(r->Header("X-Partial")) << c.name;
    } else {
      auto head = client.ReadHead();
      ASSERT_TRUE(head) << c.name;
      EXPECT_EQ(head->status, 200) << c.name;
      EXPECT_EQ(client.ReadBodyUntil("partial"), "partial");
    }
    EXPECT_TRUE(client.WaitClosed()) << c.name;
    EXPECT_FALSE(client.BodyEnded()) << c.name << ": a cut-off stream never gets its last chunk";
  }
}

// Records what an upload route's sink was fed.
struct RecordingSink : BodySink {
  // Shared with the test, because the sink itself belongs to the server and may be gone when the
  // test looks at what arrived.
  std::shared_ptr<std::string> seen;
  // The number of feeds that succeed; the default means that none fails.
  std::size_t fail_after = SIZE_MAX;
  std::size_t feeds = 0;
  Status Feed(std::string_view chunk) override {
    // Counts first, then compares: with fail_after = 1 the first piece gives 1 > 1, which is
    // false, and is stored, and the second gives 2 > 1 and is refused.
    if (++feeds > fail_after) return tovane::Error("sink refuses");
    seen->append(chunk);
    return Ok();
  }
  void Finish(Request& req) override {
    // The same comparison as in Feed, so a refused piece always ends in form_error and never in a
    // form that holds only part of the body.
    if (feeds > fail_after) {
      req.form_error = "sink refuses";
      return;
    }
    req.form = std::make_shared<MultipartForm>();
    req.form->values.emplace_back("size", std::to_string(seen->size()));
  }
};

TEST(Server, StreamsUploadBodiesIntoTheRouteSink) {
  auto seen = std::make_shared<std::string>();
  WorkPool sink_pool(1);
  struct Case {
    std::string name;
    std::size_t body_size;
    std::size_t fail_after;
    bool use_pool;
    int status;
    std::string answer;
  };
  // The failing sink still yields 200, since its error is handed to the handler, which answers
  // with the text. Being over the limit is refused by the server itself: 400'001 is one byte more
  // than the route allows.
  const std::vector<Case> cases = {
      {"large body in pieces", 300'000, SIZE_MAX, false, 200, "size=300000"},
      {"fed on the pool", 150'000, SIZE_MAX, true, 200, "size=150000"},
      {"sink failure reaches the handler", 200'000, 1, false, 200, "error=sink refuses"},
      {"over the route limit", 400'001, SIZE_MAX, false, 413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    seen->clear();
    ServerOptions opts;
    // Far below every upload in the table, so an upload can pass only if the route's own limit
    // replaces this one.
    opts.max_body_bytes = 10;  // ordinary routes stay small
    if (c.use_pool) opts.sink_pool = &sink_pool;
    opts.streaming_body = [&](std::string_view path) -> std::optional<StreamBody> {
      // nullopt leaves the path with ordinary body handling and the general limit.
      if (path != "/upload") return std::nullopt;
      StreamBody b;
      b.max_bytes = 400'000;
      // This function is kept and called after the outer one has returned, so it may refer to the
      // test's seen and c, but not to b or path.
      b.make_sink = [&](const Request&) {
        auto s = std::make_unique<RecordingSink>();
        s->seen = seen;
        s->fail_after = c.fail_after;
        return s;
      };
      return b;
    };
    TestServer server(
        [](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
          if (req.form_error) {
            (void)w.Write("error=" + *req.form_error);
          } else if (req.form) {
            (void)w.Write("size=" + req.form->FirstValue("size").value_or("?"));
          } else {
            (void)w.Write("no form, body " + std::to_string(req.body.size()));
          }
          co_return;
        },
        opts);
    std::string body(c.body_size, 'u');
    // Every 97th byte becomes a letter that depends on its position: 'a' at 0, 't' at 97 (97 % 26
    // = 19), 'm' at 194. Pieces lost, repeated or swapped would then show in the comparison, which
    // a uniform body could hide.
    for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("POST", "/upload", body)));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
    // Compared only where the sink took everything; after a refusal it holds just the first piece.
    if (c.status == 200 && c.fail_after == SIZE_MAX) EXPECT_EQ(*seen, body) << c.name;
  }
}

TEST(Server, ListenReportsWhatItCannotDo) {
  auto first = Server::Listen(ServerOptions{.address = "127.0.0.1"}, EchoRequest());
  ASSERT_TRUE(first);
  // No port was asked for, so the system picks a free one. It is known before Serve() is called,
  // because Listen has already bound the socket.
  EXPECT_NE((*first)->Port(), 0);
  // The first server still holds the port, though it never serves, so the second bind has to fail.
  auto taken = Server::Listen(ServerOptions{.address = "127.0.0.1", .port = (*first)->Port()}, EchoRequest());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find("bind: address already in use"), std::string::npos) << taken.error().message;

  testing::TempDir dir;
  // The directory is new and holds neither file. The error names the certificate, so that is the
  // file reported when both are missing.
  auto no_cert = Server::Listen(ServerOptions{.address = "127.0.0.1",
                                              .tls = true,
                                              .cert_file = dir.str() + "/prod.crt",
                                              .key_file = dir.str() + "/prod.key"},
                                EchoRequest());
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().message, "open " + dir.str() + "/prod.crt: no such file or directory");
}

TEST(Server, ListensOnEveryInterfaceWithoutAnAddress) {
  auto s = Server::Listen(ServerOptions{.io_threads = 1}, EchoRequest());
  ASSERT_TRUE(s) << s.error().message;
  Server& server = **s;
  // Serve() blocks until the server is shut down, so it needs a thread of its own while the test
  // acts as the client.
  std::thread serving([&] { (void)server.Serve(); });
  RawClient client(server.Port());  // IPv4 loopback reaches it
  ASSERT_TRUE(client.Send(RequestText("GET", "/any")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(server.Shutdown(1000ms).ok());
  // Comes after Shutdown, which makes Serve() return; joining first would wait forever.
  serving.join();
}

TEST(Server, ServeAfterShutdownReturnsAtOnce) {
  auto s = Server::Listen(ServerOptions{.address = "127.0.0.1", .io_threads = 1}, EchoRequest());
  ASSERT_TRUE(s);
  // Nothing is connected, so a grace of zero is enough for a clean stop.
  EXPECT_TRUE((*s)->Shutdown(0ms).ok());
  // The shutdown is remembered, so Serve() returns ok instead of starting to wait for clients.
  EXPECT_TRUE((*s)->Serve().ok());
  EXPECT_FALSE((*s)->Serve().ok()) << "Serve runs once";
}

}  // namespace
}  // namespace tovane::http

namespace tovane::http {
namespace {

using testing::StdoutCapture;

// A client that stops reading: the writes of a long response stall, and the
// write limit disconnects it, which also ends the request context, so the
// handler lets go of what it holds. Without the limit the handler would wait
// in its write for as long as the client stays.
TEST(Server, DisconnectsAClientThatTakesNothingForTheWriteLimit) {
  std::atomic<bool> handler_done{false};
  std::atomic<bool> ctx_ended{false};
  std::atomic<int> writes{0};
  ServerOptions opts;
  opts.write_timeout = 300ms;
  // Captures descriptor 2, where the server logs. It is declared before the server so that it is
  // in place for the first log line and outlives the last.
  StdoutCapture log(2);
  TestServer server(
      [&](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
        auto& sw = dynamic_cast<StreamingWriter&>(w);
        // 256 KiB per write, and 4096 writes make 1 GiB in all. The view points into this string,
        // which lives in the coroutine's frame and so stays valid while a write is suspended.
        const std::string piece(256 * 1024, 'x');
        std::string_view view = piece;
        // Far more than the socket buffers of both ends hold.
        for (int i = 0; i < 4096; ++i) {
          // The write that stalls fails once the limit of 300 ms has passed, and that ends the
          // loop.
          if (!co_await sw.WriteFrames(std::span<const std::string_view>(&view, 1))) break;
          ++writes;
        }
        // Stored before handler_done, because the test reads ctx_ended as soon as it sees that
        // flag.
        ctx_ended = req.ctx.Done();
        handler_done = true;
      },
      opts);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/big")));
  // At least one write must have gone through, so that the later failure is a stall in a running
  // stream and not a response that never began.
  ASSERT_TRUE(WaitFor([&] { return writes.load() > 0; }));
  // Read nothing more.
  ASSERT_TRUE(WaitFor([&] { return handler_done.load(); }, 10'000ms));
  EXPECT_LT(writes.load(), 4096) << "the client read nothing, yet every write went through";
  EXPECT_TRUE(ctx_ended.load()) << "the request context ends with the connection";
  EXPECT_TRUE(WaitFor([&] { return server.Get().OpenConnections() == 0; }));
  EXPECT_NE(log.Text().find("http: write timed out after 300 ms: client disconnected"), std::string::npos)
      << log.Text();
}

// At the connection ceiling the server stops accepting (and says so once);
// the waiting client is served as soon as another connection closes.
TEST(Server, PausesAcceptingAtTheConnectionCeilingAndResumes) {
  ServerOptions opts;
  opts.max_connections = 2;
  StdoutCapture log(2);
  TestServer server(EchoRequest(), opts);
  // Held by pointer so that the test can close this one connection midway with reset().
  auto first = std::make_unique<RawClient>(server.Port());
  RawClient second(server.Port());
  for (RawClient* c : {first.get(), &second}) {
    ASSERT_TRUE(c->Send(RequestText("GET", "/kept")));
    // An answer proves that the connection was accepted, so both places are taken before the third
    // client connects.
    ASSERT_TRUE(c->ReadResponse());  // kept alive: both stay open
  }
  RawClient third(server.Port());  // queued by the kernel, not accepted
  ASSERT_TRUE(third.Send(RequestText("GET", "/third")));
  // Connecting and sending succeed because the kernel completes the handshake for the listener's
  // queue; only the missing answer shows that the server has not taken the client.
  EXPECT_FALSE(third.AnyBytesWithin(300ms)) << "served beyond the ceiling";
  EXPECT_EQ(server.Get().OpenConnections(), 2u);
  EXPECT_TRUE(WaitFor([&] { return log.Text().find("http: connection ceiling reached: 2") != std::string::npos; }))
      << log.Text();

  first.reset();  // one connection closes
  // The request was sent while the client was queued and is still waiting in the socket, so it is
  // answered without being sent again.
  auto r = third.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("path=/third"), std::string::npos);
  EXPECT_NE(log.Text().find("http: accepting resumed"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace tovane::http
