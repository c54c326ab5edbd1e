/*
 * Wraps handlers with session checks, request logging, origin checks and fault recovery. Each
 * Middleware method checks `next`, copies its settings into a constant stage and returns a handler
 * that starts the matching Serve coroutine, which either answers the request itself or awaits the
 * next handler. Session claims travel inward through the request context, while the refreshed
 * token goes out in the response headers. Those headers must be written before the next handler
 * runs, since it may send the status.
 */
#include "middleware/middleware.hpp"

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "middleware/request_parts.hpp"
#include "profile/errors.hpp"

namespace tovane::middleware {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kBearerPrefix = "Bearer ";

// Runs while the pipeline is being built, so an empty handler fails there, with the name of the
// middleware in the text, and not at the first request.
http::Handler Checked(http::Handler next, const char* who) {
  if (!next) throw std::invalid_argument(std::string(who) + ": next handler is empty");
  return next;
}

// Erases `word` wherever it is found and searches on from the cut, so "Bearer Bearer x" becomes
// "x". `word` must not be empty: an empty one matches at every position and the loop would not
// end.
std::string WithoutEvery(std::string_view from, std::string_view word) {
  std::string text(from);
  for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos)) text.erase(pos, word.size());
  return text;
}

// WithoutEvery without a copy in the usual cases (no `word`, or one leading
// `word` only, as in "Bearer <token>"): a view of `from`; otherwise the
// text is made in `own` and the view is of it.
std::string_view WithoutEveryView(std::string_view from, std::string_view word, std::string& own) {
  // "Bearer abc" yields a view of "abc" within `from`, while "abc Bearer def" has to be joined to
  // "abc def" in `own`. The result therefore lives only as long as both `from` and `own` stay
  // unchanged.
  const auto first = from.find(word);
  if (first == std::string_view::npos) return from;
  if (first == 0 && from.find(word, word.size()) == std::string_view::npos) return from.substr(word.size());
  own = WithoutEvery(from, word);
  return own;
}

void PutSession(http::Request& r, std::shared_ptr<jwt::JwtAdapter> claims) {
  r.ctx = r.ctx.WithValue(std::string(jwt::kContextKey), std::move(claims));
}

// Each middleware keeps what it needs in one immutable stage shared by the
// handler it returns; the coroutine holds the stage for as long as it runs.

struct JwtStage {
  http::Handler next;
  eventlog::Logger logger;
  std::string cookie_domain;
  detail::SessionRefresher refresh;
  std::string cookie_same_site;
};

// Adds the SameSite attribute to the session cookie the refresher set.
void MarkSameSite(http::Headers& h, const std::string& same_site) {
  if (same_site.empty()) return;
  // The headers are edited by taking out all cookies and adding them back in order; cookies of
  // other names pass through unchanged. This has to run after the refresher, which adds the
  // session cookie.
  std::vector<std::string> cookies = h.Values("Set-Cookie");
  h.Del("Set-Cookie");
  const std::string prefix = std::string(kAuthorization) + "=";
  for (auto& c : cookies) {
    if (c.starts_with(prefix) && c.find("; SameSite=") == std::string::npos) c += "; SameSite=" + same_site;
    h.Add("Set-Cookie", std::move(c));
  }
}

// Picks the token, decodes it, refreshes it into the response and then runs the next handler with
// the claims in the context. Each refusal ends with an event and a bare 401, and the next handler
// is not called.
asio::awaitable<void> ServeJwt(std::shared_ptr<const JwtStage> st, http::ResponseWriter& w, http::Request& r) {
  // Declared outside the branches because `token` may be a view of it until Decode has run.
  std::string own_token;
  std::string_view token;
  // The cookie takes precedence: if it is present but bad, the request is refused without a look
  // at the header.
  if (auto cookie = r.Cookie(kAuthorization)) {
    own_token = std::move(*cookie);
    token = own_token;
  } else if (r.method == "GET") {
    co_await st->next(w, r);
    co_return;
  } else if (const std::string* header = r.headers.Find(kAuthorization)) {
    token = WithoutEveryView(*header, kBearerPrefix, own_token);
  } else {
    st->logger.Emit(ErrorJwtAccess{Error(ErrorKind::kUnauthenticated, "Authorizationheader missing")});
    w.WriteHeader(401);
    co_return;
  }

  auto claims = jwt::Decode(token);
  if (!claims) {
    st->logger.Emit(ErrorJwtAccess{claims.error()});
    w.WriteHeader(401);
    co_return;
  }
  auto session = std::make_shared<jwt::JwtAdapter>(std::move(*claims));
  // The refresher changes LastSeen in the same object that the handler later finds in the context,
  // so handler and new token agree.
  if (auto written = st->refresh(*session, w, st->logger, st->cookie_domain); !written) {
    st->logger.Emit(ErrorJwtAccess{written.error()});
    w.WriteHeader(401);
    co_return;
  }
  MarkSameSite(w.Header(), st->cookie_same_site);
  PutSession(r, std::move(session));
  co_await st->next(w, r);
}

