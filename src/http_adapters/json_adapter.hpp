// HandlerWrapper: mounts a typed operation of the support service on a route.
//
// Per request the adapter sets Content-Type "application/json", decodes the
// body into a fresh request record (the lenient rules of core/json.hpp; an
// empty body, malformed JSON, a member of the wrong type, a `null` or any
// other non-object is answered 400 "invalid request data" without calling the
// operation), runs the operation on the work pool with the request context,
// prints the trace line "GET STRANGE &{...}" of the record, and writes the
// operation's status and its result as JSON and a line feed (no body when the
// status permits none), or, when the operation set OpResult::plain_text, the
// plain-text refusal with that text. A failure to write the result is raised as
// std::runtime_error for the recovery middleware.
//
// The operation's shape is fixed when wrapping; the returned handler holds no
// per-request state and may serve any number of requests at once. The
// operation itself must be safe for concurrent calls. The work pool must
// outlive the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/op_result.hpp"
#include "core/work_pool.hpp"
#include "http/handler.hpp"

namespace tovane::http_adapters {

namespace detail {

// One request's call of a typed operation, with its record already decoded.
class JsonCall {
 public:
  virtual ~JsonCall() = default;
  // Decodes the body into the record; false when it does not decode.
  virtual bool Decode(std::string_view body) = 0;
  virtual OpResult Call(const Context& ctx) = 0;
  // The record as the trace line shows it ("{a b c}").
  virtual std::string Trace() const = 0;
};

// The handler around calls made by `make_call`; `takes_record` chooses
// whether the body is decoded and the trace line printed. The call runs on
// `pool`, or on the request's own I/O thread when `pool` is null.
http::Handler JsonHandler(WorkPool* pool, std::function<std::unique_ptr<JsonCall>()> make_call, bool takes_record);

// Decodes one JSON object into a fresh record: the rules of DecodeRecordText,
// and a body whose first value is not an object fails.
template <json::Described Req>
Result<Req> DecodeRequestRecord(std::string_view body) {
  auto v = json::ParseFirstValue(body);
  if (!v) return v.error();
  if (!v->is_object()) return json::TypeError("record", "object");
  return json::DecodeRecord<Req>(*v);
}

template <class Req>
using RecordOperation = std::function<OpResult(const Context&, Req)>;

template <class Req>
class RecordCall final : public JsonCall {
 public:
  explicit RecordCall(std::shared_ptr<const RecordOperation<Req>> op) : op_(std::move(op)) {}
  bool Decode(std::string_view body) override {
    auto rec = DecodeRequestRecord<Req>(body);
    if (!rec) return false;
    record_ = std::move(*rec);
    return true;
  }
  OpResult Call(const Context& ctx) override { return (*op_)(ctx, record_); }
  std::string Trace() const override { return json::TraceRecord(record_); }

 private:
  std::shared_ptr<const RecordOperation<Req>> op_;
  Req record_{};
};

}  // namespace detail

template <class Req>
http::Handler HandlerWrapper(WorkPool& pool, std::function<OpResult(const Context&, Req)> op) {
  auto shared = std::make_shared<const detail::RecordOperation<Req>>(std::move(op));
  return detail::JsonHandler(
      &pool,
      [shared]() -> std::unique_ptr<detail::JsonCall> { return std::make_unique<detail::RecordCall<Req>>(shared); },
      true);
}

// The same for an operation that never blocks (it answers from memory): it
// runs on the request's own I/O thread, with no hop to a pool and back.
template <class Req>
http::Handler InlineHandlerWrapper(std::function<OpResult(const Context&, Req)> op) {
  auto shared = std::make_shared<const detail::RecordOperation<Req>>(std::move(op));
  return detail::JsonHandler(
      nullptr,
      [shared]() -> std::unique_ptr<detail::JsonCall> { return std::make_unique<detail::RecordCall<Req>>(shared); },
      true);
}

// The record-less shape: the body is not read.
http::Handler HandlerWrapper(WorkPool& pool, std::function<OpResult(const Context&)> op);

}  // namespace tovane::http_adapters
