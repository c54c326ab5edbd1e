/*
 * Sends JSON bodies through the handler wrappers and checks the status, body, thread and trace
 * line that come back. A body is decoded into a described struct, the operation gets that record
 * on the work pool, on the request's own thread or together with a completion, and its OpResult
 * becomes the answer. Some tests go through a real server and socket; others run the handler
 * coroutine on a local io_context with an in-memory writer, where a fault can be caught directly.
 * Trace lines go to standard output, so a StdoutCapture has to exist before the request is sent.
 */
#include "http_adapters/json_adapter.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "http/buffered_response.hpp"
#include "http_adapters/outcome_status.hpp"
#include "http_testing.hpp"

namespace tovane::http_adapters {
namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using http::testing::RequestText;
using http::testing::StdoutCapture;
using http::testing::TestServer;

// The names in kJsonNames follow the order of the described members, so the third name, "staff",
// belongs to Staff. Keep both lists in step when a field is added. The initializers are the values
// a record keeps when the body leaves a member out.
struct TicketQuery {
  std::string Ticket;
  std::int64_t Page = 0;
  bool Staff = false;
  std::vector<std::string> Tags;
  static constexpr std::array<std::string_view, 4> kJsonNames{"ticket", "page", "staff", "tags"};
};
BOOST_DESCRIBE_STRUCT(TicketQuery, (), (Ticket, Page, Staff, Tags))

std::string ThreadName() {
  // Linux thread names fit in 16 bytes with their terminator, and the zero fill leaves an empty
  // string if the lookup fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Routes by path to the handlers under test, and remembers every call of the
// typed operations.
struct Fixture {
  // The pool's name is what ThreadName returns inside a pooled operation, so the thread checks
  // compare against "json-op".
  WorkPool pool{2, "json-op"};
  std::mutex mu;
  std::vector<TicketQuery> records;
  std::vector<std::string> op_threads;
  std::map<std::string, http::Handler> routes;

  // Runs on pool threads while the test thread reads the results, hence the lock. Both vectors
  // grow together, so the same index in each describes the same call.
  void Note(const TicketQuery& q) {
    std::lock_guard lk(mu);
    records.push_back(q);
    op_threads.push_back(ThreadName());
  }
  // The returned handler keeps a pointer to this fixture, which must therefore outlive the server.
  // Paths are looked up per request without a lock, so routes are added before the server starts;
  // an unknown path makes at() throw.
  http::Handler Router() {
    return [this](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
      co_await routes.at(req.path)(w, req);
    };
  }
  // The typed operation of a route: echoes the record, or answers as told.
  void Add(const std::string& path, std::function<OpResult(const TicketQuery&)> answer) {
    // The closure owns its copy of answer, and the record is noted before answer runs.
    routes[path] = HandlerWrapper<TicketQuery>(pool, [this, answer](const Context&, TicketQuery q) {
      Note(q);
      return answer(q);
    });
  }
};

// Encoding the decoded record again makes defaults, matched names and dropped members visible in
// the response body.
OpResult Echo(const TicketQuery& q) { return {json::EncodeRecord(q), Outcome::kOk}; }

TEST(HandlerWrapper, AnswersEveryCaseOfARecordRoute) {
  Fixture f;
  f.Add("/echo", Echo);
  f.Add("/absent-error", [](const TicketQuery&) { return OpResult{boost::json::value(nullptr), Outcome::kOk}; });
  // A rejected outcome without plain text still answers with its JSON value: status 400 and the
  // body "{}".
  f.Add("/message-only-error", [](const TicketQuery&) { return OpResult{boost::json::object(), Outcome::kRejected}; });
  f.Add("/escaped", [](const TicketQuery&) { return OpResult{boost::json::value("<b>&</b>"), Outcome::kOk}; });
  // The third member is the plain text, which takes the place of the JSON value in the answer:
  // "invalid page" plus a newline, sent as text/plain.
  f.Add("/refused", [](const TicketQuery&) {
    return OpResult{boost::json::value("invalid page"), Outcome::kBadInput, std::string("invalid page")};
  });
  TestServer server(f.Router());

  struct Case {
    std::string name, method, path, body;
    int status;
    std::string response;
    std::string content_type;
    // Tells whether the operation should have run, which separates a 400 from the decoder from a
    // 400 the operation chose itself.
    bool called;
    std::string trace;  // the record as the trace line shows it
  };
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  // A trace shows the fields in order with a space between them and lists in brackets, so ticket
  // t1, page 3, staff true and tags a and b give "{t1 3 true [a b]}". An empty ticket leaves the
  // leading space in "{ 0 false []}". Bodies that fail to decode are traced too, with a default
  // record, even when the fault is in one member.
  const std::vector<Case> cases = {
      {"empty body", "POST", "/echo", "", 400, "invalid request data\n", text, false, "{ 0 false []}"},
      {"malformed", "POST", "/echo", "{\"ticket\":", 400, "invalid request data\n", text, false, "{ 0 false []}"},
      {"wrong type", "POST", "/echo", R"({"page":"two"})", 400, "invalid request data\n", text, false, "{ 0 false []}"},
      {"wrong element type", "POST", "/echo", R"({"tags":[1]})", 400, "invalid request data\n", text, false,
       "{ 0 false []}"},
      {"null body", "POST", "/echo", "null", 400, "invalid request data\n", text, false, "{ 0 false []}"},
      {"array body", "POST", "/echo", "[]", 400, "invalid request data\n", text, false, "{ 0 false []}"},
      {"number body", "POST", "/echo", "7", 400, "invalid request data\n", text, false, "{ 0 false []}"},
      {"empty object", "POST", "/echo", "{}", 200,
       R"({"ticket":"","page":0,"staff":false,"tags":[]})"
       "\n",
       json, true, "{ 0 false []}"},
      {"names in any case, unknown members ignored", "PUT", "/echo",
       R"({"TICKET":"t1","Page":3,"sTaFf":true,"tags":["a","b"],"extra":{"x":1}})", 200,
       R"({"ticket":"t1","page":3,"staff":true,"tags":["a","b"]})"
       "\n",
       json, true, "{t1 3 true [a b]}"},
      {"only the first value counts", "POST", "/echo", R"({"ticket":"first"} {"ticket":"second"} junk)", 200,
       R"({"ticket":"first","page":0,"staff":false,"tags":[]})"
       "\n",
       json, true, "{first 0 false []}"},
      {"GET carries a body too", "GET", "/echo", R"({"page":9})", 200,
       R"({"ticket":"","page":9,"staff":false,"tags":[]})"
       "\n",
       json, true, "{ 9 false []}"},
      {"absent error", "POST", "/absent-error", "{}", 200, "null\n", json, true, "{ 0 false []}"},
      {"message-only error", "POST", "/message-only-error", "{}", 400, "{}\n", json, true, "{ 0 false []}"},
      {"html characters escaped", "POST", "/escaped", "{}", 200, "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n", json,
       true, "{ 0 false []}"},
      {"operation's own refusal", "POST", "/refused", R"({"page":-1})", 400, "invalid page\n", text, true,
       "{ -1 false []}"},
  };
  for (const auto& c : cases) {
    // Records pile up over the loop, so the check below works on the difference.
    std::size_t calls_before = f.records.size();
    StdoutCapture out;
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText(c.method, c.path, c.body)));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.response) << c.name;
    EXPECT_EQ(r->Header("Content-Type"), c.content_type) << c.name;
    if (c.content_type == text) EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff") << c.name;
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.records.size(), calls_before + (c.called ? 1 : 0)) << c.name;
    if (c.called) EXPECT_EQ(f.op_threads.back(), "json-op") << c.name << ": the operation runs on the work pool";
    // Exact comparison right after the response was read: the line must be printed once, and
    // before the client has the complete answer.
    EXPECT_EQ(out.Text(), "GET STRANGE &" + c.trace + "\n") << c.name;
  }
}

