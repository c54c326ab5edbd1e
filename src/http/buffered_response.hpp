// A ResponseWriter that keeps the whole response in memory: the server's
// writer for ordinary routes (sent with Content-Length once the handler ends)
// and the writer of handler tests. One request's task only.
#pragma once

#include <string>

#include "http/plain.hpp"

namespace tovane::http {

// Whether a status permits a body (1xx, 204 and 304 do not).
inline bool StatusAllowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

class BufferedResponse : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_headers_ = headers_;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return tovane::Error(ErrorKind::kUnavailable, "write: connection closed");
    if (!StatusAllowsBody(status_))
      return tovane::Error("http: request method or response status code does not allow body");
    body_.append(data);
    return Ok();
  }
  bool StatusSent() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }

  // The status to send: 200 when the handler wrote nothing at all.
  int FinalStatus() const { return status_ ? status_ : 200; }
  // The headers as they were when the status went out (the live ones if it
  // has not).
  const Headers& SentHeaders() const { return status_ ? sent_headers_ : headers_; }
  const std::string& Body() const { return body_; }
  // Makes later writes fail, as when the client has gone away.
  void FailWrites() { failed_ = true; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
  bool failed_ = false;
};

}  // namespace tovane::http
