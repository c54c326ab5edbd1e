/*
 * Records counters, histograms and gauges through the metrics functions, then checks them by
 * parsing the text that Exposition() returns. Samples turns that text into a map from sample name
 * to value, and TypeLine picks out the declared kind of one metric. Recorded values are never
 * reset between tests, so each test uses metric names of its own; reusing one would disturb the
 * exact values expected elsewhere.
 */
#include "metrics/metrics.hpp"

#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovane::metrics_test {
namespace {

// The samples of the exposition: full sample name with labels -> value text.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space; searching from the left would cut a label value that
    // contains a space.
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// The space after the name keeps a longer name with the same prefix from matching; without a match
// the result is empty.
std::string TypeLine(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("# TYPE " + name + " ")) return line;
  return "";
}

TEST(Metrics, CountersAddUpAcrossThreadsAndSeriesStayApartByLabels) {
  constexpr int kThreads = 8, kEach = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        metrics::Count("test_requests_total", {{"route", "/a"}, {"status", "200"}});
        // Every tenth pass adds one more: the four odd threads count 404 and the four even ones
        // 500, so each series ends at 4 * 1000 = 4000, beside 80000 for status 200.
        if (i % 10 == 0) metrics::Count("test_requests_total", {{"route", "/a"}, {"status", t % 2 ? "404" : "500"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto s = Samples(metrics::Exposition());
  // Indexing a missing series yields an empty string, so it shows up as a failed comparison.
  EXPECT_EQ(s[R"(test_requests_total{route="/a",status="200"})"], std::to_string(kThreads * kEach));
  EXPECT_EQ(s[R"(test_requests_total{route="/a",status="404"})"], std::to_string(kThreads / 2 * kEach / 10));
  EXPECT_EQ(s[R"(test_requests_total{route="/a",status="500"})"], std::to_string(kThreads / 2 * kEach / 10));
  EXPECT_EQ(TypeLine(metrics::Exposition(), "test_requests_total"), "# TYPE test_requests_total counter");
}

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  static constexpr std::array<double, 3> kBounds{0.1, 1, 10};
  // With bounds 0.1, 1 and 10, the running counts are 2 (0.05 and 0.1), 3 (adds 0.5), 5 (adds both
  // 2.0) and 6, where 100 reaches only +Inf.
  for (double v : {0.05, 0.1, 0.5, 2.0, 2.0, 100.0})
    metrics::Observe("test_latency_seconds", v, {{"op", "x"}}, kBounds);
  const std::string text = metrics::Exposition();
  auto s = Samples(text);
  EXPECT_EQ(TypeLine(text, "test_latency_seconds"), "# TYPE test_latency_seconds histogram");
  // A value on a bound falls into that bound's bucket (le means <=).
  EXPECT_EQ(s[R"(test_latency_seconds_bucket{op="x",le="0.1"})"], "2");
  EXPECT_EQ(s[R"(test_latency_seconds_bucket{op="x",le="1"})"], "3");
  EXPECT_EQ(s[R"(test_latency_seconds_bucket{op="x",le="10"})"], "5");
  EXPECT_EQ(s[R"(test_latency_seconds_bucket{op="x",le="+Inf"})"], "6");
  EXPECT_EQ(s[R"(test_latency_seconds_count{op="x"})"], "6");
  EXPECT_DOUBLE_EQ(std::stod(s[R"(test_latency_seconds_sum{op="x"})"]), 104.65);

  { auto t = metrics::Timer("test_timed_seconds"); }
  // Only the count is checked, because the elapsed time is not fixed here.
  EXPECT_EQ(Samples(metrics::Exposition())["test_timed_seconds_count"], "1");

  // A timer measures on the clock it is given.
  testing_support::ManualClock clock;
  {
    // The timer records when its block closes, so the exposition must be read after it. The 2.5 s
    // lie above the bound 1 and below 5.
    metrics::ScopedTimer t(metrics::Histogram("test_clocked_seconds"), clock);
    clock.Advance(std::chrono::milliseconds(2500));
  }
  auto clocked = Samples(metrics::Exposition());
  EXPECT_DOUBLE_EQ(std::stod(clocked["test_clocked_seconds_sum"]), 2.5);
  EXPECT_EQ(clocked[R"(test_clocked_seconds_bucket{le="5"})"], "1");
  EXPECT_EQ(clocked[R"(test_clocked_seconds_bucket{le="1"})"], "0");
}

TEST(Metrics, GaugesFollowTheirHoldersAndSets) {
  {
    auto a = metrics::Holding("test_open", {{"kind", "ticket"}});
    auto b = metrics::Holding("test_open", {{"kind", "ticket"}});
    EXPECT_EQ(Samples(metrics::Exposition())[R"(test_open{kind="ticket"})"], "2");
  }
  // Both holders are gone, yet the series must still be listed with 0; a vanished one would read
  // as empty.
  EXPECT_EQ(Samples(metrics::Exposition())[R"(test_open{kind="ticket"})"], "0");
  metrics::GaugeSet("test_level", -3);
  EXPECT_EQ(Samples(metrics::Exposition())["test_level"], "-3");
}

TEST(Metrics, LabelValuesAndHelpAreEscapedSoEveryLineStaysOneSample) {
  metrics::Describe("test_escaped_total", "a help\nwith a break and a \\");
  metrics::Count("test_escaped_total", {{"path", "a\"b\\c\nd"}});
  const std::string text = metrics::Exposition();
  EXPECT_NE(text.find("# HELP test_escaped_total a help\\nwith a break and a \\\\\n"), std::string::npos) << text;
  // In the raw string \n is a backslash and an n, the escaped form of the real line break passed
  // in.
  EXPECT_NE(text.find(R"(test_escaped_total{path="a\"b\\c\nd"} 1)"), std::string::npos) << text;
  // Every line is a comment or name{labels} value.
  const std::regex sample(R"re(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*",?)*\})? \S+$)re");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.starts_with("# ")) EXPECT_TRUE(std::regex_match(line, sample)) << line;
}

TEST(Metrics, ANameKeepsItsKind) {
  // The first use makes the name a counter; later use as a gauge or histogram must throw.
  metrics::Count("test_kind_total");
  EXPECT_THROW(metrics::GaugeAdd("test_kind_total", 1), std::logic_error);
  EXPECT_THROW(metrics::Observe("test_kind_total", 1), std::logic_error);
}

}  // namespace
}  // namespace tovane::metrics_test
