/*
 * Tests the admin commands by calling RunAdmin in process with string streams for its output. Each
 * test gets its own temporary root; commands write to a database below it, and the tests read the
 * result back through the profile store or by plain SQL. Exit code 0 means done, 1 a well-formed
 * command that failed, and 2 bad arguments with a usage line.
 */
#include "app/admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>

#include "profile/object_id.hpp"
#include "profile/sqlite/profile_store.hpp"
#include "support/temp_dir.hpp"

namespace tovane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class Admin : public ::testing::Test {
 protected:
  // Only the path is set and the directory is not created, so tests can tell by its existence
  // whether a command wrote anything.
  void SetUp() override { data_dir_ = root_.str() + "/data"; }

  Outcome Invoke(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = RunAdmin(args, data_dir_, out, err);
    return Outcome{code, out.str(), err.str()};
  }

  // Adds a profile and returns its id (fails the test on a non-zero exit).
  std::string Add(std::vector<std::string> extra) {
    std::vector<std::string> args{"profile", "add"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = Invoke(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string id = r.out.substr(0, r.out.find('\n'));
    // The id must be the whole output, on a single line; extra text or a missing newline fails
    // here.
    EXPECT_EQ(r.out, id + "\n");
    return id;
  }

  // Opens the database file the commands use. It throws on failure because gtest's ASSERT macros
  // can not be used in a function that returns a value; gtest reports the exception as a test
  // failure.
  std::unique_ptr<profile::SqliteProfileStore> Store() {
    auto s = profile::SqliteProfileStore::Open(Context::Background(), eventlog::Logger(), {}, data_dir_ + "/tovane.db");
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }

  // Returns the first column of the first row as text, with `arg` bound to ?1. "<no row>" and
  // "NULL" keep a missing row apart from a null column.
  std::string Scalar(const std::string& sql, const std::string& arg) {
    sqlite3* db = nullptr;
    sqlite3_open((data_dir_ + "/tovane.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    std::string out = "<no row>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      // The text belongs to the statement, so it is copied before sqlite3_finalize.
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  tovane::testing_support::TempDir root_{"tovane-admin"};
  std::string data_dir_;
  Context ctx_ = Context::Background();
};

TEST_F(Admin, ProfileAddMakesStaffThatGetProfileRoleSees) {
  // The three profiles go into one database with the same display id, so this also shows that
  // display ids may repeat.
  for (std::string role : {"manager", "admin", "user"}) {
    SCOPED_TRACE(role);
    std::string id = Add({"--role", role, "--first", "Анна", "--last", "Staff", "--email", role + "@example.com",
                          "--display-id", "1042"});
    EXPECT_TRUE(profile::IsObjectIdHex(id)) << id;
    auto store = Store();
    auto got = store->GetProfileRole(ctx_, id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, role);
    auto p = store->GetProfile(ctx_, id);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->Name.First, "Анна");
    EXPECT_EQ((*p)->Name.Last, "Staff");
    EXPECT_EQ(Scalar("SELECT display_id FROM profiles WHERE id = ?1", id), "1042");
    EXPECT_EQ(Scalar("SELECT identities FROM identity_users WHERE id = ?1", id),
              R"([{"Name":"email","Identity":")" + role + R"(@example.com"}])");
    EXPECT_EQ(Scalar("SELECT email FROM accounts WHERE id = ?1", id), role + "@example.com");
  }
  // Without --email and --display-id no identity is written.
  std::string bare = Add({"--role=manager"});
  EXPECT_EQ(Scalar("SELECT count(*) FROM identity_users WHERE id = ?1", bare), "0");
  EXPECT_EQ(Scalar("SELECT display_id FROM profiles WHERE id = ?1", bare), "NULL");
}

TEST_F(Admin, SetRoleTakesANameOrAnIdAndRefusesUnknownProfilesAndRoles) {
  std::string id = Add({"--role", "user"});
  struct Case {
    const char* name;
    std::string profile;
    std::string role;
    int code;
    std::string want_role;  // GetProfileRole of `id` afterwards
  };
  // The cases run in order on one profile, so each expected role builds on the case before: the
  // two failing ones must leave the "admin" that "by id" set.
  const Case cases[] = {
      {"by name", id, "manager", 0, "manager"},
      {"by id", id, std::string(profile::kAdminRoleID), 0, "admin"},
      {"unknown profile", profile::NewObjectId(), "user", 1, "admin"},
      {"unknown role id", id, "0123456789abcdef01234567", 1, "admin"},
      {"back to user", id, "user", 0, "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Invoke({"profile", "set-role", c.profile, c.role});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.code != 0) EXPECT_THAT(r.err, StartsWith("tovane: "));
    // A newly opened store reads what the command left in the database, not something cached from
    // an earlier case.
    auto got = Store()->GetProfileRole(ctx_, id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want_role);
  }
}

TEST_F(Admin, ListsShowProfilesAndRoles) {
  std::string a = Add({"--role", "admin", "--first", "Ann", "--last", "Lee", "--email", "ann@example.com"});
  std::string b = Add({"--role", "user", "--last", "Solo"});
  Outcome profiles = Invoke({"profile", "list"});
  ASSERT_EQ(profiles.code, 0) << profiles.err;
  // The profile added later comes first. The columns are id, role, name and email, split by tabs:
  // a missing first name leaves no leading space, and a missing email leaves its column empty but
  // keeps the tab.
  EXPECT_EQ(profiles.out, b + "\tuser\tSolo\t\n" + a + "\tadmin\tAnn Lee\tann@example.com\n");
  Outcome roles = Invoke({"role", "list"});
  ASSERT_EQ(roles.code, 0) << roles.err;
  EXPECT_EQ(roles.out,
            "60811e5039ea90352d9e67d0\tadmin\tАдминистратор сервиса\n"
            "60811e5039ea90352d9e67d1\tmanager\tМенеджер сервиса\n"
            "60811e5139ea90352d9e67d2\tuser\tПользователь сервиса\n");
}

TEST_F(Admin, CommandsOtherThanAddNeedAnExistingDatabase) {
  // These arguments are well formed, so the exit code is 1 and not the 2 of a usage error.
  for (std::vector<std::string> args : {std::vector<std::string>{"profile", "list"},
                                        {"role", "list"},
                                        {"profile", "set-role", profile::NewObjectId(), "admin"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome r = Invoke(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("no embedded database"));
    // The refused command must not have created the data directory on its way.
    EXPECT_FALSE(fs::exists(data_dir_));
  }
}

TEST_F(Admin, BadArgumentsGetAUsageLineAndWriteNothing) {
  // Among the refused forms are a repeated option, an unknown option, an option without its value
  // and a display id too large for 64 bits. The role name "boss" is a usage error, whereas an
  // unknown role id of 24 hex digits passes this check and fails later with 1.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"profile"},
      {"profile", "add"},
      {"profile", "add", "--role"},
      {"profile", "add", "--role", "boss"},
      {"profile", "add", "--role", "admin", "--role", "user"},
      {"profile", "add", "--role", "admin", "--nick", "x"},
      {"profile", "add", "--role", "admin", "--first"},
      {"profile", "add", "--role", "admin", "--display-id", "x"},
      {"profile", "add", "--role", "admin", "--display-id", "1.5"},
      {"profile", "add", "--role", "admin", "--display-id", ""},
      {"profile", "add", "--role", "admin", "--display-id", "99999999999999999999"},
      {"profile", "add", "--role", "admin", "--email", "not-an-address"},
      {"profile", "add", "admin"},
      {"profile", "set-role"},
      {"profile", "set-role", "abc"},
      {"profile", "set-role", "", "admin"},
      {"profile", "set-role", "abc", "boss"},
      {"profile", "set-role", "abc", "admin", "extra"},
      {"profile", "list", "extra"},
      {"profile", "remove", "abc"},
      {"role"},
      {"role", "add", "x"},
      {"role", "list", "extra"},
      {"user", "list"},
  };
  auto check_all = [&](bool store_exists) {
    for (const auto& args : cases) {
      std::string shown;
      // Brackets make an empty argument visible in the trace, as in [profile][set-role][][admin].
      for (const auto& a : args) shown += "[" + a + "]";
      SCOPED_TRACE(shown);
      Outcome r = Invoke(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr("usage: tovane "));
      EXPECT_EQ(fs::exists(data_dir_), store_exists);
    }
  };
  check_all(false);  // nothing is created for bad arguments

  std::string id = Add({"--role", "user"});
  // The same cases run again with a database present, where a bad command could have changed data.
  check_all(true);
  auto store = Store();
  auto all = store->ListProfiles(ctx_);
  ASSERT_TRUE(all);
  // The size is asserted first because front() on an empty list is undefined.
  ASSERT_EQ(all->size(), 1u);  // nothing was added
  EXPECT_EQ(all->front().ID, id);
  EXPECT_EQ(all->front().RoleName, "user");  // nor changed
}

TEST_F(Admin, HelpPrintsEveryUsageLine) {
  Outcome r = Invoke({"profile", "--help"});
  // Asking for help is no error: the usage goes to the normal output with code 0, and no database
  // is created.
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("tovane profile add --role admin|manager|user"));
  EXPECT_THAT(r.out, HasSubstr("tovane role list"));
  EXPECT_FALSE(fs::exists(data_dir_));
}

}  // namespace
}  // namespace tovane::app
