// The access log and request metrics around the whole handler: what one
// request leaves in the log and the counters, and what it must never leave.
#include "middleware/access_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "http/streaming.hpp"
#include "metrics/metrics.hpp"
#include "middleware/pipeline_harness.hpp"
#include "support/manual_clock.hpp"

namespace tovane::middleware {
namespace {

using testing::CapturingSink;
using testing::MakeRequest;
namespace asio = boost::asio;

const std::vector<std::string> kRoutes = {"/support/send", "/support/ticket"};

struct Handled {
  int status = 0;
  std::string body;
  bool throws = false;
};

http::Handler Answering(Handled h, std::shared_ptr<bool> saw_streaming = nullptr) {
  return [h, saw_streaming](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    if (saw_streaming) *saw_streaming = dynamic_cast<http::StreamingWriter*>(&w) != nullptr;
    if (h.status) w.WriteHeader(h.status);
    if (!h.body.empty()) (void)w.Write(h.body);
    if (h.throws) throw std::runtime_error("handler fault");
    co_return;
  };
}

std::uint64_t Requests(std::string_view route, std::string_view status) {
  return metrics::Counter("tovane_http_requests_total", {{"route", route}, {"status", status}}).Value();
}

TEST(AccessLog, OneLinePerRequestWithItsOutcomeAndTheCountersMove) {
  struct Case {
    const char* name;
    std::string method, target;
    Handled handled;
    std::string route, status;  // the metric's labels
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"an answered post", "POST", "/support/send", {200, "null"}, "/support/send", "200", 4},
      {"nothing written counts as 200", "GET", "/support/send", {}, "/support/send", "200", 0},
      {"a refusal", "POST", "/support/send", {401, ""}, "/support/send", "401", 0},
      {"an unknown path is one series", "GET", "/wp-admin/x.php", {404, "404 page not found\n"}, "other", "404", 19},
      {"a fault before any answer is a 500", "POST", "/support/ticket", {0, "", true}, "/support/ticket", "500", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CapturingSink>();
    auto h = AccessLog(Answering(c.handled), {eventlog::Logger(sink), true, kRoutes});
    auto req = MakeRequest(c.method, c.target);
    req.client = {"::ffff:10.1.2.3", 5555};
    const auto before = Requests(c.route, c.status);
    auto out = testing::Run(h, req);
    EXPECT_EQ(static_cast<bool>(out->fault), c.handled.throws) << "a fault goes on to the server";
    EXPECT_EQ(Requests(c.route, c.status), before + 1);
    auto lines = sink->Named("tovane/middleware!InfoHttpAccess");
    ASSERT_EQ(lines.size(), 1u);
    const auto& e = lines[0];
    EXPECT_EQ(e.level, eventlog::Level::kInfo);
    EXPECT_EQ(e.Text("Method"), c.method);
    EXPECT_EQ(e.Text("Path"), req.path);
    EXPECT_EQ(e.Field("Status").to_number<int>(), std::stoi(c.status));
    EXPECT_EQ(e.Field("Bytes").to_number<std::int64_t>(), c.bytes);
    EXPECT_EQ(e.Text("Client"), "10.1.2.3:5555");
    EXPECT_GE(e.Field("Seconds").to_number<double>(), 0.0);
  }
}

// The duration is the clock's time from the request's start to its end.
TEST(AccessLog, TheDurationIsMeasuredOnTheGivenClock) {
  testing_support::ManualClock clock;
  auto sink = std::make_shared<CapturingSink>();
  http::Handler slow = [&clock](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    clock.Advance(std::chrono::milliseconds(1500));
    w.WriteHeader(204);
    co_return;
  };
  AccessLogOptions options{eventlog::Logger(sink), true, kRoutes};
  options.clock = &clock;
  auto h = AccessLog(slow, options);
  auto req = MakeRequest("POST", "/support/send");
  auto out = testing::Run(h, req);
  auto lines = sink->Named("tovane/middleware!InfoHttpAccess");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_DOUBLE_EQ(lines[0].Field("Seconds").to_number<double>(), 1.5);
}

TEST(AccessLog, TheClientIsItsAddressAndPortWithAMappedIpv4AddressUnwrapped) {
  struct Case {
    http::ClientAddress client;
    std::string shown;
  };
  const Case cases[] = {
      {{"203.0.113.5", 443}, "203.0.113.5:443"},
      {{"::ffff:10.1.2.3", 5555}, "10.1.2.3:5555"},
      {{"2001:db8::1", 80}, "2001:db8::1:80"},
      {{"::ffff:1:2", 7}, "::ffff:1:2:7"},  // no dotted address inside: kept
      {{}, ""},                             // unknown (no connection)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto sink = std::make_shared<CapturingSink>();
    auto h = AccessLog(Answering({200, ""}), {eventlog::Logger(sink), true, kRoutes});
    auto req = MakeRequest("GET", "/support/ticket");
    req.client = c.client;
    testing::Run(h, req);
    auto lines = sink->Named("tovane/middleware!InfoHttpAccess");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text("Client"), c.shown);
  }
}

TEST(AccessLog, NoTokenQueryOrHeaderReachesTheLine) {
  auto sink = std::make_shared<CapturingSink>();
  auto h = AccessLog(Answering({200, "x"}), {eventlog::Logger(sink), true, kRoutes});
  auto req =
      MakeRequest("GET", "/support/ticket?ticket=t1&Authorization=eyJ.secret-token.sig",
                  {{"Authorization", "Bearer eyJ.header-token.sig"}, {"Cookie", "Authorization=eyJ.cookie.sig"}});
  testing::Run(h, req);
  auto lines = sink->Entries();
  ASSERT_EQ(lines.size(), 1u);
  for (const auto& f : lines[0].fields) {
    const std::string v = boost::json::serialize(f.value);
    for (const char* secret : {"secret-token", "header-token", "cookie", "ticket=t1"})
      EXPECT_EQ(v.find(secret), std::string::npos) << f.name << " = " << v;
  }
  EXPECT_EQ(lines[0].Text("Path"), "/support/ticket");
}

TEST(AccessLog, DevelopmentWritesNoSecondLineButCounts) {
  auto sink = std::make_shared<CapturingSink>();
  auto h = AccessLog(Answering({200, "ok"}), {eventlog::Logger(sink), false, kRoutes});
  auto req = MakeRequest("POST", "/support/send");
  const auto before = Requests("/support/send", "200");
  testing::Run(h, req);
  EXPECT_TRUE(sink->Entries().empty());
  EXPECT_EQ(Requests("/support/send", "200"), before + 1);
}

// A streaming writer stays one for the handler inside, a buffered one does not
// turn into one: event streams find out with dynamic_cast.
class FakeStreaming final : public http::StreamingWriter {
 public:
  http::Headers& Header() override { return inner.Header(); }
  void WriteHeader(int s) override { inner.WriteHeader(s); }
  Status Write(std::string_view d) override { return inner.Write(d); }
  bool StatusSent() const override { return inner.StatusSent(); }
  int StatusCode() const override { return inner.StatusCode(); }
  asio::awaitable<Status> Flush() override {
    ++flushes;
    co_return Ok();
  }
  asio::awaitable<Status> WriteFrames(std::span<const std::string_view> pieces) override {
    for (std::string_view p : pieces) {
      if (Status st = inner.Write(p); !st) co_return st;
    }
    ++flushes;
    co_return Ok();
  }
  bool Flushed() const override { return flushes > 0; }
  http::BufferedResponse inner;
  int flushes = 0;
};

TEST(AccessLog, KeepsTheWritersKind) {
  auto saw = std::make_shared<bool>(false);
  auto h = AccessLog(Answering({200, "data: 1\n\n"}, saw), {eventlog::Logger(), true, kRoutes});
  auto buffered_req = MakeRequest("GET", "/support/ticket");
  testing::Run(h, buffered_req);
  EXPECT_FALSE(*saw);

  FakeStreaming w;
  auto req = MakeRequest("GET", "/support/ticket");
  asio::io_context io;
  asio::co_spawn(io, h(w, req), asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(*saw);
  EXPECT_EQ(w.inner.Body(), "data: 1\n\n");
}

}  // namespace
}  // namespace tovane::middleware
