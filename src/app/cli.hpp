// The server's command line besides serving:
//
//   tovane                      serve (settings from the environment)
//   tovane --help | -h          commands and settings with their defaults
//   tovane --version            version, commit and build time
//   tovane token [--user ID] [--session S] [--ttl DURATION]
//                               a session token signed with JWT_SECRET
//   tovane backup DIR           online copy of the embedded store
//   tovane restore DIR          put a backup back (server stopped)
//   tovane profile ... | role list   (see admin.hpp)
//
// Each Run* returns the process's exit status: 0 done, 1 failed, 2 bad
// arguments or the data folder in use.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "core/result.hpp"

namespace tovane::app {

std::string HelpText();
std::string VersionText();

// "90s", "15m", "24h", "7d" or a whole number of seconds; more than zero.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

int RunToken(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err);
int RunBackup(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err);
int RunRestore(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err);

}  // namespace tovane::app
