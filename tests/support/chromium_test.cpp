// Where the browser is found and the command line it is started with.
#include "support/chromium.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tovane::testing_support {
namespace {

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  // The old value is saved before the variable changes, so the order of the two steps matters. An
  // empty `value` removes the variable, while an empty string would set it to nothing.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // getenv returns a pointer into the environment, which a later setenv may invalidate, so the
    // text is copied. When the variable was unset, `old_` stays empty and the destructor unsets it
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

void MakeExecutable(const std::filesystem::path& p) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before its permissions change.
  std::ofstream(p) << "#!/bin/sh\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

TEST(FindChromium, TheSettingComesFirstThenPath) {
  TempDir dir("tovane-find-chromium");
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  // Folder "a" is still empty, so the search has to go on to "b" and accept the second file name
  // there.
  MakeExecutable(dir / "b" / "chromium-browser");
  MakeExecutable(dir / "set-chromium");
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string();
  ScopedEnv path_env("PATH", path);
  {
    ScopedEnv setting("CHROMIUM", (dir / "set-chromium").string());
    EXPECT_EQ(FindChromium(), (dir / "set-chromium").string());
  }
  {
    ScopedEnv setting("CHROMIUM", std::nullopt);
    EXPECT_EQ(FindChromium(), (dir / "b" / "chromium-browser").string());
    MakeExecutable(dir / "a" / "chromium");
    EXPECT_EQ(FindChromium(), (dir / "a" / "chromium").string()) << "the first folder on PATH wins";
  }
  {
    // PATH still holds two usable files at this point, so nullopt shows that a wrong setting does
    // not fall back to the search.
    ScopedEnv setting("CHROMIUM", (dir / "missing").string());
    EXPECT_EQ(FindChromium(), std::nullopt) << "a setting that names no file means no browser";
  }
}

TEST(ChromiumCommand, KeepsTheProfileInTheFolderAndTheUrlLast) {
  const auto argv = ChromiumCommand("/bin/chromium", "/tmp/run", {"--dump-dom"}, "http://127.0.0.1:1/");
  // An assertion that ends the test, because front() and back() below need a non-empty vector.
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv.front(), "/bin/chromium");
  EXPECT_EQ(argv.back(), "http://127.0.0.1:1/");
  auto has = [&](const std::string& flag) { return std::find(argv.begin(), argv.end(), flag) != argv.end(); };
  EXPECT_TRUE(has("--headless"));
  EXPECT_TRUE(has("--user-data-dir=/tmp/run/profile"));
  EXPECT_TRUE(has("--dump-dom"));
  EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0) << "the sandbox is turned off only for root";
}

TEST(ChromiumEnvironment, PointsHomeAndCachesIntoTheFolder) {
  TempDir dir("tovane-chromium-env");
  // Both variables get a value outside the folder first, so an inherited entry left in the result
  // would raise the counts below to 2.
  ScopedEnv home("HOME", "/home/elsewhere");
  ScopedEnv cache("XDG_CACHE_HOME", "/home/elsewhere/.cache");
  const auto env = ChromiumEnvironment(dir.path());
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("HOME="), 1);
  // Together with the line above: there is one HOME entry, and its value starts with the folder,
  // so a home in a subfolder passes too.
  EXPECT_EQ(count("HOME=" + dir.str()), 1);
  EXPECT_EQ(count("XDG_CACHE_HOME=" + (dir / "cache").string()), 1);
  EXPECT_EQ(count("XDG_CACHE_HOME="), 1);
  EXPECT_EQ(count("TMPDIR=" + (dir / "tmp").string()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "profile"));
}

}  // namespace
}  // namespace tovane::testing_support
