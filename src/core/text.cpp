/*
 * Works byte by byte on ASCII ranges, independent of the locale, so bytes from 0x80 up pass
 * through case folding and control escaping unchanged. Both percent decoders read escapes through
 * one bounds-checked helper and differ only on a malformed one: the strict form gives up, the
 * lenient form copies the "%" and goes on. EscapeControls only reserves a buffer and leaves the
 * work to AppendEscapedControls.
 */
#include "core/text.hpp"

namespace tovane::text {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

namespace {

// The byte of the escape at s[i] ('%' then two hex digits), or -1.
int EscapeAt(std::string_view s, std::size_t i) {
  // The second digit sits at i + 2, so that index must exist: for "%4" at i = 0, 2 >= 2 gives -1.
  if (i + 2 >= s.size()) return -1;
  const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int byte = EscapeAt(s, i);
      if (byte < 0) return std::nullopt;
      out.push_back(static_cast<char>(byte));
      // Skips the two digits, and the loop's own step passes the "%", so decoded output is not
      // decoded again: "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(c == '+' && plus == Plus::kBlank ? ' ' : c);
    }
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const int byte = c == '%' ? EscapeAt(s, i) : -1;
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(c == '+' && plus == Plus::kBlank ? ' ' : c);
    }
  }
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedControls(out, s);
  return out;
}

void AppendEscapedControls(std::string& out, std::string_view s) {
  // The parameter is unsigned because a signed char would make a UTF-8 byte such as 0xc3 negative,
  // and it would be escaped as a control.
  auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f; };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        // High half first: 0x1b gives "1", then "b".
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    i = run + 1;
  }
}

}  // namespace tovane::text
