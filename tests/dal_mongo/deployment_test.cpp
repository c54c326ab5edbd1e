// What the Mongo ticket store does for a real deployment, at the wire: the
// write concern of its writes and the read preference of its admission
// reads, dates outside the system's range, the caller's bound on the start
// against a server that never answers, and the wait limit of its pool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "dal_mongo/dal_wire.hpp"
#include "mongo/driver.hpp"

namespace tovane::dal::wire {
namespace {

const std::string kTicket =
    R"({"_id": "t1", "UserID": "u1", "SessionID": "s1", "State": "open", "Title": "T", "Rate": -1,
        "TopMessage": {"_id": "m1", "TicketID": "t1", "Message": "hi", "Files": [], "Shown": {},
                       "CreatedAt": {"$date": {"$numberLong": "-62135596800000"}}},
        "CreatedAt": {"$date": {"$numberLong": "-62135596800000"}},
        "UpdatedAt": {"$date": {"$numberLong": "253402300799999"}}})";

// A loopback port that takes connections but never reads nor answers.
class SilentServer {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back. Nothing calls accept: the kernel completes connections into the listen backlog, so a
  // client connects successfully and then waits for a reply that never comes.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class DeploymentWire : public ::testing::Test {
 protected:
  // Connects a store to the fixture's server with the given URI options and returns null after
  // recording a failure, so callers assert on the result. Change watching is off, which keeps the
  // recorded commands to those of the test. The stdout capture ends before the result is checked,
  // because gtest allows only one at a time and the failure path must not leave it open.
  std::unique_ptr<MongoDAL> Open(const std::string& query) {
    MongoDALSettings s;
    s.watch_changes = false;
    ::testing::internal::CaptureStdout();
    auto d = MongoDAL::New(Context::Background(), server_.Uri(query), "support", eventlog::Logger(), s);
    ::testing::internal::GetCapturedStdout();
    if (!d.ok()) {
      ADD_FAILURE() << "New failed: " << d.error().message;
      return nullptr;
    }
    return std::move(*d);
  }
  MongoStandIn server_{MongoStandIn::Options{.replica_set = true}};
  Context ctx_ = Context::Background();
};

// Each case opens a store with other URI options and checks the write concern on every insert,
// update and findAndModify it sends. With no options the store asks for a majority and a 10,000 ms
// limit; a w in the URI replaces both, so w=1 carries no wtimeout at all.
TEST_F(DeploymentWire, WritesWaitForAMajorityUnlessTheUriSaysOtherwise) {
  struct Case {
    const char* query;
    const char* write_concern;
  };
  const Case cases[] = {
      {"", R"({"w": "majority", "wtimeout": {"$numberLong": "10000"}})"},
      {"w=1", R"({"w": 1})"},
      {"w=majority&wtimeoutMS=2500", R"({"w": "majority", "wtimeout": {"$numberLong": "2500"}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto dal = Open(tc.query);
    ASSERT_TRUE(dal);
    // Drops what opening the store sent, and the previous case's writes, which carry a different
    // write concern.
    server_.ClearCommands();
    ASSERT_TRUE(dal->CreateTicket(ctx_, "u1", "s1", "title", "text").ok());
    ASSERT_TRUE(dal->PutMessage(ctx_, "text", "u1", "s1", "t1", {}).ok());
    ASSERT_TRUE(dal->SetRate(ctx_, "t1", 5).ok());
    // UpdateTopMessage gets the ticket from this reply, so it has to be queued before the call.
    server_.Reply("findAndModify", R"({"value": )" + kTicket + R"(, "ok": 1.0})");
    ASSERT_TRUE(dal->UpdateTopMessage(ctx_, "t1", Message{}).ok());
    for (const char* name : {"insert", "update", "findAndModify"}) {
      auto sent = server_.Commands(name);
      ASSERT_FALSE(sent.empty()) << name;
      for (const auto& c : sent) EXPECT_EQ(c.Canonical("writeConcern"), CanonicalJson(tc.write_concern)) << name;
    }
  }
}

// Both replies say ok 1.0, so a store that looked only at that field would report success. The
// first has n 1, a write applied but not confirmed in time; the second has n 0, a write refused
// for a duplicate key. Either must reach the caller as an error.
TEST_F(DeploymentWire, AWriteNoMajorityConfirmsOrThatTheServerRefusesFails) {
  auto dal = Open("");
  ASSERT_TRUE(dal);
  const std::pair<const char*, const char*> replies[] = {
      {"writeConcernError",
       R"({"n": 1, "ok": 1.0, "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",
                                                   "errmsg": "waiting for replication timed out"}})"},
      {"writeErrors",
       R"({"n": 0, "ok": 1.0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error"}]})"},
  };
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    server_.Reply("insert", reply);
    auto id = dal->CreateTicket(ctx_, "u1", "s1", "title", "text");
    ASSERT_FALSE(id.ok()) << "the writer is never told that an unconfirmed write succeeded";
    // Queued again so that PutMessage's insert meets the same failure as CreateTicket's.
    server_.Reply("insert", reply);
    EXPECT_FALSE(dal->PutMessage(ctx_, "text", "u1", "s1", "t1", {}).ok());
  }
}

