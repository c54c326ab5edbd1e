/*
 * Holds one set of expectations for a profile store, run against whatever adapters the
 * parameterised suite is instantiated with. SetUp makes a harness and a tag; a test then plants
 * documents through the harness, gets a store handle from Connect, calls it and checks both the
 * result and the entries collected in events_. Connect also seeds roles, so stored roles have to
 * be planted before it. The listening tests run ListenProfile on a second thread, which hands its
 * messages to the test through the one-slot TestQueue. The store handle is released before the
 * harness it came from.
 */
#include "profile_behaviour.hpp"

#include <gmock/gmock.h>

#include <boost/json.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "profile/events.hpp"
#include "profile/object_id.hpp"

namespace tovane::profile::behaviour {

namespace bj = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Helpers

std::string AdapterName(const ::testing::TestParamInfo<Adapter>& info) { return info.param.name; }

// Hands one message over and waits until a reader has taken it, so a true result means delivered,
// not just queued. The slot holds a single message: a second sender waits for it to become free.
// When the context ends first, the result is false.
bool TestQueue::Send(const Context& ctx, std::string bytes) {
  // The callback takes the mutex before it notifies. Without that, a cancellation could fall
  // between a waiter's check of the context and its going to sleep, and the wake-up would be lost.
  // As wake is declared before lk, the lock is released first on return, so a callback that waits
  // for the mutex can go on.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !slot_ || ctx.Done(); });
  // An ended context wins even when the slot is free, so nothing new is offered after
  // cancellation.
  if (ctx.Done()) return false;
  slot_ = std::move(bytes);
  std::uint64_t mine = ++offered_;
  // Senders and readers wait on the same condition variable, so every waiter is woken and checks
  // its own condition again.
  cv_.notify_all();
  cv_.wait(lk, [&] { return taken_ >= mine || ctx.Done(); });
  // Looked at before the cancellation: a message taken just as the context ended counts as
  // delivered and isn't withdrawn.
  if (taken_ >= mine) return true;
  slot_.reset();  // not taken: withdrawn
  return false;
}

// Waits up to the timeout for a message and gives nullopt when none comes. Taking one empties the
// slot and counts taken_ up, and the notification lets the waiting Send return.
std::optional<std::string> TestQueue::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return slot_.has_value(); })) return std::nullopt;
  std::string v = std::move(*slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return v;
}

namespace {

constexpr std::int64_t kMar5Ms = 1'614'902'400'000;  // 2021-03-05T00:00:00Z
constexpr std::int64_t kDayMs = 86'400'000;

// Rounds down for times before the epoch too. Plain division rounds towards zero, so -1 ns would
// give 0; the correction makes it -1. A whole -1,000,000 ns has no remainder and stays -1.
std::int64_t Ms(model::Time t) { return t.ns / 1'000'000 - (t.ns % 1'000'000 < 0 ? 1 : 0); }
model::Time AtMs(std::int64_t ms) { return model::Time::FromMillis(ms); }
std::int64_t WallMs() {
  // The cast drops the part below a millisecond. A reading taken before a call is thus no later
  // than the real time, and the checks that a stamp lies between two readings hold at the same
  // precision as Ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the wall clock has moved past the current millisecond, so that
// the next "now" of the store differs from the last one (an update that sets
// updated_at to the value it already has changes nothing there).
void WaitForNextMillisecond() {
  const std::int64_t start = WallMs();
  // The limit is measured on the steady clock, so the loop ends after a second even if the wall
  // clock stands still.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (WallMs() == start && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

// A 24-digit identifier that sorts by `n` (tests that need a known order).
std::string OrderedId(unsigned n) {
  char buf[32];
  // Sixteen fixed digits and eight hex digits filled up with zeros make 24. The fill is what makes
  // text order equal to number order: 9 ends in 00000009 and 10 in 0000000a.
  std::snprintf(buf, sizeof buf, "6100000000000000%08x", n);
  return buf;
}

bool IsLowerHex24(const std::string& s) { return std::regex_match(s, std::regex("^[0-9a-f]{24}$")); }

// The ID stays empty, so inserting this profile makes the store choose one. Tests that need a
// known identifier set it afterwards.
Profile SampleProfile() {
  Profile p;
  p.Name = {"Ирина", "Петровна", "Смирнова"};
  p.Avatar = {"min.png", "orig.png"};
  p.Sex = 2;
  p.Country = "RU";
  // The 123 at the end is a part of a second, so a store that keeps whole seconds fails the
  // comparison.
  p.BDay = AtMs(631'152'000'123);
  p.Address = "Тверская 1";
  // False on purpose: InsertProfile is expected to turn it into true, which a sample that already
  // had true couldn't show.
  p.IsAcceptMailing = false;
  p.TariffID = "basic";
  p.IsDeleted = false;
  p.RoleId = std::string(kUserRoleID);
  return p;
}

// Compares the stored form of two profiles (times at millisecond precision).
void ExpectSameStored(const Profile& got, const Profile& want) {
  // Uses EXPECT throughout, so one run lists all the fields that differ. A field added to the
  // profile needs a line here as well, or the tests that look for unwanted changes won't notice
  // it.
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Name.First, want.Name.First);
  EXPECT_EQ(got.Name.Second, want.Name.Second);
  EXPECT_EQ(got.Name.Last, want.Name.Last);
  EXPECT_EQ(got.Avatar.Minified, want.Avatar.Minified);
  EXPECT_EQ(got.Avatar.Origin, want.Avatar.Origin);
  EXPECT_EQ(got.Sex, want.Sex);
  EXPECT_EQ(got.Country, want.Country);
  EXPECT_EQ(Ms(got.BDay), Ms(want.BDay));
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.IsAcceptMailing, want.IsAcceptMailing);
  EXPECT_EQ(got.TariffID, want.TariffID);
  EXPECT_EQ(got.IsDeleted, want.IsDeleted);
  EXPECT_EQ(Ms(got.CreatedAt), Ms(want.CreatedAt));
  EXPECT_EQ(Ms(got.UpdatedAt), Ms(want.UpdatedAt));
  EXPECT_EQ(got.RoleId, want.RoleId);
}

std::vector<std::string> Keys(const bj::object& o) {
  std::vector<std::string> k;
  // Boost.JSON keeps the members of an object in the order they were parsed, so the result also
  // shows the order in the message text.
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

std::vector<std::string> Ids(const std::vector<ProfileListResult>& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.ID);
  return ids;
}

// Reads an RFC 3339 text with a numeric offset or "Z" into milliseconds since
// the epoch (fraction digits beyond the third must be zero).
std::optional<std::int64_t> ParseRfc3339Ms(const std::string& s) {
  std::smatch m;
  // Groups 1 to 6 are date and time, 7 the fraction, 8 the zone, and 9 to 11 the sign, hours and
  // minutes of an offset. The pattern checks the shape, not the ranges. It is static so that it is
  // compiled once.
  static const std::regex re(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|([+-])(\d\d):(\d\d))$)");
  if (!std::regex_match(s, m, re)) return std::nullopt;
  auto num = [&](int i) { return std::stoll(m[i].str()); };
  std::int64_t y = num(1), mo = num(2), d = num(3);
  // Days from civil (proleptic Gregorian).
  y -= mo <= 2;
  // With January and February counted to the year before, a year starts in March and its leap day
  // comes last. Years are grouped in eras of 400, which have 146097 days each; the 399 makes the
  // division round down for negative years.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Counts days from 1 March, so 5 March gives 4. For 2021 the era is 5 and the year in it 21.
  std::int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves the origin to 1 January 1970. For 2021-03-05 this is 5 * 146097 + 7674 - 719468 = 18691
  // days, which at midnight gives 1,614,902,400,000 ms, the value of kMar5Ms.
  std::int64_t days = era * 146097 + doe - 719468;
  std::int64_t ms = ((days * 24 + num(4)) * 60 + num(5)) * 60'000 + num(6) * 1000;
  if (m[7].matched) {
    // Nine zeros are appended so that the digits can be cut at fixed places. "5" becomes 500 ms;
    // "1234" leaves "400000" behind the third digit and is refused, since rounding would hide a
    // value finer than a millisecond.
    std::string frac = m[7].str() + "000000000";
    if (frac.substr(3, 6) != "000000") return std::nullopt;
    ms += std::stoll(frac.substr(0, 3));
  }
  if (m[8].str() != "Z") {
    std::int64_t off = (num(10) * 60 + num(11)) * 60'000;
    // A plus sign means local time is ahead of UTC, so the offset is taken off: 03:00+03:00 is
    // 00:00Z. With a minus sign it is added.
    ms -= m[9].str() == "+" ? off : -off;
  }
  return ms;
}

}  // namespace

