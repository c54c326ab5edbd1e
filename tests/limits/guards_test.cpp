// The rate-limit and request-key middleware around a recording handler, with
// a hand-moved clock, the embedded key store in a temporary folder and the
// work pool.
#include "limits/guards.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http/blocking.hpp"
#include "limits/sqlite/sqlite_idempotency_store.hpp"
#include "middleware/pipeline_harness.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace tovane::limits {
namespace {

using testing::MakeRequest;
using testing::Outcome;
using testing::RunInto;

// The rate-limit and request-key middleware run in process here, and the tests check what reaches
// the handler they wrap. Post builds a request and attaches a session through WithSession, and
// Serve sends it through the middleware. Counter usually stands at the end and numbers its runs,
// so a test can tell a refused or replayed request from a served one. The Limits fixture moves a
// manual clock to make tokens return, while Keys adds a store that remembers request keys with
// their answers. Fingerprint, which tells requests apart by content, is compared directly at the
// end.
http::Request WithSession(http::Request r, const std::string& session, const std::string& user = "") {
  auto claims = std::make_shared<jwt::JwtAdapter>();
  claims->Session = session;
  claims->User = user;
  r.ctx = r.ctx.WithValue(std::string(jwt::kContextKey), claims);
  return r;
}

http::Request Post(const std::string& path, const std::string& session, const std::string& body = "{}",
                   std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& user = "") {
  auto r = WithSession(MakeRequest("POST", path, std::move(headers)), session, user);
  r.body = body;
  // Requests built here share this peer address unless a test changes it, so they also share an
  // address bucket, which holds kAddressFactor times the session limit.
  r.client.ip = "203.0.113.5";
  return r;
}

// Counts the runs and answers 200 with the run number.
struct Counter {
  std::atomic<int> runs{0};
  int status = 200;
  // The returned handler points back at this Counter, which has to outlive it. status is read at
  // run time, so a test can change the outcome between requests on the same handler.
  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
      int n = ++runs;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write("{\"run\":" + std::to_string(n) + "}");
      co_return;
    };
  }
};

Outcome Serve(const http::Handler& h, http::Request r) {
  Outcome out;
  RunInto(h, r, out);
  return out;
}

class Limits : public ::testing::Test {
 protected:
  // The options keep pointers to clock_ and pool_, and is_staff captures this, so a handler made
  // here must not outlive the fixture. Handlers are locals of the test bodies, which end first.
  testing_support::ManualClock clock_;
  WorkPool pool_{4, "limits-test"};
  Counter counter_;
  std::atomic<int> staff_checks_{0};

  // Builds the middleware around counter_. The three rates are sends, creates and upload bytes per
  // minute, and zero switches a limit off.
  http::Handler Limited(RateSettings rates, std::string proxies = "") {
    RateLimitOptions o;
    o.rates = rates;
    o.proxies = TrustedProxies::Parse(proxies).value();
    o.clock = &clock_;
    o.pool = &pool_;
    o.is_staff = [this](const Context&, const std::string& user) {
      ++staff_checks_;
      return user == "boss";
    };
    return RateLimits(std::move(o))(counter_.Handler());
  }
  // The same middleware and the upload sink's look at its buckets.
  std::pair<http::Handler, RateLimitStage> WithPrecheck(RateSettings rates) {
    RateLimitOptions o;
    o.rates = rates;
    o.clock = &clock_;
    o.pool = &pool_;
    o.is_staff = [this](const Context&, const std::string& user) {
      ++staff_checks_;
      return user == "boss";
    };
    auto stage = RateLimitsWithPrecheck(std::move(o));
    // A braced list is evaluated left to right, so the middleware is made before stage is given
    // away.
    return {stage.middleware(counter_.Handler()), std::move(stage)};
  }
};

