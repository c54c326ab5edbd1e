// What only the embedded profile store does: its file, shared with the ticket
// store; the identity rows written beside a profile; its connection pool
// under concurrent use; and the in-process announcements of its writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "profile/object_id.hpp"
#include "profile/sqlite/profile_store.hpp"
#include "profile_behaviour.hpp"
#include "sqlite_harness.hpp"
#include "support/manual_clock.hpp"

namespace tovane::profile {
namespace {

using behaviour::EventRecorder;
using behaviour::TestQueue;
using testing_sqlite::RawDb;
using testing_sqlite::TempDir;
using testing_sqlite::TestOptions;

// Each test gets a folder, database path and event recorder of its own. The order of the members
// matters: the path is built from the folder and the logger from the recorder, so both sources
// must be declared first. Stores are locals of the test bodies, so they are closed before the
// folder is removed. Calling OpenStore twice in one test gives two separate stores on one file,
// which is how several processes are played.
class SqliteStore : public ::testing::Test {
 protected:
  // Throws when there is no handle, because GoogleTest's ASSERT macros cannot be used in a
  // function that returns a value; the framework reports the exception as a failed test. The
  // connect status is left unchecked, so tests about seeding errors can open through here as well.
  std::unique_ptr<SqliteProfileStore> OpenStore() {
    auto s = SqliteProfileStore::Open(ctx_, logger_, TestOptions(db_path_), db_path_);
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  TempDir dir_;
  std::string db_path_ = dir_.str() + "/data/tovane.db";  // the folder is made by Open
  Context ctx_ = Context::Background();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  eventlog::Logger logger_{events_};
};

TEST_F(SqliteStore, OpenGivesNoHandleWhenTheFileCannotBeOpened) {
  std::string file = dir_.str() + "/plain-file";
  std::ofstream(file) << "x";
  // A regular file in the place of a parent folder stops the opening for every user, whereas a
  // permission bit would not stop a test run as root.
  std::string path = file + "/sub/tovane.db";  // below a regular file
  auto s = SqliteProfileStore::Open(ctx_, logger_, TestOptions(path), path);
  ASSERT_FALSE(s);
  EXPECT_EQ(events_->Count("ErrorDalNewClient"), 1u);
  EXPECT_EQ(events_->Count("InfoDalConnected"), 0u);
}

TEST_F(SqliteStore, TheHandleComesBackWithTheSeedingError) {
  // SQLite creates a database file but not its folder, and here RawDb comes before the store that
  // would otherwise make it.
  std::filesystem::create_directories(dir_.str() + "/data");
  {
    RawDb db(db_path_);  // a role table that refuses new rows
    // A trigger is stored in the database file, so it also fires on the inserts of the store
    // opened below, on another connection.
    ASSERT_TRUE(
        db.Exec("CREATE TRIGGER no_new_roles BEFORE INSERT ON roles BEGIN "
                "SELECT RAISE(ABORT, 'roles are read-only here'); END;"));
    // The empty role lets the lookup at the end succeed although no role row could be written.
    ASSERT_TRUE(db.Run("INSERT INTO profiles (id, role_id) VALUES (?1, '')", {"bbbbbbbbbbbbbbbbbbbbbbbb"}));
  }
  auto store = OpenStore();
  ASSERT_FALSE(store->ConnectStatus());
  EXPECT_THAT(store->ConnectStatus().error().message, ::testing::HasSubstr("roles are read-only here"));
  // The whole sequence must match: the file opens and answers first, and only then does seeding
  // fail, with a single insert error followed by the error for the seeding as a whole.
  EXPECT_THAT(events_->Names(),
              ::testing::ElementsAre("InfoDalPing", "InfoDalConnected", "ErrorInsertRole", "ErrorInitRole"));
  auto role = store->GetProfileRole(ctx_, "bbbbbbbbbbbbbbbbbbbbbbbb");  // the handle works
  ASSERT_TRUE(role);
  // An empty role is a successful answer, unlike a profile that does not exist, whose lookup
  // returns an error.
  EXPECT_EQ(*role, "");
}

TEST_F(SqliteStore, AnEndedContextAtOpenStillGivesAHandle) {
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  // The file itself could be opened here, so the caller gets a handle and finds the cancellation
  // in its connect status; only a file that cannot be opened yields no handle.
  auto s = SqliteProfileStore::Open(ended, logger_, TestOptions(db_path_), db_path_);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->ConnectStatus());
  EXPECT_TRUE((*s)->ConnectStatus().error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(events_->Count("InfoDalConnected"), 0u);
  EXPECT_EQ(events_->Count("ErrorDalPingFailed"), 1u);
  EXPECT_EQ(events_->Count("ErrorInitRole"), 1u);
  // The first store is closed before the next one opens, so the second opening is a start of its
  // own and not a neighbour of a live store.
  s->reset();
  auto again = OpenStore();  // the next start seeds as usual
  EXPECT_TRUE(again->ConnectStatus());
  auto roles = again->GetRoles(ctx_);
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->size(), 3u);
}

TEST_F(SqliteStore, OpensAFileWhoseTablesTheTicketStoreMadeFirst) {
  std::filesystem::create_directories(dir_.str() + "/data");
  {
    RawDb other(db_path_);  // the ticket store creates the same tables
    // The row holds the role's identifier, while the lookup below answers with its name, so the
    // name has to come from the role table.
    ASSERT_TRUE(other.Run("INSERT INTO profiles (id, role_id, display_id) VALUES (?1, ?2, 7)",
                          {"aaaaaaaaaaaaaaaaaaaaaaaa", std::string(kAdminRoleID)}));
  }
  auto store = OpenStore();
  EXPECT_TRUE(store->ConnectStatus());
  auto role = store->GetProfileRole(ctx_, "aaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "admin");
  RawDb db(db_path_);
  auto mode = db.Scalar("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal");
}

TEST_F(SqliteStore, InsertProfileWithIdentityWritesTheIdentityRowsInOneGo) {
  auto store = OpenStore();
  // Expected values use RawDb::Scalar's convention: "" means that no row was found and "NULL" that
  // the row exists with a null column. A null pointer in a case is turned into "" before
  // comparing.
  struct Case {
    const char* name;
    ProfileIdentity identity;
    const char* identities;  // nullptr: no identity_users row
    const char* email;       // nullptr: no account
    const char* display_id;
  };
  const Case cases[] = {
      {"e-mail and display number",
       {"staff@example.com", 42},
       R"([{"Name":"email","Identity":"staff@example.com"}])",
       "staff@example.com",
       "42"},
      {"e-mail only",
       {"solo@example.com", std::nullopt},
       R"([{"Name":"email","Identity":"solo@example.com"}])",
       "solo@example.com",
       "NULL"},
      {"display number only", {"", 7}, nullptr, nullptr, "7"},
      {"neither", {"", std::nullopt}, nullptr, nullptr, "NULL"},
  };
  // A connection of its own sees committed rows only, so the checks below also prove that the
  // insert was committed.
  RawDb db(db_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.RoleId = std::string(kManagerRoleID);
    auto id = store->InsertProfileWithIdentity(ctx_, p, c.identity);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*db.Scalar("SELECT identities FROM identity_users WHERE id = ?1", {*id}),
              c.identities ? c.identities : "");
    EXPECT_EQ(*db.Scalar("SELECT email FROM accounts WHERE id = ?1", {*id}), c.email ? c.email : "");
    // For "e-mail only" the result is "NULL" and not "", which shows that the profile row is there
    // without a display number.
    EXPECT_EQ(*db.Scalar("SELECT display_id FROM profiles WHERE id = ?1", {*id}), c.display_id);
    auto role = store->GetProfileRole(ctx_, *id);
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, "manager");
  }
}

TEST_F(SqliteStore, InsertProfileWithIdentityLeavesNothingWhenAPartFails) {
  auto store = OpenStore();
  const std::string id = NewObjectId();
  RawDb db(db_path_);
  // The e-mail addresses differ, so the clash is over the identifier: the account part of the
  // insert fails, and the profile and identity parts must not remain.
  ASSERT_TRUE(db.Run("INSERT INTO accounts (id, email) VALUES (?1, 'taken@example.com')", {id}));
  Profile p;
  p.ID = id;
  auto r = store->InsertProfileWithIdentity(ctx_, p, ProfileIdentity{"new@example.com", 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(events_->Count("ErrorInsertProfile"), 1u);
  EXPECT_EQ(*db.Scalar("SELECT count(*) FROM profiles WHERE id = ?1", {id}), "0");
  EXPECT_EQ(*db.Scalar("SELECT count(*) FROM identity_users WHERE id = ?1", {id}), "0");
  // The account that was there first keeps its address, so the failed insert must not overwrite
  // it.
  EXPECT_EQ(*db.Scalar("SELECT email FROM accounts WHERE id = ?1", {id}), "taken@example.com");
  auto got = store->GetProfile(ctx_, id);
  // No such profile is a successful result holding an empty optional, hence the two separate
  // checks.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(SqliteStore, AfterDisconnectEveryOperationFails) {
  auto store = OpenStore();
  Profile p;
  // With the profile stored, the failed role lookup after the disconnect cannot be put down to an
  // unknown identifier.
  ASSERT_TRUE(store->InsertProfile(ctx_, p));
  ASSERT_TRUE(store->DisconnectFromDb());
  EXPECT_EQ(events_->Count("InfoDalDisconnected"), 1u);
  EXPECT_FALSE(store->GetProfileRole(ctx_, p.ID));
  EXPECT_FALSE(store->GetRoles(ctx_));
  Profile q;
  EXPECT_FALSE(store->InsertProfile(ctx_, q));
  EXPECT_FALSE(store->Ping(ctx_));
  EXPECT_TRUE(store->DisconnectFromDb());  // again: nothing left to close, still reported
  EXPECT_EQ(events_->Count("InfoDalDisconnected"), 2u);
}

TEST_F(SqliteStore, ConcurrentReadersAndWritersOfTwoProcessesShareTheFile) {
  auto store = OpenStore();
  auto second = OpenStore();  // another process's connection to the same file
  Profile p;
  p.RoleId = std::string(kUserRoleID);
  ASSERT_TRUE(store->InsertProfile(ctx_, p));
  // The threads only count what goes wrong; a fatal assertion inside one would leave just that
  // thread's function, so the main thread checks the totals after joining.
  std::atomic<int> failures{0};
  std::atomic<int> bad_names{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto r = store->GetProfileRole(ctx_, p.ID);
        if (!r)
          ++failures;
        else if (*r != "user" && *r != "manager" && *r != "admin")
          ++bad_names;
      }
    });
  // One thread makes the writes of both stores in turn, so two writes never overlap; they compete
  // with the four readers instead.
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      Profile q;
      if (!second->InsertProfile(ctx_, q)) ++failures;
      // Even rounds set admin and odd rounds manager. The last round is i = 19, which is odd, so
      // the profile ends as manager.
      std::string_view role = i % 2 ? kManagerRoleID : kAdminRoleID;
      if (!store->UpdateProfileRole(ctx_, p.ID, std::string(role))) ++failures;
    }
  });
  // The writer is joined before the flag is set, so the readers keep reading through all 20
  // rounds; setting it earlier would let them leave while writes go on.
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_names.load(), 0);
  auto role = store->GetProfileRole(ctx_, p.ID);
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "manager");
  struct GetProfileList managers;
  managers.Role = std::string(kManagerRoleID);
  auto listed = store->GetProfileList(ctx_, managers);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);  // the second store's profiles have an empty role
  EXPECT_EQ(listed->front().ID, p.ID);
  auto all = store->ListProfiles(ctx_);
  ASSERT_TRUE(all);
  // The profile inserted at the start plus the writer's 20 make 21.
  EXPECT_EQ(all->size(), 21u);
}