void ProfileBehaviour::SetUp() {
  // Made anew for each test, so a test doesn't see the roles and profiles that another one planted
  // through its harness.
  harness_ = GetParam().make();
  ASSERT_NE(harness_, nullptr);
  // Goes into the e-mail addresses of planted accounts, so a search for the tag finds the
  // addresses of this test and no others.
  tag_ = NewObjectId();
}

void ProfileBehaviour::TearDown() {
  // The handle was made by the harness, so it goes first, while the harness still exists.
  store_.reset();
  harness_.reset();
}

// Opens a store over the data held by the harness. The result of connecting is left in
// connect_status_ for the test to check, not checked here. A second call stands for a restart and
// ends the handle of the first, so a reference from an earlier call must not be used afterwards.
LayerMongoDb& ProfileBehaviour::Connect() {
  store_.reset();
  store_ = harness_->Connect(logger_, connect_status_);
  // The function returns a reference, so an ASSERT, which returns without a value, can't be used.
  // The exception makes the test fail instead.
  if (!store_) throw std::runtime_error("the adapter gave no store handle");
  return *store_;
}

void ProfileBehaviour::Put(const Profile& p, bool with_role_id) {
  // Writes through the harness, not through InsertProfile, so the times and the mailing flag are
  // stored as given. Without the role id the field is missing from the document, which is not the
  // same as an empty one. A failed ASSERT leaves this helper but not the test that called it.
  Status s = harness_->PutProfileDocument(p, with_role_id);
  ASSERT_TRUE(s) << s.error().message;
}

// ---------------------------------------------------------------------------
// Connection and roles

TEST_P(ProfileBehaviour, ConnectSeedsTheStandardRolesInOrderOnAnEmptyStore) {
  LayerMongoDb& s = Connect();
  EXPECT_TRUE(connect_status_) << connect_status_.error().message;
  auto roles = s.GetRoles(ctx_);
  ASSERT_TRUE(roles) << roles.error().message;
  ASSERT_EQ(roles->size(), 3u);
  struct Want {
    std::string_view id, name, description;
    std::size_t description_bytes;
  };
  // The byte counts pin the UTF-8 form of the texts. A Cyrillic letter takes two bytes, so the
  // first description, with 13 and 7 letters and a blank, has 2 * 20 + 1 = 41.
  const Want want[] = {
      {kAdminRoleID, "admin", "Администратор сервиса", 41},
      {kManagerRoleID, "manager", "Менеджер сервиса", 31},
      {kUserRoleID, "user", "Пользователь сервиса", 39},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ((*roles)[i].ID, want[i].id);
    EXPECT_EQ((*roles)[i].Name, want[i].name);
    EXPECT_EQ((*roles)[i].Description, want[i].description);
    EXPECT_EQ((*roles)[i].Description.size(), want[i].description_bytes);
  }
  EXPECT_EQ(events_->Count("InfoDalConnected"), 1u);
  EXPECT_EQ(events_->Count("ErrorInitRole"), 0u);

  // A second start over the same data inserts nothing and reports no role event.
  events_->Clear();
  // Connects again over the same harness, so the roles of the first start are still there. The
  // reference s is no longer valid from here on.
  LayerMongoDb& again = Connect();
  EXPECT_TRUE(connect_status_);
  auto after = again.GetRoles(ctx_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 3u);
  for (const char* ev : {"ErrorInitRole", "ErrorInsertRole", "ErrorGetRole", "ErrorGetRoles"})
    EXPECT_EQ(events_->Count(ev), 0u) << ev;
}

