/*
 * Keeps the process's metric series and renders them as Prometheus text. A lookup first tries the
 * calling thread's cache and, on a miss, goes to the one Registry, which finds or creates the
 * series under its mutex. The caller then updates the series through atomics without that mutex.
 * Exposition holds the mutex while it walks the families, so no series can appear midway, but
 * values may still move while they are read.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace tovane::metrics {

namespace {

// The numeric value also becomes the first character of the thread cache's key, so each kind needs
// a distinct one-digit value.
enum class Kind { kCounter, kGauge, kHistogram };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Only the pointer that matches the family's kind is set. The atomics live on the heap, so their
// addresses stay fixed for the references handed out.
struct Series {
  std::vector<std::pair<std::string, std::string>> labels;
  std::unique_ptr<CounterSeries> counter;
  std::unique_ptr<GaugeSeries> gauge;
  std::unique_ptr<HistogramSeries> histogram;
};

struct Family {
  Kind kind;
  std::map<std::string, Series> series;  // by the rendered label set
};

// The help texts of the families the server reports.
const std::map<std::string, std::string, std::less<>>& BuiltInHelp() {
  static const std::map<std::string, std::string, std::less<>> help{
      {"tovane_build_info", "Build of the running server (value 1)."},
      {"tovane_http_requests_total", "HTTP requests answered, by route and status."},
      {"tovane_http_request_seconds", "Time from a request's headers to its last answer byte, by route."},
      {"tovane_streams_open", "Event streams open, by kind."},
      {"tovane_stream_frames_total", "Event-stream frames handed to clients, by kind."},
      {"tovane_stream_slow_disconnects_total", "Event streams ended because their client read too slowly."},
      {"tovane_store_op_seconds", "Latency of embedded-store operations, by operation."},
      {"tovane_store_commit_batch_rows", "Writes that shared one group commit of the embedded store."},
      {"tovane_store_log_flush_rows", "Writes made durable by one flush of the embedded store's log."},
      {"tovane_notifications_total", "Staff notifications, by result (sent, failed, dropped)."},
      {"tovane_uploads_total", "Upload requests stored, by kind."},
      {"tovane_upload_bytes_total", "Bytes of uploaded files stored."},
      {"tovane_log_suppressed_total", "Log entries counted instead of written because their kind exceeded its rate."},
  };
  return help;
}

// Owns every family and series. Nothing is ever erased, which is what lets threads keep raw
// pointers in their caches.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // never destroyed: threads may report during exit
    return *r;
  }

  // Returns the address of the CounterSeries, GaugeSeries or HistogramSeries itself as void*, so
  // the caller must cast to exactly the type that belongs to the kind it passed.
  void* Find(Kind kind, std::string_view name, Labels labels, std::span<const double> bounds) {
    std::string rendered = Render(labels);
    std::lock_guard lk(mu_);
    auto fit = families_.find(name);
    if (fit == families_.end()) fit = families_.emplace(std::string(name), Family{kind, {}}).first;
    Family& f = fit->second;
    // The first use of a name fixes its kind. Without this check the switch below would return a
    // null pointer for the other kind, and the callers dereference it.
    if (f.kind != kind)
      throw std::logic_error("metrics: " + std::string(name) + " is a " + std::string(KindName(f.kind)));
    auto [sit, fresh] = f.series.try_emplace(rendered);
    Series& s = sit->second;
    if (fresh) {
      // Copies the labels into owned strings, since the caller's views need not outlive the call.
      for (const auto& [k, v] : labels) s.labels.emplace_back(k, v);
      switch (kind) {
        case Kind::kCounter:
          s.counter = std::make_unique<CounterSeries>();
          break;
        case Kind::kGauge:
          s.gauge = std::make_unique<GaugeSeries>();
          break;
        case Kind::kHistogram:
          // Bounds count only when the series is created; later calls with other bounds get the
          // existing histogram unchanged.
          s.histogram = std::make_unique<HistogramSeries>(bounds);
          break;
      }
    }
    switch (kind) {
      case Kind::kCounter:
        return s.counter.get();
      case Kind::kGauge:
        return s.gauge.get();
      case Kind::kHistogram:
        return s.histogram.get();
    }
    return nullptr;
  }

  void Describe(std::string_view name, std::string_view help) {
    std::lock_guard lk(mu_);
    help_[std::string(name)] = std::string(help);
  }

  std::string Exposition() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& [name, family] : families_) {
      std::string_view help;
      // A text set through Describe wins over the built-in one; with neither, the HELP line is
      // left out.
      if (auto h = help_.find(name); h != help_.end())
        help = h->second;
      else if (auto b = BuiltInHelp().find(name); b != BuiltInHelp().end())
        help = b->second;
      if (!help.empty()) out.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
      out.append("# TYPE ").append(name).append(" ").append(KindName(family.kind)).append("\n");
      for (const auto& [key, s] : family.series) {
        switch (family.kind) {
          case Kind::kCounter:
            Sample(out, name, s.labels, {}, Number(s.counter->Value()));
            break;
          case Kind::kGauge:
            Sample(out, name, s.labels, {}, Number(s.gauge->Value()));
            break;
          case Kind::kHistogram: {
            auto counts = s.histogram->Counts();
            auto bounds = s.histogram->Bounds();
            std::uint64_t cumulative = 0;
            for (std::size_t i = 0; i < counts.size(); ++i) {
              // The format wants each bucket to include all smaller ones: stored counts 2, 1, 0, 4
              // are written as 2, 3, 3, 7.
              cumulative += counts[i];
              std::string le = i < bounds.size() ? Bound(bounds[i]) : "+Inf";
              Sample(out, name + "_bucket", s.labels, le, Number(cumulative));
            }
            Sample(out, name + "_sum", s.labels, {}, Number(s.histogram->Sum()));
            // Uses the running total from the same snapshot, so _count equals the +Inf bucket even
            // while other threads observe. The sum is read separately and may be slightly ahead or
            // behind.
            Sample(out, name + "_count", s.labels, {}, Number(cumulative));
            break;
          }
        }
      }
    }
    return out;
  }

 private:
  // The control characters mark where names and values end, so {a, bc} and {ab, c} give different
  // keys. Order counts too: the same labels in another order make a second series, so call sites
  // should keep one order.
  static std::string Render(Labels labels) {
    std::string out;
    for (const auto& [k, v] : labels) {
      out.append(k).push_back('\x1f');
      out.append(v).push_back('\x1e');
    }
    return out;
  }

  // A help text ends at the newline, so only backslashes and newlines need escaping; quotes stay
  // as they are.
  static std::string EscapeHelp(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    return out;
  }

  // Values stand between double quotes, so a quote must be escaped here as well.
  static std::string EscapeValue(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '"')
        out += "\\\"";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    return out;
  }

  static std::string Number(std::uint64_t v) { return std::to_string(v); }
  static std::string Number(std::int64_t v) { return std::to_string(v); }
  // Infinities and NaN get the spellings the text format expects. For the rest, to_chars gives the
  // shortest text that reads back as the same double, whatever the locale.
  static std::string Number(double v) {
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v)) return "NaN";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }

  // A bucket bound in plain decimals ("0.0001", "5"), as scrapers show it.
  static std::string Bound(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }

  // Writes one line, such as name_bucket{op="get",le="0.005"} 3. An empty le means no le label,
  // and with no labels either the braces are dropped.
  static void Sample(std::string& out, std::string_view name,
                     const std::vector<std::pair<std::string, std::string>>& labels, std::string_view le,
                     std::string_view value) {
    out.append(name);
    if (!labels.empty() || !le.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out += ',';
        first = false;
        out.append(k).append("=\"").append(EscapeValue(v)).append("\"");
      }
      if (!le.empty()) {
        if (!first) out += ',';
        out.append("le=\"").append(le).append("\"");
      }
      out += '}';
    }
    out.append(" ").append(value).append("\n");
  }

  std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  std::map<std::string, std::string> help_;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The calling thread's map from (kind, name, labels) to its series. The key
// is built in a buffer the thread keeps, so a series seen before costs no
// allocation.
void* Cached(Kind kind, std::string_view name, Labels labels, std::span<const double> bounds) {
  thread_local std::unordered_map<std::string, void*, KeyHash, std::equal_to<>> cache;
  thread_local std::string key;
  key.clear();
  // With the kind in the key, asking for a known name as another kind misses the cache and reaches
  // Find, which throws, instead of returning a pointer of the wrong type.
  key.push_back(static_cast<char>('0' + static_cast<int>(kind)));
  key.append(name).push_back('\x1d');
  for (const auto& [k, v] : labels) {
    key.append(k).push_back('\x1f');
    key.append(v).push_back('\x1e');
  }
  if (auto it = cache.find(std::string_view(key)); it != cache.end()) return it->second;
  void* s = Registry::Get().Find(kind, name, labels, bounds);
  // Reached only when Find succeeded, so a kind mismatch is not cached and throws again on the
  // next call.
  cache.emplace(key, s);
  return s;
}

}  // namespace

// Allocates one slot more than there are bounds, for values above the last one. The bounds are
// sorted because Observe searches them by bisection.
HistogramSeries::HistogramSeries(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  std::sort(bounds_.begin(), bounds_.end());
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void HistogramSeries::Observe(double v) {
  // Finds the first bound not below v, so a value equal to a bound falls in that bound's bucket.
  // With the latency bounds, 0.001 and 0.0007 both go to index 3, and 7 goes to index 14, the +Inf
  // slot.
  std::size_t i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Each slot is loaded on its own, so observations made meanwhile may show in some slots and not in
// others.
std::vector<std::uint64_t> HistogramSeries::Counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

// The cast holds because Cached returns only a pointer found under this same kind; Gauge and
// Histogram rely on the same rule.
CounterSeries& Counter(std::string_view name, Labels labels) {
  return *static_cast<CounterSeries*>(Cached(Kind::kCounter, name, labels, {}));
}

GaugeSeries& Gauge(std::string_view name, Labels labels) {
  return *static_cast<GaugeSeries*>(Cached(Kind::kGauge, name, labels, {}));
}

HistogramSeries& Histogram(std::string_view name, Labels labels, std::span<const double> bounds) {
  return *static_cast<HistogramSeries*>(Cached(Kind::kHistogram, name, labels, bounds));
}

void Describe(std::string_view name, std::string_view help) { Registry::Get().Describe(name, help); }

std::string Exposition() { return Registry::Get().Exposition(); }

}  // namespace tovane::metrics
