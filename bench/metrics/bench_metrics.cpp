// What one report costs on the request path, as the access log makes it per
// request (a labelled counter and a labelled histogram), with 1 to 16 threads
// reporting at once:
//   BM_CountLabelled     metrics::Count with route and status labels
//   BM_ObserveLabelled   metrics::Observe of a latency with a route label
//   BM_CountHeldSeries   Add on a series looked up once (the floor)
//   BM_Exposition        rendering /metrics with 200 series
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/metrics.hpp"

namespace {

void BM_CountLabelled(benchmark::State& state) {
  for (auto _ : state) tovane::metrics::Count("bench_requests_total", {{"route", "/support/send"}, {"status", "200"}});
}
BENCHMARK(BM_CountLabelled)->ThreadRange(1, 16)->UseRealTime();

void BM_ObserveLabelled(benchmark::State& state) {
  double v = 0.0001;
  for (auto _ : state) {
    tovane::metrics::Observe("bench_request_seconds", v, {{"route", "/support/send"}});
    v = v < 1 ? v * 1.5 : 0.0001;
  }
}
BENCHMARK(BM_ObserveLabelled)->ThreadRange(1, 16)->UseRealTime();

void BM_CountHeldSeries(benchmark::State& state) {
  auto& series = tovane::metrics::Counter("bench_held_total");
  for (auto _ : state) series.Add();
}
BENCHMARK(BM_CountHeldSeries)->ThreadRange(1, 16)->UseRealTime();

void BM_Exposition(benchmark::State& state) {
  for (int i = 0; i < 200; ++i) tovane::metrics::Count("bench_series_total", {{"n", std::to_string(i)}});
  for (auto _ : state) benchmark::DoNotOptimize(tovane::metrics::Exposition());
}
BENCHMARK(BM_Exposition);

}  // namespace

BENCHMARK_MAIN();