struct GetJwtStage {
  http::Handler next;
};

asio::awaitable<void> ServeGetJwt(std::shared_ptr<const GetJwtStage> st, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    // Bad claims leave a session from the cookie in place. Good ones replace it in the context
    // only: they are not refreshed, and a token already written to the response stays.
    if (auto claims = jwt::Decode(r.QueryValue(kAuthorization)))
      PutSession(r, std::make_shared<jwt::JwtAdapter>(std::move(*claims)));
  }
  co_await st->next(w, r);
}

struct LoggerStage {
  http::Handler next;
  eventlog::Logger logger;
};

asio::awaitable<void> ServeLogger(std::shared_ptr<const LoggerStage> st, http::ResponseWriter& w, http::Request& r) {
  // Asking first spares the masked copy of the target when debug entries are not written.
  if (st->logger.Writes(eventlog::Level::kDebug))
    st->logger.Emit(DebugHttpRequest{MaskQueryValue(r.target, kAuthorization)});
  co_await st->next(w, r);
}

struct OriginStage {
  http::Handler next;
  eventlog::Logger logger;
  bool any_origin = false;
  std::vector<std::string> origins;

  // An empty origin passes. Otherwise the match is exact, byte for byte, and an empty list matches
  // nothing, unlike CorsPolicy, where an empty list stands for any origin.
  bool Allows(std::string_view origin) const {
    if (any_origin || origin.empty()) return true;
    for (const auto& o : origins)
      if (o == origin) return true;
    return false;
  }
};

// Splits at commas and drops blank entries: "a, ,b," gives "a" and "b". The loop ends with the
// piece that has no comma after it, so an empty list takes one pass and gives nothing.
std::vector<std::string> SplitOrigins(std::string_view list) {
  std::vector<std::string> out;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The first value of a request header, "" when absent.
std::string_view HeaderText(const http::Headers& h, std::string_view name) {
  const std::string* v = h.Find(name);
  return v ? std::string_view(*v) : std::string_view();
}

// Whether `origin` is the server's own, as the request names it in Host:
// its own pages (the staff console) post with their origin too.
bool SameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (origin.starts_with(scheme)) {
      origin.remove_prefix(scheme.size());
      return !host.empty() && http::Headers::Same(origin, host);
    }
  }
  return false;
}

asio::awaitable<void> ServeOrigin(std::shared_ptr<const OriginStage> st, http::ResponseWriter& w, http::Request& r) {
  const std::string* origin = r.headers.Find("Origin");
  if (origin && !st->Allows(*origin) && !SameOrigin(*origin, HeaderText(r.headers, "Host"))) {
    st->logger.Emit(ErrorOriginAccess{*origin, MaskQueryValue(r.target, kAuthorization)});
    http::Error(w, "forbidden origin", 403);
    co_return;
  }
  co_await st->next(w, r);
}

struct RecoveryStage {
  http::Handler next;
  eventlog::Logger logger;
};

asio::awaitable<void> ServeRecovery(std::shared_ptr<const RecoveryStage> st, http::ResponseWriter& w,
                                    http::Request& r) {
  std::exception_ptr fault;
  try {
    co_await st->next(w, r);
  } catch (...) {
    // The fault is kept as a pointer so that the answer is written after the catch block has
    // ended.
    fault = std::current_exception();
  }
  if (!fault) co_return;
  auto [code, message] = recFn(fault);
  // The status can go out only once; if the handler has already sent one, that one stands.
  if (!w.StatusSent()) w.WriteHeader(code);
  if (auto written = w.Write(message); !written) st->logger.Emit(ErrorWritingPanicResponse{written.error()});
  st->logger.Emit(ErrorPanicInHttpHandler{code, message, message});
}

}  // namespace

