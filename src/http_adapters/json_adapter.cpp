/*
 * Turns a factory of JsonCall objects into an HTTP handler. The route is immutable and shared by
 * its requests, while each request makes its own call object to hold its record. Whichever mode
 * runs the call, the request's coroutine goes on with an OpResult or an exception, so one place
 * writes the answer of every finished call.
 */
#include "http_adapters/json_adapter.hpp"

#include <stdexcept>

#include "eventlog/privacy.hpp"
#include "http/blocking.hpp"
#include "http/buffered_response.hpp"
#include "http_adapters/diag.hpp"
#include "http_adapters/outcome_status.hpp"

namespace tovane::http_adapters {

namespace detail {

void JsonCall::Start(const Context& ctx, OpCompletion done) {
  OpResult out;
  try {
    out = Call(ctx);
  } catch (...) {
    return done(std::current_exception(), {});
  }
  // Outside the try, so an exception thrown by done itself cannot make it run a second time.
  done(nullptr, std::move(out));
}

namespace {

// A call's answer as it reaches the request's I/O thread.
struct CallAnswer {
  std::exception_ptr fault;
  OpResult result;
};

boost::asio::awaitable<OpResult> StartAndAwait(const std::shared_ptr<JsonCall>& call, const Context& ctx) {
  CallAnswer answer = co_await http::AwaitCompletion<CallAnswer>([&call, &ctx](std::function<void(CallAnswer)> resume) {
    // Both the completion and the catch below may need resume, so they share it; the completion's
    // pointer keeps it alive after this lambda has returned.
    auto once = std::make_shared<std::function<void(CallAnswer)>>(std::move(resume));
    try {
      call->Start(ctx, [once](std::exception_ptr fault, OpResult out) {
        (*once)(CallAnswer{std::move(fault), std::move(out)});
      });
    } catch (...) {  // raised before the call was handed on
      (*once)(CallAnswer{std::current_exception(), {}});
    }
  });
  // Rethrown only after the resume, so the fault surfaces in the request's coroutine and not on
  // the thread that completed the call.
  if (answer.fault) std::rethrow_exception(answer.fault);
  co_return std::move(answer.result);
}

// The call without a record: its route has takes_record false, so ServeJson neither decodes nor
// traces it.
class OperationCall final : public JsonCall {
 public:
  explicit OperationCall(std::shared_ptr<const std::function<OpResult(const Context&)>> op) : op_(std::move(op)) {}
  bool Decode(std::string_view) override { return true; }
  OpResult Call(const Context& ctx) override { return (*op_)(ctx); }
  std::string Trace() const override { return {}; }

 private:
  std::shared_ptr<const std::function<OpResult(const Context&)>> op_;
};

struct JsonRoute {
  CallMode mode;
  WorkPool* pool;  // kPool only
  std::function<std::shared_ptr<JsonCall>()> make_call;
  bool takes_record;
};

// "GET STRANGE &" and the record as the trace line shows it.
std::string TraceLine(const JsonCall& call) {
  static constexpr std::string_view kPrefix = "GET STRANGE &";
  const std::string record = call.Trace();
  std::string line;
  line.reserve(kPrefix.size() + record.size() + 8);
  line.append(kPrefix);
  eventlog::AppendPrivate(line, record);
  return line;
}

// Writes `result` and a line feed. The text is made in a buffer of this
// thread, which keeps its room for the next answer (Write copies it before
// anything else runs here). Not a coroutine: the buffer is the calling
// thread's for the whole call.
[[gnu::noinline]] Status WriteAnswer(http::ResponseWriter& w, const boost::json::value& result) {
  thread_local std::string body;
  body.clear();
  json::AppendJson(body, result);
  body.push_back('\n');
  Status st = w.Write(body);
  // A buffer grown beyond 64 KiB is given back, so one large answer does not hold its memory for
  // the thread's lifetime.
  if (body.capacity() > 64 * 1024) std::string().swap(body);
  return st;
}

boost::asio::awaitable<void> ServeJson(std::shared_ptr<const JsonRoute> route, http::ResponseWriter& w,
                                       http::Request& req) {
  w.Header().Set("Content-Type", "application/json");
  std::shared_ptr<JsonCall> call = route->make_call();
  if (route->takes_record && !call->Decode(req.body)) {
    http::Error(w, "invalid request data", 400);
    // RecordDecoding stores the record only on success, so this line shows default values, not the
    // refused body.
    PrintLine(TraceLine(*call));
    co_return;
  }
  // Built before the call because AsyncRecordCall::Start moves the record out; printed after it,
  // so a call that throws leaves no trace line.
  std::string trace = route->takes_record ? TraceLine(*call) : std::string();
  Context ctx = req.ctx;
  OpResult out;
  switch (route->mode) {
    case CallMode::kPool:
      out = co_await http::RunBlocking(*route->pool, [call, ctx] { return call->Call(ctx); });
      break;
    case CallMode::kInline:
      out = call->Call(ctx);
      break;
    case CallMode::kAsync:
      out = co_await StartAndAwait(call, ctx);
      break;
  }
  if (route->takes_record) PrintLine(trace);

  const int status = HttpStatus(out.outcome);
  if (out.plain_text) {  // the operation refused the input itself
    http::Error(w, *out.plain_text, status);
    co_return;
  }
  w.WriteHeader(status);
  Status st = WriteAnswer(w, out.result);
  if (!st) throw std::runtime_error(st.error().message);
}

}  // namespace

http::Handler JsonHandler(CallMode mode, WorkPool* pool, std::function<std::shared_ptr<JsonCall>()> make_call,
                          bool takes_record) {
  auto route = std::make_shared<const JsonRoute>(JsonRoute{mode, pool, std::move(make_call), takes_record});
  // ServeJson takes route by value, so the suspended coroutine keeps it alive even if the handler
  // is destroyed.
  return [route](http::ResponseWriter& w, http::Request& req) { return ServeJson(route, w, req); };
}

}  // namespace detail

http::Handler HandlerWrapper(WorkPool& pool, std::function<OpResult(const Context&)> op) {
  auto shared = std::make_shared<const std::function<OpResult(const Context&)>>(std::move(op));
  return detail::JsonHandler(
      detail::CallMode::kPool, &pool,
      [shared]() -> std::shared_ptr<detail::JsonCall> { return std::make_shared<detail::OperationCall>(shared); },
      false);
}

}  // namespace tovane::http_adapters
