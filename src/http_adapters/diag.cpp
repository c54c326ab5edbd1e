/*
 * Forwards the line to lines::Write, which escapes and ends it.
 */
#include "http_adapters/diag.hpp"

#include "core/lines.hpp"

namespace tovane::http_adapters {

void PrintLine(std::string_view line) { lines::Write(line); }

}  // namespace tovane::http_adapters
