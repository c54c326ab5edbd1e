#include "app/app.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "admin_http/admin_server.hpp"
#include "app/events.hpp"
#include "app/heap.hpp"
#include "app/routes.hpp"
#include "app/upload_sink.hpp"
#include "blob/disk/disk_blob_store.hpp"
#include "blob/s3/s3_blob_store.hpp"
#include "core/clock.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "core/work_pool.hpp"
#include "dal/mongo/mongo_dal.hpp"
#include "dal/sqlite/sqlite_dal.hpp"
#include "embedded/database.hpp"
#include "eventlog/privacy.hpp"
#include "eventlog/sink.hpp"
#include "http/server.hpp"
#include "limits/guards.hpp"
#include "limits/mongo/mongo_idempotency_store.hpp"
#include "limits/sqlite/sqlite_idempotency_store.hpp"
#include "metrics/metrics.hpp"
#include "middleware/access_log.hpp"
#include "middleware/cors.hpp"
#include "middleware/middleware.hpp"
#include "profile/mongo/mongo_connection.hpp"
#include "profile/sqlite/profile_store.hpp"
#include "router/router.hpp"
#include "service/admission.hpp"
#include "service/blob_sweep.hpp"
#include "service/tovane.hpp"
#include "telegram/bot_api.hpp"
#include "version/version.hpp"
#include "webapp/webapp.hpp"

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
void Print(const std::string& line) { lines::Write(line); }

// Every connection is a descriptor: the soft open-file limit goes up to the
// hard one, which is what the process may hold.
InfoOpenFileLimit RaiseOpenFileLimit() {
  InfoOpenFileLimit out;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return out;
  auto value = [](rlim_t v) { return v == RLIM_INFINITY ? std::int64_t{-1} : static_cast<std::int64_t>(v); };
  out.Before = value(rl.rlim_cur);
  out.Hard = value(rl.rlim_max);
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  out.Soft = value(rl.rlim_cur);
  return out;
}
}  // namespace

std::string WithSelectionTimeout(const std::string& uri) {
  const std::string lower = text::AsciiLowerCopy(uri);
  if (lower.find("serverselectiontimeoutms=") != std::string::npos) return uri;
  const std::string option = "serverSelectionTimeoutMS=" + std::to_string(kMongoSelectionTimeoutMs);
  auto scheme = uri.find("://");
  auto slash = uri.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return uri + "/?" + option;
  if (uri.find('?', slash) != std::string::npos) return uri + (uri.back() == '?' ? "" : "&") + option;
  return uri + "?" + option;
}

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
  std::unique_ptr<WorkPool> work;                        // typed operations, plain handlers, upload bodies
  std::unique_ptr<WorkPool> streams;                     // event-stream lookups and replays
  std::shared_ptr<embedded::EmbeddedDatabase> embedded;  // the embedded stores' file
  std::unique_ptr<dal::DAL> dal;
  std::unique_ptr<profile::LayerMongoDb> ral;
  std::unique_ptr<dal::BlobStore> bs;
  std::unique_ptr<limits::IdempotencyStore> keys;  // request keys of retried POSTs
  limits::UploadPrecheck upload_precheck;          // the upload byte limit, from the headers
  limits::StaffOf staff_of;                        // whom that limit does not hold
  std::unique_ptr<service::BlobSweeper> sweeper;   // before the stores go
  std::shared_ptr<service::Notifier> notifier;
  std::unique_ptr<service::Tovane> svc;
  std::unique_ptr<router::Router> router;
  middleware::Middleware mw;
  http::Handler handler;
  std::unique_ptr<admin_http::AdminServer> admin;
  std::atomic<bool> stopping{false};  // /readyz answers 503 from here on

  // Readiness: when asked, and at most once a second, a prober thread asks
  // both stores (the ticket store for a probe identifier, which it finds or
  // not, the profile store for its roles: reads that log nothing when they
  // work). A probe that has not answered within a second counts as not
  // ready: a store that takes that long does not answer.
  std::mutex probe_mu;
  std::condition_variable probe_cv;
  bool probe_wanted = false;  // guarded by probe_mu, as the next three
  bool probe_stop = false;
  bool probe_ok = false;
  std::int64_t probe_done_ms = -1'000'000;  // when the last probe ended
  std::thread prober;

  static std::int64_t NowMs() { return Clock::System().SteadyMillis(); }

  bool ProbeStores() {
    Context probe = ctx.WithTimeout(std::chrono::seconds(1));
    auto ticket = dal->GetTicket4Sess(probe, "000000000000000000000000", "readiness-probe");
    if (!ticket && !ticket.error().Is(ErrorKind::kNotFound)) return false;
    return ral->GetRoles(probe).ok();
  }

  void ProbeLoop() {
    std::unique_lock lk(probe_mu);
    for (;;) {
      probe_cv.wait(lk, [&] { return probe_wanted || probe_stop; });
      if (probe_stop) return;
      probe_wanted = false;
      lk.unlock();
      const bool ok = ProbeStores();
      lk.lock();
      probe_ok = ok;
      probe_done_ms = NowMs();
      probe_cv.notify_all();
    }
  }

  // Asks the prober to end; a probe in progress finishes first (against an
  // unreachable cluster, within its server-selection time).
  void RequestProbeStop() {
    {
      std::lock_guard lk(probe_mu);
      probe_stop = true;
    }
    probe_cv.notify_all();
  }
  void JoinProber() {
    RequestProbeStop();
    if (prober.joinable()) prober.join();
  }

  bool Ready() {
    if (stopping.load() || ctx.Done()) return false;
    std::unique_lock lk(probe_mu);
    const std::int64_t asked = NowMs();
    if (asked - probe_done_ms >= 1000) {
      probe_wanted = true;
      probe_cv.notify_all();
      if (!probe_cv.wait_for(lk, std::chrono::seconds(1), [&] { return probe_done_ms >= asked || probe_stop; }))
        return false;
    }
    return probe_ok && !probe_stop && !stopping.load();
  }
  std::shared_ptr<const middleware::CorsPolicy> cors;  // also for the server's own answers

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
  parts_->stopping = true;
  parts_->RequestProbeStop();
  http::Server* server = nullptr;
  {
    std::unique_lock lk(parts_->mu);
    // A serve task that is still binding gets a moment to finish; a start
    // that failed before the task began has nothing to wait for.
    if (parts_->serve_thread.joinable())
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
  parts_->JoinProber();  // before the stores it asks go away
  if (parts_->admin) parts_->admin->Stop();
}

