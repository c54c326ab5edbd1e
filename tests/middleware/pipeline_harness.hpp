// Test helpers for the request pipeline: a Sink that keeps every entry, a
// request builder, a runner that drives one handler coroutine to its end on
// a private io_context (with a time limit), and a handler that records what
// it saw. Used by the middleware and router tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "eventlog/logger.hpp"
#include "http/buffered_response.hpp"
#include "http/handler.hpp"
#include "jwt/jwt.hpp"
#include "support/recording_sink.hpp"

namespace tovane::testing {

using LoggedEntry = testing_support::RecordingSink::Entry;

using CapturingSink = testing_support::RecordingSink;

// Percent-decodes a path as the server does (a malformed escape stays as it is).
inline std::string DecodedPath(std::string_view raw) { return text::PercentDecodeLenient(raw, text::Plus::kLiteral); }

// A request as the server hands it over: `target` split into the decoded
// path and the raw query.
inline http::Request MakeRequest(std::string method, std::string target,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r{.ctx = Context::Background()};
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.path = DecodedPath(r.target.substr(0, q));
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  for (auto& [k, v] : headers) r.headers.Add(std::move(k), std::move(v));
  return r;
}

struct Outcome {
  http::BufferedResponse w;
  std::exception_ptr fault;  // what escaped the handler, if anything
};

// Runs `handler` for `req` on a fresh io_context until it ends; fails the
// test when it does not end within the limit.
inline void RunInto(const http::Handler& handler, http::Request& req, Outcome& out,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(io, handler(out.w, req), [&](std::exception_ptr e) {
    finished = true;
    out.fault = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "handler did not finish within the time limit";
}

inline std::unique_ptr<Outcome> Run(const http::Handler& handler, http::Request& req) {
  auto out = std::make_unique<Outcome>();
  RunInto(handler, req, *out);
  return out;
}

// A handler that records each call and the session it found, then answers
// with `status` and `body`.
struct Recorder {
  struct Seen {
    int calls = 0;
    std::shared_ptr<jwt::JwtAdapter> session;
    std::string method;
    std::string path;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  int status = 200;
  std::string body = "handled";

  http::Handler Handler() const {
    return
        [s = seen, st = status, b = body](http::ResponseWriter& w, http::Request& r) { return Answer(s, st, b, w, r); };
  }

 private:
  // A coroutine of its own, so its frame owns copies of what it uses.
  static boost::asio::awaitable<void> Answer(std::shared_ptr<Seen> s, int st, std::string b, http::ResponseWriter& w,
                                             http::Request& r) {
    ++s->calls;
    auto* claims = r.ctx.ValueAs<std::shared_ptr<jwt::JwtAdapter>>(jwt::kContextKey);
    s->session = claims ? *claims : nullptr;
    s->method = r.method;
    s->path = r.path;
    w.WriteHeader(st);
    (void)w.Write(b);
    co_return;
  }
};

}  // namespace tovane::testing