// The two lookups that match a ticket to its session or user must override the URI's
// secondaryPreferred, while the page listing keeps it.
TEST_F(DeploymentWire, AdmissionReadsGoToThePrimaryWhateverTheUriPrefers) {
  // As a member of replica set "rs0" (connected to directly, the driver
  // would send primaryPreferred with every read, as it must).
  auto dal = Open("replicaSet=rs0&readPreference=secondaryPreferred");
  ASSERT_TRUE(dal);
  struct Case {
    const char* name;
    std::function<bool()> read;
    bool primary;
  };
  const Case cases[] = {
      {"GetTicket4Sess", [&] { return dal->GetTicket4Sess(ctx_, "t1", "s1").ok(); }, true},
      {"GetTicket4User", [&] { return dal->GetTicket4User(ctx_, "t1", "u1").ok(); }, true},
      {"GetTicketPage", [&] { return dal->GetTicketPage(ctx_, "", "", 10, 0).ok(); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearCommands();
    server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {kTicket}));
    ASSERT_TRUE(tc.read());
    auto find = server_.WaitForCommand("find", 2s);
    ASSERT_TRUE(find);
    // TextAt gives an empty string when the command has no read preference, which the server
    // treats as primary; hence both forms pass below.
    std::string mode = TextAt(*find, "$readPreference.mode");
    if (tc.primary) {
      EXPECT_TRUE(mode.empty() || mode == "primary") << find->Relaxed();
    } else {
      EXPECT_EQ(mode, "secondaryPreferred") << "other reads keep the URI's preference";
    }
  }
}

// Reads the out-of-range ticket, sends its top message back and then checks the conversion alone,
// in both directions.
TEST_F(DeploymentWire, DatesOutsideTheSystemsRangeAreClampedAndWrittenBackAsStored) {
  auto dal = Open("");
  ASSERT_TRUE(dal);
  server_.Reply("find", MongoStandIn::CursorReply("support.tickets", {kTicket}));
  auto t = dal->GetTicket4Sess(ctx_, "t1", "s1");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->CreatedAt.ns, std::numeric_limits<std::int64_t>::min()) << "the zero date reads as the earliest time";
  EXPECT_EQ(t->UpdatedAt.ns, std::numeric_limits<std::int64_t>::max());
  EXPECT_LT(t->CreatedAt, t->UpdatedAt);

  // The stored ticket's top message goes back as it came: still the zero date.
  server_.Reply("findAndModify", R"({"value": )" + kTicket + R"(, "ok": 1.0})");
  ASSERT_TRUE(dal->UpdateTopMessage(ctx_, "t1", t->TopMessage).ok());
  auto sent = server_.Commands("findAndModify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(DateAt(sent[0], "update.$set.TopMessage.CreatedAt"), tovane::mongo::kZeroDateMs);

  // Nanoseconds in 64 bits reach about 9,223,372,036,854 ms either side of 1970. Beyond that a
  // date becomes the smallest or largest value, and these two convert back to the zero date and
  // the last date. So 9,300,000,000,000 ms returns as kLastDateMs, not as itself. An in-range
  // millisecond is a multiple of 1,000,000 ns and never equals either extreme, so it comes back
  // unchanged.
  struct Case {
    std::int64_t stored_ms;
    std::int64_t written_ms;
  };
  const Case cases[] = {
      {tovane::mongo::kZeroDateMs, tovane::mongo::kZeroDateMs},
      {-12'000'000'000'000, tovane::mongo::kZeroDateMs},  // 1589: before the range
      {-9'223'372'036'854, -9'223'372'036'854},           // the first whole millisecond of the range
      {0, 0},
      {1'766'000'000'123, 1'766'000'000'123},
      {9'223'372'036'854, 9'223'372'036'854},
      {9'300'000'000'000, tovane::mongo::kLastDateMs},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored_ms);
    EXPECT_EQ(tovane::mongo::DateMsFromNanos(tovane::mongo::NanosFromDateMs(tc.stored_ms)), tc.written_ms);
  }
}

