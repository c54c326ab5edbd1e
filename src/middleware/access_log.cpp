#include "middleware/access_log.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "http/streaming.hpp"
#include "metrics/metrics.hpp"
#include "middleware/events.hpp"

namespace tovane::middleware {

namespace asio = boost::asio;

namespace {

// Forwards to the server's writer and counts the body bytes. A streaming
// writer is wrapped as a streaming one, any other as a plain one, so that
// handlers that look for streaming find what they would without the wrapper.
template <class Base>
class Counting : public Base {
 public:
  explicit Counting(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Status Write(std::string_view data) override {
    Status st = inner_.Write(data);
    if (st) bytes_ += data.size();
    return st;
  }
  bool StatusSent() const override { return inner_.StatusSent(); }
  int StatusCode() const override { return inner_.StatusCode(); }
  std::size_t Bytes() const { return bytes_; }

 protected:
  http::ResponseWriter& inner_;
  std::size_t bytes_ = 0;
};

class CountingPlain final : public Counting<http::ResponseWriter> {
 public:
  using Counting::Counting;
};

class CountingStreaming final : public Counting<http::StreamingWriter> {
 public:
  using Counting::Counting;
  asio::awaitable<Status> Flush() override { return static_cast<http::StreamingWriter&>(inner_).Flush(); }
  asio::awaitable<Status> WriteFrames(std::span<const std::string_view> pieces) override {
    Status st = co_await static_cast<http::StreamingWriter&>(inner_).WriteFrames(pieces);
    if (st) {
      for (std::string_view p : pieces) bytes_ += p.size();
    }
    co_return st;
  }
  bool Flushed() const override { return static_cast<const http::StreamingWriter&>(inner_).Flushed(); }
  // A handed-over stream's body bytes are not counted: its line is written
  // when the handler returns, which is when the stream was handed over.
  std::shared_ptr<http::HandedStream> HandOver() override {
    return static_cast<http::StreamingWriter&>(inner_).HandOver();
  }
};

struct AccessStage {
  http::Handler next;
  eventlog::Logger logger;
  bool lines;
  std::unordered_set<std::string> routes;
  const Clock* clock;
};

std::string Clipped(std::string_view s, std::size_t limit) {
  return std::string(s.substr(0, limit)) + (s.size() > limit ? "..." : "");
}

void Record(const AccessStage& st, const http::Request& r, int status, std::size_t bytes,
            std::chrono::steady_clock::duration took) {
  if (status == 0) status = 200;  // what the server sends when the handler set none
  const std::string_view route = st.routes.contains(r.path) ? std::string_view(r.path) : std::string_view("other");
  const std::string code = std::to_string(status);
  const double seconds = std::chrono::duration<double>(took).count();
  metrics::Count("tovane_http_requests_total", {{"route", route}, {"status", code}});
  metrics::Observe("tovane_http_request_seconds", seconds, {{"route", route}});
  if (st.lines) {
    http::ClientAddress client = r.client;
    // An IPv4 client of a dual-stack listener, as the operator knows it.
    if (client.ip.starts_with("::ffff:") && client.ip.find('.') != std::string::npos) client.ip.erase(0, 7);
    st.logger.Emit(InfoHttpAccess{Clipped(r.method, 16), Clipped(r.path, 256), status, static_cast<std::int64_t>(bytes),
                                  seconds, client.ToString()});
  }
}

template <class Writer>
asio::awaitable<void> Serve(std::shared_ptr<const AccessStage> st, http::ResponseWriter& w, http::Request& r) {
  const auto start = st->clock->Steady();
  Writer counted(w);
  std::exception_ptr fault;
  try {
    co_await st->next(counted, r);
  } catch (...) {
    fault = std::current_exception();
  }
  Record(*st, r, fault && !w.StatusSent() ? 500 : w.StatusCode(), counted.Bytes(), st->clock->Steady() - start);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

http::Handler AccessLog(http::Handler next, AccessLogOptions options) {
  if (!next) throw std::invalid_argument("AccessLog: next handler is empty");
  auto st = std::make_shared<const AccessStage>(
      AccessStage{std::move(next), std::move(options.logger), options.lines,
                  std::unordered_set<std::string>(options.routes.begin(), options.routes.end()),
                  options.clock ? options.clock : &Clock::System()});
  return [st](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (dynamic_cast<http::StreamingWriter*>(&w)) return Serve<CountingStreaming>(st, w, r);
    return Serve<CountingPlain>(st, w, r);
  };
}

}  // namespace tovane::middleware
