// tovane: the support-chat backend server, and the admin subcommands of the
// embedded profile store ("tovane profile ...", "tovane role ...").
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/admin.hpp"
#include "app/app.hpp"
#include "app/heap.hpp"
#include "app/config.hpp"
#include "jwt_adapter/jwt.hpp"

namespace {

std::optional<std::string> Env(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovane;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "profile" || args[0] == "role")) {
    std::string data_dir = Env("TQ_DATA_DIR").value_or("./tovane-data");
    return app::RunAdmin(args, data_dir, std::cout, std::cerr);
  }
  if (!args.empty()) {
    std::cerr << "usage: tovane [profile ...|role list]   (the server takes its settings from the environment)\n";
    return 2;
  }

  auto config = app::LoadConfig(Env);
  if (!config) {
    std::cerr << "tovane: " << config.error().message << "\n";
    return 2;
  }
  jwt::SetSessionKey(config->settings.JwtSecret);
  std::cerr << "tovane: " << app::Summary(*config) << "\n";

  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Context ctx = Context::Background().WithCancel();
  auto started = app::New(ctx, std::any(config->options), config->settings);
  if (!started) {
    std::cerr << "tovane: cannot start: " << started.error().message << "\n";
    return 1;
  }
  std::shared_ptr<app::App> app = *started;

  // A failure of the serve task ends the process; so does a stop signal.
  std::atomic<int> exit_code{0};
  std::thread watcher([&] {
    for (int second = 1;; ++second) {
      // What bursts of clients left free goes back every few seconds.
      if (second % 5 == 0) app::TrimHeap();
      auto e = app->GetErr()->Receive(std::chrono::seconds(1));
      if (e) {
        std::cerr << "tovane: serving failed: " << e->message << "\n";
        exit_code = 1;
        kill(getpid(), SIGTERM);
        return;
      }
      if (ctx.Done()) return;
    }
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cerr << "tovane: stopping\n";
  ctx.Cancel();
  app->Shutdown(std::chrono::seconds(5));
  watcher.join();
  return exit_code.load();
}
