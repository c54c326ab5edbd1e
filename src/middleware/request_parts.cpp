/*
 * Builds two texts for the middleware: a request target with one query value masked, and the date
 * of a cookie's expiry. Masking walks the query pair by pair and copies what it does not mask
 * unchanged; the date is kept per thread, so repeated calls for the same second reuse it.
 */
#include "middleware/request_parts.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include "core/text.hpp"

namespace tovane::middleware {

namespace {

// Returns the part of `text` before the first `sep` and leaves in `text` what
// follows it (nothing when there is no `sep`).
std::string_view CutAt(std::string_view& text, char sep) {
  auto pos = text.find(sep);
  std::string_view head = text.substr(0, pos);
  text = pos == std::string_view::npos ? std::string_view{} : text.substr(pos + 1);
  return head;
}

}  // namespace

std::string MaskQueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    // Must be read before CutAt, which leaves `rest` empty both after the last pair and after a
    // trailing "&". Thus "/a?x&" keeps its "&".
    bool last = rest.find('&') == std::string_view::npos;
    std::string_view pair = CutAt(rest, '&');
    if (!first) out.push_back('&');
    first = false;
    auto eq = pair.find('=');
    // The decoded name is compared, so "%41uthorization=abc" is masked as well, yet the name is
    // written as received. A pair without "=" has no value and is copied.
    if (eq != std::string_view::npos &&
        text::EqualsIgnoreCase(text::PercentDecodeLenient(pair.substr(0, eq), text::Plus::kBlank), name)) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (last) break;
  }
  return out;
}

std::string HttpDate(std::int64_t unix_seconds) { return std::string(HttpDateView(unix_seconds)); }

std::string_view HttpDateView(std::int64_t unix_seconds) {
  // Cookies of one second share their expiry: each thread formats it once.
  struct Formatted {
    std::int64_t at = 0;
    std::string text;
  };
  thread_local Formatted last;
  // The check for empty text matters for time 0, which equals the initial `at` before anything has
  // been formatted.
  if (!last.text.empty() && last.at == unix_seconds) return std::string_view(last.text);
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  sys_seconds t{seconds{unix_seconds}};
  // Rounding down, not toward zero, keeps times before 1970 right: -1 falls on 31 December 1969 at
  // 23:59:59.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  weekday wd{day};
  char buf[64];
  // Weekdays count from Sunday as 0 and months from 1, hence the "- 1" for months alone. Time
  // 259200 gives "Sun, 04 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  last.at = unix_seconds;
  last.text = buf;
  return std::string_view(last.text);
}

}  // namespace tovane::middleware