TEST_F(Limits, OverTheLimitIs429WithRetryAfterAndRecoversAfterTheWindow) {
  // Two sends a minute means one token every 30 seconds, hence the Retry-After of 30 once both are
  // spent at the same clock time.
  auto h = Limited({2, 1, 0});
  EXPECT_EQ(Serve(h, Post("/support/send", "s1")).w.FinalStatus(), 200);
  EXPECT_EQ(Serve(h, Post("/support/send", "s1")).w.FinalStatus(), 200);
  auto refused = Serve(h, Post("/support/send", "s1"));
  EXPECT_EQ(refused.w.FinalStatus(), 429);
  EXPECT_EQ(refused.w.SentHeaders().GetOr("Retry-After"), "30");
  EXPECT_EQ(refused.w.Body(), "too many requests\n");
  EXPECT_EQ(counter_.runs.load(), 2) << "a refused request does not run";

  EXPECT_EQ(Serve(h, Post("/support/send", "s2")).w.FinalStatus(), 200) << "another session has its own bucket";
  EXPECT_EQ(Serve(h, Post("/support/create", "s1")).w.FinalStatus(), 200) << "creates have their own limit";
  EXPECT_EQ(Serve(h, Post("/support/create", "s1")).w.FinalStatus(), 429);
  EXPECT_EQ(Serve(h, Post("/support/getTickets", "s1")).w.FinalStatus(), 200) << "other routes are not limited";
  EXPECT_EQ(Serve(h, MakeRequest("GET", "/support/send")).w.FinalStatus(), 200);

  clock_.Advance(std::chrono::milliseconds(29'000));
  EXPECT_EQ(Serve(h, Post("/support/send", "s1")).w.SentHeaders().GetOr("Retry-After"), "1");
  clock_.Advance(std::chrono::milliseconds(1'000));
  EXPECT_EQ(Serve(h, Post("/support/send", "s1")).w.FinalStatus(), 200) << "one token back after the window";
  EXPECT_EQ(staff_checks_.load(), 0) << "anonymous callers are never looked up";
}

TEST_F(Limits, RequestsAnsweredWithAnErrorDoNotCount) {
  auto h = Limited({1, 1, 0});
  counter_.status = 403;  // e.g. a foreign ticket: nothing is stored
  // With a limit of one, four runs in a row are possible only if each 403 gives its token back.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Serve(h, Post("/support/send", "s")).w.FinalStatus(), 403) << i;
  counter_.status = 200;
  EXPECT_EQ(Serve(h, Post("/support/send", "s")).w.FinalStatus(), 200);
  EXPECT_EQ(Serve(h, Post("/support/send", "s")).w.FinalStatus(), 429);
}

TEST_F(Limits, StaffAreNotHeldByVisitorLimits) {
  auto h = Limited({1, 1, 0});
  // Both accounts send more than their limit of one. The first send of boss fits the bucket; the
  // next four cause a lookup, and the second send of member causes the fifth.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Serve(h, Post("/support/send", "staff-session", "{}", {}, "boss")).w.FinalStatus(), 200) << i;
  EXPECT_EQ(Serve(h, Post("/support/send", "member-session", "{}", {}, "member")).w.FinalStatus(), 200);
  EXPECT_EQ(Serve(h, Post("/support/send", "member-session", "{}", {}, "member")).w.FinalStatus(), 429)
      << "a signed-in visitor who is no staff member is limited";
  EXPECT_EQ(staff_checks_.load(), 5) << "the role is looked up only when a limit would refuse";
}

TEST_F(Limits, AddressBucketsUseForwardedForOnlyFromTrustedProxies) {
  auto h = Limited({1, 1, 0}, "10.0.0.0/8");
  auto via_proxy = [](const std::string& session, const std::string& xff) {
    auto r = Post("/support/send", session, "{}", {{"X-Forwarded-For", xff}});
    r.client.ip = "10.0.0.1";
    return r;
  };
  // Each session may send once; one client address kAddressFactor times.
  for (int i = 0; i < kAddressFactor; ++i)
    ASSERT_EQ(Serve(h, via_proxy("a" + std::to_string(i), "198.51.100.1")).w.FinalStatus(), 200) << i;
  // a-next is a new session with its own token left, so the refusal comes from the address bucket,
  // filled by the sessions before it.
  EXPECT_EQ(Serve(h, via_proxy("a-next", "198.51.100.1")).w.FinalStatus(), 429);
  EXPECT_EQ(Serve(h, via_proxy("b", "198.51.100.2")).w.FinalStatus(), 200) << "another client behind the proxy";
  EXPECT_EQ(Serve(h, via_proxy("c", "198.51.100.1, 10.0.0.7")).w.FinalStatus(), 429) << "trusted hops are skipped";

  // From an untrusted peer the header is the client's own text: ignored.
  for (int i = 0; i < kAddressFactor; ++i) {
    auto r =
        Post("/support/send", "d" + std::to_string(i), "{}", {{"X-Forwarded-For", "192.0.2." + std::to_string(i)}});
    ASSERT_EQ(Serve(h, std::move(r)).w.FinalStatus(), 200) << i;
  }
  auto spoofed = Post("/support/send", "d-next", "{}", {{"X-Forwarded-For", "192.0.2.200"}});
  EXPECT_EQ(Serve(h, std::move(spoofed)).w.FinalStatus(), 429);
}

TEST_F(Limits, UploadsAreChargedTheirBytes) {
  auto h = Limited({0, 0, 6000});  // 100 bytes a second
  auto upload = [](const std::string& bytes) {
    return Post("/support/sendFiles", "s", "", {{"Content-Length", bytes}});
  };
  EXPECT_EQ(Serve(h, upload("5000")).w.FinalStatus(), 200);
  // 5000 of 6000 bytes are spent. 2000 need 1000 more than are left, which at 100 bytes a second
  // takes 10 seconds; the refusal leaves the 1000 in place for the next upload.
  auto refused = Serve(h, upload("2000"));
  EXPECT_EQ(refused.w.FinalStatus(), 429);
  EXPECT_EQ(refused.w.SentHeaders().GetOr("Retry-After"), "10");
  EXPECT_EQ(Serve(h, upload("1000")).w.FinalStatus(), 200);
  EXPECT_EQ(Serve(h, Post("/support/send", "s")).w.FinalStatus(), 200) << "a zero setting is no limit";
}

// The sink charges an upload from its headers and leaves the verdict in the
// context; the middleware answers a refusal and does not charge twice.
TEST_F(Limits, UploadsAreChargedFromTheirHeadersBeforeTheirBody) {
  auto [h, stage] = WithPrecheck({0, 0, 6000});  // 100 bytes a second
  auto upload = [](const std::string& session, const std::string& bytes, const std::string& user = "") {
    return Post("/support/sendFiles", session, "", {{"Content-Length", bytes}}, user);
  };
  // Plays the part of the upload sink: it asks for a verdict from the headers and stores it under
  // kUploadChargeKey, where the middleware finds it when Serve runs the request.
  auto checked = [&](http::Request r) {
    UploadCharge c = stage.upload_precheck(r, r.ctx);
    r.ctx = r.ctx.WithValue(kUploadChargeKey, c);
    return std::pair{c, std::move(r)};
  };

  auto [first, first_req] = checked(upload("s", "5000"));
  EXPECT_TRUE(first.charged);
  EXPECT_EQ(first.retry_after, 0);
  EXPECT_EQ(Serve(h, std::move(first_req)).w.FinalStatus(), 200);

  auto [over, over_req] = checked(upload("s", "2000"));
  EXPECT_FALSE(over.charged);
  EXPECT_EQ(over.retry_after, 10);
  EXPECT_FALSE(over.unless_staff) << "an anonymous session is refused from its headers";
  auto refused = Serve(h, std::move(over_req));
  EXPECT_EQ(refused.w.FinalStatus(), 429);
  EXPECT_EQ(refused.w.SentHeaders().GetOr("Retry-After"), "10");
  EXPECT_EQ(counter_.runs.load(), 1) << "the refused upload does not run";
  // 5000 were charged before the body and the refused 2000 were not, so 1000 remain. A second
  // charge by the middleware would leave too little.
  EXPECT_TRUE(checked(upload("s", "1000")).first.charged) << "the served upload was charged once";

  // An upload answered with an error gives its bytes back.
  counter_.status = 403;
  auto [foreign, foreign_req] = checked(upload("r", "6000"));
  ASSERT_TRUE(foreign.charged);
  EXPECT_EQ(Serve(h, std::move(foreign_req)).w.FinalStatus(), 403);
  EXPECT_TRUE(checked(upload("r", "6000")).first.charged);
  counter_.status = 200;

  // What the headers cannot tell is left to the middleware after the body.
  struct Uncharged {
    const char* what;
    http::Request r;
  } uncharged[] = {
      {"chunked", Post("/support/sendFiles", "s", "")},
      {"not an upload", Post("/support/send", "s", "", {{"Content-Length", "9000"}})},
      {"GET", WithSession(MakeRequest("GET", "/support/sendFiles", {{"Content-Length", "9000"}}), "s")},
  };
  for (auto& c : uncharged) {
    UploadCharge v = stage.upload_precheck(c.r, c.r.ctx);
    EXPECT_FALSE(v.charged || v.retry_after > 0) << c.what;
  }

  // A signed-in user over the allowance is refused unless staff; the sink
  // asks, and a verdict still marked so (an empty body) is the middleware's.
  for (const char* user : {"member", "boss"}) {
    SCOPED_TRACE(user);
    const std::string session = std::string("signed-in-") + user;
    // The first upload empties the bucket, so the next 3000 bytes are over the limit for both
    // users; unless_staff then leaves the decision to a role lookup.
    ASSERT_TRUE(checked(upload(session, "6000", user)).first.charged);
    auto [v, r] = checked(upload(session, "3000", user));
    EXPECT_TRUE(v.unless_staff);
    EXPECT_GT(v.retry_after, 0);
    EXPECT_EQ(stage.staff_of(r.ctx), std::string(user) == "boss");
    EXPECT_EQ(Serve(h, std::move(r)).w.FinalStatus(), std::string(user) == "boss" ? 200 : 429);
  }
  // Two lookups per user: one by staff_of and one by the middleware, which asks again for itself.
  EXPECT_EQ(staff_checks_.load(), 4) << "looked up only for a signed-in caller over the limit";
}

// ---- request keys ----

// A fresh folder and the database file's path in it.
class TempDir {
 public:
  std::string File() const { return (dir_.path() / "tovane.db").string(); }

 private:
  testing_support::TempDir dir_{"tovane-guards"};
};

// Runs against a real SQLite store in a fresh folder, with request keys aged by a manual clock.
// Members are destroyed in reverse order, so store_ goes before dir_, the folder its database lies
// in.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteIdempotencyStore::Open(dir_.File(), false);
    ASSERT_TRUE(s.ok());
    store_ = std::move(*s);
  }
  http::Handler Keyed(http::Handler inner) {
    RequestKeyOptions o{store_.get(), &pool_, &clock_};
    return RequestKeys(o)(std::move(inner));
  }
  TempDir dir_;
  std::unique_ptr<SqliteIdempotencyStore> store_;
  WorkPool pool_{4, "keys-test"};
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  Counter counter_;
};

TEST_F(Keys, SameKeyAndBodyAnswersTheFirstAnswerWithoutRunningAgain) {
  auto h = Keyed(counter_.Handler());
  auto key = [](const char* k) { return std::vector<std::pair<std::string, std::string>>{{"Idempotency-Key", k}}; };
  auto first = Serve(h, Post("/support/send", "s1", R"({"message":"hi"})", key("k-1")));
  auto again = Serve(h, Post("/support/send", "s1", R"({"message":"hi"})", key("k-1")));
  EXPECT_EQ(counter_.runs.load(), 1);
  EXPECT_EQ(first.w.FinalStatus(), 200);
  EXPECT_EQ(again.w.FinalStatus(), first.w.FinalStatus());
  EXPECT_EQ(again.w.Body(), first.w.Body());
  EXPECT_EQ(again.w.SentHeaders().GetOr("Content-Type"), "application/json");
  EXPECT_EQ(again.w.SentHeaders().GetOr("Idempotent-Replayed"), "true");
  EXPECT_FALSE(first.w.SentHeaders().Has("Idempotent-Replayed"));

  struct Case {
    const char* name;
    http::Request req;
    int status;
    // Counts from the start of the test, so the cases depend on their order. It begins at 1; the
    // other session and the request without a key add one each, giving 3, and refused requests
    // leave it as it is.
    int runs_after;
  };
  Case cases[] = {
      {"other body: 422", Post("/support/send", "s1", R"({"message":"ho"})", key("k-1")), 422, 1},
      {"other route: 422", Post("/support/vote", "s1", R"({"message":"hi"})", key("k-1")), 422, 1},
      {"other session: its own key", Post("/support/send", "s2", R"({"message":"hi"})", key("k-1")), 200, 2},
      {"no key: runs", Post("/support/send", "s1", R"({"message":"hi"})"), 200, 3},
      {"key too long: 400", Post("/support/send", "s1", "{}", key(std::string(256, 'k').c_str())), 400, 3},
      {"control character: 400", Post("/support/send", "s1", "{}", key("a\x01")), 400, 3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Serve(h, std::move(c.req));
    EXPECT_EQ(out.w.FinalStatus(), c.status) << out.w.Body();
    EXPECT_EQ(counter_.runs.load(), c.runs_after);
  }
  // Exactly one lifetime later the key has already expired. The body here is the one that got 422
  // above, so a 200 shows the old record is no longer compared.
  clock_.Advance(std::chrono::seconds(kKeyLifetimeSeconds));
  EXPECT_EQ(Serve(h, Post("/support/send", "s1", R"({"message":"ho"})", key("k-1"))).w.FinalStatus(), 200)
      << "after 24 h the key is new";
}

TEST_F(Keys, FailedAnswersAreNotKeptSoTheRetryRuns) {
  counter_.status = 500;
  auto h = Keyed(counter_.Handler());
  std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "k"}};
  EXPECT_EQ(Serve(h, Post("/support/create", "s", "{}", key)).w.FinalStatus(), 500);
  counter_.status = 200;
  EXPECT_EQ(Serve(h, Post("/support/create", "s", "{}", key)).w.FinalStatus(), 200);
  // Run 1 was the failed one, so the kept answer carries 2, and the third request replays it
  // without a third run.
  EXPECT_EQ(Serve(h, Post("/support/create", "s", "{}", key)).w.Body(), "{\"run\":2}");
  EXPECT_EQ(counter_.runs.load(), 2);

  // The co_return after the throw makes the lambda a coroutine, so the exception comes out when
  // the handler is awaited and not when it is called.
  http::Handler throwing = [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("store fault");
    co_return;
  };
  // t and h share the same store, so a key still held by the faulted request would show up in h as
  // a refusal.
  auto t = Keyed(throwing);
  std::vector<std::pair<std::string, std::string>> key2 = {{"Idempotency-Key", "k2"}};
  auto faulted = Serve(t, Post("/support/create", "s", "{}", key2));
  EXPECT_TRUE(faulted.fault) << "the fault goes on to the recovery middleware";
  EXPECT_EQ(Serve(h, Post("/support/create", "s", "{}", key2)).w.FinalStatus(), 200) << "and the key was released";
}

TEST_F(Keys, ConcurrentRetryWhileTheFirstRunsIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: started tells the test that the first request is inside its
  // handler, go lets that handler finish.
  bool started = false, go = false;
  std::atomic<int> runs{0};
  WorkPool handler_pool(1, "slow-op");
  http::Handler slow = [&](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    ++runs;
    // The wait runs on a pool of its own, so it blocks neither the coroutine's thread nor a worker
    // of pool_, which the middleware is given.
    co_await http::RunBlocking(handler_pool, [&] {
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      // The time limit lets the handler finish even if go is not set; the 15 seconds given to
      // RunInto are longer than it.
      cv.wait_for(lk, std::chrono::seconds(10), [&go] { return go; });
    });
    (void)w.Write("done");
  };
  auto h = Keyed(slow);
  std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "same"}};
  Outcome first;
  std::thread t([&] {
    auto r = Post("/support/send", "s", "{}", key);
    RunInto(h, r, first, std::chrono::seconds(15));
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started; }));
  }
  auto second = Serve(h, Post("/support/send", "s", "{}", key));
  EXPECT_EQ(second.w.FinalStatus(), 409);
  EXPECT_EQ(second.w.SentHeaders().GetOr("Retry-After"), "1");
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  // first is written by the other thread without a lock, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first.w.Body(), "done");
  auto third = Serve(h, Post("/support/send", "s", "{}", key));
  EXPECT_EQ(third.w.Body(), "done");
  EXPECT_EQ(runs.load(), 1);
}