Status setJwtHeader(jwt::JwtAdapter& claims, http::ResponseWriter& w, const eventlog::Logger& logger,
                    std::string_view cookieDomain) {
  // The new time must be set before encoding, or the token would carry the old one.
  claims.LastSeen = jwt::Timestamp();
  auto token = claims.EncodeView();
  if (!token) {
    logger.Emit(ErrorJwtEncode{token.error()});
    return token.error();
  }
  w.Header().Set("Authorization", std::string(*token));

  // Encoding is deterministic, so the header's token also serves the cookie.
  if (!cookieDomain.empty() && cookieDomain.front() == '.') cookieDomain.remove_prefix(1);
  // LastSeen counts milliseconds, the cookie date seconds: 1700000000000 / 1000 + 259200 gives
  // 1700259200, 72 hours later. The view stays valid here because nothing below formats another
  // date.
  const std::string_view expires = HttpDateView(claims.LastSeen / 1000 + kSessionCookieSeconds);
  std::string cookie;
  // The fixed texts of the cookie add up to 46 characters, so the extra 64 cover them without a
  // second allocation.
  cookie.reserve(kAuthorization.size() + token->size() + cookieDomain.size() + expires.size() + 64);
  cookie.append(kAuthorization).append("=").append(*token).append("; Path=/");
  if (!cookieDomain.empty()) cookie.append("; Domain=").append(cookieDomain);
  cookie.append("; Expires=").append(expires);
  cookie.append("; HttpOnly; Secure");
  w.Header().Add("Set-Cookie", std::move(cookie));
  return Ok();
}

// Rethrows the fault to sort it by type. Handlers are tried in order, so the specific types must
// stay ahead of std::exception. `fault` must not be null, which ServeRecovery checks before the
// call.
std::pair<int, std::string> recFn(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const profile::Forbidden&) {
    return {403, "forbidden"};
  } catch (const profile::Unauthenticated&) {
    return {401, "unauthenticated"};
  } catch (const Error& e) {
    if (profile::IsForbidden(e)) return {403, "forbidden"};
    if (profile::IsUnauthenticated(e)) return {401, "unauthenticated"};
    return {500, e.message};
  } catch (const std::exception& e) {
    return {500, e.what()};
  } catch (const std::string& text) {
    return {500, text};
  } catch (const char* text) {
    // A null pointer can be thrown as text too, and building a std::string from it would be
    // undefined.
    return {500, text ? text : ""};
  } catch (...) {
    return {500, "unknown fault"};
  }
}

namespace detail {
http::Handler SessionMiddleware(const Middleware& m, http::Handler next, SessionRefresher refresh) {
  if (!refresh) throw std::invalid_argument("MiddlewareJwt: no session refresher");
  auto st = std::make_shared<const JwtStage>(
      JwtStage{Checked(std::move(next), "MiddlewareJwt"), m.logger, m.cookieDomain, refresh, m.cookieSameSite});
  return [st](http::ResponseWriter& w, http::Request& r) { return ServeJwt(st, w, r); };
}
}  // namespace detail

http::Handler Middleware::MiddlewareJwt(http::Handler next) const {
  return detail::SessionMiddleware(*this, std::move(next), &setJwtHeader);
}

http::Handler Middleware::MiddlewareGetJwt(http::Handler next) const {
  auto st = std::make_shared<const GetJwtStage>(GetJwtStage{Checked(std::move(next), "MiddlewareGetJwt")});
  return [st](http::ResponseWriter& w, http::Request& r) { return ServeGetJwt(st, w, r); };
}

http::Handler Middleware::MiddlewareLogger(http::Handler next) const {
  auto st = std::make_shared<const LoggerStage>(LoggerStage{Checked(std::move(next), "MiddlewareLogger"), logger});
  return [st](http::ResponseWriter& w, http::Request& r) { return ServeLogger(st, w, r); };
}

http::Handler Middleware::MiddlewareOriginAccess(http::Handler next) const {
  // Any origin is allowed only if the setting is exactly "*"; within a longer list "*" is an
  // ordinary entry.
  auto st = std::make_shared<const OriginStage>(OriginStage{Checked(std::move(next), "MiddlewareOriginAccess"), logger,
                                                            allowedOrigins == "*", SplitOrigins(allowedOrigins)});
  return [st](http::ResponseWriter& w, http::Request& r) { return ServeOrigin(st, w, r); };
}

http::Handler Middleware::MiddlewareRecovery(http::Handler next) const {
  auto st =
      std::make_shared<const RecoveryStage>(RecoveryStage{Checked(std::move(next), "MiddlewareRecovery"), logger});
  return [st](http::ResponseWriter& w, http::Request& r) { return ServeRecovery(st, w, r); };
}

}  // namespace tovane::middleware
