#include "middleware/request_parts.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace tovane::middleware {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool IsCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

std::optional<std::string_view> CookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  return raw;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the part of `text` before the first `sep` and leaves in `text` what
// follows it (nothing when there is no `sep`).
std::string_view CutAt(std::string_view& text, char sep) {
  auto pos = text.find(sep);
  std::string_view head = text.substr(0, pos);
  text = pos == std::string_view::npos ? std::string_view{} : text.substr(pos + 1);
  return head;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> FirstCookie(const http::Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers.Items()) {
    if (!http::Headers::Same(field, "Cookie")) continue;
    std::string_view line = TrimBlanks(value);
    while (!line.empty()) {
      std::string_view part = TrimBlanks(CutAt(line, ';'));
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view cookie_name = TrimBlanks(part.substr(0, eq));
      std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!IsCookieName(cookie_name) || cookie_name != name) continue;
      if (auto v = CookieValue(raw_value)) return std::string(*v);
    }
  }
  return std::nullopt;
}

std::string FirstQueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::string_view pair = CutAt(raw_query, '&');
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!value) continue;
    return *value;
  }
  return {};
}

std::string MaskQueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    bool last = rest.find('&') == std::string_view::npos;
    std::string_view pair = CutAt(rest, '&');
    if (!first) out.push_back('&');
    first = false;
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (eq != std::string_view::npos && key && *key == name) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (last) break;
  }
  return out;
}

std::string HttpDate(std::int64_t unix_seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  sys_seconds t{seconds{unix_seconds}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  weekday wd{day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace tovane::middleware
