#include "app/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/events.hpp"
#include "app/routes.hpp"
#include "app/upload_sink.hpp"
#include "core/work_pool.hpp"
#include "dal/blob_sweep.hpp"
#include "dal/disk/disk_blob_store.hpp"
#include "dal/minio/s3_blob_store.hpp"
#include "dal/mongo/mongo_dal.hpp"
#include "dal/sqlite/identity_schema.hpp"
#include "dal/sqlite/sqlite_dal.hpp"
#include "eventlog/sink.hpp"
#include "http/server.hpp"
#include "middleware/middleware.hpp"
#include "profile/dal/mongo/mongo_connection.hpp"
#include "profile/dal/sqlite/profile_store.hpp"
#include "router/cors.hpp"
#include "router/router.hpp"
#include "service/tovane.hpp"
#include "telegram/bot_api.hpp"
#include "version/version.hpp"

namespace tovane::app {

namespace {
// Where upload bodies spool their files while a request arrives. Whatever a
// crashed run left there belongs to no request: it is cleared at start.
std::filesystem::path SpoolDir(const Settings& s) { return std::filesystem::path(s.DataDir) / "spool"; }

Status ResetSpoolDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (ec) return Error("the upload spool folder " + dir.string() + " cannot be prepared: " + ec.message());
  return Ok();
}

// Writes one progress line on standard output.
void Print(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void ErrorQueue::Send(Error e) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !item_; });
  if (closed_) return;
  item_ = std::move(e);
  cv_.notify_all();
  cv_.wait(lk, [&] { return closed_ || !item_; });  // until the receiver took it
}

std::optional<Error> ErrorQueue::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return closed_ || item_.has_value(); })) return std::nullopt;
  if (!item_) return std::nullopt;
  Error e = std::move(*item_);
  item_.reset();
  cv_.notify_all();
  return e;
}

void ErrorQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

struct App::Parts {
  Options options;
  Settings settings;
  Context ctx = Context::Background();
  eventlog::Logger root;
  std::unique_ptr<WorkPool> work;     // typed operations, plain handlers, upload bodies
  std::unique_ptr<WorkPool> streams;  // event-stream lookups and replays
  std::unique_ptr<dal::DAL> dal;
  std::unique_ptr<profile::LayerMongoDb> ral;
  std::unique_ptr<dal::BlobStore> bs;
  std::unique_ptr<dal::BlobSweeper> sweeper;  // before the stores go
  std::shared_ptr<service::Notifier> notifier;
  std::unique_ptr<service::Tovane> svc;
  std::unique_ptr<router::Router> router;
  middleware::Middleware mw;
  http::Handler handler;

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<http::Server> server;
  bool listen_done = false;
  bool shut_down = false;
  std::thread serve_thread;
};

App::App() = default;

App::~App() { Shutdown(); }

std::optional<std::uint16_t> App::WaitListening(std::chrono::milliseconds timeout) {
  if (!parts_) return std::nullopt;
  std::unique_lock lk(parts_->mu);
  if (!parts_->cv.wait_for(lk, timeout, [&] { return parts_->listen_done; })) return std::nullopt;
  if (!parts_->server) return std::nullopt;
  return parts_->server->Port();
}

void App::Shutdown(std::chrono::milliseconds grace) {
  if (!parts_) return;
  {
    std::lock_guard lk(parts_->mu);
    if (parts_->shut_down) return;
    parts_->shut_down = true;
  }
  http::Server* server = nullptr;
  {
    std::unique_lock lk(parts_->mu);
    // A serve task that is still binding gets a moment to finish.
    parts_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return parts_->listen_done; });
    server = parts_->server.get();
  }
  if (server) (void)server->Shutdown(grace);
  if (err_) err_->Close();
  if (parts_->serve_thread.joinable()) parts_->serve_thread.join();
  parts_->sweeper.reset();
  if (parts_->svc) parts_->svc->Shutdown();
  if (parts_->streams) parts_->streams->Stop();
  if (parts_->work) parts_->work->Stop();
}

