// The staff console and the visitor widget in a real browser: play.mjs drives
// Debian's Chromium (through playwright-core) in two windows against a whole
// backend of this test, the visitor on a page of another origin that the
// backend lists in its allowed origins. This test
// starts the backend, makes the staff profile and the tokens, runs the play
// with a time limit and then checks what the backend stored against what the
// pages showed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backend.hpp"
#include "support/chromium.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tovane::browser {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHere = TOVANE_BROWSER_DIR;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& text, std::size_t n = 6000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

std::string NodeBinary() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (fs::exists(p)) return p;
  return "";
}

// Runs node on `script` with extra environment entries, in a process group
// of its own, output to `log`. Waits at most `limit`; the whole group is
// killed afterwards in any case. The exit status, or -1 on timeout.
int RunNode(const std::string& script, const std::vector<std::string>& extra_env, const fs::path& log,
            std::chrono::seconds limit) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {NodeBinary(), script};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -2;

  int status = 0;
  bool exited = false;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    close(pidfd);
  }
  exited = waitpid(pid, &status, WNOHANG) == pid;
  kill(-pid, SIGKILL);  // Chromium's helpers go with it
  if (!exited) waitpid(pid, &status, 0);
  while (waitpid(-pid, nullptr, WNOHANG) > 0) {
  }
  if (!exited) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A loopback port that was free a moment ago.
std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(addr.sin_port);
}

using testing_support::TempDir;

TEST(ConsoleAndWidget, TwoWindowsHoldAWholeConversation) {
  const auto chromium = testing_support::FindChromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  if (NodeBinary().empty() || !fs::exists(kHere / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "node or playwright-core is not installed (scripts/install-deps)";

  // The shop's page gets a port of its own, and the backend lists its origin:
  // the widget then works through the credentialed cross-origin answers.
  const std::uint16_t shop_port = FreePort();
  const std::string shop = "http://127.0.0.1:" + std::to_string(shop_port);
  e2e::Backend backend([&](app::Settings& s) { s.AllowedOrigins = shop; });
  const std::string staff_id = backend.MakeUser("manager");
  const std::string colleague_id = backend.MakeUser("manager");
  const std::string visitor = e2e::Backend::AnonymousToken();
  TempDir out("tovane-play");
  // Chromium's own files stay in the test's folder.
  const std::vector<std::string> env = {"BACKEND=" + backend.Url(""),
                                        "VISITOR_TOKEN=" + visitor,
                                        "STAFF_TOKEN=" + e2e::Backend::UserToken(staff_id),
                                        "STAFF_ID=" + staff_id,
                                        "COLLEAGUE_ID=" + colleague_id,
                                        "HOST_PORT=" + std::to_string(shop_port),
                                        "CHROMIUM=" + *chromium,
                                        "OUT=" + out.path().string(),
                                        "HOME=" + out.path().string(),
                                        "XDG_CONFIG_HOME=" + (out.path() / "config").string(),
                                        "XDG_CACHE_HOME=" + (out.path() / "cache").string(),
                                        "TMPDIR=" + out.path().string()};
  const int rc = RunNode((kHere / "play.mjs").string(), env, out.path() / "play.log", 150s);
  const std::string log = ReadFile(out.path() / "play.log");
  ASSERT_EQ(rc, 0) << "the play failed (" << rc << "):\n" << Tail(log);

  const bj::value report = bj::parse(ReadFile(out.path() / "report.json"));
  SCOPED_TRACE(bj::serialize(report));
  ASSERT_TRUE(report.as_object().at("ok").as_bool());

  // What the windows showed is what the backend stored: the same messages,
  // each once, and the rating.
  const std::string manager = e2e::Backend::UserToken(staff_id);
  auto tickets = e2e::Request("POST", backend.Url("/support/getTickets"), {"Authorization: Bearer " + manager},
                              R"({"amt":10,"page":0,"status":"close"})");
  ASSERT_EQ(tickets.status, 200) << tickets.body;
  const bj::value page = bj::parse(tickets.body);
  ASSERT_EQ(page.at("count").as_int64(), 1);
  const bj::value& ticket = page.at("data").as_array().at(0);
  EXPECT_EQ(ticket.at("rate").as_int64(), 4);
  EXPECT_EQ(ticket.at("ans").as_string(), colleague_id);

  auto messages = e2e::Request("POST", backend.Url("/support/getMessages"), {"Authorization: Bearer " + manager},
                               bj::serialize(bj::object{{"ticket", ticket.at("id")}, {"amt", 0}}));
  ASSERT_EQ(messages.status, 200) << messages.body;
  const bj::value listed = bj::parse(messages.body);
  std::vector<std::string> stored;
  for (const auto& m : listed.as_array()) stored.emplace_back(m.at("id").as_string());
  std::vector<std::string> shown;
  for (const auto& id : report.at("staffFinal").as_array()) shown.emplace_back(id.as_string());
  std::sort(stored.begin(), stored.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, stored);
  // first message, answer, the visitor's second, the screenshot request and
  // its answer, the closing notice.
  EXPECT_EQ(stored.size(), 6u);
}

}  // namespace
}  // namespace tovane::browser
