#include "core/json.hpp"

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

std::string EncodeJson(const bj::value& v) {
  // Outside strings serialized JSON holds none of <, > and &, so escaping the
  // whole text only touches string contents. Most texts hold none of them at
  // all and go out as serialized, without a second copy.
  std::string text = bj::serialize(v);
  if (text.find_first_of("<>&") == std::string::npos) return text;
  return EscapeHtmlChars(text);
}

Result<bj::value> ParseFirstValue(std::string_view text) {
  bj::stream_parser p;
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
