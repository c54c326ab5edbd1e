// Diagnostic lines on standard output: a fixed label and values separated by
// one blank, ended by a line feed. Each line is written whole (one locked
// write and a flush), so lines of concurrent requests never interleave.
#pragma once

#include <string_view>

namespace tovane::http_adapters {

// Writes `line` and a line feed to standard output; control characters in
// `line` are escaped (eventlog::EscapeControls).
void PrintLine(std::string_view line);

}  // namespace tovane::http_adapters
