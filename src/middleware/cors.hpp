// The cross-origin rules, applied to every answer of the server: the routes'
// answers (through the CrossOrigin wrapper, outermost of all) and the ones the
// router and the HTTP server make themselves (301, 404, 413, 500).
//
// Any origin (the default): Access-Control-Allow-Origin "*",
// Access-Control-Allow-Credentials "true", Access-Control-Allow-Headers "*"
// and Access-Control-Expose-Headers "*" on every answer.
//
// A list of exact origins: every answer carries "Vary: Origin"; an answer to
// a request whose Origin is listed echoes that origin, allows credentials
// (so a browser sends the session cookie cross-origin and reads the
// answer), the methods GET, POST and OPTIONS, the request headers a preflight
// names (else Authorization and Content-Type) and exposes Authorization. An
// unlisted origin gets none of these, so the browser withholds the answer;
// the origin middleware refuses its requests.
//
// The route wrapper answers a request whose method is exactly "OPTIONS" itself
// (200, empty body) and passes every other request on. Immutable; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace tovane::middleware {

class CorsPolicy {
 public:
  // Every origin, with the wildcard answers.
  static CorsPolicy AnyOrigin() { return CorsPolicy({}); }
  // Comma-separated exact origins, blanks around entries ignored; an empty
  // list or "*" is AnyOrigin().
  static CorsPolicy FromList(std::string_view list);

  bool AnyOriginAllowed() const { return origins_.empty(); }
  bool Allows(std::string_view origin) const;
  const std::vector<std::string>& Origins() const { return origins_; }

  // Sets the headers of the answer to a request with `request` headers.
  void Apply(const http::Headers& request, http::Headers& answer) const;

 private:
  explicit CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {}
  std::vector<std::string> origins_;
};

http::Middleware CrossOrigin(CorsPolicy policy);
// Only the headers, for every answer of `next` (no OPTIONS answer of its
// own): goes around the router so that its 301 and 404 carry them too.
http::Middleware CrossOriginHeaders(CorsPolicy policy);
// The wrapper with AnyOrigin().
http::Middleware CrossOrigin();

}  // namespace tovane::middleware
