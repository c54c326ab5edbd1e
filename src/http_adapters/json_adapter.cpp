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
    auto once = std::make_shared<std::function<void(CallAnswer)>>(std::move(resume));
    try {
      call->Start(ctx, [once](std::exception_ptr fault, OpResult out) {
        (*once)(CallAnswer{std::move(fault), std::move(out)});
      });
    } catch (...) {  // raised before the call was handed on
      (*once)(CallAnswer{std::current_exception(), {}});
    }
  });
  if (answer.fault) std::rethrow_exception(answer.fault);
  co_return std::move(answer.result);
}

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
  std::function<std::unique_ptr<JsonCall>()> make_call;
  bool takes_record;
};

boost::asio::awaitable<void> ServeJson(std::shared_ptr<const JsonRoute> route, http::ResponseWriter& w,
                                       http::Request& req) {
  w.Header().Set("Content-Type", "application/json");
  std::shared_ptr<JsonCall> call = route->make_call();
  if (route->takes_record && !call->Decode(req.body)) {
    http::Error(w, "invalid request data", 400);
    PrintLine("GET STRANGE &" + eventlog::Private(call->Trace()));
    co_return;
  }
  std::string trace = route->takes_record ? eventlog::Private(call->Trace()) : std::string();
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
  if (route->takes_record) PrintLine("GET STRANGE &" + trace);

  const int status = HttpStatus(out.outcome);
  if (out.plain_text) {  // the operation refused the input itself
    http::Error(w, *out.plain_text, status);
    co_return;
  }
  w.WriteHeader(status);
  std::string body = json::EncodeJson(out.result);
  body.push_back('\n');
  if (auto st = w.Write(body); !st) throw std::runtime_error(st.error().message);
}

}  // namespace

http::Handler JsonHandler(CallMode mode, WorkPool* pool, std::function<std::unique_ptr<JsonCall>()> make_call,
                          bool takes_record) {
  auto route = std::make_shared<const JsonRoute>(JsonRoute{mode, pool, std::move(make_call), takes_record});
  return [route](http::ResponseWriter& w, http::Request& req) { return ServeJson(route, w, req); };
}

}  // namespace detail

http::Handler HandlerWrapper(WorkPool& pool, std::function<OpResult(const Context&)> op) {
  auto shared = std::make_shared<const std::function<OpResult(const Context&)>>(std::move(op));
  return detail::JsonHandler(
      detail::CallMode::kPool, &pool,
      [shared]() -> std::unique_ptr<detail::JsonCall> { return std::make_unique<detail::OperationCall>(shared); },
      false);
}

}  // namespace tovane::http_adapters
