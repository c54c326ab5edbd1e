// Diagnostic lines of the adapters: a fixed label and values separated by one
// blank, written whole through the process's line sink (core/lines.hpp).
#pragma once

#include <string_view>

namespace tovane::http_adapters {

// lines::Write: `line` with control characters escaped, and a line feed.
void PrintLine(std::string_view line);

}  // namespace tovane::http_adapters
