// How the browser tests start headless Chromium: where the browser is, the
// flags every run uses, and the environment that keeps its profile, home,
// caches and temporary files inside one folder of the test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovane::testing_support {

// The browser to run: the CHROMIUM setting when it is set, otherwise the
// first "chromium" (or "chromium-browser") on PATH, otherwise /usr/bin/chromium;
// nullopt when that file does not exist (the tests then skip).
std::optional<std::string> FindChromium();

// The command line of a headless run that keeps its profile in `folder`
// /profile: the binary, the common flags, `extra` (e.g. --dump-dom) and, last,
// `url`. --no-sandbox only when running as root, where the sandbox cannot
// start.
std::vector<std::string> ChromiumCommand(const std::string& binary, const std::filesystem::path& folder,
                                         const std::vector<std::string>& extra, const std::string& url);

// The environment for the browser: this process's, without HOME, TMPDIR and
// XDG_*, which point into `folder` instead. Creates the folders it names.
std::vector<std::string> ChromiumEnvironment(const std::filesystem::path& folder);

}  // namespace tovane::testing_support
