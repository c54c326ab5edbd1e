// Fuzzes the router's path clean-up and the Location escaping of its
// redirects. Aborts when an invariant breaks:
//   - the clean form starts with "/" and is its own clean form;
//   - it holds no empty, "." or ".." segment;
//   - a trailing slash of the input is kept (unless the result is "/");
//   - the escaped Location path holds no byte that could split a header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "router/path_clean.hpp"

namespace {

using tovane::fuzzing::Broken;

bool HasBadSegment(const std::string& p) {
  // Segments between slashes, ignoring the leading one and a trailing one.
  std::string_view rest(p);
  rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return false;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = tovane::router::CleanPath(in);
  if (out.empty() || out.front() != '/') Broken("not rooted", in, out);
  if (tovane::router::CleanPath(out) != out) Broken("not idempotent", in, out);
  if (HasBadSegment(out)) Broken("empty, . or .. segment left", in, out);
  if (!in.empty() && in.back() == '/' && out != "/" && out.back() != '/') Broken("trailing slash lost", in, out);
  for (const std::string& escaped :
       {tovane::router::EscapeLocationPath(out), tovane::router::EscapeLocationQuery(in)}) {
    for (unsigned char c : escaped)
      if (c <= 0x20 || c >= 0x7f) Broken("unescaped byte in Location", in, escaped);
  }
  return 0;
}
