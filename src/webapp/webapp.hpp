// The browser side served under /app/: the staff console (/app/, index.html),
// the visitor widget (/app/widget.js) and its demo page (/app/demo.html),
// with their scripts and styles, all compiled into the binary.
//
// Only GET and HEAD; "/app" moves to "/app/" (301), unknown names are 404.
// Pages go out with a strict Content-Security-Policy (only this server's own
// scripts, styles and connections; no inline code, frames, forms or plugins),
// X-Content-Type-Options nosniff and no-cache revalidation; scripts carry an
// ETag of their content. The widget script is also loaded by other sites, so
// it is served to any origin (Cross-Origin-Resource-Policy cross-origin).
//
// The handler holds no state of its own; safe for concurrent requests.
#pragma once

#include <string_view>

#include "http/handler.hpp"

namespace tovane::webapp {

inline constexpr std::string_view kPrefix = "/app";

// Whether `path` belongs to the web application.
bool Serves(std::string_view path);

// Answers a request of the web application (see Serves).
http::Handler Handler();

// Puts `web` in front of everything under /app and `rest` behind it.
http::Handler WithWebApp(http::Handler rest);

}  // namespace tovane::webapp