TEST(Fingerprint, FormsDifferByTheirFilesContent) {
  auto form_with = [](const std::string& content) {
    http::Request r = MakeRequest("POST", "/support/sendFiles");
    r.form = std::make_shared<MultipartForm>();
    r.form->values = {{"ticket", "t1"}};
    FormFile f;
    f.field = "files";
    f.filename = "a.txt";
    f.size = static_cast<std::int64_t>(content.size());
    f.memory = content;
    r.form->files = {{"files", {f}}};
    return r;
  };
  // The two contents have the same length, name and ticket and differ in one byte, so the print
  // must cover the content itself.
  auto a = Fingerprint(form_with("abc"));
  auto b = Fingerprint(form_with("abd"));
  auto a2 = Fingerprint(form_with("abc"));
  ASSERT_TRUE(a.ok() && b.ok() && a2.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *a2);
  // Field boundaries count: moving text between fields changes the print.
  http::Request x = MakeRequest("POST", "/support/send?ab");
  // Strung together without boundaries both would end in "ab": x has it in the query, y has a in
  // the query and b in the body.
  http::Request y = MakeRequest("POST", "/support/send?a");
  y.body = "b";
  EXPECT_NE(Fingerprint(x).value(), Fingerprint(y).value());
}

}  // namespace
}  // namespace tovane::limits
