/*
 * Answers requests under /app from the embedded files and passes other paths on. WithWebApp picks
 * the side by Serves; Serve then checks the method, redirects the bare prefix, looks the file up
 * and sets its headers before it chooses between 304 and 200.
 */
#include "webapp/webapp.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "webapp/files.hpp"

namespace tovane::webapp {

namespace {

constexpr const char* kPageSecurity =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
    "font-src 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; form-action 'none'; "
    "base-uri 'none'";

const File* Find(std::string_view name) {
  for (const File& f : Files())
    if (name == f.name) return &f;
  return nullptr;
}

// FNV-1a of the content, as a strong validator.
std::string ETagOf(const File& f) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < f.size; ++i) {
    h ^= f.data[i];
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Takes four bits at a time from the top and keeps leading zeros, so the tag has 16 hex digits
  // between its quotes.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 15]);
  out.push_back('"');
  return out;
}

boost::asio::awaitable<void> Serve(http::ResponseWriter& w, http::Request& r) {
  auto& h = w.Header();
  if (r.method != "GET" && r.method != "HEAD") {
    h.Set("Allow", "GET, HEAD");
    http::Error(w, "method not allowed", 405);
    co_return;
  }
  if (r.path == kPrefix) {
    h.Set("Location", std::string(kPrefix) + "/");
    w.WriteHeader(301);
    co_return;
  }
  // The path must have passed Serves: a path shorter than "/app/" would make substr throw.
  // "/app/widget.js" gives "widget.js", and "/app/" gives an empty name, which stands for the
  // index page.
  std::string_view name = std::string_view(r.path).substr(kPrefix.size() + 1);
  if (name.empty()) name = "index.html";
  const File* f = Find(name);
  if (!f) {
    http::Error(w, "404 page not found", 404);
    co_return;
  }
  const std::string etag = ETagOf(*f);
  h.Set("Content-Type", f->type);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", etag);
  h.Set("Referrer-Policy", "no-referrer");
  if (std::string_view(f->type).starts_with("text/html")) {
    h.Set("Content-Security-Policy", kPageSecurity);
    h.Set("X-Frame-Options", "DENY");
  } else {
    h.Set("Cross-Origin-Resource-Policy", "cross-origin");
  }
  // The headers are already set here, so a 304 carries the same ETag and cache rules as a 200.
  if (r.headers.GetOr("If-None-Match") == etag) {
    w.WriteHeader(304);
    co_return;
  }
  w.WriteHeader(200);
  // HEAD gets the status and headers of a GET without the content.
  if (r.method == "GET") (void)w.Write(std::string_view(reinterpret_cast<const char*>(f->data), f->size));
}

}  // namespace

bool Serves(std::string_view path) { return path == kPrefix || path.starts_with("/app/"); }

http::Handler Handler() {
  return [](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); };
}

http::Handler WithWebApp(http::Handler rest) {
  // Copies of the returned handler share this one `rest` instead of copying it.
  auto shared = std::make_shared<const http::Handler>(std::move(rest));
  return [shared](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    if (Serves(r.path)) return Serve(w, r);
    return (*shared)(w, r);
  };
}

}  // namespace tovane::webapp