std::optional<std::uint16_t> App::AdminPort() const {
  if (!parts_ || !parts_->admin) return std::nullopt;
  return parts_->admin->Port();
}

// The serve task: binds, then serves until the server stops or fails.
void App::Serve() {
  Parts& p = *parts_;
  p.root.Emit(InfoSvcStarted{});
  const std::string cert = p.settings.TlsCert;
  const std::string key = p.settings.TlsKey;
  Print(std::string("ISPROd ") + (p.options.LoggerDevMode ? "true" : "false"));

  http::ServerOptions so;
  so.address = p.settings.Host;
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
  so.write_timeout = std::chrono::seconds(p.settings.WriteTimeoutSeconds);
  const auto upload_limit = static_cast<std::size_t>(p.settings.MaxUploadBytes);
  UploadGate gate;
  service::Tovane* svc = p.svc.get();
  gate.admit_ticket = [svc](const Context& ctx, const std::string& ticket) { return svc->AdmitUpload(ctx, ticket); };
  gate.spool_dir = SpoolDir(p.settings).string();
  gate.precheck = p.upload_precheck;
  gate.staff_of = p.staff_of;
  so.streaming_body = [upload_limit, gate](std::string_view path) -> std::optional<http::StreamBody> {
    if (path == kSendFilesPath || path == kSendSCPath) return MultipartBody(upload_limit, gate);
    return std::nullopt;
  };
  so.sink_pool = p.work.get();
  if (p.cors) {
    so.own_answer_headers = [cors = p.cors](const http::Headers& request, http::Headers& answer) {
      cors->Apply(request, answer);
    };
  }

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
  auto proxies = limits::TrustedProxies::Parse(settings.TrustedProxies);
  if (!proxies) return Error(ErrorKind::kInvalidArgument, "TQ_TRUSTED_PROXIES: " + proxies.error().message);
  app->err_ = err;
  app->parts_ = std::make_unique<App::Parts>();
  App::Parts& p = *app->parts_;
  p.options = *opts;
  p.settings = settings;
  p.ctx = ctx;
  p.options.MongoURI = WithSelectionTimeout(p.options.MongoURI);
  // Production keeps visitors' texts and session identifiers out of the
  // diagnostic lines.
  eventlog::SetPrivateDiagnostics(p.options.LoggerDevMode);
  metrics::GaugeSet("tovane_build_info", 1,
                    {{"version", version::Release}, {"commit", version::Commit}, {"build_time", version::BuildTime}});

  // 3-4. The structured logger with the build stamps on every entry.
  eventlog::Fields stamps{
      {"SvcCommit", version::Commit}, {"SvcVersion", version::Release}, {"SvcBuildTime", version::BuildTime}};
  std::shared_ptr<eventlog::Sink> sink = p.options.LoggerDevMode ? eventlog::MakeProductionSink(STDERR_FILENO, stamps)
                                                                 : eventlog::MakeDevelopmentSink(STDERR_FILENO, stamps);
  if (!sink) return Error("the structured logger cannot be built");
  app->logger_ = eventlog::Logger(sink);
  Print("logger");

  // 6. The root event logger.
  p.root = eventlog::Logger(sink);
  p.root.Emit(InfoSvcStarted{});
  p.root.Emit(RaiseOpenFileLimit());
  ConfigureHeap();
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  // The work pool runs what still blocks: with the embedded store the
  // searches and pages, the staff actions, uploads and downloads, since the
  // busiest routes answer on their I/O thread and only their store write
  // leaves it (no thread waits for it), so a few threads serve any number of
  // clients. With the cluster store every operation blocks on the network.
  const bool answers_inline = settings.Store != "mongo";
  p.work = std::make_unique<WorkPool>(
      answers_inline ? std::max<std::size_t>(4, cores / 2) : std::max<std::size_t>(16, cores * 4), "tovane-work");
  // Stream lookups and replay pages run on threads of their own, so the
  // other routes never wait behind them (with the embedded store, the change
  // feed's publications too). No stream job waits for a client
  // (a replay reads one page when its client has taken the last), so a few
  // threads serve any number: two with the embedded store, whose lookups
  // and pages are local reads of a few hundred microseconds, four with the
  // cluster store, whose reads wait on the network.
  p.streams = std::make_unique<WorkPool>(answers_inline ? 2 : 4, "tovane-streams");

  // 7. The ticket store.
  const std::filesystem::path data_dir = settings.DataDir;
  if (settings.Store == "mongo") {
    // Every thread of both pools may borrow a client at once, besides the
    // two change watchers.
    dal::MongoDALSettings ms;
    ms.max_clients = p.work->Size() + p.streams->Size() + 2;
    auto dal = dal::MongoDAL::New(ctx, p.options.MongoURI, "support", p.root, ms);
    if (!dal) return dal.error();
    p.dal = std::move(*dal);
  } else {
    // The embedded store keeps the same progress lines as the cluster one.
    Print("dal0");
    Print("dal1");
    Print("dal2");
    // One database for the ticket and the profile store; readers enough
    // for every work thread, so none queues for a connection.
    embedded::DatabaseOptions eo;
    eo.path = (data_dir / embedded::kDatabaseFile).string();
    eo.durable = settings.Durable;
    eo.readers = p.work->Size() + p.streams->Size();
    auto db = embedded::EmbeddedDatabase::Open(eo);
    if (!db) return db.error();
    p.embedded = std::move(*db);
    Print("dal3");
    p.dal = dal::SqliteDAL::On(p.embedded, p.root);
    // The change feed publishes as tasks of the stream pool, which is idle
    // while changes flow to open streams (its jobs are the streams' starts
    // and replays, none of which waits), so no thread of its own is needed.
    // The pool outlives the store.
    p.dal->Feed().PublishOn(
        [pool = p.streams.get()](std::function<void()> task) { return pool->Post(std::move(task)); });
  }
  Print("mongoconnnnnnn");

  // 9. The profile and role store.
  profile::MongoDbOptions mo{"MongoDB", p.options.MongoURI, p.options.MongoDbTable, p.options.MongoCollections};
  if (settings.Store == "mongo") {
    // The store reports its own failures; only a missing handle stops the start.
    profile::MongoConnectionSettings ps;
    ps.max_clients = p.work->Size() + p.streams->Size();
    auto [ral, status] = profile::ConnectToDb(ctx, p.root, mo, ps);
    if (!ral)
      return Error("the profile store cannot be used: " +
                   (status ? std::string("no client could be made") : status.error().message));
    p.ral = std::move(ral);
  } else {
    mo.URI = "";
    p.ral = profile::SqliteProfileStore::On(ctx, p.root, mo, p.embedded);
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
  p.sweeper = std::make_unique<service::BlobSweeper>(*p.dal, *p.bs, p.root);

  if (Status spool = ResetSpoolDir(SpoolDir(settings)); !spool) return spool.error();

  // 13. The service record; a Telegram notifier when both settings are given.
  service::ServiceOptions svc_opts;
  svc_opts.max_streams_per_session = static_cast<std::size_t>(settings.MaxStreamsPerSession);
  svc_opts.stall_limit = std::chrono::seconds(settings.WriteTimeoutSeconds);
  svc_opts.max_message_bytes = static_cast<std::size_t>(settings.MaxMessageBytes);
  if (!settings.TelegramToken.empty() && settings.TelegramChatID != 0) {
    p.notifier = telegram::MakeBotApiNotifier(settings.TelegramAPI, settings.TelegramToken);
    svc_opts.staff_chat_id = settings.TelegramChatID;
  }
  p.svc = std::make_unique<service::Tovane>(p.root, *p.dal, *p.ral, *p.bs, p.notifier, *p.streams, svc_opts);

  // 14-16. Routes, router and the middleware chain.
  router::RouteMap route_map = BuildRouteMap(*p.svc, *p.work);
  std::vector<std::string> route_paths;  // the access log's route labels
  for (const auto& [path, handler] : route_map) route_paths.push_back(path);
  p.router = std::make_unique<router::Router>(router::NewRouter(std::move(route_map)));
  p.mw.logger = p.root;
  p.mw.mongo = nullptr;
  const middleware::CorsPolicy cors = middleware::CorsPolicy::FromList(settings.AllowedOrigins);
  p.mw.allowedOrigins = cors.AnyOriginAllowed() ? "*" : settings.AllowedOrigins;
  p.mw.cookieDomain = settings.CookieDomain;
  // Listed origins send the cookie cross-origin: over HTTPS it is marked for
  // that, over plain HTTP it stays with same-site requests.
  if (!cors.AnyOriginAllowed()) p.mw.cookieSameSite = p.options.LoggerDevMode ? "None" : "Lax";
  const middleware::Middleware* mw = &p.mw;
  p.router->Use(middleware::CrossOrigin(cors));
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareLogger(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareOriginAccess(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareRecovery(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareJwt(std::move(next)); });
  p.router->Use([mw](http::Handler next) { return mw->MiddlewareGetJwt(std::move(next)); });
  {
    // Rate limits and request keys act on the session, so they come after it.
    limits::RateLimitOptions ro;
    ro.rates = {settings.RateSend, settings.RateCreate, settings.RateUploadBytes};
    ro.proxies = std::move(*proxies);
    ro.upload_paths = {kSendFilesPath, kSendSCPath};
    ro.pool = p.work.get();
    profile::LayerMongoDb* ral = p.ral.get();
    ro.is_staff = [ral](const Context& c, const std::string& user) {
      auto role = ral->GetProfileRole(c, user);
      return role && service::IsStaffRole(*role);
    };
    auto rates = limits::RateLimitsWithPrecheck(std::move(ro));
    p.upload_precheck = std::move(rates.upload_precheck);
    p.staff_of = std::move(rates.staff_of);
    p.router->Use(std::move(rates.middleware));

    if (settings.Store == "mongo") {
      auto keys = limits::MongoIdempotencyStore::Open(p.options.MongoURI, "support");
      if (!keys) return Error("the request-key store cannot be used: " + keys.error().message);
      p.keys = std::move(*keys);
    } else {
      auto keys = limits::SqliteIdempotencyStore::Open((data_dir / embedded::kDatabaseFile).string(), settings.Durable);
      if (!keys) return Error("the request-key store cannot be used: " + keys.error().message);
      p.keys = std::move(*keys);
    }
    p.router->Use(limits::RequestKeys({p.keys.get(), p.work.get(), {}}));
  }
  middleware::AccessLogOptions access{p.root, p.options.LoggerDevMode, {}};
  access.routes = std::move(route_paths);
  // The cross-origin rules go around everything, the router's own 301 and
  // 404 and the web application included; the access log around them.
  http::Handler routes = p.router->AsHandler();
  if (settings.Web) routes = webapp::WithWebApp(std::move(routes));
  routes = middleware::CrossOriginHeaders(cors)(std::move(routes));
  p.cors = std::make_shared<const middleware::CorsPolicy>(cors);
  p.handler = middleware::AccessLog(std::move(routes), std::move(access));
  Print("mux");

  // The admin listener, apart from the public port.
  if (!settings.AdminAddr.empty()) {
    auto where = admin_http::ParseAddress(settings.AdminAddr);
    if (!where) return where.error();
    App::Parts* parts = &p;
    where->ready = [parts] { return parts->Ready(); };
    auto admin = admin_http::AdminServer::Start(std::move(*where));
    if (!admin) return admin.error();
    p.admin = std::move(*admin);
    p.prober = std::thread([parts] { parts->ProbeLoop(); });
  }

  // 18-19. The serve task.
  App* raw = app.get();
  p.serve_thread = std::thread([raw] { raw->Serve(); });
  return app;
}

}  // namespace tovane::app
