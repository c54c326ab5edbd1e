// The route table: the thirteen /support/ routes and the file route, each bound to one operation
// of the service record through its adapter. Built once before the server
// starts; the service and the work pool must outlive the handlers.
#pragma once

#include "core/work_pool.hpp"
#include "router/router.hpp"
#include "service/tovane.hpp"

namespace tovane::app {

inline constexpr const char* kSendFilesPath = "/support/sendFiles";
inline constexpr const char* kSendSCPath = "/support/sendSC";

router::RouteMap BuildRouteMap(service::Tovane& svc, WorkPool& work);

}  // namespace tovane::app
