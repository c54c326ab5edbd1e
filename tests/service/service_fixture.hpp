// The support service's test bench: the real embedded stores (SQLite ticket
// store and profile store sharing one database file, the disk blob store) in
// a temporary folder of each test, thin wrappers around them that count
// calls and can make chosen operations fail, a notifier that records what it
// would send, and the diagnostic lines the service prints.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "blob/disk/disk_blob_store.hpp"
#include "core/work_pool.hpp"
#include "dal/sqlite/sqlite_dal.hpp"
#include "eventlog/logger.hpp"
#include "http/buffered_response.hpp"
#include "http_adapters/outcome_status.hpp"
#include "http_adapters/plain_adapter.hpp"
#include "jwt/jwt.hpp"
#include "model/id.hpp"
#include "profile/errors.hpp"
#include "profile/sqlite/profile_store.hpp"
#include "service/tovane.hpp"
#include "support/forwarding_blob_store.hpp"
#include "support/forwarding_dal.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tovane::service::testbench {

using namespace std::chrono_literals;
namespace bj = boost::json;

using testing_support::WaitUntil;

// A fresh folder per test, removed with everything in it.
class TempDir : public testing_support::TempDir {
 public:
  TempDir() : testing_support::TempDir("tovane-service") {}
};

// The diagnostic lines the service printed, in order.
class Lines {
 public:
  LinePrinter Printer() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::vector<std::string> StartingWith(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingNotifier final : public Notifier {
 public:
  struct Sent {
    std::int64_t chat;
    std::string text;
  };
  Status SendMessage(const Context&, std::int64_t chatID, const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({chatID, text});
    }
    if (fail_) return Error(ErrorKind::kUnavailable, "telegram: 502 Bad Gateway");
    return Ok();
  }
  std::vector<Sent> SentMessages() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::atomic<bool> fail_{false};

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A notifier that holds each send until released, or until its context ends.
class HeldNotifier final : public Notifier {
 public:
  Status SendMessage(const Context& ctx, std::int64_t, const std::string&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    if (ctx.Done()) ++cancelled_;
    return Ok();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int cancelled_ = 0;
  bool released_ = false;
};

// The entries the service's event logger wrote: logger name, message and the
// first field's value as text.
class RecordingSink final : public eventlog::Sink {
 public:
  struct Entry {
    std::string logger, message, first_field, first_value;
  };
  void Write(eventlog::Level, std::string_view logger_name, std::string_view message, const eventlog::Fields& fields,
             const std::source_location&) override {
    Entry e{std::string(logger_name), std::string(message), "", ""};
    if (!fields.empty()) {
      e.first_field = fields.front().name;
      if (fields.front().value.is_string()) e.first_value = std::string(fields.front().value.as_string());
    }
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

inline Error Injected(const std::string& op) { return Error(ErrorKind::kUnavailable, "injected failure of " + op); }

// The real ticket store behind a switchboard: counts every call by name and
// fails the operations named in Fail(). The combined writes (PostMessage,
// PutUpload, CreateTicketWithMessage) take the store interface's step-by-step
// forms, so that each step is counted and can fail on its own; NamedFiles
// answers as a store that cannot list its files.
class ProbeDAL final : public testing_support::ForwardingDal {
 public:
  explicit ProbeDAL(dal::DAL& real) : ForwardingDal(real) {}

  void Fail(const std::string& op) {
    std::lock_guard lock(mu_);
    failing_.insert(op);
  }
  void Heal() {
    std::lock_guard lock(mu_);
    failing_.clear();
  }
  int Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  // Runs before YieldMessages reads anything.
  std::function<void()> before_replay;
  // Whether the service may make the lookups and a replay's first page on
  // the calling thread (the real store may; this double says no by default,
  // so that every stream job runs on the pool).
  std::atomic<bool> inline_lookups{false};
  bool LookupsInline() const override { return inline_lookups.load(); }

  Result<std::string> CreateTicket(const Context& ctx, const std::string& u, const std::string& s, const std::string& t,
                                   const std::string& m) override {
    if (Hit("CreateTicket")) return Injected("CreateTicket");
    return ForwardingDal::CreateTicket(ctx, u, s, t, m);
  }
  Result<model::Message> PutMessage(const Context& ctx, const std::string& m, const std::string& u,
                                    const std::string& s, const std::string& t,
                                    const std::vector<std::string>& f) override {
    if (Hit("PutMessage")) return Injected("PutMessage");
    return ForwardingDal::PutMessage(ctx, m, u, s, t, f);
  }
  Result<model::Message> PutSCResponse(const Context& ctx, const std::string& m, const std::string& u,
                                       const std::string& s, const std::string& t,
                                       const std::vector<std::string>& f) override {
    if (Hit("PutSCResponse")) return Injected("PutSCResponse");
    return ForwardingDal::PutSCResponse(ctx, m, u, s, t, f);
  }
  Result<model::Message> PutSCRequest(const Context& ctx, const std::string& u, const std::string& s,
                                      const std::string& t) override {
    if (Hit("PutSCRequest")) return Injected("PutSCRequest");
    return ForwardingDal::PutSCRequest(ctx, u, s, t);
  }
  Status UpdateTopMessage(const Context& ctx, const std::string& t, const model::Message& m) override {
    if (Hit("UpdateTopMessage")) return Injected("UpdateTopMessage");
    return ForwardingDal::UpdateTopMessage(ctx, t, m);
  }
  Status SetTicketStatus(const Context& ctx, const std::string& t, const std::string& s) override {
    if (Hit("SetTicketStatus")) return Injected("SetTicketStatus");
    return ForwardingDal::SetTicketStatus(ctx, t, s);
  }
  Status SetRate(const Context& ctx, const std::string& t, std::int64_t r) override {
    if (Hit("SetRate")) return Injected("SetRate");
    return ForwardingDal::SetRate(ctx, t, r);
  }
  Status SetAnswerer(const Context& ctx, const std::string& t, const std::string& a) override {
    if (Hit("SetAnswerer")) return Injected("SetAnswerer");
    return ForwardingDal::SetAnswerer(ctx, t, a);
  }
  Result<model::Message> PostMessage(const Context& ctx, const std::string& m, const std::string& u,
                                     const std::string& s, const std::string& t,
                                     const std::vector<std::string>& f) override {
    return dal::DAL::PostMessage(ctx, m, u, s, t, f);
  }
  Result<model::Message> PutUpload(const Context& ctx, const std::string& m, const std::string& u, const std::string& s,
                                   const std::string& t, const std::vector<model::Attachment>& a,
                                   bool screenshot) override {
    return dal::DAL::PutUpload(ctx, m, u, s, t, a, screenshot);
  }
  Result<dal::CreatedTicket> CreateTicketWithMessage(const Context& ctx, const std::string& u, const std::string& s,
                                                     const std::string& t, const std::string& m, bool reuse) override {
    return dal::DAL::CreateTicketWithMessage(ctx, u, s, t, m, reuse);
  }
  Result<std::unordered_set<std::string>> NamedFiles(const Context& ctx) override { return dal::DAL::NamedFiles(ctx); }
  Result<model::TicketList> GetTickets4Sess(const Context& ctx, const std::string& s) override {
    if (Hit("GetTickets4Sess")) return Injected("GetTickets4Sess");
    return ForwardingDal::GetTickets4Sess(ctx, s);
  }
  Result<model::Ticket> GetTicket4Sess(const Context& ctx, const std::string& t, const std::string& s) override {
    if (Hit("GetTicket4Sess")) return Injected("GetTicket4Sess");
    return ForwardingDal::GetTicket4Sess(ctx, t, s);
  }
  Result<model::Ticket> GetTicket4User(const Context& ctx, const std::string& t, const std::string& u) override {
    if (Hit("GetTicket4User")) return Injected("GetTicket4User");
    return ForwardingDal::GetTicket4User(ctx, t, u);
  }
  Result<model::TicketList> YieldUserTickets(const Context& ctx, const std::string& u, std::int64_t l) override {
    if (Hit("YieldUserTickets")) return Injected("YieldUserTickets");
    return ForwardingDal::YieldUserTickets(ctx, u, l);
  }
  Status YieldMessages(const Context& ctx, const std::string& t, const dal::MessageCallback& y) override {
    if (Hit("YieldMessages")) return Injected("YieldMessages");
    if (before_replay) before_replay();
    return ForwardingDal::YieldMessages(ctx, t, y);
  }
  // A paged replay counts (and may fail) as one YieldMessages: its first page.
  Status YieldMessagesAfter(const Context& ctx, const std::string& t, const dal::MessageCursor& after,
                            std::size_t limit, const dal::MessageCallback& y) override {
    if (!after.started) {
      if (Hit("YieldMessages")) return Injected("YieldMessages");
      if (before_replay) before_replay();
    }
    return ForwardingDal::YieldMessagesAfter(ctx, t, after, limit, y);
  }
  // Counted on its own too ("YieldMessagesAfterInline").
  Status YieldMessagesAfterInline(const Context& ctx, const std::string& t, const dal::MessageCursor& after,
                                  std::size_t limit, const dal::MessageCallback& y) override {
    (void)Hit("YieldMessagesAfterInline");
    if (!after.started) {
      if (Hit("YieldMessages")) return Injected("YieldMessages");
      if (before_replay) before_replay();
    }
    return ForwardingDal::YieldMessagesAfterInline(ctx, t, after, limit, y);
  }
  Result<model::TicketList> GetTicketPage(const Context& ctx, const std::string& st, const std::string& q,
                                          std::int64_t l, std::int64_t s) override {
    if (Hit("GetTicketPage")) return Injected("GetTicketPage");
    return ForwardingDal::GetTicketPage(ctx, st, q, l, s);
  }
  Result<std::optional<std::vector<model::Message>>> GetMessagesPage(const Context& ctx, const std::string& q,
                                                                     const std::string& t, std::int64_t l,
                                                                     std::int64_t o) override {
    if (Hit("GetMessagesPage")) return Injected("GetMessagesPage");
    return ForwardingDal::GetMessagesPage(ctx, q, t, l, o);
  }
  Result<model::Additional> GetAdditionalData(const Context& ctx, const std::string& id) override {
    if (Hit("GetAdditionalData")) return Injected("GetAdditionalData");
    return ForwardingDal::GetAdditionalData(ctx, id);
  }

 private:
  // Counts the call; true when it is to fail.
  bool Hit(const std::string& op) {
    std::lock_guard lock(mu_);
    ++calls_[op];
    return failing_.count(op) > 0;
  }
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::set<std::string> failing_;
};

// The disk blob store, refusing uploads of objects whose name ends in
// `fail_suffix` and, when asked, every removal.
class ProbeBlobs final : public testing_support::ForwardingBlobStore {
 public:
  using ForwardingBlobStore::ForwardingBlobStore;
  Status PutFile(const Context& ctx, const std::string& name, const ByteReader& r, std::int64_t size) override {
    {
      std::lock_guard lock(mu_);
      puts_.push_back(name);
    }
    if (!fail_suffix.empty() && name.size() >= fail_suffix.size() &&
        name.compare(name.size() - fail_suffix.size(), fail_suffix.size(), fail_suffix) == 0)
      return Error(ErrorKind::kUnavailable, "disk full");
    return ForwardingBlobStore::PutFile(ctx, name, r, size);
  }
  Status DeleteFile(const Context& ctx, const std::string& id) override {
    {
      std::lock_guard lock(mu_);
      deletes_.push_back(id);
    }
    if (fail_deletes) return Error(ErrorKind::kUnavailable, "delete refused");
    return ForwardingBlobStore::DeleteFile(ctx, id);
  }
  std::vector<std::string> Puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }
  std::vector<std::string> Deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }
  std::string fail_suffix;  // set before the request
  bool fail_deletes = false;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> puts_;
  std::vector<std::string> deletes_;
};

// The next value of a stream: parsed JSON, or the error text in `error`.
struct Event {
  bool error = false;
  std::string text;  // error text, or the JSON text
  bj::value json;
};
inline std::optional<Event> Next(const EventQueuePtr& q, std::chrono::milliseconds limit = 5000ms) {
  Context wait = Context::Background().WithTimeout(limit);
  for (;;) {
    auto v = q->Receive(wait);
    if (!v) return std::nullopt;
    if (std::holds_alternative<Nothing>(*v)) continue;
    Event e;
    if (const auto* err = std::get_if<StreamError>(&*v)) {
      e.error = true;
      e.text = err->message;
    } else if (const auto* frame = std::get_if<Frame>(&*v)) {
      e.text = *frame->json;
      e.json = bj::parse(e.text);
      EXPECT_EQ(*frame->bytes, "data: " + e.text + "\n\n") << "a frame carries its own record";
    } else {
      e.text = *std::get<SharedJson>(*v);
      e.json = bj::parse(e.text);
    }
    return e;
  }
}

struct Caller {
  std::string user;  // empty: anonymous visitor
  std::string session;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One embedded database for both stores, as the server assembles them.
    embedded::DatabaseOptions o;
    o.path = (dir_.path() / embeddedDbName()).string();
    o.durable = false;
    auto db = embedded::EmbeddedDatabase::Open(o);
    ASSERT_TRUE(db) << db.error().message;
    tickets_ = dal::SqliteDAL::On(*db, eventlog::Logger());
    profiles_ =
        profile::SqliteProfileStore::On(Context::Background(), eventlog::Logger(), profile::MongoDbOptions{}, *db);
    ASSERT_TRUE(profiles_->ConnectStatus()) << profiles_->ConnectStatus().error().message;
    auto disk = dal::DiskBlobStore::Open((dir_.path() / "files").string());
    ASSERT_TRUE(disk) << disk.error().message;
    disk_ = std::move(*disk);
    probe_ = std::make_unique<ProbeDAL>(*tickets_);
    blobs_ = std::make_unique<ProbeBlobs>(*disk_);
    notifier_ = std::make_shared<RecordingNotifier>();
    pool_ = std::make_unique<WorkPool>(4, "svc-test");
    MakeService(notifier_);
  }

  void TearDown() override {
    svc_.reset();
    pool_.reset();
    blobs_.reset();
    probe_.reset();
    disk_.reset();
    profiles_.reset();
    tickets_.reset();
  }

  static const char* embeddedDbName() { return "tovane.db"; }

  virtual ServiceOptions Options() {
    ServiceOptions o;
    o.staff_chat_id = -100123;
    o.print_line = lines_.Printer();
    return o;
  }

  void MakeService(std::shared_ptr<Notifier> notifier) {
    svc_.reset();
    svc_ = std::make_unique<Tovane>(eventlog::Logger(events_), *probe_, *profiles_, *blobs_, std::move(notifier),
                                    *pool_, Options());
  }

  // A profile with the role `role_id` ("" for none); optionally with an
  // e-mail identity and a display number.
  std::string NewUser(std::string_view role_id, const std::string& email = "",
                      std::optional<std::int64_t> display = std::nullopt) {
    profile::Profile p;
    p.RoleId = std::string(role_id);
    auto id = profiles_->InsertProfileWithIdentity(Context::Background(), p, profile::ProfileIdentity{email, display});
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : std::string();
  }
  Caller Staff(std::string_view role_id = profile::kAdminRoleID) { return {NewUser(role_id), model::NewID()}; }
  Caller Member() { return {NewUser(profile::kUserRoleID), model::NewID()}; }
  static Caller Visitor() { return {"", model::NewID()}; }

  // The request context of `who` (with its cancellation, so a test can end
  // it), and the ticket a stream asks for.
  static Context ContextOf(const Caller& who, const std::optional<std::string>& ticket = std::nullopt) {
    auto claims = std::make_shared<jwt::JwtAdapter>();
    claims->ID = model::NewID();
    claims->User = who.user;
    claims->Session = who.session;
    Context ctx = Context::Background().WithCancel().WithValue(jwt::kContextKey, claims);
    if (ticket) ctx = ctx.WithValue(kUrlContextKey, *ticket);
    return ctx;
  }
  static Context NoSession(const std::optional<std::string>& ticket = std::nullopt) {
    Context ctx = Context::Background().WithCancel();
    if (ticket) ctx = ctx.WithValue(kUrlContextKey, *ticket);
    return ctx;
  }

  struct Answer {
    int status;
    std::string body;
    http::Headers headers;
  };

  Answer Create(const Context& ctx, const std::string& body) { return Written(svc_->CreateTicket(ctx, body)); }

  // A plain operation's answer as the plain adapter writes it.
  static Answer Written(const TextResult& r) {
    http::BufferedResponse w;
    EXPECT_TRUE(http_adapters::WriteText(w, r));
    return {w.FinalStatus(), w.Body(), w.SentHeaders()};
  }

  // A new ticket of `who`, with its identifier.
  std::string NewTicket(const Caller& who, const std::string& title = "printer", const std::string& text = "help") {
    bj::object o;
    o["Title"] = title;
    o["Message"] = text;
    auto a = Create(ContextOf(who), bj::serialize(o));
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = bj::parse(a.body);
    return std::string(v.at("Ticket").as_string());
  }

  // Posts as `who` and returns the status (401/403 for refused admission).
  int Post(const Caller& who, const std::string& ticket, const std::string& text) {
    return StatusOf([&] { return svc_->PutMessage(ContextOf(who), ReqPutMessage{text, ticket, {}, ""}); });
  }

  // The status an answer goes out with: an operation's outcome through the
  // adapters' table, or the status a plain handler wrote.
  static int StatusOfAnswer(const OpResult& r) { return http_adapters::HttpStatus(r.outcome); }
  template <class A>
  static int StatusOfAnswer(const A& answer) {
    return answer.status;
  }

  template <class F>
  static int StatusOf(F&& op) {
    try {
      return StatusOfAnswer(op());
    } catch (const profile::Unauthenticated&) {
      return 401;
    } catch (const profile::Forbidden&) {
      return 403;
    }
  }

  std::vector<model::Message> StoredMessages(const std::string& ticket) {
    std::vector<model::Message> out;
    Status st = tickets_->YieldMessages(Context::Background(), ticket, [&](const model::Message& m) {
      out.push_back(m);
      return Ok();
    });
    EXPECT_TRUE(st);
    return out;
  }
  model::Ticket StoredTicket(const std::string& ticket) {
    auto page = tickets_->GetTicketPage(Context::Background(), "", "", 0, 0);
    EXPECT_TRUE(page);
    if (page && page->Data)
      for (const auto& t : *page->Data)
        if (t.ID == ticket) return t;
    ADD_FAILURE() << "no ticket " << ticket;
    return {};
  }

  // Waits until the service's streams have subscribed `count` times in all.
  bool WaitForSubscribers(std::size_t count) {
    return WaitUntil([&] { return tickets_->Feed().SubscriberCount() >= count; });
  }

  // Writes are answered before their changes are published: waits until
  // every write answered so far is published, so a feed opened next gets
  // only later changes.
  bool WaitForPublished() { return tickets_->Feed().AwaitPublished(std::chrono::seconds(10)); }

  TempDir dir_;
  Lines lines_;
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  std::unique_ptr<dal::SqliteDAL> tickets_;
  std::unique_ptr<profile::SqliteProfileStore> profiles_;
  std::unique_ptr<dal::DiskBlobStore> disk_;
  std::unique_ptr<ProbeDAL> probe_;
  std::unique_ptr<ProbeBlobs> blobs_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::unique_ptr<WorkPool> pool_;
  std::unique_ptr<Tovane> svc_;
};

}  // namespace tovane::service::testbench
