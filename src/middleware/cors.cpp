/*
 * Works out the cross-origin headers of an answer and wraps handlers so that the headers are in
 * place before the wrapped handler runs. A CorsPolicy is built once, then shared read-only by the
 * handlers a middleware returns. CrossOrigin answers OPTIONS requests itself, while
 * CrossOriginHeaders hands every request on. Both go through Apply, which clears its own headers
 * first, so one wrapper can sit inside the other without doubling them.
 */
#include "middleware/cors.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stdexcept>

namespace tovane::middleware {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A preflight's list of request headers, kept only when it is a plain list
// of header names.
bool PlainHeaderList(std::string_view list) {
  // The list is echoed into a response header, so one character outside this set, such as a line
  // break or a semicolon, rejects all of it. An empty list is rejected too, which makes Apply fall
  // back to its default.
  if (list.empty() || list.size() > 1024) return false;
  for (char c : list) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ',' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

boost::asio::awaitable<void> ServeCrossOrigin(std::shared_ptr<const http::Handler> next,
                                              std::shared_ptr<const CorsPolicy> policy, http::ResponseWriter& w,
                                              http::Request& r) {
  policy->Apply(r.headers, w.Header());
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  co_await (*next)(w, r);
}

}  // namespace

CorsPolicy CorsPolicy::FromList(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    // A "*" at any place in the list wins over the entries collected so far. Without one, "a, ,b"
    // gives the two origins "a" and "b".
    if (item == "*") return AnyOrigin();
    if (!item.empty()) origins.emplace_back(item);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return CorsPolicy(std::move(origins));
}

bool CorsPolicy::Allows(std::string_view origin) const {
  if (origins_.empty()) return true;
  for (const auto& o : origins_)
    if (o == origin) return true;
  return false;
}

void CorsPolicy::Apply(const http::Headers& request, http::Headers& h) const {
  // Clearing first means that an unlisted origin ends up with none of these headers, even if an
  // outer wrapper or earlier code had set them.
  for (const char* name :
       {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Access-Control-Allow-Headers",
        "Access-Control-Allow-Methods", "Access-Control-Expose-Headers", "Access-Control-Max-Age"})
    h.Del(name);
  if (origins_.empty()) {
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Credentials", "true");
    h.Set("Access-Control-Allow-Headers", "*");
    h.Set("Access-Control-Expose-Headers", "*");
    return;
  }
  // Set before the origin is checked, because the answer depends on Origin in the refused case as
  // well and a shared cache has to know that.
  h.Set("Vary", "Origin");
  auto origin = request.Get("Origin");
  if (!origin || !Allows(*origin)) return;
  h.Set("Access-Control-Allow-Origin", *origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  const std::string* asked_field = request.Find("Access-Control-Request-Headers");
  std::string_view asked = asked_field ? Trim(*asked_field) : std::string_view();
  // A plain list such as "X-Id, Content-Type" is echoed as asked; a missing, overlong or odd one
  // gets the fixed pair.
  h.Set("Access-Control-Allow-Headers",
        PlainHeaderList(asked) ? std::string(asked) : std::string("Authorization, Content-Type"));
  h.Set("Access-Control-Expose-Headers", "Authorization");
  h.Set("Access-Control-Max-Age", "600");
}

http::Middleware CrossOrigin(CorsPolicy policy) {
  // One policy object serves every handler this middleware wraps; the coroutine holds its own
  // references to policy and handler.
  auto shared_policy = std::make_shared<const CorsPolicy>(std::move(policy));
  return [shared_policy](http::Handler next) -> http::Handler {
    if (!next) throw std::invalid_argument("CrossOrigin: next handler is empty");
    auto shared = std::make_shared<const http::Handler>(std::move(next));
    return [shared, shared_policy](http::ResponseWriter& w, http::Request& r) {
      return ServeCrossOrigin(shared, shared_policy, w, r);
    };
  };
}

http::Middleware CrossOriginHeaders(CorsPolicy policy) {
  auto shared_policy = std::make_shared<const CorsPolicy>(std::move(policy));
  return [shared_policy](http::Handler next) -> http::Handler {
    if (!next) throw std::invalid_argument("CrossOriginHeaders: next handler is empty");
    auto shared = std::make_shared<const http::Handler>(std::move(next));
    return [shared, shared_policy](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      // This lambda is no coroutine: the headers are set at the call itself, before the awaitable
      // of `next` starts.
      shared_policy->Apply(r.headers, w.Header());
      return (*shared)(w, r);
    };
  };
}

http::Middleware CrossOrigin() { return CrossOrigin(CorsPolicy::AnyOrigin()); }

}  // namespace tovane::middleware