// Roles are cached: a role set through this store is seen at once; one set by
// another process on the same file (the admin command `tovane profile
// set-role` opens a store of its own) within a second.
TEST_F(SqliteStore, ARoleChangeIsSeenAtOnceHereAndWithinASecondFromAnotherProcess) {
  auto server = OpenStore();
  Profile p;
  p.RoleId = std::string(kUserRoleID);
  ASSERT_TRUE(server->InsertProfile(ctx_, p));
  // Folds an error into the text, so a failed lookup shows its message in the comparison and
  // cannot pass for a role name.
  auto role = [&] {
    auto r = server->GetProfileRole(ctx_, p.ID);
    return r ? *r : "error: " + r.error().message;
  };
  // This lookup also fills the cache; without it the next check could pass even if the store's own
  // write left old entries in place.
  ASSERT_EQ(role(), "user");

  ASSERT_TRUE(server->SetProfileRole(ctx_, p.ID, std::string(kManagerRoleID)));
  EXPECT_EQ(role(), "manager") << "this store's own write empties the cache";

  {
    auto admin = OpenStore();  // the admin command's store
    auto set = admin->SetProfileRole(ctx_, p.ID, std::string(kAdminRoleID));
    ASSERT_TRUE(set);
    // Confirms that the other store really changed the row, so a late answer below can only come
    // from the server's cached role.
    ASSERT_EQ(set->ModifiedCount, 1);
  }
  const auto changed = std::chrono::steady_clock::now();
  std::string seen = role();
  // The lookups every 5 ms must not prolong the cached entry's life; if each use renewed it, the
  // old role would last for the whole second.
  while (seen != "admin" && std::chrono::steady_clock::now() - changed < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = role();
  }
  EXPECT_EQ(seen, "admin") << "the other process's change was not seen within a second";
}