TEST_P(ProfileBehaviour, SeedingKeepsStoredRolesAndAddsTheMissingOnes) {
  struct Case {
    const char* name;
    std::vector<Role> stored;
    std::vector<std::pair<std::string, std::string>> want;  // (id, name) in stored order
  };
  // Seeding goes by identifier, not by name: the manager id under the name "supervisor" counts as
  // present and keeps its name. Missing roles are added behind the stored ones, admin before user,
  // and a role outside the standard three is left alone.
  const std::vector<Case> cases = {
      {"only manager present",
       {{std::string(kManagerRoleID), "manager", "Менеджер сервиса"}},
       {{std::string(kManagerRoleID), "manager"},
        {std::string(kAdminRoleID), "admin"},
        {std::string(kUserRoleID), "user"}}},
      {"manager id under another name",
       {{std::string(kManagerRoleID), "supervisor", "renamed by the site"}},
       {{std::string(kManagerRoleID), "supervisor"},
        {std::string(kAdminRoleID), "admin"},
        {std::string(kUserRoleID), "user"}}},
      {"an extra role beside all three",
       {{"0123456789abcdef01234567", "auditor", ""},
        {std::string(kAdminRoleID), "admin", "x"},
        {std::string(kManagerRoleID), "manager", "y"},
        {std::string(kUserRoleID), "user", "z"}},
       {{"0123456789abcdef01234567", "auditor"},
        {std::string(kAdminRoleID), "admin"},
        {std::string(kManagerRoleID), "manager"},
        {std::string(kUserRoleID), "user"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own data, so the harness from SetUp is replaced. The old handle has to
    // go before the harness it belongs to.
    store_.reset();
    harness_ = GetParam().make();
    // Has to come before Connect, because connecting is what adds the missing roles.
    ASSERT_TRUE(harness_->PutRoles(c.stored));
    LayerMongoDb& s = Connect();
    EXPECT_TRUE(connect_status_);
    EXPECT_EQ(events_->Count("ErrorInitRole"), 0u);
    auto roles = s.GetRoles(ctx_);
    ASSERT_TRUE(roles);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Role& r : *roles) got.emplace_back(r.ID, r.Name);
    EXPECT_EQ(got, c.want);
    // The kept name is what GetProfileRole reports for that identifier.
    Profile p = SampleProfile();
    p.ID = OrderedId(1);
    p.RoleId = std::string(kManagerRoleID);
    Put(p);
    auto name = s.GetProfileRole(ctx_, p.ID);
    ASSERT_TRUE(name);
    // The first two cases have the manager role in front and expect its stored name, "manager" or
    // "supervisor". The third starts with the auditor, so the expectation falls back to "manager".
    EXPECT_EQ(*name, c.want.front().first == kManagerRoleID ? c.want.front().second : "manager");
  }
}

TEST_P(ProfileBehaviour, GetProfileRoleFollowsTheProfilesRole) {
  LayerMongoDb& s = Connect();
  struct Case {
    const char* name;
    std::optional<std::string> role_id;  // nullopt: no role_id in the document
    bool put = true;
    std::string want;
    std::optional<ErrorKind> error;
  };
  // A profile without a role is no error: a missing and an empty role_id both give an empty name.
  // An identifier that leads nowhere is one, whether it is that of the profile or that of the
  // role.
  const std::vector<Case> cases = {
      {"unknown profile", std::string(kUserRoleID), false, "", ErrorKind::kNotFound},
      {"no role_id", std::nullopt, true, "", std::nullopt},
      {"empty role_id", std::string(""), true, "", std::nullopt},
      {"manager", std::string(kManagerRoleID), true, "manager", std::nullopt},
      {"admin", std::string(kAdminRoleID), true, "admin", std::nullopt},
      {"user", std::string(kUserRoleID), true, "user", std::nullopt},
      {"role that does not exist", std::string("ffffffffffffffffffffffff"), true, "", ErrorKind::kNotFound},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = SampleProfile();
    p.ID = OrderedId(++n);
    if (c.put) {
      p.RoleId = c.role_id.value_or("");
      // The profile is written with or without the field, depending on whether the case has a
      // value; value_or alone would make the two cases the same.
      Put(p, c.role_id.has_value());
    }
    events_->Clear();
    auto got = s.GetProfileRole(ctx_, p.ID);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.error);
      EXPECT_EQ(got.error().message, kNoDocuments);
      // Both failures carry the same kind and text, so the event is what tells them apart:
      // ErrorGetRole when the profile exists but its role doesn't, ErrorGetProfile when there is
      // no profile.
      EXPECT_EQ(events_->Count(c.put ? "ErrorGetRole" : "ErrorGetProfile"), 1u);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(events_->Count("ErrorGetProfile") + events_->Count("ErrorGetRole"), 0u);
    }
  }
}

TEST_P(ProfileBehaviour, GetRoleOfAMissingIdentifierIsEmptyAndNotFound) {
  LayerMongoDb& s = Connect();
  events_->Clear();
  auto r = s.GetRole(ctx_, "5f0000000000000000000000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoDocuments);
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(events_->Count("ErrorGetRole"), 1u);

  // A stored role is read as well, so a GetRole that finds nothing at all can't pass.
  auto manager = s.GetRole(ctx_, std::string(kManagerRoleID));
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->Name, "manager");
  EXPECT_EQ(manager->Description, "Менеджер сервиса");
}

TEST_P(ProfileBehaviour, InsertRoleMakesAnIdentifierAndRefusesADuplicate) {
  LayerMongoDb& s = Connect();
  auto made = s.InsertRole(ctx_, Role{"", "auditor", "Аудитор"});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(IsLowerHex24(*made)) << *made;
  auto read = s.GetRole(ctx_, *made);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "auditor");
  EXPECT_EQ(read->Description, "Аудитор");

  auto given = s.InsertRole(ctx_, Role{"0000000000000000000000aa", "support", ""});
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "0000000000000000000000aa");

  // Tries both a seeded identifier and one the store made itself. The name differs from the stored
  // one, so an insert that overwrote instead of refusing would show in the list below.
  for (const std::string& dup : {std::string(kAdminRoleID), *made}) {
    SCOPED_TRACE(dup);
    events_->Clear();
    auto again = s.InsertRole(ctx_, Role{dup, "other", ""});
    EXPECT_FALSE(again);
    EXPECT_EQ(events_->Count("ErrorInsertRole"), 1u);
  }
  auto roles = s.GetRoles(ctx_);
  ASSERT_TRUE(roles);
  // Three seeded roles and the two added here; the refused duplicates add none.
  ASSERT_EQ(roles->size(), 5u);
  EXPECT_EQ((*roles)[0].Name, "admin");  // the duplicate changed nothing
  EXPECT_EQ((*roles)[3].ID, *made);      // natural order: insertion order
  EXPECT_EQ((*roles)[4].ID, *given);
}

