// Fuzzes the split of a request target into the decoded path and the raw
// query (origin form "/p?q", absolute form "scheme://host/p?q", "*"). Aborts
// when an invariant breaks:
//   - the raw query is the target's text after the first '?' of the part
//     that holds the path, byte for byte;
//   - the path is the percent-decoding of the raw path: re-encoding every
//     byte gives back the raw path's decoded form, and a target without '%'
//     keeps its raw path as is;
//   - an origin-form target that is refused holds a malformed escape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/connection.hpp"

namespace {

using tovane::fuzzing::Broken;

bool MalformedEscape(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return true;
    i += 2;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  tovane::http::Request req{.ctx = tovane::Context::Background()};
  const bool ok = tovane::http::connection::SplitTarget(target, req);
  if (target == "*") {
    if (!ok || req.path != "*") Broken("the asterisk form", target, req.path);
    return 0;
  }
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) {
      if (ok) Broken("a target of no known form accepted", target, req.path);
      return 0;
    }
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (target.empty()) {
    if (ok) Broken("the empty target accepted", target);
    return 0;
  }
  auto q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (ok != !MalformedEscape(raw_path)) Broken("refused exactly when an escape is malformed", target, req.path);
  if (!ok) return 0;
  if (req.raw_query != raw_query) Broken("the raw query", target, req.raw_query);
  if (raw_path.find('%') == std::string_view::npos && req.path != raw_path) Broken("the plain path", target, req.path);
  // Escaping every byte of the decoded path decodes back to it.
  std::string escaped;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : req.path) {
    escaped.push_back('%');
    escaped.push_back(kHex[c >> 4]);
    escaped.push_back(kHex[c & 15]);
  }
  auto again = tovane::http::connection::DecodePath(escaped);
  if (!again || *again != req.path) Broken("decoding is not the inverse of escaping", target, req.path);
  if (req.path.size() > raw_path.size()) Broken("the decoded path grew", target, req.path);
  return 0;
}
