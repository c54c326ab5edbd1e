// The pieces both profile adapters share (identifiers, search rules, log
// fields, listener messages) and the embedded store's text folding and
// change publisher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "embedded/text_fold.hpp"
#include "profile/change_message.hpp"
#include "profile/object_id.hpp"
#include "profile/search_rules.hpp"
#include "profile/sqlite/change_hub.hpp"
#include "profile/store_log.hpp"

namespace tovane::profile {
namespace {

namespace bj = boost::json;
constexpr std::int64_t kMar5Ms = 1'614'902'400'000;  // 2021-03-05T00:00:00Z

TEST(ObjectId, IsTwentyFourLowerHexDigitsStartingWithTheSecond) {
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string a = NewObjectId();
  std::string b = NewObjectId();
  auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(IsObjectIdHex(id));
    auto secs = ObjectIdSeconds(id);
    ASSERT_TRUE(secs.has_value());
    EXPECT_GE(*secs, before);
    EXPECT_LE(*secs, after);
  }
  // Same process bytes; the counter moves on by one.
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));
  auto counter = [](const std::string& id) { return std::stoul(id.substr(18), nullptr, 16); };
  EXPECT_EQ((counter(a) + 1) & 0xFFFFFFu, counter(b));
}

TEST(ObjectId, IsUniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewObjectId());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ObjectId, TextChecksAndTheSecondsOfAKnownIdentifier) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"60811e5039ea90352d9e67d0", true}, Case{"60811E5039EA90352D9E67D0", false},
                        Case{"60811e5039ea90352d9e67d", false}, Case{"60811e5039ea90352d9e67d00", false},
                        Case{"60811e5039ea90352d9e67dg", false}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsObjectIdHex(c.text), c.ok);
    EXPECT_EQ(ObjectIdSeconds(c.text).has_value(), c.ok);
  }
  EXPECT_EQ(ObjectIdSeconds("60811e5039ea90352d9e67d0"), 0x60811e50);
}

TEST(CreateDay, ReadsDayMonthYearIntoTheOpenIntervalOfTheDay) {
  struct Case {
    const char* text;
    std::int64_t midnight_ms;
  };
  for (const Case& c : {Case{"5/3/2021", kMar5Ms}, Case{"05/03/2021", kMar5Ms}, Case{"5/03/2021", kMar5Ms},
                        Case{"1/1/1970", 0}, Case{"29/2/2024", 1'709'164'800'000}, Case{"31/12/1969", -86'400'000}}) {
    SCOPED_TRACE(c.text);
    auto b = ParseCreateDay(c.text);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->after_ms, c.midnight_ms);
    EXPECT_EQ(b->before_ms, c.midnight_ms + 86'399'999);
  }
}

