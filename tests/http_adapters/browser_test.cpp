// A real browser follows an event stream: headless Chromium loads a page from
// the test server whose script opens an EventSource on a stream route and
// writes what it received into the page, which Chromium then prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "http_adapters/sse_adapter.hpp"
#include "http_testing.hpp"
#include "support/chromium.hpp"

namespace tovane::http_adapters {
namespace {

using namespace std::chrono_literals;
using http::testing::TempDir;
using http::testing::TestServer;

constexpr std::string_view kPage = R"(<!doctype html>
<html><body><pre id="out">waiting</pre>
<script>
  const seen = [];
  const source = new EventSource('/events?ticket=browser');
  source.onmessage = (e) => {
    seen.push(e.data);
    if (seen.length === 2) {
      source.close();
      document.getElementById('out').textContent = 'frames=' + seen.join('|');
    }
  };
  source.onerror = () => { document.getElementById('out').textContent = 'stream error'; };
</script></body></html>
)";

// Runs `argv` with the environment `env`, returns what it printed. It gets
// `limit` to finish; then it and whatever it started are killed.
std::string RunAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::milliseconds limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: its helpers end with it
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string text;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(-pid, SIGKILL);  // helpers left behind, or the browser itself after the limit
  waitpid(pid, &status, 0);
  return text;
}

TEST(Browser, EventSourceSeesTwoFrames) {
  const auto chromium = testing_support::FindChromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  std::atomic<int> streams{0};
  std::vector<std::thread> producers;
  std::mutex mu;
  auto emitter = [&](const Context& ctx) -> EventQueuePtr {
    ++streams;
    auto q = std::make_shared<EventQueue>(1);
    std::string ticket = *ctx.ValueAs<std::string>(kUrlContextKey);
    std::lock_guard lk(mu);
    producers.emplace_back([q, ctx, ticket] {
      q->Send(ctx, JsonValue(R"({"n":1,"ticket":")" + ticket + R"("})"));
      q->Send(ctx, JsonValue(R"({"n":2,"text":"\u003c\u0026\u003e"})"));
      ctx.WaitFor(30s);  // holds the stream open like a live feed
    });
    return q;
  };
  auto events = SseWrapper(emitter, SseOptions{std::chrono::milliseconds(1000)});
  TestServer server([&](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    if (req.path == "/events") {
      co_await events(w, req);
      co_return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kPage);
  });

  TempDir profile;
  const std::vector<std::string> argv =
      testing_support::ChromiumCommand(*chromium, profile.path(), {"--virtual-time-budget=10000", "--dump-dom"},
                                       "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  const std::vector<std::string> env = testing_support::ChromiumEnvironment(profile.path());
  std::string dom = RunAndCapture(argv, env, 60s);

  // The frames' data as sent: JSON with <, & and > escaped.
  EXPECT_NE(dom.find(R"(frames={"n":1,"ticket":"browser"}|{"n":2,"text":"\u003c\u0026\u003e"})"), std::string::npos)
      << dom;
  EXPECT_GE(streams.load(), 1);
  (void)server.Stop(2000ms);  // ends the stream contexts, so the producers return
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace tovane::http_adapters