// The cache's lifetime runs on the store's clock: a role set by another
// process is answered from the cache until kRoleCacheTtl has passed, and read
// anew from then on; so is a missing profile.
TEST_F(SqliteStore, CachedRolesLiveExactlyTheirTimeOnTheStoresClock) {
  // Declared before the store and so destroyed after it, which keeps the clock alive for as long
  // as the store may read it.
  testing_support::ManualClock clock;
  auto opened = SqliteProfileStore::Open(ctx_, logger_, TestOptions(db_path_), db_path_, clock);
  ASSERT_TRUE(opened);
  auto& server = *opened;
  Profile p;
  p.RoleId = std::string(kUserRoleID);
  ASSERT_TRUE(server->InsertProfile(ctx_, p));
  Profile later;  // made by the other process while its absence is cached
  later.ID = NewObjectId();
  later.RoleId = std::string(kManagerRoleID);
  auto role = [&](const std::string& id) {
    auto r = server->GetProfileRole(ctx_, id);
    return r ? *r : "error: " + r.error().message;
  };
  // Both answers, the role and the absence, enter the cache at the same clock reading, so one
  // advance ages them equally.
  ASSERT_EQ(role(p.ID), "user");
  ASSERT_THAT(role(later.ID), ::testing::StartsWith("error: "));
  {
    auto admin = OpenStore();  // the admin command's store
    ASSERT_TRUE(admin->SetProfileRole(ctx_, p.ID, std::string(kAdminRoleID)));
    ASSERT_TRUE(admin->InsertProfile(ctx_, later));
  }
  // The entries are now one millisecond short of their lifetime and still count. The next advance
  // brings their age to exactly kRoleCacheTtl, where they no longer do: the limit itself is
  // already expired.
  clock.Advance(kRoleCacheTtl - std::chrono::milliseconds(1));
  EXPECT_EQ(role(p.ID), "user") << "the cached role is still used";
  EXPECT_THAT(role(later.ID), ::testing::StartsWith("error: ")) << "the cached absence is still used";
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(role(p.ID), "admin");
  EXPECT_EQ(role(later.ID), "manager");
}