TEST(CreateDay, RefusesOtherFormsAndDaysThatDoNotExist) {
  for (const char* text :
       {"2021-03-05", "31/2/2021", "29/2/2021", "29/2/1900", "31/4/2021", "0/3/2021", "5/0/2021", "5/13/2021", "5/3/21",
        "5/3/20210", "005/3/2021", "5/3/2021 ", " 5/3/2021", "5//2021", "5/3/", "a/3/2021", "5-3-2021", "+5/3/2021"}) {
    SCOPED_TRACE(text);
    auto b = ParseCreateDay(text);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(ListPaging, SkipsLimitTimesPageAndRefusesNegatives) {
  struct Case {
    std::int64_t limit, page;
    std::optional<std::int64_t> skip;
  };
  for (const Case& c : {Case{10, 0, 0}, Case{10, 1, 10}, Case{7, 3, 21}, Case{0, 5, 0}, Case{10, -1, std::nullopt},
                        Case{-1, 0, std::nullopt}, Case{1LL << 40, 1LL << 40, std::nullopt}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " x " + std::to_string(c.page));
    struct GetProfileList r;
    r.Limit = c.limit;
    r.Page = c.page;
    auto s = ListSkip(r);
    ASSERT_EQ(s.ok(), c.skip.has_value());
    if (c.skip) EXPECT_EQ(*s, *c.skip);
  }
  struct GetProfileList r;
  EXPECT_EQ(ListedRole(r), kUserRoleID);
  r.Role = "abc";
  EXPECT_EQ(ListedRole(r), "abc");
}

TEST(RegexQuoting, EveryPatternCharacterStandsForItself) {
  EXPECT_EQ(QuoteRegexMeta("a.b*c"), "a\\.b\\*c");
  EXPECT_EQ(QuoteRegexMeta("\\.+*?()|[]{}^$"), "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$");
  EXPECT_EQ(QuoteRegexMeta("Мария-1"), "Мария-1");
}

TEST(StoreLog, LeavesThePasswordOutOfTheUri) {
  struct Case {
    const char* uri;
    const char* want;
  };
  for (const Case& c : {
           Case{"mongodb://app:s3cret@db:27017/profile?authSource=admin",
                "mongodb://app@db:27017/profile?authSource=admin"},
           Case{"mongodb://app:p@ss@db/x", "mongodb://app@db/x"},
           Case{"mongodb+srv://u:pw@cluster.example.net", "mongodb+srv://u@cluster.example.net"},
           Case{"mongodb://u:pw@h1:1,h2:2/?replicaSet=rs", "mongodb://u@h1:1,h2:2/?replicaSet=rs"},
           Case{"mongodb://app@db:27017", "mongodb://app@db:27017"},
           Case{"mongodb://db:27017/x?note=a:b@c", "mongodb://db:27017/x?note=a:b@c"},
           Case{"", ""},
           Case{"file:/var/lib/tovane/tovane.db", "file:/var/lib/tovane/tovane.db"},
       }) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(RedactUriPassword(c.uri), c.want);
  }
  auto fields = StoreLogFields(MongoDbOptions{"MongoDB", "mongodb://a:b@h", "profile", "profile,role"});
  ASSERT_EQ(fields.size(), 4u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : fields) got.emplace_back(f.name, std::string(f.value.as_string()));
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"DalName", "MongoDB"}, {"URI", "mongodb://a@h"}, {"DbTable", "profile"}, {"Collections", "profile,role"}}));
}

// Sets the process's time zone for one test and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ChangeMessage, TimesAreRfc3339InTheLocalZoneWithTheDigitsNeeded) {
  struct Case {
    const char* tz;
    std::int64_t ns;
    const char* want;
  };
  const std::int64_t base = kMar5Ms * 1'000'000;
  for (const Case& c :
       {Case{"MSK-3", base + 123'000'000, "2021-03-05T03:00:00.123+03:00"},
        Case{"MSK-3", base + 500'000'000, "2021-03-05T03:00:00.5+03:00"},
        Case{"MSK-3", base, "2021-03-05T03:00:00+03:00"}, Case{"UTC0", base + 1, "2021-03-05T00:00:00.000000001Z"},
        Case{"IST-5:30", base, "2021-03-05T05:30:00+05:30"},
        Case{"EST5", base - 1'000'000, "2021-03-04T18:59:59.999-05:00"}}) {
    SCOPED_TRACE(c.want);
    LocalZone zone(c.tz);
    EXPECT_EQ(FormatRfc3339Local(model::Time{c.ns}), c.want);
  }
}

TEST(ChangeMessage, MembersAreInByteOrderAtEveryLevelAndHtmlCharactersEscaped) {
  bj::object o{{"b", 1},     {"a", bj::object{{"d", 1}, {"c", bj::array{bj::object{{"z", 1}, {"y", "<&>"}}}}}},
               {"_id", "x"}, {"Z", true},
               {"я", 0},     {"z", nullptr}};
  EXPECT_EQ(EncodeChangeMessage(o),
            R"({"Z":true,"_id":"x","a":{"c":[{"y":"\u003c\u0026\u003e","z":1}],"d":1},"b":1,"z":null,"я":0})");
}

