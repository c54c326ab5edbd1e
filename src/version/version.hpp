// Build stamps, set by the build from git ("unset" when it cannot tell).
#pragma once

namespace tovane::version {
extern const char* const Commit;
extern const char* const Release;
extern const char* const BuildTime;
}  // namespace tovane::version