// Both requests use one connection. The second body leaves out ticket, page and tags, so a record
// reused from the first would show t1, 2 and x again.
TEST(HandlerWrapper, EveryRequestGetsAFreshRecord) {
  Fixture f;
  f.Add("/echo", Echo);
  TestServer server(f.Router());
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("POST", "/echo", R"({"ticket":"t1","page":2,"tags":["x"]})")));
  ASSERT_TRUE(client.ReadResponse());
  ASSERT_TRUE(client.Send(RequestText("POST", "/echo", R"({"staff":true})")));
  auto second = client.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"ticket":"","page":0,"staff":true,"tags":[]})"
                          "\n");
  ASSERT_EQ(f.records.size(), 2u);
  EXPECT_EQ(f.records[1].Ticket, "");
  EXPECT_EQ(f.records[1].Page, 0);
  EXPECT_TRUE(f.records[1].Tags.empty());
}

// Without a record type the wrapper passes just the context and does not decode, so a body that is
// not JSON gives no 400. The operation's kTooLarge gives 413, which shows that the status comes
// from the outcome.
TEST(HandlerWrapper, TheRecordLessShapeIgnoresTheBody) {
  WorkPool pool(1, "json-op");
  std::atomic<int> calls{0};
  std::atomic<bool> saw_session{false};
  auto handler = HandlerWrapper(pool, [&](const Context& ctx) {
    ++calls;
    // ValueAs gives a pointer, and null would mean that the value added in front of the handler
    // did not reach the operation.
    saw_session = ctx.ValueAs<std::string>("Authorization") != nullptr;
    return OpResult{boost::json::object{{"ok", true}}, Outcome::kTooLarge};
  });
  TestServer server([&](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    req.ctx = req.ctx.WithValue("Authorization", std::string("claims"));  // as the session middleware does
    co_await handler(w, req);
  });
  StdoutCapture out;
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(RequestText("POST", "/any", "not json at all")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(saw_session.load()) << "the operation gets the request context";
  EXPECT_EQ(out.Text(), "") << "no trace line without a record";
}

// An operation that never blocks runs where the request is served: the I/O
// thread that decoded the body also runs the operation and writes the answer,
// and the answer is the one a pooled operation gives.
TEST(HandlerWrapper, AnInlineOperationRunsOnTheRequestsOwnThread) {
  WorkPool pool(1, "json-op");
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // (handler thread, operation thread)
  auto op = [&](const Context&, TicketQuery q) {
    std::lock_guard lk(mu);
    // The requests run one after the other and the handler appends its pair before the operation
    // starts, so back() is the entry of the current request.
    seen.back().second = ThreadName();
    return Echo(q);
  };
  auto inline_handler = InlineHandlerWrapper<TicketQuery>(op);
  auto pooled_handler = HandlerWrapper<TicketQuery>(pool, op);
  TestServer server([&](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    {
      // The lock must end with this block. The inline operation takes the same mutex on the same
      // thread, so holding it across the co_await would deadlock.
      std::lock_guard lk(mu);
      seen.emplace_back(ThreadName(), "");
    }
    co_await (req.path == "/inline" ? inline_handler : pooled_handler)(w, req);
  });
  StdoutCapture out;
  std::vector<std::string> bodies;
  // This order fixes the indexes used below: seen[0] is the inline request and seen[1] the pooled
  // one.
  for (const char* path : {"/inline", "/pooled"}) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("POST", path, R"({"ticket":"t1","page":2})")));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    bodies.push_back(r->body);
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, seen[0].first) << "inline: the request's own thread";
  EXPECT_EQ(seen[1].second, "json-op") << "pooled: the work pool";
  EXPECT_NE(seen[1].first, "json-op");
}

