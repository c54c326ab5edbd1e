// The profile store's BSON records: what is encoded reads back field for
// field, keys the records do not have are skipped, and a stored value of the
// wrong type fails with an error naming its key.
#include "profile/mongo/profile_bson.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace tovane::profile::mongo_bson {
namespace {

using ::testing::HasSubstr;
using tovane::mongo::Doc;

// Each field the first test compares gets a value other than its default, so one lost in encoding
// or decoding shows up as a difference instead of as two equal defaults. A field added to the
// record needs a non-default value here and a comparison there.
Profile FullProfile() {
  Profile p;
  p.ID = "65a000000000000000000001";
  p.Name = {"Анна", "Ивановна", "Петрова"};
  p.Avatar = {"mini.png", "origin.png"};
  p.Sex = 2;
  p.Country = "FR";
  // Exactly one day before 1970-01-01, so the date has to survive as a signed number of
  // milliseconds.
  p.BDay = model::Time::FromMillis(-86'400'000);  // before the epoch
  p.Address = "1 rue de la Paix";
  p.IsAcceptMailing = true;
  p.TariffID = "gold";
  p.IsDeleted = true;
  // The odd 123 ms here and 456 ms below would be lost if times were kept in whole seconds.
  p.CreatedAt = model::Time::FromMillis(1'700'000'000'123);
  p.UpdatedAt = model::Time::FromMillis(1'700'000'100'456);
  p.RoleId = "60811e5039ea90352d9e67d0";
  return p;
}

TEST(ProfileBson, RecordsReadBackFieldForFieldAndUnknownKeysAreSkipped) {
  const Profile p = FullProfile();
  Doc stored = EncodeProfile(p);
  // Two extra keys of different types go in after the profile's own, so skipping must work for a
  // string as well as for a number.
  stored.Str("display_name", "not a field").Int32("version", 3);
  auto back = DecodeProfile(stored.get());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->ID, p.ID);
  EXPECT_EQ(back->Name.First, p.Name.First);
  EXPECT_EQ(back->Name.Second, p.Name.Second);
  EXPECT_EQ(back->Name.Last, p.Name.Last);
  EXPECT_EQ(back->Avatar.Minified, p.Avatar.Minified);
  EXPECT_EQ(back->Avatar.Origin, p.Avatar.Origin);
  EXPECT_EQ(back->Sex, p.Sex);
  EXPECT_EQ(back->Country, p.Country);
  EXPECT_EQ(back->BDay, p.BDay);
  EXPECT_EQ(back->Address, p.Address);
  EXPECT_EQ(back->IsAcceptMailing, p.IsAcceptMailing);
  EXPECT_EQ(back->TariffID, p.TariffID);
  EXPECT_EQ(back->IsDeleted, p.IsDeleted);
  EXPECT_EQ(back->CreatedAt, p.CreatedAt);
  EXPECT_EQ(back->UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(back->RoleId, p.RoleId);

  Role r{"60811e5039ea90352d9e67d1", "manager", "Менеджер сервиса"};
  // The temporary Doc lives until the end of this full expression, which covers the whole
  // DecodeRole call.
  auto role = DecodeRole(EncodeRole(r).get());
  ASSERT_TRUE(role.ok()) << role.error().message;
  EXPECT_EQ(role->ID, r.ID);
  EXPECT_EQ(role->Name, r.Name);
  EXPECT_EQ(role->Description, r.Description);

  // A list row: the profile's own fields, the account's e-mail beside them.
  Doc row;
  // `sex` is stored as a 64-bit integer here and must still read as 1. The width alone is no type
  // error; only a value that does not fit 32 bits is, as a case in the next test shows.
  row.Str("_id", p.ID).Sub("name", EncodeName(p.Name)).Int64("sex", 1).Str("email", "anna@example.com");
  row.Str("country", "FR").DateMs("created_at", 1'700'000'000'123).Str("role_id", "ignored");
  auto listed = DecodeListResult(row.get());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->ID, p.ID);
  EXPECT_EQ(listed->Name.Last, p.Name.Last);
  EXPECT_EQ(listed->Sex, 1);
  EXPECT_EQ(listed->Email, "anna@example.com");
  EXPECT_EQ(listed->Country, "FR");
  EXPECT_EQ(listed->CreatedAt, p.CreatedAt);
}

TEST(ProfileBson, NullsReadAsEmptyAndWrongTypesNameTheirKey) {
  Doc nulls;
  // Null is tried on two embedded documents and one plain string. It has to pass the type checks
  // that reject the wrong types below.
  nulls.Str("_id", "x").Null("name").Null("avatar").Null("country");
  auto empty = DecodeProfile(nulls.get());
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_EQ(empty->Name.First, "");
  EXPECT_EQ(empty->Avatar.Origin, "");
  EXPECT_EQ(empty->Country, "");

  // `build` adds one bad key to a document that already holds a valid `_id`, so the error can only
  // come from that key.
  struct Case {
    std::string label;
    std::function<void(Doc&)> build;
    std::string error_has;
  };
  // The colon in the expected text closes the key: "key name: " does not match "key name.last: ",
  // so a fault inside an embedded document must be reported with its dotted path. The past-32-bits
  // case widens to 64 bits before adding 1, giving 2147483648 without overflow.
  const Case cases[] = {
      {"text as a number", [](Doc& d) { d.Int32("country", 7); }, "error decoding key country: "},
      {"number as text", [](Doc& d) { d.Str("sex", "2"); }, "error decoding key sex: "},
      {"number past 32 bits",
       [](Doc& d) { d.Int64("sex", std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1); },
       "error decoding key sex: cannot decode"},
      {"flag as a number", [](Doc& d) { d.Int32("is_deleted", 1); }, "error decoding key is_deleted: "},
      {"date as text", [](Doc& d) { d.Str("created_at", "2023-11-14"); }, "error decoding key created_at: "},
      {"name as text", [](Doc& d) { d.Str("name", "Anna"); }, "error decoding key name: "},
      {"a name part as a number",
       [](Doc& d) {
         Doc name;
         // The valid `first` comes before the bad `last`, so the decoder has to get past a good
         // part and then name the right one.
         name.Str("first", "Anna").Int32("last", 5);
         d.Sub("name", name);
       },
       "error decoding key name.last: "},
      {"an avatar part as a flag",
       [](Doc& d) {
         Doc avatar;
         avatar.Bool("origin", true);
         d.Sub("avatar", avatar);
       },
       "error decoding key avatar.origin: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Doc d;
    d.Str("_id", "65a000000000000000000001");
    c.build(d);
    auto r = DecodeProfile(d.get());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message, HasSubstr(c.error_has));
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
  }
  // A role's name is plain text, a list row's an embedded name.
  Doc role;
  role.Sub("name", EncodeName({"a", "b", "c"}));
  EXPECT_FALSE(DecodeRole(role.get()).ok());
  Doc row;
  row.Str("name", "Anna");
  EXPECT_FALSE(DecodeListResult(row.get()).ok());
  // A null document pointer gives an error result and is not dereferenced.
  EXPECT_FALSE(DecodeProfile(nullptr).ok());
}

}  // namespace
}  // namespace tovane::profile::mongo_bson
