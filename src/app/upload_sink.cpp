#include "app/upload_sink.hpp"

#include <optional>

#include "http/multipart.hpp"

namespace tovane::app {
namespace {

class MultipartSink final : public http::BodySink {
 public:
  explicit MultipartSink(const http::Request& req) {
    auto boundary = http::BoundaryFromContentType(req.headers.GetOr("Content-Type"));
    if (boundary)
      parser_.emplace(std::move(*boundary));
    else
      error_ = boundary.error().message;
  }
  Status Feed(std::string_view chunk) override {
    if (error_) return tovane::Error(*error_);
    Status st = parser_->Feed(chunk);
    if (!st) error_ = st.error().message;
    return st;
  }
  void Finish(http::Request& req) override {
    if (!error_) {
      auto form = parser_->Finish();
      if (form) {
        req.form = std::move(*form);
        return;
      }
      error_ = form.error().message;
    }
    req.form_error = *error_;
  }

 private:
  std::optional<http::MultipartParser> parser_;
  std::optional<std::string> error_;
};

}  // namespace

http::StreamBody MultipartBody(std::size_t max_bytes) {
  http::StreamBody body;
  body.max_bytes = max_bytes;
  body.make_sink = [](const http::Request& req) -> std::unique_ptr<http::BodySink> {
    return std::make_unique<MultipartSink>(req);
  };
  return body;
}

}  // namespace tovane::app
