// The staff notifications unit on its own, over the real embedded stores:
// the chat and text each poster gets, the lookups made, the lifetime context
// the sends run with, and what a stopped unit does.
#include "service/notifications.hpp"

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

}  // namespace
}  // namespace tovane::service::testbench
