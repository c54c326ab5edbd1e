/*
 * Each handler under test is built by the adapter, wrapped in Outer and run in a real TestServer,
 * so the checks read what a client gets off the socket. Outer sets its header before the inner
 * handler starts and turns an exception into an entry in a list that the test owns, which lets a
 * test compare both the response and the fault. The cases are tables: one pass starts a new server
 * and client, sends the same POST and compares status, body and headers. The last two tests need
 * no server and call WriteText and UploadFormOf directly.
 */
#include "http_adapters/plain_adapter.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "http/buffered_response.hpp"
#include "http_testing.hpp"

namespace tovane::http_adapters {
namespace {

using http::testing::RawClient;
using http::testing::RequestText;
using http::testing::TestServer;

// Stands in for the outer middleware: sets a header first, and answers a
// fault the way the recovery middleware does (only when no status went out).
http::Handler Outer(http::Handler inner, std::vector<std::string>& faults) {
  // The coroutine reaches inner and faults through this closure, so the returned handler has to
  // outlive each call in progress, and the caller's vector has to outlive the server.
  return [inner, &faults](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    // An empty string means that inner returned normally, so a case that throws needs a non-empty
    // message. The text is copied because the exception is gone after the catch block.
    std::string fault;
    try {
      co_await inner(w, req);
    } catch (const std::exception& e) {
      fault = e.what();
    }
    if (fault.empty()) co_return;
    // Recorded before the body is written: once the client has read "recovered", the entry is
    // there to check.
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
         // Shows both directions at once: the blocking handler reads the "*" that Outer set and
         // appends the request body, which gives "*payload".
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
         // The status has already fixed the headers, so the case expects no X-Handler at all.
         w.Header().Set("X-Handler", "late");
       },
       202, "", std::nullopt, std::nullopt},
      {"fault after an answer",
       [](http::ResponseWriter& w, http::Request&) {
         w.Header().Set("X-Handler", "kept");
         // The 403 is out when the exception arrives, so Outer skips its 500 and only appends:
         // "forbidden\n" becomes "forbidden\nrecovered".
         http::Error(w, "forbidden", 403);
         throw std::runtime_error("after the answer");
       },
       403, "forbidden\nrecovered", "kept", "after the answer"},
      {"fault before any answer",
       [](http::ResponseWriter& w, http::Request&) {
         w.Header().Set("X-Handler", "kept");
         // No status was written, so Outer answers 500, yet the header set before the throw still
         // has to reach the client.
         throw std::runtime_error("too early");
       },
       500, "recovered", "kept", "too early"},
  };
  for (const auto& c : cases) {
    // Locals are destroyed in reverse order, so the server goes first, then the handler and the
    // variables it refers to, and the pool last.
    WorkPool pool(1, "plain-op");
    std::string thread_name;
    std::vector<std::string> faults;
    auto handler = PlainHandler(pool, [&](http::ResponseWriter& w, http::Request& req) {
      char name[32] = {};
      // Read inside the blocking handler, so it names the thread that runs it. Linux limits thread
      // names to 15 characters, and "plain-op" fits.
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
      // Has to stop the test on a mismatch, because the next line indexes the first entry.
      ASSERT_EQ(faults.size(), 1u) << c.name;
      EXPECT_EQ(faults[0], *c.fault) << c.name;
    } else {
      EXPECT_TRUE(faults.empty()) << c.name;
    }
  }
}

// A plain operation's answer on the wire, through the blocking and the
// asynchronous handler: a refusal as the plain-text refusal, anything else as
// the outcome's status and the text alone; the request's body and context
// reach the operation.
TEST(TextHandler, WritesTheAnswerOfEachOutcome) {
  struct Case {
    std::string name;
    TextResult answer;
    int status;
    std::string body;
    std::string nosniff;  // X-Content-Type-Options: set by the refusal only
  };
  const std::string text = "nosniff";
  // The third value of an answer marks a refusal, and it, not the outcome, decides the form:
  // kBadInput gives 400 both times, but "No Title" gains a newline and the nosniff header while
  // "no files" goes out unchanged.
  const std::vector<Case> cases = {
      {"ok", {Outcome::kOk, R"({"Ticket":"t1"})"}, 200, R"({"Ticket":"t1"})", ""},
      {"refusal", {Outcome::kBadInput, "No Title", true}, 400, "No Title\n", text},
      {"no session", {Outcome::kNoSession, "No session", true}, 405, "No session\n", text},
      {"too large", {Outcome::kTooLarge, "Message too long", true}, 413, "Message too long\n", text},
      {"store failure as refusal",
       {Outcome::kStoreFailure, "CannotCreateTicket", true},
       500,
       "CannotCreateTicket\n",
       text},
      {"bad input as text", {Outcome::kBadInput, "no files"}, 400, "no files", ""},
      {"store failure as text", {Outcome::kStoreFailure, "can not store files x"}, 500, "can not store files x", ""},
  };
  // Shared by the passes and declared outside the loops, so it outlives each server that uses it.
  WorkPool pool(1, "plain-op");
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (async ? " (async)" : ""));
      std::vector<std::string> faults, not_written, seen;
      auto note = [&seen](const http::Request& req) { seen.push_back(req.body + "|" + req.path); };
      http::Handler handler =
          async ? AsyncTextHandler(
                      [&](const http::Request& req, TextCompletion done) {
                        // Noted before the thread starts, so the entry exists before any answer
                        // can be sent.
                        note(req);
                        // Completes from a foreign thread, possibly after the operation has
                        // returned. The detached thread owns both the completion and a copy of the
                        // answer, so it needs nothing from the loop's locals.
                        std::thread([done = std::move(done), answer = c.answer] { done(answer); }).detach();
                      },
                      [&](const Error& e) { not_written.push_back(e.message); })
                : TextHandler(
                      pool,
                      [&](const http::Request& req) {
                        note(req);
                        return c.answer;
                      },
                      [&](const Error& e) { not_written.push_back(e.message); });
      TestServer server(Outer(handler, faults));
      RawClient client(server.Port());
      ASSERT_TRUE(client.Send(RequestText("POST", "/create", "payload")));
      auto r = client.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->Header("X-Content-Type-Options").value_or(""), c.nosniff);
      EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*") << "headers set before the handler are kept";
      // Exactly one entry: the operation ran once and saw both the body and the path.
      EXPECT_EQ(seen, std::vector<std::string>{"payload|/create"});
      EXPECT_TRUE(faults.empty());
      EXPECT_TRUE(not_written.empty());
    }
  }
}

TEST(TextHandler, AnAnswerThatCannotBeWrittenIsReportedByTheCaller) {
  http::BufferedResponse w;
  w.FailWrites();
  Status st = WriteText(w, TextResult{Outcome::kOk, "{}"});
  // The error may be read only from a failed Status, so a success has to end the test here.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write: connection closed");
  EXPECT_EQ(w.FinalStatus(), 200) << "the status went out before the body failed";
}

TEST(TextHandler, TheUploadFormIsTheRequestsOwn) {
  http::Request req{.ctx = Context::Background()};
  EXPECT_EQ(UploadFormOf(req).form, nullptr);
  req.form = std::make_shared<MultipartForm>();
  req.form->values.emplace_back("ticket", "t1");
  req.form_error = "too many parts";
  req.body_refused = true;
  UploadForm in = UploadFormOf(req);
  // Comparing addresses shows that the form is borrowed, not copied: the request must outlive the
  // UploadForm made from it.
  EXPECT_EQ(in.form, req.form.get());
  EXPECT_EQ(in.form_error, std::optional<std::string>("too many parts"));
  EXPECT_TRUE(in.body_refused);
}

}  // namespace
}  // namespace tovane::http_adapters
