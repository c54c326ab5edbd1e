#include "app/routes.hpp"

#include "app/file_route.hpp"

#include "http_adapters/json_adapter.hpp"
#include "http_adapters/plain_adapter.hpp"
#include "http_adapters/sse_adapter.hpp"
#include "middleware/route_gates.hpp"

namespace tovane::app {

namespace {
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
  if (!svc.AnswersInline()) return Typed(work, svc, op);
  return middleware::OperationMethods(
      http_adapters::AsyncHandlerWrapper<Req>([&svc, start](const Context& ctx, Req req, OpCompletion done) {
        (svc.*start)(ctx, std::move(req), std::move(done));
      }));
}

http::Handler Plain(WorkPool& work, std::function<void(http::ResponseWriter&, http::Request&)> fn) {
  return middleware::OperationMethods(http_adapters::PlainHandler(work, std::move(fn)));
}
}  // namespace

router::RouteMap BuildRouteMap(service::Tovane& svc, WorkPool& work) {
  using service::Tovane;
  router::RouteMap m;
  if (svc.AnswersInline()) {
    m.emplace_back("/support/create",
                   middleware::OperationMethods(http_adapters::AsyncPlainHandler(
                       [&svc](const std::shared_ptr<http::ResponseWriter>& w, http::Request& r,
                              std::function<void()> done) { svc.CreateTicketAsync(w, r, std::move(done)); })));
  } else {
    m.emplace_back("/support/create",
                   Plain(work, [&svc](http::ResponseWriter& w, http::Request& r) { svc.CreateTicket(w, r); }));
  }
  m.emplace_back("/support/subscribe",
                 http_adapters::SseWrapper([&svc](const Context& ctx) { return svc.GetList(ctx); }));
  m.emplace_back("/support/ticket",
                 http_adapters::SseWrapper([&svc](const Context& ctx) { return svc.Subscribe(ctx); }));
  m.emplace_back("/support/send", Answered(work, svc, &Tovane::PutMessage, &Tovane::PutMessageAsync));
  m.emplace_back("/support/requestScreenshot",
                 Answered(work, svc, &Tovane::RequestScreenshot, &Tovane::RequestScreenshotAsync));
  m.emplace_back(kSendFilesPath, Plain(work, [&svc](http::ResponseWriter& w, http::Request& r) { svc.PutFile(w, r); }));
  m.emplace_back(kSendSCPath, Plain(work, [&svc](http::ResponseWriter& w, http::Request& r) { svc.PutSC(w, r); }));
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