// The serve task: binds, then serves until the server stops or fails.
void App::Serve() {
  Parts& p = *parts_;
  p.root.Emit(InfoSvcStarted{});
  const std::string cert = std::string("prod") + ".crt";
  const std::string key = std::string("prod") + ".key";
  Print(std::string("ISPROd ") + (p.options.LoggerDevMode ? "true" : "false"));

  http::ServerOptions so;
  so.port = 0;
  try {
    int port = std::stoi(p.options.NumberPortLocal);
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    so.port = static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    so.port = 0;
  }
  so.tls = p.options.LoggerDevMode;
  so.cert_file = cert;
  so.key_file = key;
  so.max_body_bytes = static_cast<std::size_t>(p.settings.MaxJsonBodyBytes);
  so.header_timeout = std::chrono::seconds(p.settings.HeaderTimeoutSeconds);
  const auto upload_limit = static_cast<std::size_t>(p.settings.MaxUploadBytes);
  UploadGate gate;
  service::Tovane* svc = p.svc.get();
  gate.admit_ticket = [svc](const Context& ctx, const std::string& ticket) { return svc->AdmitUpload(ctx, ticket); };
  gate.spool_dir = SpoolDir(p.settings).string();
  so.streaming_body = [upload_limit, gate](std::string_view path) -> std::optional<http::StreamBody> {
    if (path == kSendFilesPath || path == kSendSCPath) return MultipartBody(upload_limit, gate);
    return std::nullopt;
  };
  so.sink_pool = p.work.get();

  if (!p.options.LoggerDevMode) Print("startserver");
  auto server = http::Server::Listen(so, p.handler);
  {
    std::lock_guard lk(p.mu);
    if (server) p.server = std::move(*server);
    p.listen_done = true;
  }
  p.cv.notify_all();
  Status served = server ? p.server->Serve() : Status(server.error());
  if (!served) {
    if (p.options.LoggerDevMode) p.root.Emit(ErrorCanNotServe{served.error()});
    err_->Send(served.error());
  }
}