// The fields differ in width on purpose: a number can fit a double and overflow the float, or fit
// 64 bits and overflow 32.
struct Measure {
  double Score = 0;
  float Ratio = 0;
  std::int64_t Page = 0;
  std::int32_t Small = 0;
  static constexpr std::array<std::string_view, 4> kJsonNames{"score", "ratio", "page", "small"};
};
BOOST_DESCRIBE_STRUCT(Measure, (), (Score, Ratio, Page, Small))

// Numbers that parse but do not fit their field: found by fuzzing (a number
// beyond the double range became infinity, which then had no JSON form).
TEST(HandlerWrapper, NumbersBeyondTheirFieldAreInvalidRequestData) {
  WorkPool pool(1);
  std::atomic<int> calls{0};
  auto handler = HandlerWrapper<Measure>(pool, [&](const Context&, Measure m) {
    ++calls;
    return OpResult{json::EncodeRecord(m), Outcome::kOk};
  });
  TestServer server(handler);
  struct Case {
    std::string body;
    int status;
  };
  // 1.5e309 is past the double maximum of about 1.8e308, 1e39 past the float maximum of about
  // 3.4e38, and 1e19 past the 64-bit maximum of about 9.2e18. 9.5 has a fraction, and 2147483648
  // is one more than a 32-bit integer holds. The last row stays just inside the limits, with both
  // integers at their minimum.
  const std::vector<Case> cases = {
      {R"({"score":1.5e309})", 400},
      {R"({"score":-1e999})", 400},
      {R"({"ratio":1e39})", 400},
      {R"({"page":1e19})", 400},
      {R"({"page":9.5})", 400},
      {R"({"small":2147483648})", 400},
      {R"({"score":1e308,"ratio":3e38,"page":-9223372036854775808,"small":-2147483648})", 200},
  };
  // Counts the rows answered with 200, so the final comparison proves that no refused body reached
  // the operation.
  int want_calls = 0;
  for (const auto& c : cases) {
    StdoutCapture out;
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("POST", "/", c.body)));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.status == 400) EXPECT_EQ(r->body, "invalid request data\n") << c.body;
    if (c.status == 200) {
      ++want_calls;
      EXPECT_TRUE(json::ParseFirstValue(r->body).ok()) << "the answer is JSON: " << r->body;
    }
  }
  EXPECT_EQ(calls.load(), want_calls);
}

