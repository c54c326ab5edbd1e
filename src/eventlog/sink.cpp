#include "eventlog/sink.hpp"

#include "core/clock.hpp"
#include "core/lines.hpp"
#include "metrics/metrics.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tovane::eventlog {

namespace bj = boost::json;

namespace {

std::string_view LowerName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

std::string_view UpperName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += bj::serialize(bj::string_view(s.data(), s.size()));
}

void AppendFields(std::string& out, const Fields& fields) {
  for (const Field& f : fields) {
    out += ',';
    AppendJsonString(out, f.name);
    out += ':';
    out += bj::serialize(f.value);
  }
}

// The base fields (as AppendFields wrote them) and `fields` as one JSON
// object; names are kept in order, repeats included.
std::string FieldsObject(std::string_view base_text, const Fields& fields) {
  std::string out = "{";
  out += base_text;
  AppendFields(out, fields);
  if (out.size() > 1) out.erase(1, 1);  // the leading comma
  out += '}';
  return out;
}

std::string Demangled(const char* name) {
  if (!name) return "?";
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !plain) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

// Frames as "function" and, on the next line after a tab, "file:line".
struct TraceBuilder {
  std::string text;
  bool leading = true;  // still inside the logger's own frames
  int frames = 0;

  // True for a function of the logger itself; the parameter list is not
  // looked at, since callers take loggers as parameters.
  static bool OwnFrame(std::string_view function) {
    std::size_t pos = 0;
    for (;;) {
      pos = function.find('(', pos);
      if (pos == std::string_view::npos || function.substr(pos).starts_with("(anonymous namespace)") == false) break;
      pos += 1;
    }
    return function.substr(0, pos).find("tovane::eventlog::") != std::string_view::npos;
  }

  // True for a frame in the logger's own sources (inlined frames may carry a
  // bare function name, without the namespace).
  static bool OwnFile(const char* file) {
    if (!file) return false;
    std::string_view f(file);
    return f.ends_with("/eventlog/sink.cpp") || f.ends_with("/eventlog/logger.hpp") ||
           f.ends_with("/eventlog/logger.cpp");
  }

  void Add(std::string function, const char* file, int line) {
    if (leading && (OwnFrame(function) || OwnFile(file))) return;
    leading = false;
    if (!text.empty()) text += '\n';
    text += function;
    if (file) {
      text += "\n\t";
      text += file;
      text += ':';
      text += std::to_string(line);
    }
    ++frames;
  }
};

#if TOVANE_HAVE_LIBBACKTRACE
// libbacktrace (GCC's runtime library) reads the program's own debug
// information, so frames carry function names, files and lines.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname, std::uintptr_t symval,
                                            std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error_callback,
                                        void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback,
                   backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}

void IgnoreTraceError(void*, const char*, int) {}

backtrace_state* TraceState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreTraceError, nullptr);
  return state;
}

[[gnu::noinline]] std::string CaptureStackTrace() {
  backtrace_state* state = TraceState();
  if (!state) return {};
  struct Walk {
    backtrace_state* state;
    TraceBuilder trace;
  } walk{state, {}};
  backtrace_full(
      state, 1,
      [](void* data, std::uintptr_t pc, const char* file, int line, const char* function) -> int {
        auto* w = static_cast<Walk*>(data);
        if (pc == static_cast<std::uintptr_t>(-1)) return 0;
        if (function) {
          w->trace.Add(Demangled(function), file, line);
        } else {
          std::string symbol;
          backtrace_syminfo(
              w->state, pc,
              [](void* out, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
                if (name) *static_cast<std::string*>(out) = Demangled(name);
              },
              IgnoreTraceError, &symbol);
          if (symbol.empty()) {
            char addr[32];
            std::snprintf(addr, sizeof addr, "0x%zx", static_cast<std::size_t>(pc));
            symbol = addr;
          }
          w->trace.Add(std::move(symbol), nullptr, 0);
        }
        return w->trace.frames >= 64 ? 1 : 0;
      },
      IgnoreTraceError, &walk);
  return std::move(walk.trace.text);
}
#else
// Without libbacktrace: glibc's backtrace, names from the dynamic symbol table.
[[gnu::noinline]] std::string CaptureStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (!symbols) return {};
  TraceBuilder trace;
  for (int i = 1; i < n; ++i) {
    // glibc writes "module(symbol+0xoffset) [0xaddress]".
    std::string_view text(symbols[i]);
    auto open = text.find('(');
    auto plus = text.find('+', open == std::string_view::npos ? 0 : open);
    std::string name(text);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1)
      name = Demangled(std::string(text.substr(open + 1, plus - open - 1)).c_str()) + " " + name;
    trace.Add(std::move(name), nullptr, 0);
  }
  std::free(symbols);
  return std::move(trace.text);
}
#endif

