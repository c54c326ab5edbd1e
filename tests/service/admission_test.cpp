// Caller admission on its own, over the real embedded stores: which caller
// reaches which ticket, who counts as staff, and the value form the upload
// routes use.
#include "service/admission.hpp"

#include "service_fixture.hpp"
#include "support/forwarding_profile_store.hpp"

namespace tovane::service::testbench {
namespace {

using ::testing::ElementsAre;

// Both helpers below return this on admission, so one expected number can check the throwing form
// and the value form alike.
constexpr int kAdmitted = 200;

class AdmissionTest : public ServiceTest {
 protected:
  // 200 when admitted, else the status the recovery middleware answers.
  template <class F>
  static int Outcome(F&& check) {
    // Only the two refusals are translated. An exception of another type escapes and fails the
    // test, so it cannot pass as a refusal.
    try {
      check();
      return kAdmitted;
    } catch (const profile::Unauthenticated&) {
      return 401;
    } catch (const profile::Forbidden&) {
      return 403;
    }
  }
  static int StatusOfCheck(const Status& st) {
    if (st) return kAdmitted;
    if (st.error().Is(ErrorKind::kUnauthenticated)) return 401;
    if (st.error().Is(ErrorKind::kForbidden)) return 403;
    // No table row expects 500, so a refusal with another error kind fails the comparison.
    return 500;
  }
};

TEST_F(AdmissionTest, WhoReachesWhichTicket) {
  Admission admission(*probe_, *profiles_);
  const Caller visitor = Visitor();
  const Caller member = Member();
  const Caller other_member = Member();
  // The ID has no stored profile, so no role can be found for it, yet the caller can still open a
  // ticket and own it.
  const Caller no_profile{"6081dddd39ea90352d9e67d9", model::NewID()};  // role lookup fails
  const Caller other_role{NewUser("6081aaaa39ea90352d9e67d9"), model::NewID()};

  const std::string visitor_ticket = NewTicket(visitor);
  const std::string member_ticket = NewTicket(member);
  const std::string no_profile_ticket = NewTicket(no_profile);
  const std::string closed_ticket = NewTicket(visitor, "closed one");
  // `Outcome::kOk` is the service's type, not the fixture's function of the same name: a name in
  // front of `::` is looked up only among types and namespaces. The stored state is checked next,
  // so the closed-ticket cases really run on a closed ticket.
  ASSERT_EQ(svc_->CloseTicket(ContextOf(visitor), CloseTicketReq{closed_ticket}).outcome, Outcome::kOk);
  ASSERT_EQ(StoredTicket(closed_ticket).State, model::kStateClose);

  struct Case {
    const char* name;
    Context ctx;
    std::string ticket;
    // One number for both calls, because the throwing and the value form must agree.
    int ticket_check;  // AdmitTicket and Check
    int staff_check;   // RequireStaff
  };
  // The staff check gives 401 to a caller without a user and 403 to a user without a staff role.
  // Without a user a ticket belongs to the session; with one it belongs to the user, whatever the
  // session, so a member in the visitor's session is refused the visitor's ticket. For a visitor,
  // an unknown ticket is refused with the same 403 as a foreign one. Staff pass even for an
  // unknown ticket, since their role alone decides.
  const Case cases[] = {
      {"no session", NoSession(), visitor_ticket, 401, 401},
      {"visitor, own session's ticket", ContextOf(visitor), visitor_ticket, 200, 401},
      {"visitor, own closed ticket", ContextOf(visitor), closed_ticket, 200, 401},
      {"visitor, a member's ticket", ContextOf(visitor), member_ticket, 403, 401},
      {"visitor, unknown ticket", ContextOf(visitor), model::NewID(), 403, 401},
      {"another session of no user", ContextOf(Visitor()), visitor_ticket, 403, 401},
      {"member, own ticket", ContextOf(member), member_ticket, 200, 403},
      {"member, own ticket from a new session", ContextOf({member.user, model::NewID()}), member_ticket, 200, 403},
      {"member, another member's ticket", ContextOf(other_member), member_ticket, 403, 403},
      {"member, a visitor's ticket", ContextOf(member), visitor_ticket, 403, 403},
      {"member in the visitor's session, visitor's ticket", ContextOf({member.user, visitor.session}), visitor_ticket,
       403, 403},
      {"user without profile, own ticket", ContextOf(no_profile), no_profile_ticket, 200, 403},
      {"user without profile, foreign ticket", ContextOf(no_profile), member_ticket, 403, 403},
      {"other role, foreign ticket", ContextOf(other_role), member_ticket, 403, 403},
      {"admin, any ticket", ContextOf(Staff(profile::kAdminRoleID)), member_ticket, 200, 200},
      {"manager, a closed ticket", ContextOf(Staff(profile::kManagerRoleID)), closed_ticket, 200, 200},
      {"staff, unknown ticket", ContextOf(Staff()), model::NewID(), 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome([&] { admission.AdmitTicket(c.ctx, c.ticket); }), c.ticket_check);
    EXPECT_EQ(StatusOfCheck(admission.Check(c.ctx, c.ticket)), c.ticket_check);
    EXPECT_EQ(Outcome([&] { admission.RequireStaff(c.ctx); }), c.staff_check);
  }
}

// A profile store whose role lookups fail (the store is unreachable): the
// admission fails closed, staff included, and tickets are still admitted by
// ownership.
class FailingRoleLookups final : public testing_support::ForwardingProfileStore {
 public:
  using ForwardingProfileStore::ForwardingProfileStore;
  Result<std::string> GetProfileRole(const Context&, const std::string&) override {
    ++lookups;
    return Error(ErrorKind::kUnavailable, "profile store unreachable");
  }
  // Lets the test show that the role was really asked for, so the refusals come from the failing
  // lookup.
  std::atomic<int> lookups{0};
};

TEST_F(AdmissionTest, AFailingRoleLookupAdmitsNobodyAsStaff) {
  FailingRoleLookups failing(*profiles_);
  Admission admission(*probe_, failing);
  const Caller admin = Staff(profile::kAdminRoleID);
  const Caller member = Member();
  const std::string member_ticket = NewTicket(member);
  const std::string admin_ticket = NewTicket(admin);

  // The store's kUnavailable reaches the caller as a plain 403 and not as a server error.
  EXPECT_EQ(Outcome([&] { admission.RequireStaff(ContextOf(admin)); }), 403);
  EXPECT_EQ(Outcome([&] { admission.AdmitTicket(ContextOf(admin), member_ticket); }), 403)
      << "a member's ticket is not opened to a caller whose role is unknown";
  // When the role cannot be read the check goes on to ownership, so an admin still reaches a
  // ticket of their own.
  EXPECT_EQ(Outcome([&] { admission.AdmitTicket(ContextOf(admin), admin_ticket); }), 200) << "own ticket";
  EXPECT_EQ(Outcome([&] { admission.AdmitTicket(ContextOf(member), member_ticket); }), 200);
  // A lower bound only: the test needs proof that lookups happened and does not fix how many.
  EXPECT_GE(failing.lookups.load(), 2);

  // The control: the same admin and tickets with a working store are admitted, so the refusals
  // above are due to the lookup alone.
  Admission working(*probe_, *profiles_);  // the same callers with the store answering
  EXPECT_EQ(Outcome([&] { working.RequireStaff(ContextOf(admin)); }), 200);
  EXPECT_EQ(Outcome([&] { working.AdmitTicket(ContextOf(admin), member_ticket); }), 200);
}

// Staff is admitted on its role alone; a visitor never needs a role; a member
// is looked up once by role, then by ownership.
TEST_F(AdmissionTest, LookupsMadeForEachKindOfCaller) {
  Admission admission(*probe_, *profiles_);
  const Caller visitor = Visitor();
  const Caller member = Member();
  const std::string visitor_ticket = NewTicket(visitor);
  const std::string member_ticket = NewTicket(member);

  struct Case {
    const char* name;
    Caller who;
    std::string ticket;
    // Expected growth of the two ownership lookups: by session for a caller without a user, by
    // user for a member, and neither for staff.
    int by_session, by_user;
  };
  const Case cases[] = {
      {"visitor", visitor, visitor_ticket, 1, 0},
      {"member", member, member_ticket, 0, 1},
      {"staff", Staff(), member_ticket, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe's counters are cumulative, so they are read just before the check and only the
    // difference is compared.
    const int sess_before = probe_->Calls("GetTicket4Sess");
    const int user_before = probe_->Calls("GetTicket4User");
    EXPECT_THAT(admission.Check(ContextOf(c.who), c.ticket), IsOk());
    EXPECT_EQ(probe_->Calls("GetTicket4Sess") - sess_before, c.by_session);
    EXPECT_EQ(probe_->Calls("GetTicket4User") - user_before, c.by_user);
  }
}

// A store that cannot answer the ownership lookup refuses the caller; it
// never lets one through.
TEST_F(AdmissionTest, AFailedOwnershipLookupRefuses) {
  Admission admission(*probe_, *profiles_);
  const Caller visitor = Visitor();
  const Caller member = Member();
  const std::string visitor_ticket = NewTicket(visitor);
  const std::string member_ticket = NewTicket(member);
  // Set to fail only after the tickets exist, so both callers do own what they ask for and the
  // refusal can only come from the lookup.
  probe_->Fail("GetTicket4Sess");
  probe_->Fail("GetTicket4User");
  // The store's failure is reported as kForbidden, so the caller cannot tell it from a ticket that
  // is not theirs.
  EXPECT_THAT(admission.Check(ContextOf(visitor), visitor_ticket), ErrorIs(ErrorKind::kForbidden));
  EXPECT_THAT(admission.Check(ContextOf(member), member_ticket), ErrorIs(ErrorKind::kForbidden));
  EXPECT_THAT(admission.Check(ContextOf(Staff()), member_ticket), IsOk()) << "staff needs no ownership lookup";
}

TEST(StaffRoleTest, OnlyAdminAndManagerAreStaff) {
  std::vector<std::string> staff;
  // The match is exact: a capital letter, a trailing space or a longer word is not staff, and
  // neither is an empty role.
  for (std::string_view role : {"admin", "manager", "user", "", "Admin", "admin ", "managers"}) {
    if (IsStaffRole(role)) staff.emplace_back(role);
  }
  EXPECT_THAT(staff, ElementsAre("admin", "manager"));
}

}  // namespace
}  // namespace tovane::service::testbench