TEST(ChangeMessage, AProfileDocumentCarriesItsThirteenFieldsUnderTheirStoredNames) {
  LocalZone zone("UTC0");
  Profile p;
  p.ID = "60811e5039ea90352d9e67d9";
  p.Name = {"A", "B", "C"};
  p.CreatedAt = model::Time{kMar5Ms * 1'000'000 + 1'999'999};  // kept to the millisecond
  p.RoleId = "r";
  std::string text = EncodeChangeMessage(ProfileDocumentJson(p));
  EXPECT_EQ(text, R"({"_id":"60811e5039ea90352d9e67d9","address":"","avatar":{"minified":"","origin":""},)"
                  R"("bday":"1970-01-01T00:00:00Z","country":"","created_at":"2021-03-05T00:00:00.001Z",)"
                  R"("is_accept_mailing":false,"is_deleted":false,"name":{"first":"A","last":"C","second":"B"},)"
                  R"("role_id":"r","sex":0,"tariff_id":"","updated_at":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(ProfileDocumentJson(p, false).size(), 12u);
  EXPECT_FALSE(ProfileDocumentJson(p, false).contains("role_id"));
}

TEST(TextFold, ContainsIgnoresLetterCaseOfLatinGreekAndCyrillic) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool want;
  };
  for (const Case& c : {
           Case{"Anna", "aNN", true},
           Case{"Мария", "МАРИ", true},
           Case{"МАРИНА", "марина", true},
           Case{"Ёлкина", "ЁЛК", true},
           Case{"ёлка", "Ё", true},
           Case{"Ѓорѓи", "ЃОРЃ", true},
           Case{"Українка", "УКРАЇН", true},
           Case{"ÀÉÎÕÜ", "àéîõü", true},
           Case{"Łódź", "ŁÓDŹ", true},
           Case{"Ærøskøbing", "ÆRØ", true},
           Case{"ΣΟΦΊΑ", "σοφία", true},
           Case{"Ἀθῆναι", "ἀθῆναι", true},
           Case{"Հայաստան", "ՀԱՅ", true},
           Case{"Anna", "", true},
           Case{"", "", true},
           Case{"", "a", false},
           Case{"J.R.", "j.r", true},
           Case{"Jxr", "j.r", false},
           Case{"AAB", "a*", false},
           Case{"A*B", "a*", true},
           Case{"Мария", "мария!", false},
           Case{"Иван", "ИВАH", false},  // a Latin H is not the Cyrillic Н
       }) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
    EXPECT_EQ(embedded::ContainsFolded(c.haystack, c.needle), c.want);
  }
}

TEST(TextFold, FoldsCodePointsToTheirLowerForm) {
  struct Case {
    char32_t in, out;
  };
  for (const Case& c :
       {Case{U'A', U'a'}, Case{U'z', U'z'}, Case{U'Ä', U'ä'},   Case{U'×', U'×'}, Case{U'Þ', U'þ'},  Case{U'Ā', U'ā'},
        Case{U'ā', U'ā'}, Case{U'Ĺ', U'ĺ'}, Case{U'Ÿ', U'ÿ'},   Case{U'Ž', U'ž'}, Case{U'Ё', U'ё'},  Case{U'Ѐ', U'ѐ'},
        Case{U'Я', U'я'}, Case{U'Ѣ', U'ѣ'}, Case{U'Ӂ', U'ӂ'},   Case{U'Ω', U'ω'}, Case{U'ς', U'σ'},  Case{U'Ά', U'ά'},
        Case{U'Ա', U'ա'}, Case{U'Ạ', U'ạ'}, Case{U'Ａ', U'ａ'}, Case{U'1', U'1'}, Case{U'中', U'中'}}) {
    EXPECT_EQ(static_cast<std::uint32_t>(embedded::FoldCodePoint(c.in)), static_cast<std::uint32_t>(c.out))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
  // Malformed bytes pass through unchanged.
  EXPECT_EQ(embedded::FoldCase("A\xff"
                               "B\xd0"),
            "a\xff"
            "b\xd0");
}

TEST(ChangeHub, DeliversToCurrentSubscribersAndDropsOneThatFellBehind) {
  sqlite::ChangeHub hub(2);
  auto msg = [](const char* s) { return std::make_shared<const std::string>(s); };
  auto slow = hub.Subscribe();
  hub.Publish(msg("1"));
  auto late = hub.Subscribe();  // sees only what comes after it subscribed
  hub.Publish(msg("2"));
  hub.Publish(msg("3"));  // slow holds 1 and 2: it overflows
  EXPECT_TRUE(slow->overflowed);
  EXPECT_TRUE(slow->items.empty());
  ASSERT_EQ(late->items.size(), 2u);
  EXPECT_EQ(*late->items[0], "2");
  EXPECT_EQ(*late->items[1], "3");
  EXPECT_EQ(hub.SubscriberCount(), 2u);
  hub.Unsubscribe(late);
  hub.Publish(msg("4"));
  EXPECT_EQ(late->items.size(), 2u);
  EXPECT_EQ(hub.SubscriberCount(), 1u);
}

}  // namespace
}  // namespace tovane::profile
