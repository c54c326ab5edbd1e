// What diagnostic lines may show. In the production preset no line carries a
// visitor's message text, a ticket title, a session identifier or a token:
// call sites wrap such values in Private(), which hides them there and keeps
// them (escaped) in development. Every value that goes into a plain-text line
// passes through EscapeControls(), so a line feed or other control character
// inside a value can never start a line of its own.
//
// The mode is set once at start, before serving; reading it is one relaxed
// atomic load. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace tovane::eventlog {

// True selects the production rule: private values are hidden.
void SetPrivateDiagnostics(bool on);
bool PrivateDiagnostics();

// What Private() shows in place of a hidden value.
inline constexpr std::string_view kHidden = "[hidden]";

// `value` escaped (development) or kHidden (production).
std::string Private(std::string_view value);
// The same appended to `out`.
void AppendPrivate(std::string& out, std::string_view value);

// Control characters written as C escapes (see core/text.hpp).
using text::EscapeControls;

}  // namespace tovane::eventlog
