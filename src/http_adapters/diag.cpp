#include "http_adapters/diag.hpp"

#include <cstdio>
#include <string>

#include "eventlog/privacy.hpp"

namespace tovane::http_adapters {

void PrintLine(std::string_view raw) {
  // A value inside the line cannot start a line of its own.
  const std::string line = eventlog::EscapeControls(raw);
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fputc_unlocked('\n', stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

}  // namespace tovane::http_adapters