// The connection succeeds but the first reply never arrives, so only the context's one second can
// end New. The 1,500 ms limit leaves half a second of slack, and the failed ping must be logged
// exactly once.
TEST(DalStartBound, TheCallersBoundHoldsAgainstAServerThatNeverAnswers) {
  SilentServer silent;
  auto events = std::make_shared<tovane::testing::EventCapture>();
  // No time limits in the URI: the driver's own would wait 10 s and more.
  Context bounded = Context::Background().WithTimeout(1s);
  auto began = std::chrono::steady_clock::now();
  auto dal = MongoDAL::New(bounded, "mongodb://" + silent.HostPort() + "/", "support", eventlog::Logger(events));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(dal.ok());
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(events->Count("ErrorPingDB"), 1u);
}

// Each case has 300 ms as the effective socket timeout, once from the store's settings and once
// from the URI, which must win over the store's 60 s. Two stalled attempts take about 600 ms, well
// inside the 5 s limit; using the 60 s value would break it.
TEST(DalSocketTimeout, AServerThatStopsAnsweringFailsTheOperationInsteadOfStallingIt) {
  struct Case {
    const char* name;
    std::string query;                // the URI's own options
    std::chrono::milliseconds store;  // the store's default when the URI has none
  };
  const Case cases[] = {
      {"the store's default", "", 300ms},
      {"the URI's value", "socketTimeoutMS=300", 60s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MongoStandIn server;
    MongoDALSettings s;
    s.watch_changes = false;
    s.socket_timeout = tc.store;
    ::testing::internal::CaptureStdout();
    auto dal = MongoDAL::New(Context::Background(), server.Uri(tc.query), "support", eventlog::Logger(), s);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dal.ok()) << dal.error().message;
    server.Stall("find");
    server.Stall("find");  // the driver's one retry of a read
    auto began = std::chrono::steady_clock::now();
    auto page = (*dal)->GetTicketPage(Context::Background(), "", "", 10, 0);
    ASSERT_FALSE(page.ok());
    EXPECT_TRUE(page.error().Is(ErrorKind::kUnavailable)) << page.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the read waited for the server's answer";
    server.Stop();
  }
}

// With one client in the pool, the second borrow has to wait while the first is held, then fail as
// unavailable. The lower time limit shows that it really waited and did not fail at once.
TEST(DalClientPool, ABorrowWaitsAtMostTheWaitLimit) {
  MongoStandIn server;
  tovane::mongo::PoolOptions o;
  o.max_clients = 1;
  o.wait_limit = 100ms;
  auto pool = tovane::mongo::ClientPool::Create(server.Uri(), o);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ((*pool)->MaxClients(), 1u);
  {
    // The inner block bounds how long this client is held: leaving it gives the client back, which
    // the borrow after the block relies on.
    auto first = (*pool)->Borrow();
    ASSERT_TRUE(first.ok());
    auto began = std::chrono::steady_clock::now();
    auto second = (*pool)->Borrow();
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(ErrorKind::kUnavailable));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  }
  EXPECT_TRUE((*pool)->Borrow().ok()) << "a client given back can be borrowed again";
  auto named = tovane::mongo::ClientPool::Create(server.Uri("maxPoolSize=3"), o);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->MaxClients(), 3u) << "the URI's pool size wins";
}

}  // namespace
}  // namespace tovane::dal::wire
