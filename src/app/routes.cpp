/*
 * Builds the table that binds each path to a service operation. Operations reach the service in
 * one of three ways: as a blocking call on the work pool, as an asynchronous call that reports
 * through a completion, or as an event stream. The choice between the first two is made once,
 * while the table is built, from AnswersInline. The handlers keep references to the service and
 * the pool, not copies.
 */
#include "app/routes.hpp"

#include "app/file_route.hpp"

#include "http_adapters/json_adapter.hpp"
#include "http_adapters/plain_adapter.hpp"
#include "http_adapters/sse_adapter.hpp"
#include "middleware/route_gates.hpp"

namespace tovane::app {

namespace {
// Req is deduced from the member pointer, so the operation's signature alone decides which request
// type the adapter is instantiated for. A new operation of this shape needs just its path and
// pointer.
template <class Req>
http::Handler Typed(WorkPool& work, service::Tovane& svc, OpResult (service::Tovane::*op)(const Context&, Req)) {
  return middleware::OperationMethods(http_adapters::HandlerWrapper<Req>(
      work, [&svc, op](const Context& ctx, Req req) { return (svc.*op)(ctx, std::move(req)); }));
}

// A busy operation with an asynchronous form: on the I/O thread, with only
// its store write leaving it, when the stores answer admission inline;
// otherwise its blocking form on the work pool (network lookups).
template <class Req>
http::Handler Answered(WorkPool& work, service::Tovane& svc, OpResult (service::Tovane::*op)(const Context&, Req),
                       void (service::Tovane::*start)(const Context&, Req, OpCompletion)) {
  // The answer is read here and not per request, so it has to be settled before the table is
  // built; start is unused on this branch.
  if (!svc.AnswersInline()) return Typed(work, svc, op);
  return middleware::OperationMethods(
      http_adapters::AsyncHandlerWrapper<Req>([&svc, start](const Context& ctx, Req req, OpCompletion done) {
        (svc.*start)(ctx, std::move(req), std::move(done));
      }));
}

// An upload route: the request's parsed form to the service on the work
// pool, its answer written by the plain adapter.
http::Handler Upload(WorkPool& work, service::Tovane& svc,
                     TextResult (service::Tovane::*op)(const Context&, const UploadForm&)) {
  // The form is built inside the pool's closure. The second callback hands an answer's write error
  // to the service, apart from the operation's own result.
  return middleware::OperationMethods(http_adapters::TextHandler(
      work, [&svc, op](const http::Request& r) { return (svc.*op)(r.ctx, http_adapters::UploadFormOf(r)); },
      [&svc](const Error& err) { svc.UploadNotWritten(err); }));
}
}  // namespace

router::RouteMap BuildRouteMap(service::Tovane& svc, WorkPool& work) {
  using service::Tovane;
  router::RouteMap m;
  // Shared by both branches below, so the service hears of an unwritten create answer whichever
  // form runs.
  auto create_not_written = [&svc](const Error& err) { svc.CreateNotWritten(err); };
  // Create takes the raw request body and not a typed Req, so it cannot go through Answered and
  // repeats the same choice by hand.
  if (svc.AnswersInline()) {
    m.emplace_back("/support/create", middleware::OperationMethods(http_adapters::AsyncTextHandler(
                                          [&svc](const http::Request& r, TextCompletion done) {
                                            svc.CreateTicketAsync(r.ctx, r.body, std::move(done));
                                          },
                                          create_not_written)));
  } else {
    m.emplace_back(
        "/support/create",
        middleware::OperationMethods(http_adapters::TextHandler(
            work, [&svc](const http::Request& r) { return svc.CreateTicket(r.ctx, r.body); }, create_not_written)));
  }
  // Mind the names: this path streams GetList, while Subscribe serves /support/ticket. Both event
  // streams, like the file route at the end, are added without the OperationMethods wrapper that
  // the other routes carry.
  m.emplace_back("/support/subscribe",
                 http_adapters::SseWrapper([&svc](const Context& ctx) { return svc.GetList(ctx); }));
  m.emplace_back("/support/ticket",
                 http_adapters::SseWrapper([&svc](const Context& ctx) { return svc.Subscribe(ctx); }));
  m.emplace_back("/support/send", Answered(work, svc, &Tovane::PutMessage, &Tovane::PutMessageAsync));
  m.emplace_back("/support/requestScreenshot",
                 Answered(work, svc, &Tovane::RequestScreenshot, &Tovane::RequestScreenshotAsync));
  m.emplace_back(kSendFilesPath, Upload(work, svc, &Tovane::PutFile));
  m.emplace_back(kSendSCPath, Upload(work, svc, &Tovane::PutSC));
  m.emplace_back("/support/getTickets", Typed(work, svc, &Tovane::GetTickets));
  m.emplace_back("/support/getMessages", Typed(work, svc, &Tovane::GetMessages));
  m.emplace_back("/support/pick", Typed(work, svc, &Tovane::Pick));
  m.emplace_back("/support/delegate", Typed(work, svc, &Tovane::Delegate));
  m.emplace_back("/support/vote", Typed(work, svc, &Tovane::Vote));
  m.emplace_back("/support/close", Typed(work, svc, &Tovane::CloseTicket));
  m.emplace_back(kFilePath, FileRoute(svc, work));
  return m;
}

}  // namespace tovane::app
