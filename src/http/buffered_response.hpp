// A ResponseWriter that keeps the whole response in memory: the server's
// writer for ordinary routes (sent with Content-Length once the handler ends)
// and the writer of handler tests. One request's task only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "http/plain.hpp"

namespace tovane::http {

// Whether a status permits a body (1xx, 204 and 304 do not).
inline bool StatusAllowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A response's status and headers as its writers keep them: until the
// status is set, Header() is what will be sent; from then on what is sent
// stays as it was, and Header() hands the handler a copy of its own (made
// only when a handler asks for the headers after the status).
class ResponseHead {
 public:
  // Room for the fields of a routed answer (cross-origin, content type,
  // session token and cookie), taken once.
  ResponseHead() { headers_.Reserve(kUsualFields); }

  Headers& Header() {
    if (status_ == 0) return headers_;
    if (!late_) late_.emplace(headers_);
    return *late_;
  }
  // Sets the status once; later calls change nothing.
  void SetStatus(int status) {
    if (status_ == 0) status_ = status;
  }
  int Status() const { return status_; }
  // The headers that go out: as they were when the status was set (the live
  // ones before that).
  Headers& Sent() { return headers_; }
  const Headers& Sent() const { return headers_; }
  // Back to no status and no headers.
  void Reset() {
    headers_.Clear();
    late_.reset();
    status_ = 0;
  }

 private:
  static constexpr std::size_t kUsualFields = 10;
  Headers headers_;
  std::optional<Headers> late_;
  int status_ = 0;
};

class BufferedResponse : public ResponseWriter {
 public:
  Headers& Header() override { return head_.Header(); }
  void WriteHeader(int status) override { head_.SetStatus(status); }
  Status Write(std::string_view data) override {
    if (head_.Status() == 0) WriteHeader(200);
    if (failed_) return tovane::Error(ErrorKind::kUnavailable, "write: connection closed");
    if (!StatusAllowsBody(head_.Status()))
      return tovane::Error("http: request method or response status code does not allow body");
    body_.append(data);
    return Ok();
  }
  bool StatusSent() const override { return head_.Status() != 0; }
  int StatusCode() const override { return head_.Status(); }

  // The status to send: 200 when the handler wrote nothing at all.
  int FinalStatus() const { return head_.Status() ? head_.Status() : 200; }
  // The headers as they were when the status went out (the live ones if it
  // has not).
  const Headers& SentHeaders() const { return head_.Sent(); }
  const std::string& Body() const { return body_; }
  // Makes later writes fail, as when the client has gone away.
  void FailWrites() { failed_ = true; }

 private:
  ResponseHead head_;
  std::string body_;
  bool failed_ = false;
};

}  // namespace tovane::http
