#include "core/json.hpp"

#include <algorithm>

namespace tovane::json {

std::string EscapeHtmlChars(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void AppendJson(std::string& out, const bj::value& v) {
  // Outside strings serialized JSON holds none of <, > and &, so escaping
  // only touches string contents. Most texts hold none of them at all and are
  // left as serialized, straight into `out`.
  const std::size_t start = out.size();
  // The serializer keeps the room of its nesting stack between values; it
  // runs to the end within this call, so one per thread serves them all.
  thread_local bj::serializer sr;
  sr.reset(&v);
  while (!sr.done()) {
    if (out.capacity() - out.size() < 256) out.reserve(std::max<std::size_t>(out.capacity() * 2, out.size() + 512));
    const std::size_t at = out.size();
    out.resize(out.capacity());
    const std::string_view got = sr.read(out.data() + at, out.size() - at);
    out.resize(at + got.size());
  }
  if (out.find_first_of("<>&", start) == std::string::npos) return;
  std::string escaped = EscapeHtmlChars(std::string_view(out).substr(start));
  out.resize(start);
  out.append(escaped);
}

std::string EncodeJson(const bj::value& v) {
  std::string text;
  AppendJson(text, v);
  return text;
}

Result<bj::value> ParseFirstValue(std::string_view text) { return ParseFirstValue(text, bj::storage_ptr()); }

Result<bj::value> ParseFirstValue(std::string_view text, bj::storage_ptr sp) {
  unsigned char scratch[1024];  // the parser's own stacks; larger input spills to the heap
  bj::stream_parser p(bj::storage_ptr(), bj::parse_options(), scratch, sizeof scratch);
  p.reset(std::move(sp));
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  (void)used;
  if (ec) return Error(ErrorKind::kInvalidArgument, "json: " + ec.message());
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return Error(ErrorKind::kInvalidArgument, "json: unexpected end of input");
  }
  return p.release();
}

}  // namespace tovane::json