// Writes the whole text with one write(2) where the descriptor allows, and
// carries on after a partial write.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log descriptor
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::chrono::system_clock::time_point ReadClock(const Clock& clock) {
  return clock ? clock() : tovane::Clock::System().Now();
}

class SinkBase : public Sink {
 public:
  SinkBase(int fd, Fields base, Clock clock) : fd_(fd), base_(std::move(base)), clock_(std::move(clock)) {
    AppendFields(base_text_, base_);
  }

 protected:
  // On a thread that batches its lines (the server's I/O threads) an entry
  // joins the thread's batch; a fault's entry goes out at once, with what
  // the thread had batched before it. Elsewhere each entry is one write.
  void Out(Level level, bool expected, std::string_view line) {
    const bool now = level >= Level::kError && !expected;
    if (lines::AppendToBatch(fd_, line, now)) return;
    std::lock_guard lock(mu_);
    WriteAll(fd_, line);
  }

  int fd_;
  Fields base_;
  std::string base_text_;  // base_ as AppendFields writes it, made once
  Clock clock_;
  std::mutex mu_;
};

class ProductionSink final : public SinkBase {
 public:
  using SinkBase::SinkBase;

  ~ProductionSink() override {
    std::lock_guard lock(mu_);
    for (auto& [key, w] : windows_) Summarise(key, w);
  }

  void Write(Level level, std::string_view logger_name, std::string_view message, const Fields& fields,
             const std::source_location& caller) override {
    WriteEntry(level, logger_name, message, fields, caller, EntryTraits{});
  }

  bool Writes(Level level) const override { return level != Level::kDebug; }

  void WriteEntry(Level level, std::string_view logger_name, std::string_view message, const Fields& fields,
                  const std::source_location& caller, EntryTraits traits) override {
    if (level == Level::kDebug) return;
    const auto now = ReadClock(clock_);
    // Entries that are never limited take the lock only when ended windows
    // are due for their summaries.
    if (!traits.every || SweepDue(now)) {
      std::lock_guard lock(mu_);
      EndWindows(now);
      if (!traits.every && !Admitted(level, message, now)) return;
    }
    std::string line = Head(level, now, logger_name, CallerText(caller), message);
    // Per-request entries (the access log, refusals) leave the build stamps
    // to the start lines and the faults, which keeps them short.
    if (!traits.every && !traits.expected) line += base_text_;
    AppendFields(line, fields);
    if (level >= Level::kError && !traits.expected) {
      line += ",\"stacktrace\":";
      AppendJsonString(line, CaptureStackTrace());
    }
    line += "}\n";
    Out(level, traits.expected, line);
  }

 private:
  struct Window {
    std::chrono::system_clock::time_point start;
    std::int64_t count = 0;
  };
  using Key = std::pair<Level, std::string>;

  std::string Head(Level level, std::chrono::system_clock::time_point now, std::string_view logger_name,
                   std::string_view caller, std::string_view message) const {
    std::string line = "{\"level\":\"";
    line += LowerName(level);
    line += "\",\"ts\":";
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    char num[64];
    auto res = std::to_chars(num, num + sizeof num, static_cast<double>(ns) / 1e9, std::chars_format::fixed);
    line.append(num, res.ptr);
    if (!logger_name.empty()) {
      line += ",\"logger\":";
      AppendJsonString(line, logger_name);
    }
    line += ",\"caller\":";
    AppendJsonString(line, caller);
    line += ",\"msg\":";
    AppendJsonString(line, message);
    return line;
  }

  // Counts the entry in its (level, message) window; true when it is written.
  bool Admitted(Level level, std::string_view message, std::chrono::system_clock::time_point now) {
    auto key = Key(level, std::string(message));
    auto it = windows_.find(key);
    if (it == windows_.end()) it = windows_.emplace(std::move(key), Window{now, 0}).first;
    Window& w = it->second;
    if (now >= w.start + std::chrono::seconds(1) || now < w.start) {
      Summarise(it->first, w);
      w = Window{now, 0};
    }
    return ++w.count <= kSampleFirst;
  }

