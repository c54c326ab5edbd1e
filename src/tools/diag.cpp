/*
 * Writes a line and flushes it under one stdout lock, so concurrent lines stay whole.
 */
#include "tools/diag.hpp"

#include <cstdio>

namespace tovane::tools {

void PrintLine(std::string_view line) {
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fputc_unlocked('\n', stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

}  // namespace tovane::tools