TEST_P(ProfileBehaviour, PingAndDisconnectReportTheirEvents) {
  LayerMongoDb& s = Connect();
  events_->Clear();
  auto delay = s.Ping(ctx_);
  ASSERT_TRUE(delay);
  // Zero is allowed, as a ping may take less than one unit of the delay.
  EXPECT_GE(*delay, 0);
  EXPECT_EQ(events_->Count("InfoDalPing"), 1u);

  // Every entry of the store carries the options (the password left out).
  auto entries = events_->Entries();
  ASSERT_FALSE(entries.empty());
  std::vector<std::string> names;
  for (const auto& f : entries.back().fields) names.push_back(f.name);
  // A superset check lets an entry carry further fields. The last entry is that of the ping, which
  // is why Delay is among the names.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"DalName", "URI", "DbTable", "Collections", "Delay"}));
  for (const auto& f : entries.back().fields)
    if (f.name == "URI") EXPECT_EQ(std::string(f.value.as_string()).find("secret"), std::string::npos);

  events_->Clear();
  (void)s.DisconnectFromDb();
  EXPECT_EQ(events_->Count("InfoDalDisconnected"), 1u);
}

TEST_P(ProfileBehaviour, AnEndedContextFailsOperationsWithoutTouchingData) {
  LayerMongoDb& s = Connect();
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  Profile p = SampleProfile();  // of the user role: listed below if it had been written
  EXPECT_FALSE(s.InsertProfile(ended, p));
  EXPECT_FALSE(s.GetProfileRole(ended, OrderedId(1)));
  EXPECT_FALSE(s.GetRoles(ended));
  // Uses the live ctx_, since a listing under the ended context would fail by itself and show
  // nothing about the data. The default request has no filter that could hide a written profile.
  auto list = s.GetProfileList(ctx_, GetProfileList{});
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
}

// ---------------------------------------------------------------------------
// Profiles

TEST_P(ProfileBehaviour, InsertProfileMakesAnIdForcesMailingAndStampsTimes) {
  LayerMongoDb& s = Connect();
  Profile p = SampleProfile();
  // The two clock readings enclose the call, so the stamps can be checked without knowing their
  // exact value.
  std::int64_t before = WallMs();
  auto id = s.InsertProfile(ctx_, p);
  std::int64_t after = WallMs();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(IsLowerHex24(*id)) << *id;
  EXPECT_EQ(p.ID, *id);  // the caller's record is changed
  EXPECT_TRUE(p.IsAcceptMailing);
  EXPECT_GE(Ms(p.CreatedAt), before);
  EXPECT_LE(Ms(p.CreatedAt), Ms(p.UpdatedAt));
  EXPECT_LE(Ms(p.UpdatedAt), after);

  auto got = s.GetProfile(ctx_, *id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  // The store has written the identifier, the flag and the times into p, so p is now the expected
  // record and nothing needs to be adjusted.
  ExpectSameStored(**got, p);
  EXPECT_TRUE((*got)->IsAcceptMailing);

  // A given identifier is kept; inserting it twice fails.
  Profile q = SampleProfile();
  q.ID = OrderedId(7);
  auto kept = s.InsertProfile(ctx_, q);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, OrderedId(7));
  events_->Clear();
  Profile dup = SampleProfile();
  // The same identifier as q, in a separate record, because InsertProfile changes the record it is
  // given.
  dup.ID = OrderedId(7);
  auto again = s.InsertProfile(ctx_, dup);
  EXPECT_FALSE(again);
  EXPECT_EQ(events_->Count("ErrorInsertProfile"), 1u);
}

TEST_P(ProfileBehaviour, GetProfileOfAnUnknownIdIsNoneWithoutError) {
  LayerMongoDb& s = Connect();
  events_->Clear();
  auto got = s.GetProfile(ctx_, OrderedId(99));
  // The result has two layers: the outer one says that the call worked, the inner optional that a
  // profile was found. An unknown identifier is a success with an empty optional here, unlike in
  // GetProfileRole, where it is an error.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(events_->Count("ErrorGetProfile"), 0u);
}

TEST_P(ProfileBehaviour, EachUpdateSetsItsFieldsAndUpdatedAtOnly) {
  LayerMongoDb& s = Connect();
  // Each case pairs the call with its expected effect on a copy of the stored profile. Comparing
  // whole records then also shows a field that was changed but should not have been.
  struct Case {
    const char* name;
    std::function<Status(LayerMongoDb&, const Context&, const std::string&)> apply;
    std::function<void(Profile&)> expect;  // the change on the stored profile
  };
  // The country case fills in an address that must not reach the store. Empty name parts are
  // skipped, so giving just the last name keeps the other two. The avatar is replaced as a whole:
  // its empty origin overwrites "orig.png".
  const std::vector<Case> cases = {
      {"country",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.Country = "KZ";
         u.Address = "must not be written";
         return st.UpdateProfileCountry(c, u);
       },
       [](Profile& p) { p.Country = "KZ"; }},
      {"name, last part only",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.Name.Last = "Кузнецова";
         return st.UpdateProfileName(c, u);
       },
       [](Profile& p) { p.Name.Last = "Кузнецова"; }},
      {"name, all parts",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.Name = {"Anna", "B.", "Clark"};
         return st.UpdateProfileName(c, u);
       },
       [](Profile& p) {
         p.Name = {"Anna", "B.", "Clark"};
       }},
      {"mailing",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.IsAcceptMailing = false;
         return st.UpdateProfileMailing(c, u);
       },
       [](Profile& p) { p.IsAcceptMailing = false; }},
      {"address",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.Address = "Невский 2";
         return st.UpdateProfileAddress(c, u);
       },
       [](Profile& p) { p.Address = "Невский 2"; }},
      {"birthday",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.BDay = AtMs(kMar5Ms + 5);
         return st.UpdateProfileBDay(c, u);
       },
       [](Profile& p) { p.BDay = AtMs(kMar5Ms + 5); }},
      {"avatar",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.Avatar = {"new-min.png", ""};
         return st.UpdateProfileAvatar(c, u);
       },
       [](Profile& p) {
         p.Avatar = {"new-min.png", ""};
       }},
      {"sex",
       [](LayerMongoDb& st, const Context& c, const std::string& id) {
         Profile u;
         u.ID = id;
         u.Sex = 1;
         return st.UpdateProfileSex(c, u);
       },
       [](Profile& p) { p.Sex = 1; }},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = SampleProfile();
    p.ID = OrderedId(++n);
    // The sample has false here, and the mailing case sets false, so without this line that case
    // would change nothing.
    p.IsAcceptMailing = true;
    // Both times lie in the past and differ by one millisecond. A fresh updated_at stands out
    // clearly, and mixing up the two fields would show.
    p.CreatedAt = AtMs(kMar5Ms);
    p.UpdatedAt = AtMs(kMar5Ms + 1);
    Put(p);
    events_->Clear();
    std::int64_t before = WallMs();
    Status st = c.apply(s, ctx_, p.ID);
    std::int64_t after = WallMs();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(events_->Count("InfoUpdateProfile"), 1u);
    auto got = s.GetProfile(ctx_, p.ID);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_GE(Ms((*got)->UpdatedAt), before);
    EXPECT_LE(Ms((*got)->UpdatedAt), after);
    Profile want = p;
    c.expect(want);
    // Taken over from the result because its exact value can't be known beforehand; the two checks
    // above have already bounded it.
    want.UpdatedAt = (*got)->UpdatedAt;
    ExpectSameStored(**got, want);
  }
}

