// Small text helpers shared by the HTTP side, the middleware and the records:
// ASCII case folding and comparison, hex digits, percent-decoding and the
// escaping of control characters. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovane::text {

// The value of one hex digit, or -1.
int HexDigit(char c);

char AsciiLower(char c);
std::string AsciiLowerCopy(std::string_view s);
// Compares ASCII letters without regard to case; other bytes as they are.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// What a '+' stands for: itself (paths, RFC 2231 values) or a blank (query
// strings and form fields).
enum class Plus { kLiteral, kBlank };

// %XX escapes decoded; nullopt for a '%' that starts no complete escape.
std::optional<std::string> PercentDecode(std::string_view s, Plus plus);
// %XX escapes decoded; a '%' that starts no escape is kept as it is.
std::string PercentDecodeLenient(std::string_view s, Plus plus);

// Control characters (below 0x20 and 0x7f) written as C escapes: \n, \r, \t
// and \xNN for the others. Every other byte is kept as it is.
std::string EscapeControls(std::string_view s);
// The same, appended to `out`.
void AppendEscapedControls(std::string& out, std::string_view s);

}  // namespace tovane::text
