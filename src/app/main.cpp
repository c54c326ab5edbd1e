// tovane: the support-chat backend server, its command line (cli.hpp) and the
// admin subcommands of the embedded profile store ("tovane profile ...",
// "tovane role ...").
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
#include "app/cli.hpp"
#include "app/config.hpp"
#include "app/data_lock.hpp"
#include "app/heap.hpp"
#include "eventlog/privacy.hpp"
#include "jwt/jwt.hpp"

namespace {

std::optional<std::string> Env(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The names of the process's environment keys.
std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovane;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "profile" || args[0] == "role")) {
    std::string data_dir = Env("TQ_DATA_DIR").value_or("./tovane-data");
    return app::RunAdmin(args, data_dir, std::cout, std::cerr);
  }
  const app::EnvLookup env = app::ProcessEnvironment();
  if (!args.empty()) {
    const std::string& cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      std::cout << app::HelpText();
      return 0;
    }
    if (cmd == "--version" || cmd == "version") {
      std::cout << app::VersionText();
      return 0;
    }
    if (cmd == "token") return app::RunToken(args, env, std::cout, std::cerr);
    if (cmd == "backup") return app::RunBackup(args, env, std::cout, std::cerr);
    if (cmd == "restore") return app::RunRestore(args, env, std::cout, std::cerr);
    std::cerr << "tovane: unknown command \"" << cmd << "\"; see tovane --help\n";
    return 2;
  }

  auto config = app::LoadConfig(Env);
  if (!config) {
    std::cerr << "tovane: " << eventlog::EscapeControls(config.error().message) << "\n";
    return 2;
  }
  for (const std::string& key : app::UnknownKeys(EnvironmentNames()))
    std::cerr << "tovane: warning: unknown setting " << eventlog::EscapeControls(key)
              << " (ignored; see tovane --help)\n";

  // One server per data folder, held until the process ends.
  std::optional<app::DataLock> lock;
  if (config->settings.Store == app::kStoreSqlite || config->settings.Blob == app::kBlobDisk) {
    auto taken = app::DataLock::Take(config->settings.DataDir);
    if (!taken) {
      std::cerr << "tovane: " << taken.error().message << "\n";
      return 2;
    }
    lock.emplace(std::move(*taken));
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
    // A deployment that cannot serve the system as set up (a MongoDB server
    // that is not a replica set) is a setting to fix, like a bad setting.
    return started.error().Is(ErrorKind::kFailedPrecondition) ? 2 : 1;
  }
  std::shared_ptr<app::App> app = *started;
  if (auto port = app->WaitListening(std::chrono::seconds(10))) {
    const std::string& host = config->settings.Host;
    std::cerr << "tovane: listening on " << (host.empty() ? "*" : host) << ":" << *port
              << (config->options.LoggerDevMode ? " (https)" : " (http)") << std::endl;
  }
  if (auto admin = app->AdminPort()) std::cerr << "tovane: admin listener on port " << *admin << std::endl;

  // A failure of the serve task ends the process; so does a stop signal.
  // This thread waits for both: for a signal a quarter of a second at a
  // time, then looks for a failure, so no thread of its own waits for it.
  int exit_code = 0;
  const timespec quarter{0, 250'000'000};
  for (int turn = 1;; ++turn) {
    // What bursts of clients left free goes back every few seconds.
    if (turn % 20 == 0) app::TrimHeap();
    if (sigtimedwait(&stop_signals, nullptr, &quarter) >= 0) break;
    if (auto e = app->GetErr()->Receive(std::chrono::milliseconds(0))) {
      std::cerr << "tovane: serving failed: " << e->message << "\n";
      exit_code = 1;
      break;
    }
  }
  std::cerr << "tovane: stopping\n";
  ctx.Cancel();
  app->Shutdown(std::chrono::seconds(config->settings.ShutdownGraceSeconds));
  return exit_code;
}
