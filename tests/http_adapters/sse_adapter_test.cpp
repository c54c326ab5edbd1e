#include "http_adapters/sse_adapter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "core/delivery_lane.hpp"
#include "core/json.hpp"
#include "dal/change_feed.hpp"
#include "http/buffered_response.hpp"
#include "http_testing.hpp"
#include "support/manual_clock.hpp"

namespace tovane::http_adapters {
namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using http::testing::RequestText;
using http::testing::StdoutCapture;
using http::testing::TestServer;
using http::testing::WaitFor;
using Clock = std::chrono::steady_clock;

// An emitter that hands the test the queue and the context of each stream.
struct Emitter {
  std::mutex mu;
  std::size_t capacity = 8;
  bool refuse = false;
  std::function<void(EventQueue&)> before_return;  // e.g. values queued at once
  EventQueuePtr queue;
  std::optional<Context> ctx;
  std::optional<std::string> url;
  int calls = 0;

  DataEmitter Make() {
    return [this](const Context& c) -> EventQueuePtr {
      std::lock_guard lk(mu);
      ++calls;
      ctx = c;
      const auto* u = c.ValueAs<std::string>(kUrlContextKey);
      url = u ? std::optional<std::string>(*u) : std::nullopt;
      if (refuse) return nullptr;
      queue = std::make_shared<EventQueue>(capacity);
      if (before_return) before_return(*queue);
      return queue;
    };
  }
  EventQueuePtr Queue() {
    std::lock_guard lk(mu);
    return queue;
  }
  bool Started() {
    std::lock_guard lk(mu);
    return calls > 0;
  }
};

SseOptions Ping(std::chrono::milliseconds every) { return SseOptions{every}; }

// The JSON the change feed publishes for a message with this id.
std::string FrameJson(const std::string& id) {
  model::Message m;
  m.ID = id;
  m.TicketID = "T";
  return json::EncodeJson(model::ToJson(m));
}

TEST(SseWrapper, WritesEachValueAsAFrameAtOnce) {
  struct Case {
    std::string target;
    std::string url;
  };
  for (const Case& c : std::vector<Case>{
           {"/events?ticket=T1", "T1"}, {"/events", ""}, {"/events?x=1&ticket=a%2Fb&ticket=second", "a/b"}}) {
    Emitter e;
    TestServer server(SseWrapper(e.Make(), Ping(60'000ms)));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", c.target)));
    ASSERT_TRUE(WaitFor([&] { return e.Queue() != nullptr; }));
    EXPECT_EQ(e.url, c.url) << c.target;
    // The headers go out at once, before any value (the ping is a minute
    // away); no body byte does.
    auto head = client.ReadHead(2000ms);
    ASSERT_TRUE(head) << c.target;
    EXPECT_TRUE(head->chunked);
    EXPECT_FALSE(client.AnyBytesWithin(50ms)) << "no body byte before the first frame";

    ASSERT_TRUE(e.Queue()->Offer(JsonValue(R"({"text":"\u003cb\u003e"})")));
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(head->Header("Connection"), "keep-alive");
    EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
    EXPECT_EQ(client.ReadBodyUntil("\n\n"), "data: {\"text\":\"\\u003cb\\u003e\"}\n\n");

    ASSERT_TRUE(e.Queue()->Offer(Nothing{}));  // skipped
    ASSERT_TRUE(e.Queue()->Offer(JsonValue("{\"n\":2}")));
    EXPECT_EQ(client.ReadBodyUntil("{\"n\":2}\n\n"), "data: {\"text\":\"\\u003cb\\u003e\"}\n\ndata: {\"n\":2}\n\n");
    EXPECT_FALSE(client.BodyEnded());
  }
}

TEST(SseWrapper, PingsAfterSilenceAndAValuePutsThePingOff) {
  const auto every = 300ms;
  Emitter e;
  TestServer server(SseWrapper(e.Make(), Ping(every)));
  RawClient client(server.Port());
  auto opened = Clock::now();
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  auto head = client.ReadHead();  // the status goes out at once
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(client.ReadBodyUntil(":ping\n\n"), ":ping\n\n");
  EXPECT_GE(Clock::now() - opened, every);

  // Half an interval after the ping, a value: the next ping comes a whole
  // interval after the value, not after the first ping.
  std::this_thread::sleep_for(every / 2);
  auto offered = Clock::now();
  ASSERT_TRUE(e.Queue()->Offer(JsonValue("{}")));
  EXPECT_EQ(client.ReadBodyUntil("data: {}\n\n"), ":ping\n\ndata: {}\n\n");
  EXPECT_EQ(client.ReadBodyUntil("data: {}\n\n:ping\n\n"), ":ping\n\ndata: {}\n\n:ping\n\n");
  EXPECT_GE(Clock::now() - offered, every);
}

// The silence before a ping is measured on the route's clock.
TEST(SseWrapper, ThePingFollowsTheRoutesClock) {
  testing_support::ManualClock clock;
  Emitter e;
  TestServer server(SseWrapper(e.Make(), SseOptions{60'000ms, &clock}));
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  ASSERT_TRUE(client.ReadHead());
  ASSERT_TRUE(WaitFor([&] { return e.Queue() != nullptr; }));
  ASSERT_TRUE(e.Queue()->Offer(JsonValue("1")));
  ASSERT_EQ(client.ReadBodyUntil("data: 1\n\n"), "data: 1\n\n");
  // The write's completion may still be under way (it restarts the silence),
  // so the clock moves on until the ping comes; on the system's clock it
  // would not come for a minute.
  std::string body;
  EXPECT_TRUE(WaitFor([&] {
    clock.Advance(61s);
    body = client.ReadBodyUntil(":ping\n\n", 100ms);
    return body.find(":ping") != std::string::npos;
  }));
  EXPECT_EQ(body, "data: 1\n\n:ping\n\n");
}

TEST(SseWrapper, AnErrorValueIsTheLastFrame) {
  struct Case {
    std::string message;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"no role in profile", "data: no role in profile\n\n"},
      {"two\nlines", "data: two\ndata: lines\n\n"},
      {"crlf\r\nid: 7\rretry: 1", "data: crlf\ndata: id: 7\ndata: retry: 1\n\n"},
      {"", "data: \n\n"},
  };
  for (const auto& c : cases) {
    Emitter e;
    TestServer server(SseWrapper(e.Make(), Ping(60'000ms)));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
    ASSERT_TRUE(WaitFor([&] { return e.Queue() != nullptr; }));
    auto queue = e.Queue();
    ASSERT_TRUE(queue->Offer(StreamError{c.message}));
    ASSERT_TRUE(client.ReadHead());
    client.ReadBodyUntil("never", 2000ms);  // reads until the response ends
    EXPECT_TRUE(client.BodyEnded()) << c.message;
    EXPECT_EQ(client.BodySoFar(), c.frame) << c.message;
    EXPECT_TRUE(queue->Closed());
    EXPECT_FALSE(queue->Offer(JsonValue("{}"))) << "producers learn that the stream ended";
    EXPECT_TRUE(WaitFor([&] { return e.ctx->Done(); })) << "the emitter's context ends with the request";
    ASSERT_TRUE(client.Send(RequestText("GET", "/events")));  // the connection goes on
    EXPECT_TRUE(WaitFor([&] { return e.Queue() != queue; }));
  }
}

TEST(SseWrapper, RefusesWhenTheEmitterGivesNoQueue) {
  Emitter e;
  e.refuse = true;
  TestServer server(SseWrapper(e.Make()));
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events?ticket=x")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "no token\n");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
}

TEST(SseWrapper, AnEmitterThatRefusesTheStreamGetsItsStatusAndRetryAfter) {
  TestServer server(SseWrapper(
      [](const Context&) -> EventQueuePtr { throw StreamRefused(429, "too many open streams for this session", 5); }));
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->Header("Retry-After"), "5");
  EXPECT_EQ(r->body, "too many open streams for this session\n");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << "not an event stream";
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));  // the connection goes on
  auto again = client.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 429);
}

TEST(SseWrapper, ClientDisconnectEndsTheStreamAndReleasesProducers) {
  // An idle stream: the emitter's context ends and the queue closes.
  {
    Emitter e;
    TestServer server(SseWrapper(e.Make(), Ping(60'000ms)));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
    ASSERT_TRUE(WaitFor([&] { return e.Queue() != nullptr; }));
    client.Close();
    EXPECT_TRUE(WaitFor([&] { return e.ctx->Done(); }));
    EXPECT_TRUE(WaitFor([&] { return e.Queue()->Closed(); }));
  }
  // A busy stream whose client stopped reading: the producer ends up blocked
  // in Send (its own context never ends), and only the closing of the queue
  // can release it.
  {
    Emitter e;
    e.capacity = 1;
    TestServer server(SseWrapper(e.Make(), Ping(60'000ms)));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
    ASSERT_TRUE(WaitFor([&] { return e.Queue() != nullptr; }));
    auto queue = e.Queue();
    std::atomic<int> sent{0};
    std::atomic<bool> released{false};
    std::thread producer([&] {
      std::string big = "\"" + std::string(256 * 1024, 'p') + "\"";
      while (queue->Send(Context::Background(), JsonValue(big))) ++sent;
      released = true;
    });
    ASSERT_TRUE(client.ReadHead());
    ASSERT_TRUE(WaitFor([&] { return sent.load() >= 2; }));
    client.Close();
    EXPECT_TRUE(WaitFor([&] { return released.load(); }, 10'000ms));
    producer.join();
    EXPECT_TRUE(queue->Closed());
    EXPECT_TRUE(e.ctx->Done());
  }
}

TEST(SseWrapper, AnOverflowedQueueEndsTheStreamAfterWhatItHeld) {
  Emitter e;
  e.capacity = 2;
  e.before_return = [](EventQueue& q) {
    q.Offer(JsonValue("1"));
    q.Offer(JsonValue("2"));
    q.Offer(JsonValue("3"));  // no room: the client fell behind
  };
  TestServer server(SseWrapper(e.Make(), Ping(60'000ms)));
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  ASSERT_TRUE(client.ReadHead());
  client.ReadBodyUntil("never", 2000ms);
  EXPECT_TRUE(client.BodyEnded());
  EXPECT_EQ(client.BodySoFar(), "data: 1\n\ndata: 2\n\n");
}

// What the producer queued before the emitter returned (a replay read on
// the request's thread) goes out right after the headers; a stream that it
// ends (an error value) ends there, and the connection goes on.
TEST(SseWrapper, ValuesQueuedBeforeTheEmitterReturnsFollowTheHeadersAtOnce) {
  struct Case {
    const char* name;
    std::vector<StreamValue> queued;
    std::string body;  // right after the headers
    bool ends;
  };
  const std::vector<Case> cases = {
      {"frames",
       {JsonValue("1"), Nothing{}, FrameOf(std::make_shared<const std::string>("2"))},
       "data: 1\n\ndata: 2\n\n",
       false},
      {"a frame, then an error",
       {JsonValue("1"), StreamError{"bad"}, JsonValue("never")},
       "data: 1\n\ndata: bad\n\n",
       true},
      {"an error only", {StreamError{"no tickets 4 session"}}, "data: no tickets 4 session\n\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter e;
    e.before_return = [&](EventQueue& q) {
      for (const auto& v : c.queued) ASSERT_TRUE(q.Offer(v));
    };
    TestServer server(SseWrapper(e.Make(), Ping(60'000ms)));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
    auto head = client.ReadHead(2000ms);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->chunked);
    EXPECT_EQ(client.ReadBodyUntil(c.body, 2000ms), c.body);
    auto queue = e.Queue();
    if (!c.ends) {
      EXPECT_FALSE(client.BodyEnded());
      ASSERT_TRUE(queue->Offer(JsonValue("3")));  // the stream goes on live
      EXPECT_EQ(client.ReadBodyUntil("data: 3\n\n", 2000ms), c.body + "data: 3\n\n");
      EXPECT_FALSE(queue->Closed());
      continue;
    }
    client.ReadBodyUntil("never", 500ms);
    EXPECT_TRUE(client.BodyEnded());
    EXPECT_EQ(client.BodySoFar(), c.body) << "nothing after the error";
    EXPECT_TRUE(WaitFor([&] { return queue->Closed(); }));
    EXPECT_TRUE(WaitFor([&] { return e.ctx->Done(); })) << "the emitter's context ends with the request";
    ASSERT_TRUE(client.Send(RequestText("GET", "/events")));  // the connection goes on
    EXPECT_TRUE(WaitFor([&] { return e.Queue() != queue; }));
  }
}

// Frames larger than the socket takes at once while the client reads
// nothing: the rest of each write goes out later, although the stream lets
// go of its values (here the only copies of the frames) as soon as the write
// has started; the client that reads at last gets every byte, in order, then
// the error that ends the stream.
TEST(SseWrapper, AClientThatReadsLateGetsEveryFrameWholeAndInOrder) {
  Emitter e;
  e.capacity = 64;
  http::ServerOptions opts;
  opts.write_timeout = 30'000ms;
  TestServer server(SseWrapper(e.Make(), Ping(60'000ms)), opts);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  ASSERT_TRUE(client.ReadHead());
  ASSERT_TRUE(WaitFor([&] { return e.Queue() != nullptr; }));
  std::string want;
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    // Shared frames and plain records in turn, each of other bytes.
    std::string json = "\"" + std::to_string(i) + std::string(3'000'000, static_cast<char>('a' + i)) + "\"";
    want += "data: " + json + "\n\n";
    StreamValue v = i % 2 ? StreamValue(FrameOf(std::make_shared<const std::string>(json))) : JsonValue(json);
    ASSERT_TRUE(e.Queue()->Offer(std::move(v))) << i;
    std::this_thread::sleep_for(5ms);  // one write per frame, most of them left for later
  }
  ASSERT_TRUE(e.Queue()->Offer(StreamError{"over"}));
  want += "data: over\n\n";
  std::this_thread::sleep_for(200ms);
  const std::string got = client.ReadBodyUntil("never", 10'000ms);  // reads until the response ends
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes differ from the frames sent";
  EXPECT_TRUE(client.BodyEnded()) << "the error ends the stream";
}

TEST(SseWrapper, FaultsStayInsideTheAdapter) {
  std::atomic<int> reached_outer{0};
  auto guard = [&](http::Handler inner) -> http::Handler {
    return [&, inner](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
      try {
        co_await inner(w, req);
      } catch (...) {
        ++reached_outer;
      }
    };
  };
  StdoutCapture out;
  TestServer server(
      guard(SseWrapper([](const Context&) -> EventQueuePtr { throw std::runtime_error("emitter broke"); })));
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(WaitFor([&] { return out.Text().find("sse tov err emitter broke\n") != std::string::npos; }))
      << out.Text();
  EXPECT_EQ(reached_outer.load(), 0);
}

TEST(SseWrapper, AnOpenStreamIsNotCutByTheHeadTimeLimit) {
  Emitter e;
  http::ServerOptions opts;
  opts.header_timeout = 100ms;
  TestServer server(SseWrapper(e.Make(), Ping(40ms)), opts);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  ASSERT_TRUE(client.ReadHead());
  std::string pings;
  for (int i = 0; i < 8; ++i) pings += ":ping\n\n";
  EXPECT_EQ(client.ReadBodyUntil(pings), pings) << "the stream outlives several head time limits";
  ASSERT_TRUE(e.Queue()->Offer(JsonValue("{}")));
  EXPECT_NE(client.ReadBodyUntil("data: {}\n\n").find("data: {}\n\n"), std::string::npos);
}

// Once its headers are out, a stream no longer needs its request's
// coroutines: the handler (and every middleware around it) returns, and the
// I/O thread alone writes its frames and pings and disconnects a client that
// takes nothing for the write limit.
TEST(SseWrapper, AStreamOutlivesItsHandler) {
  std::atomic<int> returned{0};
  auto outer = [&](http::Handler inner) -> http::Handler {
    return [&, inner](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
      co_await inner(w, req);
      ++returned;
    };
  };
  Emitter e;
  e.capacity = 4;
  http::ServerOptions opts;
  opts.write_timeout = 300ms;
  TestServer server(outer(SseWrapper(e.Make(), Ping(100ms))), opts);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  ASSERT_TRUE(client.ReadHead());
  ASSERT_TRUE(WaitFor([&] { return returned.load() == 1; })) << "the handler returned with the stream open";
  auto queue = e.Queue();
  ASSERT_TRUE(queue->Offer(JsonValue("{\"n\":1}")));
  EXPECT_EQ(client.ReadBodyUntil("data: {\"n\":1}\n\n"), "data: {\"n\":1}\n\n");
  EXPECT_EQ(client.ReadBodyUntil(":ping\n\n"), "data: {\"n\":1}\n\n:ping\n\n");
  EXPECT_FALSE(e.ctx->Done());
  EXPECT_EQ(server.Get().OpenConnections(), 1u);

  // The client reads nothing more; large frames fill the socket until a
  // write waits longer than the limit.
  std::atomic<bool> released{false};
  std::thread producer([&] {
    std::string big = "\"" + std::string(1 << 20, 'p') + "\"";
    while (queue->Send(Context::Background(), JsonValue(big))) {
    }
    released = true;
  });
  EXPECT_TRUE(WaitFor([&] { return released.load(); }, 15'000ms)) << "the queue closes with the connection";
  producer.join();
  EXPECT_TRUE(WaitFor([&] { return e.ctx->Done(); }));
  EXPECT_TRUE(WaitFor([&] { return server.Get().OpenConnections() == 0; }));
}

// Once handed over, a stream keeps the request's cancellation and nothing of
// the values its context carried (those the middleware put there, the
// adapter's own): they go when the handler returns, and the client's going
// still ends the stream's context.
TEST(SseWrapper, AHandedOverStreamKeepsNoneOfTheRequestsValues) {
  std::weak_ptr<std::string> carried;
  std::atomic<int> returned{0};
  auto outer = [&](http::Handler inner) -> http::Handler {
    return [&, inner](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
      auto value = std::make_shared<std::string>("a middleware's value");
      carried = value;
      req.ctx = req.ctx.WithValue("carried", std::move(value));
      co_await inner(w, req);
      ++returned;
    };
  };
  std::mutex mu;
  std::optional<Context> end;
  EventQueuePtr queue;
  DataEmitter emitter = [&](const Context& c) -> EventQueuePtr {
    std::lock_guard lk(mu);
    EXPECT_NE(c.Value("carried"), nullptr);
    end = c.Cancellation();
    queue = std::make_shared<EventQueue>(4);
    return queue;
  };
  TestServer server(outer(SseWrapper(emitter, Ping(10'000ms))));
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/events")));
  ASSERT_TRUE(client.ReadHead());
  ASSERT_TRUE(WaitFor([&] { return returned.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return carried.expired(); })) << "the stream let go of the request's values";
  EventQueuePtr q;
  {
    std::lock_guard lk(mu);
    q = queue;
  }
  ASSERT_TRUE(q->Offer(JsonValue("{\"n\":1}")));
  EXPECT_EQ(client.ReadBodyUntil("data: {\"n\":1}\n\n"), "data: {\"n\":1}\n\n");
  EXPECT_FALSE(end->Done());
  client.Close();
  EXPECT_TRUE(WaitFor([&] { return end->Done(); })) << "the client's going ends the stream's context";
  EXPECT_TRUE(WaitFor([&] { return q->Closed(); }));
  EXPECT_TRUE(WaitFor([&] { return server.Get().OpenConnections() == 0; }));
}

// The streams of one I/O thread share its one timer: it keeps pinging each of
// them, drops one whose client closed (the watch still reads the close once
// the request's buffers are gone) and disconnects one whose client stopped
// reading, at the write limit, while the others stay open and pinged.
TEST(SseWrapper, OneTimerPingsAThreadsStreamsAndDropsTheClosedAndTheStalled) {
  std::mutex mu;
  std::vector<std::pair<Context, EventQueuePtr>> streams;
  DataEmitter emitter = [&](const Context& ctx) -> EventQueuePtr {
    auto queue = std::make_shared<EventQueue>(4);
    std::lock_guard lk(mu);
    streams.emplace_back(ctx, queue);
    return queue;
  };
  auto stream = [&](std::size_t i) {
    std::lock_guard lk(mu);
    return streams.at(i);
  };
  http::ServerOptions opts;
  opts.io_threads = 1;
  opts.header_timeout = 100ms;
  opts.write_timeout = 300ms;
  TestServer server(SseWrapper(emitter, Ping(50ms)), opts);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Send(RequestText("GET", "/events")));
    ASSERT_TRUE(clients.back()->ReadHead());
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return streams.size() == 3;
  }));
  // Whether `n` more pings reach the client (only pings come meanwhile).
  auto pinged = [](RawClient& c, int n) {
    std::string want = c.BodySoFar();
    for (int i = 0; i < n; ++i) want += ":ping\n\n";
    return c.ReadBodyUntil(want).starts_with(want);
  };
  for (auto& c : clients) ASSERT_TRUE(pinged(*c, 2)) << "every stream is pinged";

  clients[2]->Close();
  EXPECT_TRUE(WaitFor([&] { return stream(2).first.Done(); })) << "a closed client ends its stream";
  EXPECT_TRUE(WaitFor([&] { return server.Get().OpenConnections() == 2u; }));

  // Client 1 reads nothing more: large frames fill its socket until a write
  // waits longer than the limit.
  auto stalled = stream(1).second;
  std::atomic<bool> released{false};
  const auto started = Clock::now();
  std::thread producer([&] {
    std::string big = "\"" + std::string(1 << 20, 'p') + "\"";
    while (stalled->Send(Context::Background(), JsonValue(big))) {
    }
    released = true;
  });
  // Client 0 goes on reading its pings meanwhile.
  while (!released.load() && Clock::now() - started < 15'000ms) EXPECT_TRUE(pinged(*clients[0], 1));
  producer.join();
  ASSERT_TRUE(released.load()) << "the stalled client is disconnected and its queue closed";
  EXPECT_TRUE(WaitFor([&] { return stream(1).first.Done(); }));
  EXPECT_TRUE(WaitFor([&] { return server.Get().OpenConnections() == 1u; }));

  EXPECT_FALSE(stream(0).first.Done());
  EXPECT_TRUE(pinged(*clients[0], 2)) << "the stream that reads is still pinged";
  ASSERT_TRUE(stream(0).second->Offer(JsonValue("{\"n\":1}")));
  EXPECT_NE(clients[0]->ReadBodyUntil("data: {\"n\":1}\n\n").find("data: {\"n\":1}\n\n"), std::string::npos);
}

// A delivery lane that counts what it is handed before passing it on.
struct CountingLane final : DeliveryLane {
  explicit CountingLane(DeliveryLanePtr l) : inner(std::move(l)) {}
  void Post(std::function<void()> batch) override {
    ++batches;
    inner->Post(std::move(batch));
  }
  DeliveryLanePtr inner;
  std::atomic<int> batches{0};
};

// Streams spread over several I/O threads, fed by the change feed on their
// threads' lanes: each thread is handed a change once, however many of its
// streams it reaches, and every stream gets every change in order; streams
// whose clients leave while changes are being delivered are skipped, and the
// others still get everything, also those written in a later turn.
TEST(SseWrapper, EachIOThreadDeliversAChangeToAllOfItsStreams) {
  dal::ChangeFeed feed;
  std::mutex mu;
  std::map<DeliveryLane*, std::shared_ptr<CountingLane>> lanes;
  std::vector<std::shared_ptr<dal::Subscription>> subs;
  DataEmitter emitter = [&](const Context& ctx) -> EventQueuePtr {
    const auto* lane = ctx.ValueAs<DeliveryLanePtr>(kLaneContextKey);
    if (!lane || !*lane) return nullptr;
    auto queue = std::make_shared<EventQueue>(256);
    std::lock_guard lk(mu);
    auto& counting = lanes[lane->get()];
    if (!counting) counting = std::make_shared<CountingLane>(*lane);
    subs.push_back(feed.SubscribeMessages(
        "T",
        [queue](const dal::MessageChange& c) {
          queue->Offer(Frame{c.json, c.frame});
        },
        {}, counting));
    return queue;
  };
  http::ServerOptions opts;
  opts.io_threads = 2;
  TestServer server(SseWrapper(emitter, Ping(60'000ms)), opts);
  // More streams per thread than it writes in one turn.
  constexpr int kStreams = 200, kLeaving = 50, kChanges = 40;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Send(RequestText("GET", "/events")));
    ASSERT_TRUE(clients.back()->ReadHead());
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return subs.size() == kStreams;
  }));
  std::size_t threads = 0;
  {
    std::lock_guard lk(mu);
    threads = lanes.size();
  }
  ASSERT_GE(threads, 2u) << "the streams are spread over the I/O threads";

  auto publish = [&](int n) {
    model::Message m;
    m.ID = "m" + std::to_string(n);
    m.TicketID = "T";
    const std::uint64_t mark = feed.Reserve();
    feed.PublishLater(mark, [&feed, m, mark] { feed.PublishMessage(m, mark); });
  };
  // One change alone: the streams beyond a thread's first turn are written
  // in the next one.
  publish(0);
  const std::string first = "data: " + FrameJson("m0") + "\n\n";
  for (auto& c : clients) ASSERT_EQ(c->ReadBodyUntil(first), first);
  std::thread publisher([&] {
    for (int n = 1; n < kChanges; ++n) publish(n);
  });
  for (int i = 0; i < kLeaving; ++i) clients[static_cast<std::size_t>(i)]->Close();
  publisher.join();
  ASSERT_TRUE(feed.AwaitPublished(5000ms));

  std::string want;
  for (int n = 0; n < kChanges; ++n) want += "data: " + FrameJson("m" + std::to_string(n)) + "\n\n";
  for (int i = kLeaving; i < kStreams; ++i) {
    auto& c = *clients[static_cast<std::size_t>(i)];
    EXPECT_EQ(c.ReadBodyUntil(want), want) << "stream " << i;
  }
  std::lock_guard lk(mu);
  for (const auto& [raw, lane] : lanes) EXPECT_EQ(lane->batches.load(), kChanges) << "one batch per change";
}

TEST(SseWrapper, AWriterThatCannotStreamGets424) {
  Emitter e;
  auto handler = SseWrapper(e.Make());
  http::BufferedResponse w;
  http::Request req{.ctx = Context::Background()};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(w, req), boost::asio::detached);
  io.run();
  EXPECT_EQ(w.FinalStatus(), 424);
  EXPECT_EQ(w.Body(), "flushing is not allowed\n");
  EXPECT_EQ(w.SentHeaders().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(e.Started()) << "the emitter is not called";
}

TEST(SSEPing, NeedsAWriterThatStreams) {
  http::BufferedResponse w;
  boost::asio::io_context io;
  std::string fault;
  boost::asio::co_spawn(io, SSEPing(w), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fault = ex.what();
    }
  });
  io.run();
  EXPECT_EQ(fault, "streaming unsupported");
}

}  // namespace
}  // namespace tovane::http_adapters