  // Writes the summary of every window that has ended, at most once a second
  // (and at once when the clock went back).
  bool SweepDue(std::chrono::system_clock::time_point now) const {
    const auto next = std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(next_sweep_rep_.load(std::memory_order_relaxed)));
    return !(now < next && now + std::chrono::seconds(2) > next);
  }

  void EndWindows(std::chrono::system_clock::time_point now) {
    if (now < next_sweep_ && now + std::chrono::seconds(2) > next_sweep_) return;
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (now >= it->second.start + std::chrono::seconds(1) || now < it->second.start) {
        Summarise(it->first, it->second);
        it = windows_.erase(it);
      } else {
        ++it;
      }
    }
    next_sweep_ = now + std::chrono::seconds(1);
    next_sweep_rep_.store(next_sweep_.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // One line for the entries of a window that were counted, not written.
  void Summarise(const Key& key, const Window& w) {
    const std::int64_t held = w.count - kSampleFirst;
    if (held <= 0) return;
    metrics::Count("tovane_log_suppressed_total", {}, static_cast<std::uint64_t>(held));
    std::string line =
        Head(Level::kWarn, ReadClock(clock_), "", CallerText(std::source_location::current()), kSuppressedMessage);
    line += base_text_;
    line += ",\"Event\":";
    AppendJsonString(line, key.second);
    line += ",\"EventLevel\":\"";
    line += LowerName(key.first);
    line += "\",\"Suppressed\":";
    line += std::to_string(held);
    line += ",\"Written\":";
    line += std::to_string(kSampleFirst);
    line += ",\"WindowSeconds\":1}\n";
    WriteAll(fd_, line);
  }

  std::map<Key, Window> windows_;  // guarded by mu_
  std::chrono::system_clock::time_point next_sweep_{};
  std::atomic<std::chrono::system_clock::rep> next_sweep_rep_{0};  // next_sweep_, read without mu_
};

class DevelopmentSink final : public SinkBase {
 public:
  using SinkBase::SinkBase;

  void Write(Level level, std::string_view logger_name, std::string_view message, const Fields& fields,
             const std::source_location& caller) override {
    WriteEntry(level, logger_name, message, fields, caller, EntryTraits{});
  }

  void WriteEntry(Level level, std::string_view logger_name, std::string_view message, const Fields& fields,
                  const std::source_location& caller, EntryTraits traits) override {
    std::string line = IsoTime(ReadClock(clock_));
    line += '\t';
    line += UpperName(level);
    if (!logger_name.empty()) {
      line += '\t';
      line += logger_name;
    }
    line += '\t';
    line += CallerText(caller);
    line += '\t';
    line += message;
    if (!base_.empty() || !fields.empty()) {
      line += '\t';
      line += FieldsObject(base_text_, fields);
    }
    line += '\n';
    if (level >= Level::kError && !traits.expected) {
      std::string trace = CaptureStackTrace();
      if (!trace.empty()) {
        line += trace;
        line += '\n';
      }
    }
    Out(level, traits.expected, line);
  }

 private:
  // 2006-01-02T15:04:05.000+0300 (or Z in UTC), local time.
  // The local-time conversion (which takes the C library's time-zone lock)
  // runs once a second on each thread (and again when TZ changes); the
  // milliseconds are added to it.
  static std::string IsoTime(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int millis = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
    struct Second {
      bool set = false;
      time_t at = 0;
      std::string zone;     // TZ when it was converted
      std::string seconds;  // up to the seconds
      std::string offset;   // Z or +hhmm
    };
    thread_local Second last;
    const char* tz = std::getenv("TZ");
    const std::string_view zone = tz ? std::string_view(tz) : std::string_view("\0", 1);
    if (!last.set || last.at != secs || last.zone != zone) {
      LocalSecond(secs, last.seconds, last.offset);
      last.at = secs;
      last.zone.assign(zone);
      last.set = true;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", millis);
    return last.seconds + buf + last.offset;
  }

  static void LocalSecond(time_t secs, std::string& seconds, std::string& offset) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    seconds.assign(buf, n);
    offset.clear();
    long off = tm.tm_gmtoff;
    if (off == 0) {
      offset += 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      off = off < 0 ? -off : off;
      std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, off / 60 % 60);
      offset += buf;
    }
  }
};

}  // namespace

std::string CallerText(std::string_view path, std::uint_least32_t line) {
  if (auto src = path.rfind("/src/"); src != std::string_view::npos) {
    path.remove_prefix(src + 5);
  } else if (auto last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    auto before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  return std::string(path) + ":" + std::to_string(line);
}

std::string CallerText(const std::source_location& where) { return CallerText(where.file_name(), where.line()); }

// Reading the debug information takes a moment (about 0.1 s for a test
// binary); do it once in the background so that the first error entry does
// not stall the thread that emits it.
static void WarmUpStackTraces() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { (void)CaptureStackTrace(); }).detach(); });
}

std::shared_ptr<Sink> MakeProductionSink(int fd, Fields base, Clock clock) {
  WarmUpStackTraces();
  return std::make_shared<ProductionSink>(fd, std::move(base), std::move(clock));
}

std::shared_ptr<Sink> MakeDevelopmentSink(int fd, Fields base, Clock clock) {
  WarmUpStackTraces();
  return std::make_shared<DevelopmentSink>(fd, std::move(base), std::move(clock));
}

}  // namespace tovane::eventlog