Result<std::shared_ptr<App>> New(const Context& ctx, const std::any& options, const Settings& settings) {
  std::shared_ptr<App> app(new App());
  // 1. The error queue.
  auto err = std::make_shared<ErrorQueue>();
  // 2. Only an Options record will do.
  const Options* opts = std::any_cast<Options>(&options);
  if (!opts) return Error(ErrorKind::kInvalidArgument, "invalid options");
  app->err_ = err;
  app->parts_ = std::make_unique<App::Parts>();
  App::Parts& p = *app->parts_;
  p.options = *opts;
  p.settings = settings;
  p.ctx = ctx;

  // 3-4. The structured logger with the build stamps on every entry.
  eventlog::Fields stamps{{"SvcCommit", version::Commit}, {"SvcVersion", version::Release},
                          {"SvcBuildTime", version::BuildTime}};
  std::shared_ptr<eventlog::Sink> sink = p.options.LoggerDevMode
                                             ? eventlog::MakeProductionSink(STDERR_FILENO, stamps)
                                             : eventlog::MakeDevelopmentSink(STDERR_FILENO, stamps);
  if (!sink) return Error("the structured logger cannot be built");
  app->logger_ = eventlog::Logger(sink);
  Print("logger");

  // 6. The root event logger.
  p.root = eventlog::Logger(sink);
  p.root.Emit(InfoSvcStarted{});
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  p.work = std::make_unique<WorkPool>(std::max<std::size_t>(16, cores * 4), "tovane-work");
  // Streams replay on threads of their own, so clients that read a long
  // conversation slowly never hold up the other routes.
  p.streams = std::make_unique<WorkPool>(std::max<std::size_t>(16, cores * 4), "tovane-streams");

  // 7. The ticket store.
  const std::filesystem::path data_dir = settings.DataDir;
  if (settings.Store == "mongo") {
    auto dal = dal::MongoDAL::New(ctx, p.options.MongoURI, "support", p.root);
    if (!dal) return dal.error();
    p.dal = std::move(*dal);
  } else {
    // The embedded store keeps the same progress lines as the cluster one.
    Print("dal0");
    Print("dal1");
    Print("dal2");
    dal::SqliteOptions so;
    so.path = (data_dir / embedded::kDatabaseFile).string();
    so.durable = settings.Durable;
    auto dal = dal::SqliteDAL::Open(so, p.root);
    if (!dal) return dal.error();
    Print("dal3");
    p.dal = std::move(*dal);
  }
  Print("mongoconnnnnnn");

  // 9. The profile and role store.
  profile::MongoDbOptions mo{"MongoDB", p.options.MongoURI, p.options.MongoDbTable, p.options.MongoCollections};
  if (settings.Store == "mongo") {
    // The store reports its own failures; only a missing handle stops the start.
    auto [ral, status] = profile::ConnectToDb(ctx, p.root, mo);
    if (!ral)
      return Error("the profile store cannot be used: " +
                   (status ? std::string("no client could be made") : status.error().message));
    p.ral = std::move(ral);
  } else {
    mo.URI = "";
    auto ral = profile::SqliteProfileStore::Open(ctx, p.root, mo, (data_dir / embedded::kDatabaseFile).string());
    if (!ral) return Error("the profile store cannot be used: " + ral.error().message);
    p.ral = std::move(*ral);
  }
  Print("mongod");

  // 11. The blob store.
  if (settings.Blob == "s3") {
    auto bs = dal::S3BlobStore::New(ctx, p.root, p.options.MinioEndpoint, p.options.MinioAccessKey,
                                    p.options.MinioSecretKey, p.options.MinioToken, false);
    if (!bs) {
      Print("MINIO store " + bs.error().message);
      return bs.error();
    }
    p.bs = std::move(*bs);
  } else {
    auto bs = dal::DiskBlobStore::Open((data_dir / "files").string());
    if (!bs) {
      Print("MINIO store " + bs.error().message);
      return bs.error();
    }
    p.bs = std::move(*bs);
  }
  Print("miniod");
  // Objects that no message names (an upload cut off by a crash) are swept
  // at start and daily once they are an hour old.
  p.sweeper = std::make_unique<dal::BlobSweeper>(*p.dal, *p.bs, p.root);

  if (Status spool = ResetSpoolDir(SpoolDir(settings)); !spool) return spool.error();

  // 13. The service record; a Telegram notifier when both settings are given.
  service::ServiceOptions svc_opts;
  if (!settings.TelegramToken.empty() && settings.TelegramChatID != 0) {
    p.notifier = telegram::MakeBotApiNotifier(settings.TelegramAPI, settings.TelegramToken);
    svc_opts.staff_chat_id = settings.TelegramChatID;
  }
  p.svc = std::make_unique<service::Tovane>(p.root, *p.dal, *p.ral, *p.bs, p.notifier, *p.streams, svc_opts);

  // 14-16. Routes, router and the middleware chain.
  p.router = std::make_unique<router::Router>(router::NewRouter(BuildRouteMap(*p.svc, *p.work)));
  p.mw.logger = p.root;
  p.mw.mongo = nullptr;
  p.mw.allowedOrigins = "*";
  p.mw.cookieDomain = settings.CookieDomain;
  const middleware::Middleware* mw = &p.mw;
  p.router->Use(router::CrossOrigin());
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareLogger(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareOriginAccess(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareRecovery(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareJwt(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareGetJwt(std::move(next)); });
  p.handler = p.router->AsHandler();
  Print("mux");

  // 18-19. The serve task.
  App* raw = app.get();
  p.serve_thread = std::thread([raw] { raw->Serve(); });
  return app;
}

}  // namespace tovane::app
