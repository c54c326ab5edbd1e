// The request and response as handlers see them, free of any network type.
//
// The server reads a request (headers and, for ordinary routes, the whole
// body within its size limit), runs the middleware chain and the handler, and
// sends the response. A ResponseWriter collects headers, the status and body
// bytes; the status "goes out" with the first WriteHeader or Write, after
// which header changes no longer count. Handlers that stream (event streams)
// use the server's streaming writer (http/streaming.hpp), which also flushes.
//
// A Request and its ResponseWriter belong to one request's task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/context.hpp"
#include "core/form.hpp"
#include "core/result.hpp"

namespace tovane::http {

// A header field's name: a string literal is kept as a view of its static
// text (no copy, the common case of the names the system sets itself); any
// other name is a string of its own.
class FieldName {
 public:
  consteval FieldName(const char* literal) : constant_(literal) {}
  FieldName(std::string name) : owned_(std::move(name)) {}
  FieldName(std::string_view name) : owned_(name) {}
  FieldName(const FieldName& other) = default;
  FieldName(FieldName&& other) noexcept = default;
  FieldName& operator=(const FieldName& other) = default;
  FieldName& operator=(FieldName&& other) noexcept = default;

  std::string_view View() const { return owned_ ? std::string_view(*owned_) : constant_; }
  operator std::string_view() const { return View(); }
  std::size_t size() const { return View().size(); }
  bool operator==(std::string_view other) const { return View() == other; }

 private:
  std::optional<std::string> owned_;  // unset for a literal
  std::string_view constant_;
};

// Header fields in arrival order, names compared without regard to case.
class Headers {
 public:
  void Set(FieldName name, std::string value) {
    Del(name);
    items_.emplace_back(std::move(name), std::move(value));
  }
  void Add(FieldName name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void Del(std::string_view name) {
    std::erase_if(items_, [&](const auto& kv) { return Same(kv.first, name); });
  }
  // The first value, or nullopt.
  std::optional<std::string> Get(std::string_view name) const {
    if (const std::string* v = Find(name)) return *v;
    return std::nullopt;
  }
  // The first value without a copy, or null; valid until the headers change.
  const std::string* Find(std::string_view name) const {
    for (const auto& kv : items_)
      if (Same(kv.first, name)) return &kv.second;
    return nullptr;
  }
  std::string GetOr(std::string_view name, std::string fallback = {}) const {
    auto v = Get(name);
    return v ? *v : std::move(fallback);
  }
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& kv : items_)
      if (Same(kv.first, name)) out.push_back(kv.second);
    return out;
  }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  void Reserve(std::size_t n) { items_.reserve(n); }
  // No fields; the room already taken stays.
  void Clear() { items_.clear(); }
  const std::vector<std::pair<FieldName, std::string>>& Items() const { return items_; }

  static bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
  }

 private:
  std::vector<std::pair<FieldName, std::string>> items_;
};

// The other end of a request's connection.
struct ClientAddress {
  std::string ip;          // "" when unknown
  std::uint16_t port = 0;  // with `ip`
  // "ip:port" (an IPv6 address without brackets); "" when unknown.
  std::string ToString() const { return ip.empty() ? std::string() : ip + ":" + std::to_string(port); }
  bool operator==(const ClientAddress&) const = default;
};

struct Request {
  std::string method;  // as received, case kept
  std::string target;  // path and query as received
  std::string path;
  std::string raw_query;
  Headers headers;
  std::string body;      // ordinary routes: the whole body (within the limit)
  ClientAddress client;  // the connection's other end
  Context ctx;           // ends when the client goes away
  // Upload routes: the parsed form, or the parser's error text.
  std::shared_ptr<MultipartForm> form;
  std::optional<std::string> form_error;
  // Upload routes: the body was left unread (in part or whole) because the
  // route's sink refused it early (see BodySink::Refused); `form`, when set,
  // holds the value fields that came before the refusal.
  bool body_refused = false;

  // The first value of the query parameter, percent-decoded; "" when absent.
  std::string QueryValue(std::string_view name) const;
  // The first cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call (or the implicit 200 of Write) counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; sends the status 200 first when none was set.
  // Fails when the client has gone or the status permits no body.
  virtual Status Write(std::string_view data) = 0;
  virtual bool StatusSent() const = 0;
  virtual int StatusCode() const = 0;  // 0 until the status is set
};

// The system's plain-text refusal: status, `message` and a line feed, with
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
void Error(ResponseWriter& w, std::string_view message, int status);

}  // namespace tovane::http