// Runs a handler on an io_context with a writer of the test's choosing.
// Runs `h` to its end. A handler on `pool` is resumed by a pool thread that
// may still be inside its post to the I/O context when the handler ends, so
// the pool is drained before that context goes.
std::exception_ptr RunHandler(const http::Handler& h, http::ResponseWriter& w, http::Request& req,
                              WorkPool* pool = nullptr) {
  boost::asio::io_context io;
  std::exception_ptr fault;
  // The completion handler stores the exception, so a fault is returned instead of leaving run().
  // A null result means the handler ended normally.
  boost::asio::co_spawn(io, h(w, req), [&](std::exception_ptr e) { fault = e; });
  io.run();
  if (pool) EXPECT_TRUE(pool->Drain(std::chrono::seconds(10)));
  return fault;
}

// Every outcome of the service and the status it answers, through the JSON
// adapter both as a JSON answer and as a plain-text refusal, and through the
// table the other adapters share.
TEST(HandlerWrapper, EachOutcomeAnswersItsStatus) {
  struct Case {
    Outcome outcome;
    int status;
  };
  const std::vector<Case> cases = {
      {Outcome::kOk, 200},        {Outcome::kBadInput, 400}, {Outcome::kRejected, 400}, {Outcome::kNoSession, 405},
      {Outcome::kForbidden, 403}, {Outcome::kNotFound, 404}, {Outcome::kTooLarge, 413}, {Outcome::kStoreFailure, 500},
  };
  // The last enumerator's value plus one is the number of outcomes, here 8. A new outcome placed
  // before it raises that number and fails the test until it has a row.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(Outcome::kStoreFailure) + 1) << "every outcome has its row";
  WorkPool pool(1);
  for (const auto& c : cases) {
    EXPECT_EQ(HttpStatus(c.outcome), c.status) << static_cast<int>(c.outcome);
    // The same outcome is answered in both forms: the body changes from "why" in JSON quotes to
    // bare text, while the status must stay the same.
    for (bool plain : {false, true}) {
      auto handler = HandlerWrapper<TicketQuery>(pool, [&c, plain](const Context&, TicketQuery) {
        OpResult r{boost::json::value("why"), c.outcome};
        if (plain) r.plain_text = "why";
        return r;
      });
      http::BufferedResponse w;
      http::Request req{.ctx = Context::Background()};
      // The smallest body that decodes; an empty one would be answered with 400 before the
      // operation runs.
      req.body = "{}";
      StdoutCapture out;
      ASSERT_FALSE(RunHandler(handler, w, req, &pool));
      EXPECT_EQ(w.StatusCode(), c.status) << static_cast<int>(c.outcome) << " plain " << plain;
      EXPECT_EQ(w.Body(), plain ? "why\n" : "\"why\"\n") << static_cast<int>(c.outcome);
    }
  }
}

