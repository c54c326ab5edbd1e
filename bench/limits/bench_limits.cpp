// What the limits add to a request: a token-bucket take (one hot key from
// several threads, and a stream of fresh keys that keeps the eviction busy),
// the client address behind a trusted proxy, and a request-key claim plus its
// answer in the embedded database file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "limits/client_address.hpp"
#include "limits/rate_limiter.hpp"
#include "limits/sqlite/sqlite_idempotency_store.hpp"

namespace {

using namespace tovane::limits;

void BM_TakeHotKey(benchmark::State& state) {
  // One limiter for every thread and every thread count of the run: a local static is built once,
  // so the threads contend for the same bucket.
  static RateLimiter limit(1'000'000'000);
  for (auto _ : state) benchmark::DoNotOptimize(limit.Take("session-hot"));
}
BENCHMARK(BM_TakeHotKey)->Threads(1)->Threads(4)->Threads(8);

void BM_TakeFreshKeys(benchmark::State& state) {
  static RateLimiter limit(60, tovane::Clock::System(), 1 << 16);
  // Shared and never reset, so no two threads or later runs draw the same number.
  static std::atomic<std::uint64_t> n{0};
  std::string key = "session-00000000000000000000";
  for (auto _ : state) {
    auto i = n.fetch_add(1, std::memory_order_relaxed);
    // The offset keeps the number 18 digits wide: i = 5 gives session-100000000000000005. The
    // first replace shortens the 20 zeros to 18 digits; later ones stop at the string's end.
    key.replace(8, 20, std::to_string(100'000'000'000'000'000ull + i));
    benchmark::DoNotOptimize(limit.Take(key));
  }
  // Each thread reports the same limiter and the library sums counters over threads; kAvgThreads
  // divides the sum back to one limiter's count.
  state.counters["buckets"] = benchmark::Counter(static_cast<double>(limit.Buckets()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_TakeFreshKeys)->Threads(1)->Threads(8);

void BM_ClientAddressBehindProxy(benchmark::State& state) {
  const auto proxies = TrustedProxies::Parse("10.0.0.0/8, 192.168.0.0/16, fd00::/8").value();
  const std::vector<std::string> xff = {"198.51.100.23, 192.168.1.1", "10.1.1.1"};
  for (auto _ : state) benchmark::DoNotOptimize(proxies.ClientAddress("10.0.0.2", xff));
}
BENCHMARK(BM_ClientAddressBehindProxy);

void BM_ClaimAndAnswerSqlite(benchmark::State& state) {
  char tmpl[] = "/tmp/tovane-bench-keys-XXXXXX";
  // mkdtemp writes the chosen name over the X's, hence the writable array.
  const std::filesystem::path dir = mkdtemp(tmpl);
  {
    // The inner block ends the store's life before remove_all deletes its folder.
    auto store = SqliteIdempotencyStore::Open((dir / "tovane.db").string(), state.range(0) != 0).value();
    std::int64_t i = 0;
    const StoredAnswer answer{200, "application/json", R"({"Ticket":"cq0kbd8e3m1k0a8h1v0g"})"};
    for (auto _ : state) {
      // A new key each time, since the check below accepts only a first claim.
      const std::string key = "key-" + std::to_string(i++);
      auto c = store->ClaimKey("session", key, "0123456789abcdef0123456789abcdef", 1'800'000'000);
      if (!c || c->outcome != ClaimOutcome::kClaimed) state.SkipWithError("claim failed");
      if (!store->Complete("session", key, answer)) state.SkipWithError("complete failed");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ClaimAndAnswerSqlite)->Arg(0)->Arg(1)->ArgName("durable")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
