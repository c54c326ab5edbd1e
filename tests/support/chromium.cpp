/*
 * Finds a Chromium binary and builds the argument list and environment for running it headless
 * with its state kept in one folder. Nothing is started here. ChromiumCommand names a profile
 * folder that ChromiumEnvironment creates, so both need the same folder, and the environment
 * should be built before the launch.
 */
#include "support/chromium.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tovane::testing_support {

namespace fs = std::filesystem;

// A non-empty CHROMIUM wins outright: if it names no regular file the result is nullopt, and PATH
// is not tried.
std::optional<std::string> FindChromium() {
  std::string found = "/usr/bin/chromium";
  if (const char* set = std::getenv("CHROMIUM"); set && *set) {
    found = set;
  } else if (const char* path = std::getenv("PATH"); path && *path) {
    std::string_view rest = path;
    bool done = false;
    while (!done && !rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      // Both names are tried in one folder before the next, so an earlier chromium-browser beats a
      // later chromium. An empty entry, as in "/a::/b", means the current folder.
      for (const char* name : {"chromium", "chromium-browser"}) {
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
          found = candidate.string();
          done = true;
          break;
        }
      }
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(found, ec)) return std::nullopt;
  return found;
}

std::vector<std::string> ChromiumCommand(const std::string& binary, const fs::path& folder,
                                         const std::vector<std::string>& extra, const std::string& url) {
  std::vector<std::string> argv = {binary,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (folder / "profile").string()};
  // Caller flags follow the defaults, and the URL stays last.
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(url);
  return argv;
}

std::vector<std::string> ChromiumEnvironment(const fs::path& folder) {
  std::error_code ec;
  for (const char* sub : {"profile", "tmp", "config", "cache"}) fs::create_directories(folder / sub, ec);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // Inherited values are dropped so that the ones added below are not duplicates. Other XDG_
    // variables, such as XDG_DATA_HOME, go too and are not replaced.
    if (v.starts_with("HOME=") || v.starts_with("TMPDIR=") || v.starts_with("XDG_")) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + folder.string());
  env.push_back("TMPDIR=" + (folder / "tmp").string());
  env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (folder / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (folder / "tmp").string());
  return env;
}

}  // namespace tovane::testing_support