// The 500 checked at the end comes from kStoreFailure and not from the failed write: the status is
// set first, then writing the body throws out of the handler.
TEST(HandlerWrapper, FaultsWhenTheBodyCannotBeWritten) {
  WorkPool pool(1);
  auto handler = HandlerWrapper<TicketQuery>(pool, [](const Context&, TicketQuery) {
    return OpResult{boost::json::value("result"), Outcome::kStoreFailure};
  });
  http::BufferedResponse w;
  w.FailWrites();  // the client has gone
  http::Request req{.ctx = Context::Background()};
  req.body = "{}";
  StdoutCapture out;
  auto fault = RunHandler(handler, w, req, &pool);
  ASSERT_TRUE(fault);
  try {
    std::rethrow_exception(fault);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write: connection closed");
  }
  EXPECT_EQ(w.StatusCode(), 500) << "the status went out before the fault";
}

// The exception is thrown on a pool thread, crosses the co_await into the handler and ends up in
// the pointer RunHandler returns. Nothing may be sent or traced before the operation has returned.
TEST(HandlerWrapper, AnOperationsFaultReachesTheCaller) {
  WorkPool pool(1);
  auto handler = HandlerWrapper<TicketQuery>(
      pool, [](const Context&, TicketQuery) -> OpResult { throw std::logic_error("admission refused"); });
  http::BufferedResponse w;
  http::Request req{.ctx = Context::Background()};
  req.body = "{}";
  StdoutCapture out;
  auto fault = RunHandler(handler, w, req, &pool);
  ASSERT_TRUE(fault);
  EXPECT_THROW(std::rethrow_exception(fault), std::logic_error);
  EXPECT_FALSE(w.StatusSent()) << "the recovery middleware can still answer";
  EXPECT_EQ(out.Text(), "") << "no trace line for a call that faulted";
}

// An asynchronous operation whose store has not answered yet holds no
// thread: with one I/O thread, another request is answered meanwhile; the
// held one is answered, on its I/O thread, with what the completion passed.
// A refusal passed as fault reaches the caller as a blocking operation's
// exception would, without the trace line.
TEST(AsyncHandlerWrapper, APendingWriteHoldsNoThreadAndItsAnswerIsWrittenOnTheIoThread) {
  // Guards held and both thread names, which the I/O thread and the test thread share.
  std::mutex mu;
  std::vector<OpCompletion> held;  // the store's answers not given yet
  std::string io_thread, answer_thread;
  auto async_handler = AsyncHandlerWrapper<TicketQuery>([&](const Context&, TicketQuery q, OpCompletion done) {
    // Two ways to refuse: this one throws from the call itself, the next passes the exception to
    // the completion.
    if (q.Ticket == "refused") throw std::logic_error("admission refused");
    if (q.Ticket == "forbidden") return done(std::make_exception_ptr(std::logic_error("forbidden")), {});
    std::lock_guard lk(mu);
    // The stored closure ignores its arguments and answers with the record it captured, so calling
    // it with an empty result still echoes t1.
    held.push_back([done = std::move(done), q](std::exception_ptr, OpResult) { done(nullptr, Echo(q)); });
  });
  auto inline_handler = InlineHandlerWrapper<TicketQuery>([](const Context&, TicketQuery q) { return Echo(q); });
  http::ServerOptions one_thread;
  // With a single I/O thread, an operation that blocked it would leave the quick request
  // unanswered.
  one_thread.io_threads = 1;
  TestServer server(
      [&](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
        {
          std::lock_guard lk(mu);
          io_thread = ThreadName();
        }
        if (req.path != "/async") {
          co_await inline_handler(w, req);
          co_return;
        }
        // Both kinds of refusal surface at this co_await, so one catch turns either into a 403.
        try {
          co_await async_handler(w, req);
        } catch (const std::logic_error& e) {
          http::Error(w, e.what(), 403);  // as the recovery middleware answers a refusal
        }
        std::lock_guard lk(mu);
        answer_thread = ThreadName();
      },
      one_thread);
  StdoutCapture out;

  RawClient slow(server.Port());
  ASSERT_TRUE(slow.Send(RequestText("POST", "/async", R"({"ticket":"t1","page":4})")));
  // Waits at most 500 times 10 ms, about 5 seconds; the assertion after the loop reports an
  // operation that did not start.
  for (int i = 0; i < 500; ++i) {  // until the operation holds its completion
    {
      std::lock_guard lk(mu);
      if (!held.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(held.size(), 1u) << "the operation started";
  }
  RawClient quick(server.Port());
  ASSERT_TRUE(quick.Send(RequestText("POST", "/inline", R"({"ticket":"t2"})")));
  auto r = quick.ReadResponse();
  ASSERT_TRUE(r) << "answered while the write is pending";
  EXPECT_EQ(r->status, 200);

  // The store answers from a thread of its own.
  OpCompletion answer;
  {
    std::lock_guard lk(mu);
    // Taken out under the lock but called without it, so the resumed handler, which locks mu on
    // the I/O thread, need not wait for the store thread.
    answer = std::move(held.front());
  }
  std::thread store([&] { answer(nullptr, {}); });
  store.join();
  r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ticket":"t1","page":4,"staff":false,"tags":[]})"
                     "\n");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(answer_thread, io_thread) << "the answer continues on the I/O thread";
  }
  // t2 comes first although t1 was sent first, because the line is printed when the operation's
  // answer arrives, not when the body is decoded.
  EXPECT_EQ(out.Text(), "GET STRANGE &{t2 0 false []}\nGET STRANGE &{t1 4 false []}\n");

  for (const char* ticket : {"refused", "forbidden"}) {
    StdoutCapture refusal;
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(RequestText("POST", "/async", std::string(R"({"ticket":")") + ticket + "\"}")));
    r = client.ReadResponse();
    ASSERT_TRUE(r) << ticket;
    EXPECT_EQ(r->status, 403) << ticket;
    EXPECT_EQ(refusal.Text(), "") << ticket << ": no trace line for a refused call";
  }
}

