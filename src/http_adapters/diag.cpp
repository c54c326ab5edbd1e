#include "http_adapters/diag.hpp"

#include <cstdio>

namespace tovane::http_adapters {

void PrintLine(std::string_view line) {
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fputc_unlocked('\n', stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

}  // namespace tovane::http_adapters
