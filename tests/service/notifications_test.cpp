// The staff notifications unit on its own, over the real embedded stores:
// the chat and text each poster gets, the lookups made, the lifetime context
// the sends run with, and what a stopped unit does.
#include "service/notifications.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/lines.hpp"
#include "service_fixture.hpp"

namespace tovane::service::testbench {
namespace {

constexpr std::int64_t kChat = -100777;

class NotificationsTest : public ServiceTest {
 protected:
  std::unique_ptr<Notifications> Make(std::shared_ptr<Notifier> notifier, Context lifetime,
                                      NotificationOptions options = {kChat, 2, 16}) {
    return std::make_unique<Notifications>(*probe_, *profiles_, std::move(notifier), std::move(lifetime), options,
                                           lines_.Printer());
  }
  static std::shared_ptr<jwt::JwtAdapter> Claims(const Caller& who) {
    auto claims = std::make_shared<jwt::JwtAdapter>();
    claims->User = who.user;
    claims->Session = who.session;
    return claims;
  }
};

TEST_F(NotificationsTest, EachPosterGetsItsTextInTheStaffChat) {
  auto unit = Make(notifier_, Context::Background());
  struct Case {
    const char* name;
    Caller poster;
    std::optional<std::string> text;  // nothing sent when absent
    int identity_lookups;
  };
  const Case cases[] = {
      {"member with identity",
       {NewUser(profile::kUserRoleID, "anna@example.org", 42), "s1"},
       "Поступило новое сообщение от пользователя 42 с почтой anna@example.org",
       1},
      {"member without identity", {NewUser(profile::kUserRoleID), "s2"}, std::string(kNotifyUnregistered), 1},
      {"anonymous visitor", Visitor(), std::string(kNotifyUnregistered), 0},
      {"admin", {NewUser(profile::kAdminRoleID, "boss@example.org", 1), "s3"}, std::nullopt, 0},
      {"manager", {NewUser(profile::kManagerRoleID, "m@example.org", 2), "s4"}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent_before = notifier_->SentMessages().size();
    const int lookups_before = probe_->Calls("GetAdditionalData");
    unit->Notify(Claims(c.poster));
    ASSERT_TRUE(unit->Drain(5000ms));
    auto sent = notifier_->SentMessages();
    ASSERT_EQ(sent.size() - sent_before, c.text ? 1u : 0u);
    if (c.text) {
      EXPECT_EQ(sent.back().chat, kChat);
      EXPECT_EQ(sent.back().text, *c.text);
    }
    EXPECT_EQ(probe_->Calls("GetAdditionalData") - lookups_before, c.identity_lookups);
  }
  unit->Notify(nullptr);
  ASSERT_TRUE(unit->Drain(5000ms));
  EXPECT_EQ(notifier_->SentMessages().size(), 3u) << "null claims notify nothing";
}

// Sends run with the lifetime context, not with anything of the request:
// ending it ends a send that is under way.
TEST_F(NotificationsTest, ASendUnderWayEndsWithTheLifetimeContext) {
  auto held = std::make_shared<HeldNotifier>();
  Context lifetime = Context::Background().WithCancel();
  auto unit = Make(held, lifetime);
  unit->Notify(Claims(Visitor()));
  ASSERT_TRUE(held->WaitEntered(1));
  EXPECT_FALSE(unit->Drain(20ms)) << "the send is still held";
  lifetime.Cancel();
  EXPECT_TRUE(unit->Drain(5000ms));
  EXPECT_EQ(held->Cancelled(), 1);
  held->Release();  // a send that missed the cancellation must not hold the pool's shutdown
}

TEST_F(NotificationsTest, FailedSendsAndDropsAreReportedAsLines) {
  auto held = std::make_shared<HeldNotifier>();
  auto unit = Make(held, Context::Background(), NotificationOptions{kChat, 1, 1});
  unit->Notify(Claims(Visitor()));  // holds the one thread
  ASSERT_TRUE(held->WaitEntered(1));
  unit->Notify(Claims(Visitor()));  // waits in the queue
  unit->Notify(Claims(Visitor()));  // finds it full
  EXPECT_EQ(lines_.Count("CAN NOT NOTIFY notification queue is full"), 1u);
  held->Release();
  EXPECT_TRUE(held->WaitEntered(2));
  EXPECT_TRUE(unit->Drain(5000ms));

  unit->Stop();
  unit->Notify(Claims(Visitor()));
  EXPECT_EQ(lines_.Count("CAN NOT NOTIFY notification queue is full"), 2u) << "a stopped unit queues nothing";

  notifier_->fail_ = true;
  auto failing = Make(notifier_, Context::Background());
  failing->Notify(Claims(Visitor()));
  ASSERT_TRUE(failing->Drain(5000ms));
  EXPECT_EQ(lines_.Count("CAN NOT NOTIFY telegram: 502 Bad Gateway"), 1u);
}

// Standard output into a file of the test for as long as it lives.
class StdoutToFile {
 public:
  StdoutToFile() {
    char name[] = "/tmp/notify-lines-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits, at most `limit`, until it holds `n` lines.
  bool WaitLines(std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Lines().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// The lines a notification prints (a member whose identity cannot be read)
// reach standard output, each once and whole, whether the unit goes on
// running or is stopped right after the posts, with many posts at once from
// several threads.
TEST_F(NotificationsTest, ItsStandardOutputLinesAreAllWrittenWhileRunningAndWhenStopped) {
  struct Case {
    const char* name;
    std::size_t posts;
    std::size_t threads;  // of the unit
    bool stop;            // stopped right after the posts, without waiting
  };
  const Case cases[] = {
      {"one post, unit keeps running", 1, 2, false},
      {"many posts, unit keeps running", 300, 2, false},
      {"one post, stopped at once", 1, 2, true},
      {"many posts, stopped at once", 300, 2, true},
      {"many posts on one thread, stopped at once", 300, 1, true},
  };
  const Caller member{NewUser(profile::kUserRoleID), "s1"};  // no identity record
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines, after_end;
    bool drained = true, in_time = true;
    {
      // Failures are reported once standard output is back.
      StdoutToFile out;
      auto unit = std::make_unique<Notifications>(*probe_, *profiles_, nullptr, Context::Background(),
                                                  NotificationOptions{kChat, c.threads, 1'000},
                                                  [](const std::string& line) { lines::Write(line); });
      std::vector<std::thread> posters;
      for (std::size_t t = 0; t < 3; ++t)
        posters.emplace_back([&, t] {
          for (std::size_t i = t; i < c.posts; i += 3) unit->Notify(Claims(member));
        });
      for (auto& p : posters) p.join();
      if (c.stop) {
        unit->Stop();
      } else {
        drained = unit->Drain(5000ms);
        in_time = out.WaitLines(c.posts, 5000ms);
      }
      lines = out.Lines();
      unit.reset();
      after_end = out.Lines();
    }
    EXPECT_TRUE(drained);
    EXPECT_TRUE(in_time) << "the lines did not come out while the unit ran";
    ASSERT_EQ(lines.size(), c.posts);
    for (const auto& line : lines) EXPECT_EQ(line, lines.front());
    EXPECT_EQ(lines.front().rfind("CAN NOT NOTIFY ", 0), 0u) << lines.front();
    EXPECT_NE(lines.front(), "CAN NOT NOTIFY notification queue is full");
    EXPECT_EQ(after_end.size(), c.posts) << "nothing more after the unit ends";
  }
}

}  // namespace
}  // namespace tovane::service::testbench