TEST_P(ProfileBehaviour, UpdatesReportTheirCountsAndAnUnknownIdIsNoFailure) {
  LayerMongoDb& s = Connect();
  Profile p = SampleProfile();
  p.ID = OrderedId(1);
  Put(p);
  // Returns the counts of the first update entry found, which is the one wanted because events_ is
  // cleared before each update. Without such an entry the pair is (-1, -1), which matches neither
  // case.
  auto info_of_last = [&]() -> std::pair<std::int64_t, std::int64_t> {
    for (const auto& e : events_->Entries())
      if (e.message.ends_with("!InfoUpdateProfile"))
        for (const auto& f : e.fields)
          if (f.name == "Info") return {f.value.at("MatchedCount").as_int64(), f.value.at("ModifiedCount").as_int64()};
    return {-1, -1};
  };
  struct Case {
    const char* name;
    std::string id;
    std::pair<std::int64_t, std::int64_t> counts;
  };
  // The known profile has the country "RU" from the sample, so "FR" is a real change and both
  // counts are 1. For the unknown identifier both are 0, which also means the update doesn't
  // create a document.
  for (const Case& c : {Case{"known", OrderedId(1), {1, 1}}, Case{"unknown", OrderedId(2), {0, 0}}}) {
    SCOPED_TRACE(c.name);
    events_->Clear();
    Profile u;
    u.ID = c.id;
    u.Country = "FR";
    Status st = s.UpdateProfileCountry(ctx_, u);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(info_of_last(), c.counts);
    EXPECT_EQ(events_->Count("ErrorUpdateProfile"), 0u);
  }
  auto missing = s.GetProfile(ctx_, OrderedId(2));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());  // nothing was created
}

TEST_P(ProfileBehaviour, UpdateProfileRoleMovesTheRoleAndKeepsUpdatedAt) {
  LayerMongoDb& s = Connect();
  Profile p = SampleProfile();
  p.ID = OrderedId(1);
  p.UpdatedAt = AtMs(kMar5Ms + 42);
  // Written without the field, so the first update has to add role_id and the second has to
  // replace it.
  Put(p, /*with_role_id=*/false);
  for (std::string_view role : {kAdminRoleID, kManagerRoleID}) {
    Status st = s.UpdateProfileRole(ctx_, p.ID, std::string(role));
    ASSERT_TRUE(st) << st.error().message;
    auto name = s.GetProfileRole(ctx_, p.ID);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, role == kAdminRoleID ? "admin" : "manager");
  }
  auto got = s.GetProfile(ctx_, p.ID);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  // The stored time is still the one planted, unlike after the updates of the other fields, which
  // set a new one.
  EXPECT_EQ(Ms((*got)->UpdatedAt), kMar5Ms + 42);
  EXPECT_EQ((*got)->RoleId, kManagerRoleID);
}

// ---------------------------------------------------------------------------
// Profile list search

namespace {

// One planted profile and, where email isn't null, the account that goes with it. The label is
// used in the expected lists to look up the identifier.
struct Person {
  const char* label;
  ProfileName name;
  std::string address;
  std::string_view role;
  std::int64_t created_ms;
  const char* email = nullptr;  // an account, "{tag}" replaced by the test's tag
};

std::string WithTag(std::string text, const std::string& tag) {
  // Replaces the first placeholder, whose length is the 5; a text without one comes back
  // unchanged.
  auto at = text.find("{tag}");
  if (at != std::string::npos) text.replace(at, 5, tag);
  return text;
}

}  // namespace