// Covers the three places a raw JSON value can sit in a record: directly in a member, in a map and
// in a vector.
struct RawParts {
  boost::json::value Extra;
  std::map<std::string, boost::json::value> Named;
  std::vector<boost::json::value> List;
  static constexpr std::array<std::string_view, 3> kJsonNames{"extra", "named", "list"};
};
BOOST_DESCRIBE_STRUCT(RawParts, (), (Extra, Named, List))

// The body is parsed into memory that lives only while the record is filled:
// raw JSON members of the record must own their memory, for bodies that fit
// that memory and for those that spill over it.
TEST(DecodeRequestRecord, RawJsonMembersOwnTheirMemory) {
  // Makes the second body outgrow the decoder's memory, while the first stays far below it.
  const std::string long_text(5000, 'x');
  const std::vector<std::string> bodies = {
      R"({"extra":{"a":[1,"two",{"b":null}]},"named":{"k":"v"},"list":[true,"s"]})",
      R"({"extra":{"a":[1,"two",{"b":null}],"pad":")" + long_text + R"("},"named":{"k":"v"},"list":[true,"s"]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.size());
    auto rec = detail::DecodeRequestRecord<RawParts>(body);
    ASSERT_TRUE(rec.ok());
    // Whatever the decoder's buffer held is overwritten by another decode.
    ASSERT_TRUE(
        detail::DecodeRequestRecord<RawParts>(R"({"extra":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})").ok());
    // A default storage_ptr stands for the default memory resource. Equal pointers show that a
    // value was copied out of the decoder's memory rather than left pointing into it.
    const boost::json::storage_ptr own;
    EXPECT_EQ(rec->Extra.storage().get(), own.get());
    EXPECT_EQ(rec->Named.at("k").storage().get(), own.get());
    EXPECT_EQ(rec->List.at(1).storage().get(), own.get());
    // Read after the second decode, so contents still living in reused memory would come out
    // changed.
    EXPECT_EQ(boost::json::serialize(rec->Extra.at("a")), R"([1,"two",{"b":null}])");
    // Only the long body has the "pad" member, and its size tells the two apart.
    if (body.size() > 4000) EXPECT_EQ(rec->Extra.at("pad").as_string(), long_text);
    EXPECT_EQ(rec->Named.at("k"), boost::json::value("v"));
    EXPECT_EQ(boost::json::serialize(rec->List.at(0)), "true");
    EXPECT_EQ(rec->List.at(1), boost::json::value("s"));
  }
}

}  // namespace
}  // namespace tovane::http_adapters