// A profile's creation and change times come from the store's clock: a
// change moves the change time only.
TEST_F(SqliteStore, ProfileTimesAreStampedOnTheStoresClock) {
  testing_support::ManualClock clock;
  auto opened = SqliteProfileStore::Open(ctx_, logger_, TestOptions(db_path_), db_path_, clock);
  ASSERT_TRUE(opened);
  auto& store = *opened;
  // Cut to whole milliseconds to match the stored times. The manual clock stands still until
  // advanced, so the insert below is stamped with this same instant.
  const model::Time created = model::Time::Now(clock).TruncatedToMillis();
  Profile p;
  ASSERT_TRUE(store->InsertProfile(ctx_, p));
  clock.Advance(std::chrono::milliseconds(1500));
  p.Country = "FR";
  ASSERT_TRUE(store->UpdateProfileCountry(ctx_, p));
  auto got = store->GetProfile(ctx_, p.ID);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->CreatedAt, created);
  // 1500 ms are 1'500'000'000 ns. The start was already a whole millisecond, so the sum needs no
  // further rounding.
  EXPECT_EQ((*got)->UpdatedAt, model::Time{created.ns + 1'500'000'000});
}

// A signed-in member without a profile posts as often as anyone: the answer
// that there is no such profile is cached like a role (one lookup and one
// error event, not one per post), and a profile made by another process is
// still seen within a second.
TEST_F(SqliteStore, AMissingProfileIsLookedUpOnceAndAProfileMadeLaterIsSeen) {
  auto server = OpenStore();
  Profile p;
  p.RoleId = std::string(kManagerRoleID);
  // Drops the events of opening the store, so the count below covers the lookups alone.
  events_->Clear();
  for (int i = 0; i < 50; ++i) {
    auto r = server->GetProfileRole(ctx_, p.ID);
    ASSERT_FALSE(r);
    // Answers from the cache must carry the same error kind as the first lookup, since callers
    // tell an absent profile from a failing store by it.
    EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  }
  EXPECT_EQ(events_->Count("ErrorGetProfile"), 1u) << "every post looked the missing profile up again";

  {
    auto admin = OpenStore();  // `tovane profile add` in another process
    ASSERT_TRUE(admin->InsertProfile(ctx_, p));
  }
  const auto added = std::chrono::steady_clock::now();
  auto r = server->GetProfileRole(ctx_, p.ID);
  while (!r && std::chrono::steady_clock::now() - added < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = server->GetProfileRole(ctx_, p.ID);
  }
  ASSERT_TRUE(r) << "the new profile was not seen within a second";
  EXPECT_EQ(*r, "manager");
}

TEST_F(SqliteStore, AnUpdateThatChangesNothingModifiesAndAnnouncesNothing) {
  auto store = OpenStore();
  Profile p;
  p.RoleId = std::string(kManagerRoleID);
  ASSERT_TRUE(store->InsertProfile(ctx_, p));
  TestQueue queue;
  Context listen = Context::Background().WithCancel();
  // ListenProfile keeps its thread until the context ends, so it runs beside the test.
  auto done = std::async(std::launch::async, [&] { store->ListenProfile(queue, listen); });
  // A future from std::async waits for its task when destroyed. This guard is declared after it
  // and so destroyed first, cancelling the listener; otherwise an early return would wait forever.
  struct EndListening {
    Context& ctx;
    ~EndListening() { ctx.Cancel(); }  // also when an assertion leaves early
  } end_listening{listen};
  // The writes must not start before the listener is registered, or the announcement could go out
  // with nobody to receive it. The limit turns a listener that never registers into a failure
  // instead of a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store->ListenerCount() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(store->ListenerCount(), 1u);

  auto same = store->SetProfileRole(ctx_, p.ID, std::string(kManagerRoleID));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->MatchedCount, 1);
  EXPECT_EQ(same->ModifiedCount, 0);
  // An unknown identifier is no error for an update: the call succeeds and reports zero matches.
  auto missing = store->SetProfileRole(ctx_, NewObjectId(), std::string(kManagerRoleID));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->MatchedCount, 0);
  Profile dup;
  dup.ID = p.ID;
  EXPECT_FALSE(store->InsertProfile(ctx_, dup));  // failed writes announce nothing either
  auto moved = store->SetProfileRole(ctx_, p.ID, std::string(kAdminRoleID));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ModifiedCount, 1);

  // The first message received must be the change to admin. An announcement from any of the three
  // writes before it would have been queued ahead and show up here instead.
  auto msg = queue.Receive(std::chrono::seconds(10));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, R"({"_id":")" + p.ID + R"(","role_id":")" + std::string(kAdminRoleID) + R"("})");
  listen.Cancel();
  // Returning must also remove the listener's registration, which the count below checks.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(store->ListenerCount(), 0u);
}

