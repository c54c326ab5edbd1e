/*
 * Takes in a multipart upload as it arrives and can refuse it before the whole body is read. The
 * constructor judges the headers: session, byte limit, then boundary. Feed passes chunks to the
 * parser, which calls back into AdmitFiles before file content is accepted. Finish leaves either a
 * parsed form or an error text on the request for the handler. The first error is kept and ends
 * parsing; refused_ additionally marks a refusal, as opposed to a malformed body.
 */
#include "app/upload_sink.hpp"

#include <optional>

#include "http/multipart.hpp"
#include "middleware/route_gates.hpp"

namespace tovane::app {
namespace {

class MultipartSink final : public http::BodySink {
 public:
  // Each early return sets error_ and leaves parser_ empty, so the other methods must look at
  // error_ before touching the parser. The session goes into ctx_ before precheck, which is handed
  // that context.
  MultipartSink(const http::Request& req, std::shared_ptr<const UploadGate> gate) : gate_(std::move(gate)) {
    auto session = middleware::SessionFromHeaders(req);
    if (!session) {
      refused_ = true;
      error_ = "no session";
      return;
    }
    ctx_ = req.ctx.WithValue(std::string(jwt::kContextKey), std::move(session));
    if (gate_->precheck) {
      charge_ = gate_->precheck(req, ctx_);
      // With unless_staff set, an exceeded limit is not yet a refusal; Feed settles it at the
      // first chunk.
      if (charge_->retry_after > 0 && !charge_->unless_staff) {
        refused_ = true;
        error_ = "too many requests";
        return;
      }
    }
    auto boundary = http::BoundaryFromContentType(req.headers.GetOr("Content-Type"));
    if (!boundary) {
      error_ = boundary.error().message;
      return;
    }
    http::MultipartLimits limits;
    limits.temp_dir = gate_->spool_dir;
    // The callback captures this, so the sink must stay at one address for the parser's lifetime.
    parser_.emplace(std::move(*boundary), limits,
                    [this](const MultipartForm& so_far, std::string_view) { return AdmitFiles(so_far); });
  }
  Status Feed(std::string_view chunk) override {
    if (error_) return tovane::Error(*error_);
    if (charge_ && charge_->unless_staff) {
      // Cleared first so that staff_of is asked at most once per upload.
      charge_->unless_staff = false;
      if (gate_->staff_of && gate_->staff_of(ctx_)) {
        charge_.reset();  // staff are not held; the middleware lets the upload through
      } else {
        refused_ = true;
        error_ = "too many requests";
        return tovane::Error(*error_);
      }
    }
    Status st = parser_->Feed(chunk);
    // Finish dereferences error_ whenever refused_ is set, so a refusal from AdmitFiles has to
    // come back through the parser and be recorded here.
    if (!st) error_ = st.error().message;
    return st;
  }
  void Finish(http::Request& req) override {
    // Attached for refused uploads too; a charge dropped for staff leaves the context as it was.
    if (charge_) req.ctx = req.ctx.WithValue(limits::kUploadChargeKey, *charge_);
    if (refused_) {
      // The handler repeats the check that refused the body, for its answer.
      if (ticket_) {
        auto form = std::make_shared<MultipartForm>();
        form->values.emplace_back("ticket", *ticket_);
        req.form = std::move(form);
      }
      req.form_error = *error_;
      return;
    }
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
  bool Refused() const override { return refused_; }

 private:
  // Before the first file part: a ticket that came first must admit the
  // session. Asked once; later files follow the first one's verdict.
  Status AdmitFiles(const MultipartForm& so_far) {
    // An unset admit_ticket leaves the ticket check to the handler.
    if (checked_ || !gate_->admit_ticket) return Ok();
    checked_ = true;
    auto ticket = so_far.FirstValue("ticket");
    if (!ticket || ticket->empty()) return Ok();  // it may come later; the handler checks it then
    if (Status st = gate_->admit_ticket(ctx_, *ticket); !st) {
      refused_ = true;
      ticket_ = *ticket;
      return tovane::Error(ErrorKind::kForbidden, "upload refused: " + st.error().message);
    }
    return Ok();
  }

  std::shared_ptr<const UploadGate> gate_;
  Context ctx_ = Context::Background();
  std::optional<http::MultipartParser> parser_;
  std::optional<std::string> error_;
  std::optional<std::string> ticket_;
  std::optional<limits::UploadCharge> charge_;  // the byte limit's verdict from the headers
  bool refused_ = false;
  bool checked_ = false;
};

}  // namespace

http::StreamBody MultipartBody(std::size_t max_bytes, UploadGate gate) {
  http::StreamBody body;
  body.max_bytes = max_bytes;
  // One immutable gate serves all requests, while each request gets a sink of its own for its
  // parsing state.
  auto shared = std::make_shared<const UploadGate>(std::move(gate));
  body.make_sink = [shared](const http::Request& req) -> std::unique_ptr<http::BodySink> {
    return std::make_unique<MultipartSink>(req, shared);
  };
  return body;
}

}  // namespace tovane::app
