// HandlerWrapper: mounts a typed operation of the support service on a route.
//
// Per request the adapter sets Content-Type "application/json", decodes the
// body into a fresh request record (the lenient rules of core/json.hpp; an
// empty body, malformed JSON, a member of the wrong type, a `null` or any
// other non-object is answered 400 "invalid request data" without calling the
// operation), runs the operation on the work pool with the request context,
// prints the trace line "GET STRANGE &{...}" of the record, and writes the
// status of the operation's outcome (HttpStatus) and its result as JSON and a
// line feed, or, when the operation set OpResult::plain_text, the plain-text
// refusal with that text. A failure to write the result is raised as
// std::runtime_error for the recovery middleware.
//
// An asynchronous operation (AsyncHandlerWrapper) is started on the request's
// I/O thread and answers through a completion from any thread; the request
// continues on its I/O thread with that answer, and nothing else changes: a
// refusal it passes as fault is rethrown there, before the trace line, as a
// blocking operation's exception would be.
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
  // Starts the call and answers through `done`; this default makes the
  // blocking call and answers at once (what it raises as fault).
  virtual void Start(const Context& ctx, OpCompletion done);
  // The record as the trace line shows it ("{a b c}").
  virtual std::string Trace() const = 0;
};

// Where a route's call runs.
enum class CallMode {
  kPool,    // Call on the work pool
  kInline,  // Call on the request's own I/O thread
  kAsync,   // Start on the request's own I/O thread, answered by completion
};

// The handler around calls made by `make_call`; `takes_record` chooses
// whether the body is decoded and the trace line printed. `pool` is used in
// kPool mode only.
http::Handler JsonHandler(CallMode mode, WorkPool* pool, std::function<std::shared_ptr<JsonCall>()> make_call,
                          bool takes_record);

// Decodes one JSON object into a fresh record: the rules of DecodeRecordText,
// and a body whose first value is not an object fails.
// The parsed value lives only while the record is filled: its memory comes
// from a buffer on the stack (a large body spills over to the heap).
template <json::Described Req>
Result<Req> DecodeRequestRecord(std::string_view body) {
  unsigned char room[2048];
  boost::json::monotonic_resource mr(room, sizeof room);
  auto v = json::ParseFirstValue(body, boost::json::storage_ptr(&mr));
  if (!v) return v.error();
  if (!v->is_object()) return json::TypeError("record", "object");
  return json::DecodeRecord<Req>(*v);
}

template <class Req>
using RecordOperation = std::function<OpResult(const Context&, Req)>;

template <class Req>
using AsyncRecordOperation = std::function<void(const Context&, Req, OpCompletion)>;

// A call whose body decodes into a `Req` record, shown by the trace line.
template <class Req>
class RecordDecoding : public JsonCall {
 public:
  bool Decode(std::string_view body) override {
    auto rec = DecodeRequestRecord<Req>(body);
    if (!rec) return false;
    record_ = std::move(*rec);
    return true;
  }
  std::string Trace() const override { return json::TraceRecord(record_); }

 protected:
  Req record_{};
};

template <class Req>
class AsyncRecordCall final : public RecordDecoding<Req> {
 public:
  explicit AsyncRecordCall(std::shared_ptr<const AsyncRecordOperation<Req>> op) : op_(std::move(op)) {}
  OpResult Call(const Context&) override { return {}; }  // never used: Start answers
  void Start(const Context& ctx, OpCompletion done) override { (*op_)(ctx, std::move(this->record_), std::move(done)); }

 private:
  std::shared_ptr<const AsyncRecordOperation<Req>> op_;
};

template <class Req>
class RecordCall final : public RecordDecoding<Req> {
 public:
  explicit RecordCall(std::shared_ptr<const RecordOperation<Req>> op) : op_(std::move(op)) {}
  OpResult Call(const Context& ctx) override { return (*op_)(ctx, this->record_); }

 private:
  std::shared_ptr<const RecordOperation<Req>> op_;
};

}  // namespace detail

template <class Req>
http::Handler HandlerWrapper(WorkPool& pool, std::function<OpResult(const Context&, Req)> op) {
  auto shared = std::make_shared<const detail::RecordOperation<Req>>(std::move(op));
  return detail::JsonHandler(
      detail::CallMode::kPool, &pool,
      [shared]() -> std::shared_ptr<detail::JsonCall> { return std::make_shared<detail::RecordCall<Req>>(shared); },
      true);
}

// The same for an operation that answers through a completion: started on
// the request's own I/O thread (it must not block there), answered from any
// thread, the answer written on the I/O thread. An operation that raises must
// not have called its completion.
template <class Req>
http::Handler AsyncHandlerWrapper(std::function<void(const Context&, Req, OpCompletion)> op) {
  auto shared = std::make_shared<const detail::AsyncRecordOperation<Req>>(std::move(op));
  return detail::JsonHandler(
      detail::CallMode::kAsync, nullptr,
      [shared]() -> std::shared_ptr<detail::JsonCall> {
        return std::make_shared<detail::AsyncRecordCall<Req>>(shared);
      },
      true);
}

// The same for an operation that never blocks (it answers from memory): it
// runs on the request's own I/O thread, with no hop to a pool and back.
template <class Req>
http::Handler InlineHandlerWrapper(std::function<OpResult(const Context&, Req)> op) {
  auto shared = std::make_shared<const detail::RecordOperation<Req>>(std::move(op));
  return detail::JsonHandler(
      detail::CallMode::kInline, nullptr,
      [shared]() -> std::shared_ptr<detail::JsonCall> { return std::make_shared<detail::RecordCall<Req>>(shared); },
      true);
}

// The record-less shape: the body is not read.
http::Handler HandlerWrapper(WorkPool& pool, std::function<OpResult(const Context&)> op);

}  // namespace tovane::http_adapters
