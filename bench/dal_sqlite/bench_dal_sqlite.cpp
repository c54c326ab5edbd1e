// Benchmarks of the embedded ticket store (SQLite on the local disk):
//   BM_PutMessageAndTopMessage  durable PutMessage + UpdateTopMessage (two commits), 1 and 32 writers
//   BM_PostMessage              durable PostMessage (message and top message in one
//                               transaction), 1, 32 and 128 writers; the group-commit batch
//                               sizes of the run as counters (mean_batch, largest_batch,
//                               writes_per_flush of the log when durable) and the label
//                               (batches by size: 1, 2-3, 4-7, ...)
//   BM_StaffSearch              GetTicketPage with a search on a common word (one
//                               ticket of eight) and on a number one ticket holds,
//                               without and with the status "open", then with
//                               "close", two words, an excluded word, a phrase and
//                               a later page, phrases of three words (a pair in
//                               every ticket, one ticket, pairs in one ticket of
//                               eight) and of four words, at 1,000 and 100,000 tickets, 1 and 16
//                               threads
//   BM_PairsBackfill            building the index of adjacent word pairs and triples of
//                               100,000 indexed tickets, as a file from before the
//                               pairs gets it: time, the index thread's CPU, and
//                               the search file's size with the pairs' share
//   BM_IndexCost                the index thread's CPU per ticket created and per
//                               post at 100,000 tickets, and the search file's size
//   BM_TicketPage               GetTicketPage at 100,000 tickets, without and with a search
//   BM_FeedFanOut               a write reaching 1,000 subscriptions whose
//                               sinks only queue the frame bytes
// Each store lives in a temp folder under $TMPDIR, removed at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dal/sqlite/sqlite_dal.hpp"
#include "embedded/sqlite.hpp"

