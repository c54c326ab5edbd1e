// Request helpers and the plain-text refusal. Query parameters and cookies are
// read the way browsers and the site's other services write them: a query is
// split at '&', each key and value unescaped ('+' is a blank, %XX a byte),
// pairs that do not unescape or hold ';' are skipped; cookies come from every
// Cookie header, split at ';', with valid names and values only.
#include "http/plain.hpp"

#include <cctype>

#include "core/text.hpp"

namespace tovane::http {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool ValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A cookie value, with surrounding double quotes removed; nullopt when it
// holds a byte that a cookie value may not hold.
std::optional<std::string_view> CookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  return raw;
}

}  // namespace

std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    std::string_view pair;
    auto amp = rest.find('&');
    if (amp == std::string_view::npos) {
      pair = rest;
      rest = {};
    } else {
      pair = rest.substr(0, amp);
      rest.remove_prefix(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view raw_key = pair, raw_value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    auto key = text::PercentDecode(raw_key, text::Plus::kBlank);
    if (!key) continue;
    auto value = text::PercentDecode(raw_value, text::Plus::kBlank);
    if (!value) continue;
    if (*key == name) return std::move(*value);
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = TrimBlanks(line);
    while (!rest.empty()) {
      std::string_view part;
      auto semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
      }
      part = TrimBlanks(part);
      if (part.empty()) continue;
      std::string_view cookie_name = part, raw_value;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        cookie_name = part.substr(0, eq);
        raw_value = part.substr(eq + 1);
      }
      if (!ValidCookieName(cookie_name) || cookie_name != name) continue;
      if (auto value = CookieValue(raw_value)) return std::string(*value);
    }
  }
  return std::nullopt;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace tovane::http
