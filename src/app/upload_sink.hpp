// The body sink of the upload routes: feeds the request body into the
// multipart parser as it arrives and hands the parsed form (or the parser's
// error text) to the handler. One per request.
//
// Nothing of a body is kept before the request is known to be acceptable as
// far as it can be known: a request whose headers carry no session the
// session middleware would accept is refused before any of its body is read
// (and before 100 Continue); when the `ticket` field comes before the files,
// the session's admission to that ticket is checked (a blocking store
// lookup, on the sink pool) before the first file part is kept, and a refusal
// ends the body there. When the ticket comes after the files, the files are
// kept, within the route's limit, and the handler checks the ticket as
// usual. Spooled files go to `spool_dir`.
//
// The upload byte limit is applied from the headers too (`precheck`, on the
// rate limit's buckets): a session or address over its allowance is refused
// before any of the body is read, and the rate middleware answers 429. A
// signed-in user over it may be staff, whom the limit does not hold: that is
// asked (blocking, on the sink pool) when the first bytes arrive, before any
// is kept.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "http/server.hpp"
#include "limits/guards.hpp"

namespace tovane::app {

struct UploadGate {
  // Whether the session in `ctx` may add messages to `ticket`: an error
  // when not (blocking).
  std::function<Status(const Context& ctx, const std::string& ticket)> admit_ticket;
  std::string spool_dir;            // "" = the parser's default
  limits::UploadPrecheck precheck;  // none: the limit is applied after the body
  limits::StaffOf staff_of;         // asked when the precheck refuses unless staff
};

http::StreamBody MultipartBody(std::size_t max_bytes, UploadGate gate = {});

}  // namespace tovane::app