TEST_P(ProfileBehaviour, GetProfileListFiltersSortsAndPages) {
  LayerMongoDb& s = Connect();
  // Ten days before the day that is searched for, so these profiles can't turn up in the creation
  // day cases.
  const std::int64_t t = kMar5Ms - 10 * kDayMs;
  // Listed in creation order: identifiers grow with it.
  const std::vector<Person> people = {
      {"anna", {"Anna", "", "Smith"}, "Baker Street 221b", kUserRoleID, t, "anna.{tag}@example.com"},
      {"joanna", {"joanna", "", "Brown"}, "", kUserRoleID, t, "JOANNA.{tag}@Example.com"},
      {"hannah", {"HANNAH", "", "Lee"}, "", kUserRoleID, t},
      {"ivan", {"Ivan", "", "Petrov"}, "Тверская 1", kUserRoleID, t, "ivan.{tag}@example.org"},
      {"maria", {"Мария", "Ивановна", "Иванова"}, "", kUserRoleID, t},
      {"marina", {"МАРИНА", "", "Ёлкина"}, "", kUserRoleID, t},
      {"jr", {"J.R.", "", "Tolkien"}, "", kUserRoleID, t},
      {"jxr", {"Jxr", "", "Other"}, "", kUserRoleID, t},
      {"star", {"A*B", "", "Star"}, "", kUserRoleID, t},
      {"aab", {"AAB", "", "Plain"}, "", kUserRoleID, t},
      {"first-ms", {"Day", "", "Edge"}, "", kUserRoleID, kMar5Ms},
      {"second-ms", {"Day", "", "Inside"}, "", kUserRoleID, kMar5Ms + 1},
      {"noon", {"Day", "", "Noon"}, "", kUserRoleID, kMar5Ms + kDayMs / 2},
      {"before-last-ms", {"Day", "", "Late"}, "", kUserRoleID, kMar5Ms + kDayMs - 2},
      {"last-ms", {"Day", "", "Edge"}, "", kUserRoleID, kMar5Ms + kDayMs - 1},
      {"next-day", {"Day", "", "After"}, "", kUserRoleID, kMar5Ms + kDayMs},
      {"admin1", {"Anna", "", "Admin"}, "", kAdminRoleID, t, "boss.{tag}@example.com"},
      {"admin2", {"Olga", "", "Admin"}, "", kAdminRoleID, t},
      {"manager", {"Mike", "", "Manager"}, "", kManagerRoleID, t},
  };
  std::map<std::string, std::string> id_of;
  std::vector<std::string> users_newest_first;
  unsigned n = 0;
  for (const Person& person : people) {
    Profile p;
    // Numbers start at 1 and grow down the list, so a later person has a greater identifier and
    // counts as newer even where the creation times are equal.
    p.ID = OrderedId(++n);
    p.Name = person.name;
    p.Address = person.address;
    p.RoleId = std::string(person.role);
    p.CreatedAt = AtMs(person.created_ms);
    p.UpdatedAt = p.CreatedAt;
    p.Sex = static_cast<std::int32_t>(n % 3);
    p.Country = n % 2 ? "RU" : "";
    Put(p);
    if (person.email) ASSERT_TRUE(harness_->PutAccount(p.ID, WithTag(person.email, tag())));
    id_of[person.label] = p.ID;
    // Inserting at the front turns creation order into newest first, the order in which the list
    // is expected.
    if (person.role == kUserRoleID) users_newest_first.insert(users_newest_first.begin(), p.ID);
  }
  // Accounts without a profile of this test, and one of a profile of another role.
  ASSERT_TRUE(harness_->PutAccount(OrderedId(1000), "ghost." + tag() + "@example.com"));

  auto ids = [&](std::initializer_list<const char*> labels) {
    std::vector<std::string> out;
    for (const char* l : labels) out.push_back(id_of.at(l));
    // Sorting through reverse iterators gives descending order, so the labels of a case may be
    // listed in any order.
    std::sort(out.rbegin(), out.rend());  // newest first
    return out;
  };
  auto req = [](std::function<void(struct GetProfileList&)> f) {
    struct GetProfileList r;
    f(r);
    return r;
  };
  struct Case {
    const char* name;
    struct GetProfileList request;
    std::vector<std::string> want;
  };
  // Pages count from 0: page 1 with limit 10 holds the last 6 of the 16 users. Both ends of a
  // creation day are left out, so the profiles at its first and its last millisecond are missing.
  // The tag occurs in five accounts; one has no profile and one is an administrator's, which
  // leaves three. Limit 2 then takes the two newest of those, so it has to apply after the e-mail
  // filter.
  const std::vector<Case> cases = {
      {"empty search, limit 10: the ten newest users", req([](auto& r) { r.Limit = 10; }),
       std::vector<std::string>(users_newest_first.begin(), users_newest_first.begin() + 10)},
      {"page 1 skips the first ten", req([](auto& r) { r.Limit = 10, r.Page = 1; }),
       std::vector<std::string>(users_newest_first.begin() + 10, users_newest_first.end())},
      {"limit 0 lists all", req([](auto&) {}), users_newest_first},
      {"limit 0 ignores the page", req([](auto& r) { r.Page = 3; }), users_newest_first},
      {"first name contains, any case", req([](auto& r) { r.Search.Name.First = "aNn"; }),
       ids({"anna", "joanna", "hannah"})},
      {"cyrillic first name, any case", req([](auto& r) { r.Search.Name.First = "мари"; }), ids({"maria", "marina"})},
      {"cyrillic upper-case search", req([](auto& r) { r.Search.Name.Last = "ЁЛК"; }), ids({"marina"})},
      {"second name", req([](auto& r) { r.Search.Name.Second = "ивановна"; }), ids({"maria"})},
      {"a dot matches only a dot", req([](auto& r) { r.Search.Name.First = "j.r"; }), ids({"jr"})},
      {"an asterisk matches only an asterisk", req([](auto& r) { r.Search.Name.First = "a*"; }), ids({"star"})},
      {"pattern characters match nothing else", req([](auto& r) { r.Search.Name.First = ".*"; }), {}},
      {"address contains", req([](auto& r) { r.Search.Address = "STREET"; }), ids({"anna"})},
      {"cyrillic address", req([](auto& r) { r.Search.Address = "тверская"; }), ids({"ivan"})},
      {"several filters together", req([](auto& r) { r.Search.Name.First = "an", r.Search.Name.Last = "BR"; }),
       ids({"joanna"})},
      {"role admin lists administrators only", req([](auto& r) { r.Role = std::string(kAdminRoleID); }),
       ids({"admin1", "admin2"})},
      {"role manager", req([](auto& r) { r.Role = std::string(kManagerRoleID); }), ids({"manager"})},
      {"create day 5/3/2021", req([](auto& r) { r.Search.CreateDay = "5/3/2021"; }),
       ids({"second-ms", "noon", "before-last-ms"})},
      {"create day 05/03/2021", req([](auto& r) { r.Search.CreateDay = "05/03/2021"; }),
       ids({"second-ms", "noon", "before-last-ms"})},
      {"create day and name", req([](auto& r) { r.Search.CreateDay = "5/3/2021", r.Search.Name.Last = "noon"; }),
       ids({"noon"})},
      {"e-mail that matches no account", req([](auto& r) { r.Search.Email = "nobody-at-all@nowhere.invalid"; }), {}},
      {"e-mail, any case", req([&](auto& r) { r.Search.Email = "JOANNA." + tag(); }), ids({"joanna"})},
      {"e-mail joins only profiles of the role", req([&](auto& r) { r.Search.Email = tag(); }),
       ids({"anna", "joanna", "ivan"})},
      {"e-mail and role admin", req([&](auto& r) { r.Search.Email = tag(), r.Role = std::string(kAdminRoleID); }),
       ids({"admin1"})},
      {"e-mail and limit", req([&](auto& r) { r.Search.Email = tag(), r.Limit = 2; }), ids({"joanna", "ivan"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s.GetProfileList(ctx_, c.request);
    ASSERT_TRUE(got) << got.error().message;
    // Compares the identifiers in their order, so this covers the sorting as well as the filter.
    EXPECT_EQ(Ids(*got), c.want);
  }

  // The results carry their fields; e-mails only from an e-mail search.
  auto plain = s.GetProfileList(ctx_, req([](auto& r) { r.Search.Name.Last = "smith"; }));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->front().Name.Last, "Smith");
  // Anna is number 1 in the list: 1 % 3 gives the 1 here, and an odd number gives the country
  // "RU".
  EXPECT_EQ(plain->front().Sex, 1);
  EXPECT_EQ(plain->front().Country, "RU");
  EXPECT_EQ(Ms(plain->front().CreatedAt), t);
  // Anna does have an account, so an empty address shows that a search without an e-mail doesn't
  // fetch it.
  EXPECT_EQ(plain->front().Email, "");
  auto mailed = s.GetProfileList(ctx_, req([&](auto& r) { r.Search.Email = tag(); }));
  ASSERT_TRUE(mailed);
  std::map<std::string, std::string> emails;
  for (const auto& r : *mailed) emails[r.ID] = r.Email;
  // The search ignores case, but the address is returned as stored, with its capitals.
  EXPECT_EQ(emails, (std::map<std::string, std::string>{
                        {id_of["anna"], "anna." + tag() + "@example.com"},
                        {id_of["joanna"], "JOANNA." + tag() + "@Example.com"},
                        {id_of["ivan"], "ivan." + tag() + "@example.org"},
                    }));
}

TEST_P(ProfileBehaviour, GetProfileListRefusesBadDaysAndPages) {
  LayerMongoDb& s = Connect();
  struct Case {
    const char* name;
    std::string day;
    std::int64_t limit, page;
  };
  // Days are written as day/month/year, with one or two digits for day and month and four for the
  // year. The negative page comes with limit 10, because a limit of 0 makes the list ignore the
  // page.
  const Case cases[] = {
      {"year first", "2021-03-05", 0, 0},
      {"no such day", "31/2/2021", 0, 0},
      {"29 February of a common year", "29/2/2021", 0, 0},
      {"two-digit year", "5/3/21", 0, 0},
      {"three-digit day", "005/3/2021", 0, 0},
      {"month 13", "5/13/2021", 0, 0},
      {"day 0", "0/3/2021", 0, 0},
      {"trailing text", "5/3/2021 ", 0, 0},
      {"dots", "5.3.2021", 0, 0},
      {"negative page", "", 10, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_->Clear();
    struct GetProfileList r;
    r.Search.CreateDay = c.day;
    r.Limit = c.limit;
    r.Page = c.page;
    auto got = s.GetProfileList(ctx_, r);
    EXPECT_FALSE(got);
    EXPECT_EQ(events_->Count("ErrorGetProfileList"), 1u);
  }
  // The same day and month in a leap year pass, so the refusal above is due to the year 2021 and
  // not to the date as such.
  struct GetProfileList leap;
  leap.Search.CreateDay = "29/2/2024";
  EXPECT_TRUE(s.GetProfileList(ctx_, leap));
}

// ---------------------------------------------------------------------------
// Profile change listening

namespace {

// Runs ListenProfile on a thread of its own until Stop().
class Listener {
 public:
  // Starts the thread in the constructor body, when the context and the queue already exist. The
  // store is captured by reference and has to outlive the listener.
  Listener(LayerMongoDb& store) : ctx_(Context::Background().WithCancel()) {
    done_ = std::async(std::launch::async, [this, &store] { store.ListenProfile(queue_, ctx_); });
  }
  // Ends the context before the members go. Without it the future's destructor would wait for a
  // thread that nobody told to stop.
  ~Listener() { Stop(); }
  TestQueue& queue() { return queue_; }
  // Ends the context; true when ListenProfile returned within the limit.
  bool Stop() {
    ctx_.Cancel();
    // The future is no longer valid after get, so a second Stop, such as that of the destructor,
    // returns at once.
    if (!done_.valid()) return true;
    bool returned = done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // get passes on an exception thrown by ListenProfile. After a timeout it isn't called, and the
    // future stays valid.
    if (returned) done_.get();
    return returned;
  }

 private:
  Context ctx_;
  TestQueue queue_;
  // Declared last and so destroyed first. A future from std::async waits for its thread in the
  // destructor, which keeps the queue and the context alive as long as the thread uses them.
  std::future<void> done_;
};

bj::object ParseMessage(const std::string& text) {
  bj::value v = bj::parse(text);
  // Throws when the message isn't a JSON object, which fails the test that called it.
  return v.as_object();
}

}  // namespace

// Waits until the listener delivers: inserts probe profiles until one is
// announced, then takes the announcements of every later probe, so that the
// next message on the queue is the test's own.
static ::testing::AssertionResult WaitUntilListening(LayerMongoDb& s, TestQueue& q) {
  // Keeps the probes in insertion order. An insert made before the listener is attached may go
  // unannounced, so the first announcement can belong to a later probe. If it names the second of
  // three, the first was too early and the third is still to come.
  std::vector<std::string> probes;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < limit) {
    // A new record each time round: InsertProfile writes the identifier into it, and using it
    // again would be refused as a duplicate.
    Profile probe;
    auto id = s.InsertProfile(Context::Background(), probe);
    if (!id) return ::testing::AssertionFailure() << "probe insert: " << id.error().message;
    probes.push_back(*id);
    // A short wait, after which another probe is tried. An announcement that comes later than this
    // is still matched, since the probe stays in the list.
    auto msg = q.Receive(std::chrono::milliseconds(200));
    if (!msg) continue;
    std::string got = std::string(ParseMessage(*msg).at("_id").as_string());
    auto at = std::find(probes.begin(), probes.end(), got);
    if (at == probes.end()) return ::testing::AssertionFailure() << "unexpected message " << *msg;
    // Starts behind the probe just announced and takes one message for each that follows. One left
    // over would be mistaken for the first message of the test.
    for (++at; at != probes.end(); ++at) {
      auto later = q.Receive(std::chrono::seconds(10));
      if (!later) return ::testing::AssertionFailure() << "probe " << *at << " was not announced";
      if (ParseMessage(*later).at("_id").as_string() != *at)
        return ::testing::AssertionFailure() << "out of order: " << *later;
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the listener announced no probe within the limit";
}

TEST_P(ProfileBehaviour, ListenProfileAnnouncesAnInsertAsTheWholeDocument) {
  LayerMongoDb& s = Connect();
  Listener listener(s);
  ASSERT_TRUE(WaitUntilListening(s, listener.queue()));

  Profile p = SampleProfile();
  p.Address = "<b>&co";
  p.BDay = AtMs(kMar5Ms + 1234);
  auto id = s.InsertProfile(ctx_, p);
  ASSERT_TRUE(id);
  auto msg = listener.queue().Receive(std::chrono::seconds(10));
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->starts_with("{\"_id\":\"" + *id + "\"")) << *msg;
  EXPECT_NE(msg->find(R"("address":"\u003cb\u003e\u0026co")"), std::string::npos) << *msg;

  bj::object doc = ParseMessage(*msg);
  // The identifier comes first and the other keys follow in alphabetical order, as do the keys of
  // the nested objects.
  EXPECT_THAT(Keys(doc), ElementsAre("_id", "address", "avatar", "bday", "country", "created_at", "is_accept_mailing",
                                     "is_deleted", "name", "role_id", "sex", "tariff_id", "updated_at"));
  EXPECT_EQ(doc.at("country").as_string(), "RU");
  EXPECT_THAT(Keys(doc.at("name").as_object()), ElementsAre("first", "last", "second"));
  EXPECT_THAT(Keys(doc.at("avatar").as_object()), ElementsAre("minified", "origin"));
  EXPECT_EQ(doc.at("name").at("first").as_string(), "Ирина");
  EXPECT_EQ(doc.at("sex").as_int64(), 2);
  // The sample has false; the announcement carries the value that InsertProfile stored.
  EXPECT_EQ(doc.at("is_accept_mailing").as_bool(), true);
  EXPECT_EQ(doc.at("role_id").as_string(), kUserRoleID);
  struct TimeField {
    const char* name;
    std::int64_t want_ms;
  };
  // The two stamps are read from p, which the insert has filled in, so the message must agree with
  // the caller's record to the millisecond.
  for (const TimeField& f : {TimeField{"bday", kMar5Ms + 1234}, TimeField{"created_at", Ms(p.CreatedAt)},
                             TimeField{"updated_at", Ms(p.UpdatedAt)}}) {
    SCOPED_TRACE(f.name);
    std::string text(doc.at(f.name).as_string());
    auto ms = ParseRfc3339Ms(text);
    ASSERT_TRUE(ms.has_value()) << text;
    EXPECT_EQ(*ms, f.want_ms) << text;
  }
  EXPECT_TRUE(listener.Stop());
}

TEST_P(ProfileBehaviour, ListenProfileAnnouncesUpdatesByTheirPaths) {
  LayerMongoDb& s = Connect();
  Profile p = SampleProfile();
  p.ID = OrderedId(5);
  // Planted before the listener starts, so the updates below are the first changes to this profile
  // that it can announce.
  Put(p);
  Listener listener(s);
  ASSERT_TRUE(WaitUntilListening(s, listener.queue()));

  struct Case {
    const char* name;
    std::function<Status()> apply;
    std::vector<std::string> keys;
    const char* path;
    bj::value value;
  };
  // An announcement holds just the changed paths and the identifier. A part of the name is a flat
  // key with a dot, "name.first", while the avatar comes as one object. The change of role has no
  // updated_at, because that update leaves the time alone.
  const std::vector<Case> cases = {
      {"country",
       [&] {
         Profile u;
         u.ID = p.ID;
         u.Country = "<DE>";
         return s.UpdateProfileCountry(ctx_, u);
       },
       {"_id", "country", "updated_at"},
       "country",
       bj::value("<DE>")},
      {"first name only",
       [&] {
         Profile u;
         u.ID = p.ID;
         u.Name.First = "Зоя";
         return s.UpdateProfileName(ctx_, u);
       },
       {"_id", "name.first", "updated_at"},
       "name.first",
       bj::value("Зоя")},
      {"avatar as a whole",
       [&] {
         Profile u;
         u.ID = p.ID;
         u.Avatar = {"m2", "o2"};
         return s.UpdateProfileAvatar(ctx_, u);
       },
       {"_id", "avatar", "updated_at"},
       "avatar",
       bj::object{{"minified", "m2"}, {"origin", "o2"}}},
      {"role without updated_at",
       [&] { return s.UpdateProfileRole(ctx_, p.ID, std::string(kAdminRoleID)); },
       {"_id", "role_id"},
       "role_id",
       bj::value(kAdminRoleID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the pause two updates could fall into the same millisecond; updated_at would then
    // stay as it was and its key would be missing from the second announcement.
    WaitForNextMillisecond();
    std::int64_t before = WallMs();
    Status st = c.apply();
    std::int64_t after = WallMs();
    ASSERT_TRUE(st) << st.error().message;
    auto msg = listener.queue().Receive(std::chrono::seconds(10));
    ASSERT_TRUE(msg.has_value());
    bj::object doc = ParseMessage(*msg);
    EXPECT_EQ(Keys(doc), c.keys) << *msg;
    EXPECT_EQ(doc.at("_id").as_string(), p.ID);
    // Looks up the path as one whole key, dot included, and doesn't descend into nested objects.
    EXPECT_EQ(doc.at(c.path), c.value) << *msg;
    if (doc.contains("updated_at")) {
      auto ms = ParseRfc3339Ms(std::string(doc.at("updated_at").as_string()));
      ASSERT_TRUE(ms.has_value());
      EXPECT_GE(*ms, before);
      EXPECT_LE(*ms, after);
    }
  }
  // Nothing may follow the last case: one update makes one message. A second one would have shown
  // up earlier as a wrong key list.
  EXPECT_EQ(listener.queue().Receive(std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_TRUE(listener.Stop());
}

TEST_P(ProfileBehaviour, ListenProfileReturnsWhenTheContextEndsWhileNobodyReads) {
  LayerMongoDb& s = Connect();
  Listener listener(s);
  ASSERT_TRUE(WaitUntilListening(s, listener.queue()));
  // The queue has a single slot and nobody reads it, so the listener is stuck in Send with the
  // first of these. Stop must get it out of there, which works because Send gives up when the
  // context ends.
  for (int i = 0; i < 3; ++i) {  // announcements nobody takes
    Profile p;
    ASSERT_TRUE(s.InsertProfile(ctx_, p));
  }
  EXPECT_TRUE(listener.Stop());
  // The store goes on working after the listener left.
  Profile p;
  EXPECT_TRUE(s.InsertProfile(ctx_, p));
}

// Marks it as intended that the suite has no instantiation in some program. GoogleTest otherwise
// reports a parameterised suite that is defined but not instantiated as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProfileBehaviour);

}  // namespace tovane::profile::behaviour
