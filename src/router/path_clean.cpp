/*
 * Normalizes request paths and percent-escapes paths and queries for use in a redirect location.
 * The functions share no state, and CleanPath does no escaping or unescaping of its own.
 */
#include "router/path_clean.hpp"

namespace tovane::router {

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

// Goes segment by segment: "/a/b/../c/" grows to "/a/b", drops back to "/a", becomes "/a/c" and
// regains its final slash as "/a/c/". An empty path gives "/".
std::string CleanPath(std::string_view path) {
  // Lexical clean-up of a rooted path. `out` always starts with "/"; `root`
  // is the length that ".." never removes.
  std::string out = "/";
  out.reserve(path.size() + 1);
  const std::size_t n = path.size();
  std::size_t r = 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // The next read of path[r + 1] is in range, since a final "." was already taken by this
      // branch.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Back up to the previous slash (never past the root).
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (!path.empty() && path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// "%" is escaped too, so the path must be in decoded form: "%2F" would come out as "%252F".
std::string EscapeLocationPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = c <= 0x20 || c >= 0x7f;
    switch (c) {
      case '"':
      case '#':
      case '%':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        escape = true;
        break;
      default:
        break;
    }
    if (escape)
      AppendEscaped(out, c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

// Unlike the path version, it leaves "%" alone, so escapes already in the query are not encoded
// twice.
std::string EscapeLocationQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f)
      AppendEscaped(out, c);
    else
      out.push_back(ch);
  }
  return out;
}

}  // namespace tovane::router
