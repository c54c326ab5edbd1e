// Process metrics: counters, gauges and latency histograms, read by the admin
// listener's /metrics in the Prometheus text format (version 0.0.4).
//
// Code reports in one line at the place where something happens:
//
//   metrics::Count("tovane_uploads_total");
//   metrics::Count("tovane_http_requests_total", {{"route", path}, {"status", "200"}});
//   metrics::GaugeAdd("tovane_streams_open", +1, {{"kind", "ticket"}});
//   metrics::Observe("tovane_store_batch_size", rows, {}, metrics::kSizeBuckets);
//   auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "put_message"}});
//   auto open = metrics::Holding("tovane_streams_open", {{"kind", "ticket"}});
//
// A series (a name with one set of label values) is made on its first use and
// lives as long as the process. Updates are relaxed atomic operations; the
// lookup of a series goes through a cache of the calling thread, so the hot
// path takes no lock once a thread has seen the series. Label values come
// from a small fixed set (route paths, status codes, kinds), never from
// request data, so the number of series stays bounded.
//
// Every function is safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace tovane::metrics {

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// Upper bounds of histogram buckets (the +Inf bucket is implicit).
inline constexpr std::array<double, 14> kLatencyBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                        0.025,  0.05,    0.1,    0.25,  0.5,    1,     5};
inline constexpr std::array<double, 10> kSizeBuckets{1, 2, 4, 8, 16, 32, 64, 128, 256, 1024};

class CounterSeries {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class GaugeSeries {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class HistogramSeries {
 public:
  explicit HistogramSeries(std::span<const double> bounds);
  void Observe(double v);
  std::span<const double> Bounds() const { return bounds_; }
  // Per-bucket counts (not cumulative); the last one is the +Inf bucket.
  std::vector<std::uint64_t> Counts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// The series of `name` with `labels`, made on first use. A name is one kind
// for the whole process; asking for it as another kind is a programming
// error (std::logic_error).
CounterSeries& Counter(std::string_view name, Labels labels = {});
GaugeSeries& Gauge(std::string_view name, Labels labels = {});
HistogramSeries& Histogram(std::string_view name, Labels labels = {}, std::span<const double> bounds = kLatencyBuckets);

inline void Count(std::string_view name, Labels labels = {}, std::uint64_t n = 1) { Counter(name, labels).Add(n); }
inline void GaugeAdd(std::string_view name, std::int64_t n, Labels labels = {}) { Gauge(name, labels).Add(n); }
inline void GaugeSet(std::string_view name, std::int64_t n, Labels labels = {}) { Gauge(name, labels).Set(n); }
inline void Observe(std::string_view name, double v, Labels labels = {},
                    std::span<const double> bounds = kLatencyBuckets) {
  Histogram(name, labels, bounds).Observe(v);
}

// Observes the seconds from its construction to its destruction.
class [[nodiscard]] ScopedTimer {
 public:
  explicit ScopedTimer(HistogramSeries& h, const Clock& clock = Clock::System())
      : h_(h), clock_(clock), start_(clock.Steady()) {}
  ~ScopedTimer() { h_.Observe(std::chrono::duration<double>(clock_.Steady() - start_).count()); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  HistogramSeries& h_;
  const Clock& clock_;
  std::chrono::steady_clock::time_point start_;
};
inline ScopedTimer Timer(std::string_view name, Labels labels = {}) { return ScopedTimer(Histogram(name, labels)); }

// Adds one to a gauge for its own lifetime (an open connection, a stream).
class [[nodiscard]] ScopedGauge {
 public:
  explicit ScopedGauge(GaugeSeries& g) : g_(g) { g_.Add(1); }
  ~ScopedGauge() { g_.Add(-1); }
  ScopedGauge(const ScopedGauge&) = delete;
  ScopedGauge& operator=(const ScopedGauge&) = delete;

 private:
  GaugeSeries& g_;
};
inline ScopedGauge Holding(std::string_view name, Labels labels = {}) { return ScopedGauge(Gauge(name, labels)); }

// Sets the help text shown for a family (the built-in families have theirs).
void Describe(std::string_view name, std::string_view help);

// Every series in the Prometheus text format, families sorted by name.
std::string Exposition();

}  // namespace tovane::metrics
