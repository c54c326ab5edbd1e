/*
 * Runs the production and development sinks against an in-memory file and checks the bytes they
 * wrote: JSON objects, one to a line, from the first, and tab-separated columns from the second.
 * Entries go in through a Logger, and the text is then read back from the descriptor and split
 * into lines. A hand-set clock makes timestamps and the one-second limit windows repeatable. What
 * a sink holds back appears only after later entries or at the sink's end, so the moment of
 * reading matters. The other tests cover stack traces, threads, batching, level checks and the
 * caller text.
 */
#include "eventlog/sink.hpp"

#include "core/lines.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <thread>

namespace tovane::eventlog_test {
namespace {

namespace bj = boost::json;
using eventlog::Field;
using eventlog::Fields;
using eventlog::Level;
using eventlog::Logger;

struct InfoSvcStarted {
  static constexpr std::string_view kComponent = "tovane/app";
};
BOOST_DESCRIBE_STRUCT(InfoSvcStarted, (), ())
struct DebugDetail {
  static constexpr std::string_view kComponent = "tovane/service";
  // The level is debug, which the production sink drops and the development sink writes.
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(DebugDetail, (), (N))
struct WarnSlow {
  static constexpr std::string_view kComponent = "tovane/middleware";
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(WarnSlow, (), (N))
struct ErrorCanNotServe {
  static constexpr std::string_view kComponent = "tovane/app";
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorCanNotServe, (), (Err))
struct Connection {
  // Passed to With as context, not emitted, so it needs no component and no level word.
  std::string DalName;
  std::string URI;
};
BOOST_DESCRIBE_STRUCT(Connection, (), (DalName, URI))

// A descriptor backed by memory: what the sink writes can be read back.
class MemoryFile {
 public:
  // An anonymous Linux file that lives in memory and vanishes with its last descriptor. The
  // descriptor is -1 if the call fails, which the destructor allows for.
  MemoryFile() : fd_(memfd_create("tovane-log", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  // Not copyable, since two owners would close the same descriptor.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  // Reads with pread at an offset of its own, so the file position used by the sink's writes stays
  // put and a test can look at the contents between two entries.
  std::string Contents() const {
    std::string out;
    char buf[8192];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      // Zero is the end of the file and a negative value an error; both end the loop with what was
      // read so far.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  // Splits at newlines: "a\n" gives one line, and a last piece without a newline still counts. An
  // empty file gives no lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string all = Contents();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

 private:
  int fd_;
};

// A hand-set clock.
struct ManualClock {
  // Shared so that Set still reaches the clock function after it has been handed to a sink.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  eventlog::Clock Get() const {
    // The function holds its own reference to the counter and may outlive this object. The
    // conversion compiles only where system_clock counts in nanoseconds, as with libstdc++.
    return [n = ns] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Set(std::int64_t v) { ns->store(v); }
};

// Given to a sink when it is made; production writes them in each entry, between the message and
// the context fields.
Fields Stamps() { return {Field{"SvcCommit", "unset"}, Field{"SvcVersion", "unset"}, Field{"SvcBuildTime", "unset"}}; }

volatile int after_emit = 0;  // work after the call keeps it from becoming a tail call
// Kept out of line so that the function has a stack frame of its own, which the tests look for by
// name in the trace.
[[gnu::noinline]] void EmitErrorFromHere(const Logger& l) {
  l.Emit(ErrorCanNotServe{Error("open prod.crt: no such file")});
  after_emit = after_emit + 1;
}

// Boost.JSON objects iterate in insertion order, so for a parsed line this is the order in which
// the keys were written.
std::vector<std::string> Keys(const bj::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST(ProductionSink, WritesOneJsonObjectPerLineInTheFixedShape) {
  MemoryFile out;
  ManualClock clock;
  // 1717234200.25 seconds in nanoseconds. A quarter is exact in binary, which suits the comparison
  // of "ts" below.
  clock.Set(1717234200'250000000);
  Logger root(eventlog::MakeProductionSink(out.fd(), Stamps(), clock.Get()));
  Logger dal = root.Module("DAL").With(Connection{"MongoDB", "mongodb://u@h/db"});

  // Must stay directly above the Emit whose line it names.
  const unsigned line = __LINE__ + 1;
  dal.Emit(WarnSlow{5});
  root.Emit(InfoSvcStarted{});
  root.Emit(DebugDetail{1});  // below the threshold
  EmitErrorFromHere(root.Module("Service"));

  auto lines = out.Lines();
  // Four events were emitted, but the debug one leaves no line.
  ASSERT_EQ(lines.size(), 3u) << out.Contents();
  bj::object warn = bj::parse(lines[0]).as_object();
  // The order is fixed: the head, then the sink's stamps, then the With fields, then the event's
  // own.
  EXPECT_EQ(Keys(warn), (std::vector<std::string>{"level", "ts", "logger", "caller", "msg", "SvcCommit", "SvcVersion",
                                                  "SvcBuildTime", "DalName", "URI", "N"}));
  EXPECT_EQ(warn.at("level").as_string(), "warn");
  EXPECT_DOUBLE_EQ(warn.at("ts").to_number<double>(), 1717234200.25);
  EXPECT_EQ(warn.at("logger").as_string(), "DAL");
  EXPECT_EQ(warn.at("caller").as_string(), "eventlog/sink_test.cpp:" + std::to_string(line));
  EXPECT_EQ(warn.at("msg").as_string(), "tovane/middleware!WarnSlow");
  EXPECT_EQ(warn.at("SvcCommit").as_string(), "unset");
  EXPECT_EQ(warn.at("N").as_int64(), 5);

  bj::object info = bj::parse(lines[1]).as_object();
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"level", "ts", "caller", "msg", "SvcCommit", "SvcVersion",
                                                  "SvcBuildTime"}));  // no logger name at the root
  EXPECT_EQ(info.at("level").as_string(), "info");
  EXPECT_EQ(info.at("msg").as_string(), "tovane/app!InfoSvcStarted");

  bj::object err = bj::parse(lines[2]).as_object();
  // The trace comes after the event's own fields.
  EXPECT_EQ(Keys(err).back(), "stacktrace");
  EXPECT_EQ(err.at("level").as_string(), "error");
  EXPECT_EQ(err.at("Err").as_string(), "open prod.crt: no such file");
  EXPECT_EQ(err.at("logger").as_string(), "Service");
  const std::string trace(err.at("stacktrace").as_string());
  // The trace begins at the function that emitted: the logger's own frames are
  // left out. (With little debug information the name comes unqualified.)
  const std::string first = trace.substr(0, trace.find('\n'));
  EXPECT_TRUE(first.starts_with("tovane::eventlog_test::(anonymous namespace)::EmitErrorFromHere(") ||
              first == "EmitErrorFromHere")
      << trace;
  EXPECT_EQ(info.if_contains("stacktrace"), nullptr);
}

struct ErrorRefused {
  static constexpr std::string_view kComponent = "tovane/middleware";
  // Marks each event of this type as expected: it is still written at error level, but without a
  // stack trace.
  static constexpr bool kExpected = true;
  std::string Why;
};
BOOST_DESCRIBE_STRUCT(ErrorRefused, (), (Why))
struct ErrorAnswered {
  static constexpr std::string_view kComponent = "tovane/middleware";
  int Code = 0;
  // Decides per event instead of per type: 403 is below 500 and gets no trace, 500 is not and gets
  // one.
  bool Expected() const { return Code < 500; }
};
BOOST_DESCRIBE_STRUCT(ErrorAnswered, (), (Code))

// Stack traces belong to faults only: a refusal or a missing document is one
// line, in both presets.
TEST(Sinks, StackTracesOnlyForUnexpectedErrors) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> emit;
    bool traced;
  };
  // The first five cases share one event type and differ only in the error they carry, so there
  // the kind of error decides: not found, unauthenticated and forbidden go untraced, while a plain
  // or unavailable error is traced.
  const Case cases[] = {
      {"a plain error", [](const Logger& l) { l.Emit(ErrorCanNotServe{Error("disk full")}); }, true},
      {"an unavailable peer", [](const Logger& l) { l.Emit(ErrorCanNotServe{Error(ErrorKind::kUnavailable, "down")}); },
       true},
      {"a missing document", [](const Logger& l) { l.Emit(ErrorCanNotServe{NotFoundError()}); }, false},
      {"a refused token",
       [](const Logger& l) { l.Emit(ErrorCanNotServe{Error(ErrorKind::kUnauthenticated, "token is expired")}); },
       false},
      {"a forbidden caller", [](const Logger& l) { l.Emit(ErrorCanNotServe{Error(ErrorKind::kForbidden, "no")}); },
       false},
      {"a record that says it is expected", [](const Logger& l) { l.Emit(ErrorRefused{"origin"}); }, false},
      {"an answered 403", [](const Logger& l) { l.Emit(ErrorAnswered{403}); }, false},
      {"an answered 500", [](const Logger& l) { l.Emit(ErrorAnswered{500}); }, true},
  };
  for (bool production : {true, false}) {
    for (const Case& c : cases) {
      MemoryFile out;
      Logger root(production ? eventlog::MakeProductionSink(out.fd(), Stamps())
                             : eventlog::MakeDevelopmentSink(out.fd(), Stamps()));
      c.emit(root);
      const std::string text = out.Contents();
      // Production keeps the trace in one JSON key, while development prints it on the lines after
      // the entry, so there a second line means a trace.
      const bool traced = production ? bj::parse(text).as_object().contains("stacktrace") : out.Lines().size() > 1;
      EXPECT_EQ(traced, c.traced) << c.name << (production ? " (production)" : " (development)") << "\n" << text;
      // The size limit also catches a trace that ended up somewhere other than the key or the
      // extra lines.
      if (!c.traced) EXPECT_LT(text.size(), 400u) << c.name;
    }
  }
}

struct InfoAccess {
  static constexpr std::string_view kComponent = "tovane/middleware";
  // Takes the type out of the per-second limit; the test below emits 150 in one instant and
  // expects all 150.
  static constexpr bool kEveryEntry = true;
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(InfoAccess, (), (N))

bool IsSummary(const bj::object& o) { return o.at("msg").as_string() == eventlog::kSuppressedMessage; }

TEST(ProductionSink, WritesTheFirstHundredOfAKindEachSecondAndSummarisesTheRest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, int>> bursts;  // (clock ns, entries of one kind)
    std::size_t written;                               // entries written one by one
    std::vector<std::int64_t> summaries;               // the Suppressed counts, in order
  };
  const std::int64_t t0 = 1'000'000'000'000'000'000;
  // In the third case the first 150 entries write 100 and hold 50. The 50 at one nanosecond before
  // the full second still belong to that window, making 100 held. At exactly one second a new
  // window opens: the summary of 100 is written and the next 100 entries pass, 200 in all. In the
  // fourth case each burst of 120 writes 100 and holds 20; the first summary comes with the second
  // burst, the other when the sink ends.
  const Case cases[] = {
      {"first hundred", {{t0, 100}}, 100, {}},
      {"the rest only counted", {{t0, 350}}, 100, {250}},
      {"the window ends one second after its first entry",
       {{t0, 150}, {t0 + 999'999'999, 50}, {t0 + 1'000'000'000, 100}},
       200,
       {100}},
      {"a fresh window counts anew", {{t0, 120}, {t0 + 5'000'000'000, 120}}, 200, {20, 20}},
  };
  for (const Case& c : cases) {
    MemoryFile out;
    ManualClock clock;
    {
      // This logger is the sole holder of the sink, so leaving the scope destroys the sink while
      // the descriptor, declared outside, is still open.
      Logger root(eventlog::MakeProductionSink(out.fd(), Stamps(), clock.Get()));
      for (const auto& [ns, count] : c.bursts) {
        clock.Set(ns);
        for (int i = 0; i < count; ++i) root.Emit(WarnSlow{i});
      }
    }  // the sink's end writes what is still held back
    std::size_t written = 0;
    std::vector<std::int64_t> summaries;
    for (const std::string& l : out.Lines()) {
      bj::object o = bj::parse(l).as_object();
      if (!IsSummary(o)) {
        ++written;
        continue;
      }
      // A summary has a message of its own and names the held-back kind in Event and EventLevel;
      // the stamps are there as in other entries.
      EXPECT_EQ(o.at("Event").as_string(), "tovane/middleware!WarnSlow") << c.name;
      EXPECT_EQ(o.at("EventLevel").as_string(), "warn") << c.name;
      EXPECT_EQ(o.at("SvcCommit").as_string(), "unset") << c.name;
      summaries.push_back(o.at("Suppressed").as_int64());
    }
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(summaries, c.summaries) << c.name;
  }

  // A flood that stops is summarised by the next entry of any kind once its
  // second is over, not only when the sink ends; access entries are never held.
  MemoryFile out;
  ManualClock clock;
  clock.Set(t0);
  Logger root(eventlog::MakeProductionSink(out.fd(), {}, clock.Get()));
  // Both kinds are emitted with the clock standing still, so they fall into one window.
  for (int i = 0; i < 150; ++i) {
    root.Emit(WarnSlow{i});
    root.Emit(InfoAccess{i});
  }
  // Past the one-second window. The logger is still alive when the lines are read, so the summary
  // can only have been set off by the next entry.
  clock.Set(t0 + 2'000'000'000);
  root.Emit(InfoSvcStarted{});
  std::map<std::string, int> per_kind;
  for (const std::string& l : out.Lines()) {
    bj::object o = bj::parse(l).as_object();
    // The key of a summary includes its count, so "summary 50" seen once checks both the number
    // held and that it was reported once.
    per_kind[IsSummary(o) ? "summary " + std::to_string(o.at("Suppressed").as_int64())
                          : std::string(o.at("msg").as_string())]++;
  }
  EXPECT_EQ(per_kind, (std::map<std::string, int>{{"tovane/middleware!WarnSlow", 100},
                                                  {"tovane/middleware!InfoAccess", 150},
                                                  {"summary 50", 1},
                                                  {"tovane/app!InfoSvcStarted", 1}}));
}

TEST(ProductionSink, LimitsKindsApartByMessageAndLevel) {
  const std::int64_t t0 = 1'000'000'000'000'000'000;
  // Counts are kept apart by message and by level.
  MemoryFile out;
  ManualClock clock;
  clock.Set(t0);
  // Kept apart from the logger so that Write can be called directly, with a level that the type
  // name would not give.
  auto sink = eventlog::MakeProductionSink(out.fd(), {}, clock.Get());
  Logger root(sink);
  // The clock never moves here, so the whole loop is one window and no summary falls due before
  // the lines are read.
  for (int i = 0; i < 150; ++i) {
    root.Emit(WarnSlow{i});
    root.Emit(InfoSvcStarted{});
    root.Module("other").Emit(InfoSvcStarted{});  // the logger name is no part of the key
    // Same message as WarnSlow but at error level: it must get a hundred of its own.
    sink->Write(Level::kError, "", "tovane/middleware!WarnSlow", {}, std::source_location::current());
  }
  std::map<std::string, int> per_kind;
  for (const std::string& l : out.Lines()) {
    bj::object o = bj::parse(l).as_object();
    per_kind[std::string(o.at("level").as_string()) + " " + std::string(o.at("msg").as_string())]++;
  }
  EXPECT_EQ(per_kind["warn tovane/middleware!WarnSlow"], 100);
  EXPECT_EQ(per_kind["error tovane/middleware!WarnSlow"], 100);
  EXPECT_EQ(per_kind["info tovane/app!InfoSvcStarted"], 100);  // of 300: the rest is held back
}

class DevelopmentSink : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because a later setenv may invalidate the pointer from getenv. The optional tells an
    // unset variable from one set to an empty text.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    // Makes the C library read the restored zone; changing the variable alone need not be enough.
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

// Keeps empty columns: "a\t\tb" gives three. Unlike MemoryFile::Lines, an empty text gives one
// empty column.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cols;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    cols.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return cols;
}

TEST_F(DevelopmentSink, WritesTabSeparatedConsoleLines) {
  setenv("TZ", "UTC0", 1);
  tzset();
  MemoryFile out;
  ManualClock clock;
  clock.Set(1717234200'250000000);  // 2024-06-01T09:30:00.25Z
  Logger root(eventlog::MakeDevelopmentSink(out.fd(), {}, clock.Get()));
  const unsigned line = __LINE__ + 1;
  root.Emit(InfoSvcStarted{});
  root.Module("Service").With(Connection{"MongoDB", "mongodb://h"}).Emit(DebugDetail{3});
  EmitErrorFromHere(root);

  auto lines = out.Lines();
  // Three entries and at least one line of trace after the error.
  ASSERT_GE(lines.size(), 4u) << out.Contents();
  // Four columns: with no logger name and no fields, those columns are left out instead of being
  // written empty.
  EXPECT_EQ(SplitTabs(lines[0]),
            (std::vector<std::string>{"2024-06-01T09:30:00.250Z", "INFO",
                                      "eventlog/sink_test.cpp:" + std::to_string(line), "tovane/app!InfoSvcStarted"}));
  EXPECT_EQ(SplitTabs(lines[1]),
            (std::vector<std::string>{
                "2024-06-01T09:30:00.250Z", "DEBUG", "Service", "eventlog/sink_test.cpp:" + std::to_string(line + 1),
                "tovane/service!DebugDetail", R"({"DalName":"MongoDB","URI":"mongodb://h","N":3})"}));
  // Five columns: the root logger has no name, but the error has fields, which therefore sit at
  // index 4.
  auto err = SplitTabs(lines[2]);
  ASSERT_EQ(err.size(), 5u);
  EXPECT_EQ(err[1], "ERROR");
  EXPECT_EQ(err[4], R"({"Err":"open prod.crt: no such file"})");
  std::string trace;
  // The error was emitted last, so everything from the fourth line on is its trace.
  for (std::size_t i = 3; i < lines.size(); ++i) trace += lines[i] + "\n";
  EXPECT_NE(trace.find("EmitErrorFromHere"), std::string::npos) << trace;
}

TEST_F(DevelopmentSink, TimesAreLocalIso8601WithTheirOffset) {
  struct Case {
    const char* tz;
    std::int64_t ns;
    const char* text;
  };
  // POSIX zone strings count west of Greenwich as positive, so "XYZ-3" is three hours ahead: 09:30
  // UTC shows as 12:30 and +0300, while "XYZ+5:45" shows 03:45 and -0545. The last case is one
  // millisecond before the epoch: seconds must be rounded down, not towards zero, to give
  // 23:59:59.999.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00.000Z"},
      {"UTC0", 1'999'000'000, "1970-01-01T00:00:01.999Z"},
      {"XYZ-3", 1717234200'001000000, "2024-06-01T12:30:00.001+0300"},
      {"XYZ+5:45", 1717234200'000000000, "2024-06-01T03:45:00.000-0545"},
      {"UTC0", -1'000'000, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    MemoryFile out;
    ManualClock clock;
    clock.Set(c.ns);
    // The logger is a temporary, gone at the end of the statement and so before the lines are
    // read.
    Logger(eventlog::MakeDevelopmentSink(out.fd(), {}, clock.Get())).Emit(InfoSvcStarted{});
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(SplitTabs(lines[0])[0], c.text) << c.tz;
  }
}

TEST(Sinks, ConcurrentEntriesNeverInterleave) {
  for (bool production : {false, true}) {
    MemoryFile out;
    auto sink = production ? eventlog::MakeProductionSink(out.fd(), Stamps())
                           : eventlog::MakeDevelopmentSink(out.fd(), Stamps());
    Logger root(sink);
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&root, t] {
        // Each thread has its own named logger, but they all write to the one sink under test.
        Logger mine = root.Module("t" + std::to_string(t));
        for (int i = 0; i < kEach; ++i) {
          // True for 0, 50, 100, 150, 200 and 250, so each thread emits 6 errors and 294 debug
          // entries.
          if (i % 50 == 0)
            EmitErrorFromHere(mine);
          else
            mine.Emit(DebugDetail{i});
        }
      });
    for (auto& th : threads) th.join();
    auto lines = out.Lines();
    std::size_t entries = 0, errors = 0;
    for (const std::string& l : lines) {
      if (production) {
        bj::object o = bj::parse(l).as_object();  // throws on an interleaved line
        errors += o.at("level").as_string() == "error";
        ++entries;
      } else if (l.find("\ttovane/") != std::string::npos) {
        auto cols = SplitTabs(l);
        // The entries here have a logger name and fields, so all six columns are present; a torn
        // or merged line would change the count.
        ASSERT_EQ(cols.size(), 6u) << l;
        EXPECT_NO_THROW(bj::parse(cols[5])) << l;
        errors += cols[1] == "ERROR";
        ++entries;
      }
    }
    // 8 threads with 6 errors each make 48, below the production limit of one hundred a second, so
    // none is held back.
    const std::size_t error_count = kThreads * (kEach / 50);
    EXPECT_EQ(errors, error_count);
    // Production drops the debug entries and keeps the 48 errors; development writes all 8 * 300 =
    // 2400.
    EXPECT_EQ(entries, production ? error_count : static_cast<std::size_t>(kThreads * kEach));
  }
}

// On a thread that batches its lines (as the server's I/O threads do) the
// entries wait for the batch; a fault goes out at once with the entries
// before it, and every entry is out, in order, when the batching ends.
TEST(Sinks, ABatchingThreadsEntriesAreAllOutInOrderAndAFaultAtOnce) {
  for (bool production : {false, true}) {
    SCOPED_TRACE(production ? "production" : "development");
    MemoryFile out;
    Logger root(production ? eventlog::MakeProductionSink(out.fd(), Stamps())
                           : eventlog::MakeDevelopmentSink(out.fd(), Stamps()));
    // Set by the writer thread and read only after join, so it needs no lock.
    std::size_t at_fault = 0;
    std::thread writer([&] {
      // Lives until the end of the thread's function, so entries still waiting go out before join
      // returns.
      lines::BatchedThread batched;
      // With the five below, 25 warnings in all, too few for the production limit to hold any
      // back.
      for (int i = 0; i < 20; ++i) root.Emit(WarnSlow{i});
      EmitErrorFromHere(root);
      at_fault = out.Contents().size();
      for (int i = 20; i < 25; ++i) root.Emit(WarnSlow{i});
    });
    writer.join();
    const std::string all = out.Contents();
    std::vector<std::string> entries;  // "N" of each warning, "fault" for the error
    for (const std::string& l : out.Lines()) {
      std::smatch m;
      if (l.find("tovane/app!ErrorCanNotServe") != std::string::npos) {
        entries.push_back("fault");
      } else if (std::regex_search(l, m, std::regex(R"re("N":(\d+)\}$)re"))) {
        entries.push_back(m[1]);
      }
    }
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) want.push_back(std::to_string(i));
    want.push_back("fault");
    for (int i = 20; i < 25; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(entries, want);
    // Out when the fault's entry returned: the entries before it and the fault.
    const std::size_t fault_end = all.find('\n', all.find("tovane/app!ErrorCanNotServe"));
    ASSERT_NE(fault_end, std::string::npos);
    // The newline itself must be out too, hence the one added. In development the trace follows on
    // further lines, so more bytes than this may be out.
    EXPECT_GE(at_fault, fault_end + 1);
    EXPECT_EQ(all.substr(0, at_fault).find(R"("N":20})"), std::string::npos);
  }
}

// What a logger says it writes is what its sink writes: emitters skip
// building entries on that word.
TEST(Sinks, WhatALoggerSaysItWritesIsWhatItsSinkWrites) {
  MemoryFile prod_out, dev_out;
  // The sinks are made without stamps, and the loggers are const: Writes and Emit work on them all
  // the same.
  const Logger production(eventlog::MakeProductionSink(prod_out.fd(), {}));
  const Logger development(eventlog::MakeDevelopmentSink(dev_out.fd(), {}));
  // Has no sink, so it must answer no for each of the four levels.
  const Logger nowhere;
  for (Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    SCOPED_TRACE(static_cast<int>(level));
    EXPECT_EQ(production.Writes(level), level != Level::kDebug);
    EXPECT_TRUE(development.Writes(level));
    EXPECT_FALSE(nowhere.Writes(level));
  }
  // Compares the answers with what happens: the same debug event leaves nothing in production and
  // one line in development.
  production.Emit(DebugDetail{1});
  development.Emit(DebugDetail{1});
  EXPECT_EQ(prod_out.Contents(), "") << "a level it says it drops";
  EXPECT_EQ(dev_out.Lines().size(), 1u);
}

TEST(Sinks, CallerIsThePathBelowSrcOrTheLastFolderAndFile) {
  struct Case {
    const char* path;
    const char* shown;
  };
  // With a src folder in the path, the text starts after the last one: "/x/src/vendor/src/y.cpp"
  // gives "y.cpp". Without one, the last folder and the file remain, or the file alone if there is
  // no folder.
  const Case cases[] = {
      {"/work/main/src/dal/mongo/store.cpp", "dal/mongo/store.cpp:7"},
      {"/work/main/src/app/app.cpp", "app/app.cpp:7"},
      {"/x/src/vendor/src/y.cpp", "y.cpp:7"},
      {"/work/main/tests/eventlog/sink_test.cpp", "eventlog/sink_test.cpp:7"},
      {"../tests/core/json_test.cpp", "core/json_test.cpp:7"},
      {"dir/file.cpp", "dir/file.cpp:7"},
      {"file.cpp", "file.cpp:7"},
  };
  for (const Case& c : cases) EXPECT_EQ(eventlog::CallerText(c.path, 7), c.shown) << c.path;
}

}  // namespace
}  // namespace tovane::eventlog_test