namespace {

// The server's heap policy (src/app/heap.cpp): without it glibc trims the
// writer's heap at every commit, and each trim flushes the TLBs of every
// thread.
[[maybe_unused]] const bool kHeapPolicy = [] {
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  return true;
}();

using tovane::Context;
using tovane::Ok;
using tovane::dal::SqliteDAL;
using tovane::dal::SqliteOptions;

class BenchStore {
 public:
  explicit BenchStore(bool durable) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovane-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    SqliteOptions o;
    o.path = (folder_ / "tovane.db").string();
    o.durable = durable;
    auto r = SqliteDAL::Open(o, tovane::eventlog::Logger());
    if (!r) throw std::runtime_error(r.error().message);
    dal_ = std::move(*r);
  }
  ~BenchStore() {
    dal_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  SqliteDAL& dal() { return *dal_; }
  const std::filesystem::path& folder() const { return folder_; }
  void Close() { dal_.reset(); }
  void Open() {
    SqliteOptions o;
    o.path = (folder_ / "tovane.db").string();
    o.durable = false;
    auto r = SqliteDAL::Open(o, tovane::eventlog::Logger());
    if (!r) throw std::runtime_error(r.error().message);
    dal_ = std::move(*r);
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<SqliteDAL> dal_;
};

template <class T>
T Take(tovane::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

// ---- writes ------------------------------------------------------------------

std::unique_ptr<BenchStore> g_write_store;

// Each writer posts into a conversation of its own, as separate visitors do.
// range(0): 1 durable (synchronous=FULL), 0 relaxed (synchronous=NORMAL).
void BM_PutMessageAndTopMessage(benchmark::State& state) {
  if (state.thread_index() == 0) g_write_store = std::make_unique<BenchStore>(state.range(0) == 1);
  // The library starts the timed loops of all threads together, after thread
  // 0's setup above.
  const Context ctx = Context::Background();
  std::string ticket;
  for (auto _ : state) {
    if (ticket.empty()) {
      state.PauseTiming();
      ticket = Take(g_write_store->dal().CreateTicket(ctx, "u", "s", "Bench", "m"));
      state.ResumeTiming();
    }
    auto m = g_write_store->dal().PutMessage(ctx, "benchmark message text", "u", "s", ticket, {});
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      break;
    }
    if (auto st = g_write_store->dal().UpdateTopMessage(ctx, ticket, *m); !st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutMessageAndTopMessage)
    ->ArgName("durable")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(2.0);

std::unique_ptr<BenchStore> g_post_store;
tovane::embedded::BatchStats g_post_before;

std::string BatchLabel(const tovane::embedded::BatchStats& before, const tovane::embedded::BatchStats& after) {
  std::string out = "batches by size [1,2-3,4-7,...]:";
  for (std::size_t i = 0; i < after.by_size.size(); ++i) {
    out += " " + std::to_string(after.by_size[i] - before.by_size[i]);
  }
  return out;
}

void BM_PostMessage(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_post_store = std::make_unique<BenchStore>(state.range(0) == 1);
    g_post_before = g_post_store->dal().WriteBatches();
  }
  const Context ctx = Context::Background();
  std::string ticket;
  for (auto _ : state) {
    if (ticket.empty()) {
      state.PauseTiming();
      ticket = Take(g_post_store->dal().CreateTicket(ctx, "u", "s", "Bench", "m"));
      state.ResumeTiming();
    }
    auto m = g_post_store->dal().PostMessage(ctx, "benchmark message text", "u", "s", ticket, {});
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The other threads may still be in their last write: the figures are of
    // the writes committed by now.
    const auto after = g_post_store->dal().WriteBatches();
    const double batches = static_cast<double>(after.batches - g_post_before.batches);
    const double writes = static_cast<double>(after.writes - g_post_before.writes);
    state.counters["mean_batch"] = batches > 0 ? writes / batches : 0;
    state.counters["largest_batch"] = static_cast<double>(after.largest);
    // Durable: the log flushes, each covering the batches committed since
    // the one before.
    const double syncs = static_cast<double>(after.syncs - g_post_before.syncs);
    state.counters["writes_per_flush"] = syncs > 0 ? writes / syncs : 0;
    state.SetLabel(BatchLabel(g_post_before, after));
  }
}
BENCHMARK(BM_PostMessage)
    ->ArgName("durable")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(32)
    ->Threads(128)
    ->UseRealTime()
    ->MinTime(2.0);

// ---- pages -------------------------------------------------------------------

constexpr int kPageTickets = 100'000;
std::unique_ptr<BenchStore> g_page_store;

const char* const kWords[] = {"принтер", "оплата", "доставка", "пароль", "login", "экран", "заказ", "возврат"};

// Tickets of 5,000 users; one in three closed; each names one word of eight.
void Fill(SqliteDAL& dal, int tickets) {
  std::vector<std::thread> writers;
  std::atomic<int> next{0};
  for (int w = 0; w < 32; ++w) {
    writers.emplace_back([&] {
      const Context ctx = Context::Background();
      for (int i = next++; i < tickets; i = next++) {
        std::string word = kWords[i % 8];
        std::string id = Take(dal.CreateTicket(ctx, "user" + std::to_string(i % 5000), "s" + std::to_string(i),
                                               "Проблема: " + word + " номер " + std::to_string(i),
                                               "Текст обращения про " + word + " и ещё немного слов"));
        if (i % 3 == 0) (void)dal.SetTicketStatus(ctx, id, "close");
      }
    });
  }
  for (auto& t : writers) t.join();
}

void FillPageStore() {
  if (g_page_store) return;
  g_page_store = std::make_unique<BenchStore>(/*durable=*/false);
  Fill(g_page_store->dal(), kPageTickets);
}

void BM_TicketPage(benchmark::State& state) {
  FillPageStore();
  const Context ctx = Context::Background();
  // No search; a word in one ticket of eight (stemmed); a word with an
  // exclusion; a number that one ticket holds.
  const char* const kSearches[] = {"", "принтеры", "пароли -login", "4242"};
  const char* search = kSearches[state.range(0)];
  const std::int64_t page = state.range(1);
  std::int64_t count = 0;
  for (auto _ : state) {
    auto r = g_page_store->dal().GetTicketPage(ctx, "", search, 20, page);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    count = r->Count;
    benchmark::DoNotOptimize(r);
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetLabel(std::string("search=\"") + search + "\" page=" + std::to_string(page));
}
BENCHMARK(BM_TicketPage)->ArgsProduct({{0, 1, 2, 3}, {0, 100}})->Unit(benchmark::kMillisecond)->UseRealTime();

std::mutex g_search_mu;
std::map<int, std::unique_ptr<BenchStore>> g_search_stores;

SqliteDAL& SearchStore(int tickets) {
  std::lock_guard lock(g_search_mu);
  auto& store = g_search_stores[tickets];
  if (!store) {
    if (tickets == kPageTickets) {
      FillPageStore();
      return g_page_store->dal();
    }
    store = std::make_unique<BenchStore>(/*durable=*/false);
    Fill(store->dal(), tickets);
  }
  return store->dal();
}

// The staff list's searches as the staff console asks for them, pages of
// 20: a word one ticket in eight holds (stemmed) and a number one ticket
// holds, each over every ticket and over the open ones only (the console's
// default status); then the other shapes the route takes: the closed ones,
// two words, a word less another, a phrase of two words, a later page, a
// phrase of three words (its first pair in every ticket), one of three
// words that one ticket holds and one whose two pairs are each in one
// ticket of eight, and a phrase of four words (its two triples each in one
// ticket of eight).
struct StaffQuery {
  const char* status;
  const char* search;
  std::int64_t page = 0;
};
constexpr StaffQuery kStaffQueries[] = {
    {"", "принтеры"},
    {"", "424"},
    {"open", "принтеры"},
    {"open", "424"},
    {"close", "принтеры"},
    {"open", "принтеры оплата"},
    {"open", "пароли -login"},
    {"", "пароли -login"},
    {"", "\"про принтер\""},
    {"open", "\"про принтер\""},
    {"open", "принтеры", 3},
    {"", "принтеры", 3},
    {"", "\"обращения про принтер\""},
    {"", "\"принтер номер 424\""},
    {"", "\"про принтер и\""},
    {"", "\"обращения про принтер и\""},
};

void BM_StaffSearch(benchmark::State& state) {
  const int tickets = static_cast<int>(state.range(0));
  const StaffQuery& query = kStaffQueries[state.range(1)];
  SqliteDAL& dal = SearchStore(tickets);
  const Context ctx = Context::Background();
  std::int64_t count = 0;
  for (auto _ : state) {
    auto r = dal.GetTicketPage(ctx, query.status, query.search, 20, query.page);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    count = r->Count;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["matches"] = static_cast<double>(count);
    state.SetLabel(std::string("status=\"") + query.status + "\" search=\"" + query.search + "\"" +
                   (query.page ? " page=" + std::to_string(query.page) : std::string()));
  }
}
BENCHMARK(BM_StaffSearch)
    ->ArgNames({"tickets", "query"})
    ->ArgsProduct({{1'000, kPageTickets}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}})
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2.0);

// ---- the index of word pairs -------------------------------------------------

// CPU seconds of this process's threads named `name`.
double ThreadSeconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name in parentheses; utime and stime are the
    // 14th and 15th of the whole line.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields(std::istream_iterator<std::string>(rest), {});
    if (fields.size() < 13) continue;
    total += static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
             static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

std::int64_t ReadInt(tovane::embedded::Connection& c, const std::string& sql) {
  auto q = Take(c.Prepare(sql));
  return Take(q.Step()) ? q.Int(0) : -1;
}

// A store of 100,000 tickets whose search file loses its pairs (the
// database names pairs it does not hold, as after a file went back a
// schema step), reopened: the time until the index thread has built them
// again and that thread's CPU, per ticket; then the search file's size and
// what the pairs take of it. Run alone (`--benchmark_filter`): the index
// threads of other stores of the process would count too.
void BM_PairsBackfill(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BenchStore store(/*durable=*/false);
  Fill(store.dal(), kPageTickets);
  (void)store.dal().GetTicketPage(Context::Background(), "", "принтеры", 1, 0);  // indexed
  const double fill_cpu = ThreadSeconds("sqlite-index");
  store.Close();
  const std::string db = (store.folder() / "tovane.db").string();
  const std::string search = (store.folder() / "tovane-search.db").string();
  {
    auto c = Take(tovane::embedded::Connection::Open(db, {.durable = false}));
    if (!c->Exec("UPDATE search_state SET value = 'another' WHERE key = 'pairs'")) {
      throw std::runtime_error("the pairs were not renamed");
    }
  }
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    store.Open();
    auto c = Take(tovane::embedded::Connection::Open(search, {.durable = false, .query_only = true}));
    while (ReadInt(*c, "SELECT pairs_upto >= tickets_upto FROM index_state") != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = ThreadSeconds("sqlite-index");
  }
  // Idle: the index merges its segments; then the pages of each table.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  store.Close();
  auto c = Take(tovane::embedded::Connection::Open(search, {.durable = false, .query_only = true}));
  const double pairs_bytes =
      static_cast<double>(ReadInt(*c, "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE 'tickets_pairs%'"));
  const double all_bytes = static_cast<double>(ReadInt(*c, "SELECT coalesce(sum(pgsize), 0) FROM dbstat"));
  state.counters["backfill_s"] = seconds;
  state.counters["backfill_cpu_us_per_ticket"] = cpu / kPageTickets * 1e6;
  state.counters["fill_index_cpu_us_per_ticket"] = fill_cpu / kPageTickets * 1e6;
  state.counters["search_file_MB"] = all_bytes / 1e6;
  state.counters["pairs_MB"] = pairs_bytes / 1e6;
}
BENCHMARK(BM_PairsBackfill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the index thread spends on the writes of a store of 100,000 tickets:
// its CPU per ticket created (one in three closed), then per post (a new
// message that becomes its ticket's top message, so the ticket's document
// is indexed again), each time until a search sees every write; then the
// search file's size once the index has merged its segments. Only the
// store's own API and the search file's tables, so that the same source
// measures builds before the pairs too. Run alone (`--benchmark_filter`).
void BM_IndexCost(benchmark::State& state) {
  constexpr int kPosts = 50'000;
  const Context ctx = Context::Background();
  double create_cpu = 0, post_cpu = 0;
  std::int64_t file_bytes = 0;
  for (auto _ : state) {
    BenchStore store(/*durable=*/false);
    std::vector<std::string> ids(kPageTickets);
    std::atomic<int> next{0};
    auto writers = [&](auto&& write) {
      next = 0;
      std::vector<std::thread> threads;
      for (int w = 0; w < 32; ++w) {
        threads.emplace_back([&] {
          for (int i = next++; i < kPageTickets; i = next++) write(i);
        });
      }
      for (auto& t : threads) t.join();
    };
    const double start = ThreadSeconds("sqlite-index");
    writers([&](int i) {
      const std::string word = kWords[i % 8];
      ids[i] = Take(store.dal().CreateTicket(ctx, "user" + std::to_string(i % 5000), "s" + std::to_string(i),
                                             "Проблема: " + word + " номер " + std::to_string(i),
                                             "Текст обращения про " + word + " и ещё немного слов"));
      if (i % 3 == 0) (void)store.dal().SetTicketStatus(ctx, ids[i], "close");
    });
    (void)Take(store.dal().GetTicketPage(ctx, "", "принтеры", 1, 0));  // indexed
    const double created = ThreadSeconds("sqlite-index");
    writers([&](int i) {
      if (i >= kPosts) return;
      const int t = (i * 7) % kPageTickets;
      (void)Take(store.dal().PostMessage(
          ctx, "Ответ про " + std::string(kWords[(i + 3) % 8]) + " номер " + std::to_string(i) + " и ещё немного слов",
          "user" + std::to_string(t % 5000), "s" + std::to_string(t), ids[t], {}));
    });
    (void)Take(store.dal().GetTicketPage(ctx, "", "принтеры", 1, 0));
    const double posted = ThreadSeconds("sqlite-index");
    create_cpu = created - start;
    post_cpu = posted - created;
    // Idle: the index merges its segments.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    store.Close();
    auto c = Take(tovane::embedded::Connection::Open((store.folder() / "tovane-search.db").string(),
                                                     {.durable = false, .query_only = true}));
    file_bytes = ReadInt(*c, "SELECT coalesce(sum(pgsize), 0) FROM dbstat");
  }
  state.counters["index_cpu_us_per_ticket"] = create_cpu / kPageTickets * 1e6;
  state.counters["index_cpu_us_per_post"] = post_cpu / kPosts * 1e6;
  state.counters["search_file_MB"] = static_cast<double>(file_bytes) / 1e6;
}
BENCHMARK(BM_IndexCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- feed delivery -----------------------------------------------------------

// The path the event streams take: subscriptions whose sinks only queue the
// shared frame bytes (no thread per stream). Timed from the write's call to
// the last sink; fan_out_us from the first sink to the last.
void BM_FeedFanOut(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int subscribers = static_cast<int>(state.range(0));
  BenchStore store(/*durable=*/true);
  SqliteDAL& dal = store.dal();
  const std::string ticket = Take(dal.CreateTicket(Context::Background(), "u", "s", "T", "m"));
  struct Queue {
    std::mutex mu;
    std::vector<tovane::dal::SharedJson> frames;
  };
  std::vector<std::unique_ptr<Queue>> queues;
  std::vector<std::shared_ptr<tovane::dal::Subscription>> subs;
  std::atomic<int> calls{0};
  std::atomic<Clock::rep> first{0}, last{0};
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < subscribers; ++i) {
    queues.push_back(std::make_unique<Queue>());
    Queue* q = queues.back().get();
    subs.push_back(dal.Feed().SubscribeMessages(ticket, [&, q](const tovane::dal::MessageChange& c) {
      {
        std::lock_guard lock(q->mu);
        q->frames.push_back(c.json);
      }
      const Clock::rep now = Clock::now().time_since_epoch().count();
      if (calls.fetch_add(1) == 0) first = now;
      if (calls.load() == subscribers) {
        last = now;
        std::lock_guard lock(mu);
        cv.notify_all();
      }
    }));
  }
  double fan_out_total = 0;
  for (auto _ : state) {
    calls = 0;
    const Clock::rep start = Clock::now().time_since_epoch().count();
    auto m = dal.PutMessage(Context::Background(), "live", "u", "s", ticket, {});
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      break;
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.load() == subscribers; })) {
      state.SkipWithError("not every subscription received the change");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::duration(last.load() - start)).count());
    fan_out_total += std::chrono::duration<double>(Clock::duration(last.load() - first.load())).count();
  }
  subs.clear();
  state.counters["fan_out_us"] = state.iterations() ? fan_out_total / static_cast<double>(state.iterations()) * 1e6 : 0;
}
BENCHMARK(BM_FeedFanOut)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