TEST_F(SqliteStore, AdministratorsOverviewListsEveryProfileWithRoleAndEmail) {
  auto store = OpenStore();
  Profile a;
  a.Name = {"Ann", "", "Admin"};
  a.RoleId = std::string(kAdminRoleID);
  ASSERT_TRUE(store->InsertProfileWithIdentity(ctx_, a, {"ann@example.com", std::nullopt}));
  Profile b;
  // A profile with neither role nor account must still be listed, with an empty role name, and not
  // drop out for lack of matching rows.
  b.RoleId = "";
  ASSERT_TRUE(store->InsertProfile(ctx_, b));
  auto list = store->ListProfiles(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b.ID);  // newest first
  EXPECT_EQ((*list)[0].RoleName, "");
  EXPECT_EQ((*list)[1].ID, a.ID);
  EXPECT_EQ((*list)[1].RoleName, "admin");
  EXPECT_EQ((*list)[1].Email, "ann@example.com");
  EXPECT_EQ((*list)[1].Name.Last, "Admin");

  auto byName = store->FindRoleByName(ctx_, "manager");
  ASSERT_TRUE(byName);
  ASSERT_TRUE(byName->has_value());
  EXPECT_EQ((*byName)->ID, kManagerRoleID);
  // An unknown role name is a successful answer without a value, so callers have to check both
  // layers before reading the role.
  auto none = store->FindRoleByName(ctx_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tovane::profile
