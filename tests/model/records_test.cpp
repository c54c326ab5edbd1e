/*
 * Checks the time type and the JSON form of messages, tickets and ticket lists. The time tests
 * come first because the record tests rely on them: a Time holds nanoseconds since 1970 and
 * appears in JSON as RFC 3339 text. The record tests encode shared sample records, compare exact
 * text or member order, and decode them again. Decoding is tested from both sides, with input that
 * must be tolerated and input that must be refused.
 */
#include "model/records.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "core/json.hpp"

namespace tovane::model {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kSec = 1'000'000'000;

TEST(Time, MillisIsFloorDivisionAndNowIsTheSystemClock) {
  struct Case {
    std::int64_t ns;
    std::int64_t ms;
  };
  // Rounding goes towards minus infinity, where C++ integer division goes towards zero: -1 ns is
  // millisecond -1, not 0, and -1'000'001 ns is -2.
  for (const Case& c : {Case{0, 0}, Case{999'999, 0}, Case{1'000'000, 1}, Case{1'999'999, 1}, Case{-1, -1},
                        Case{-1'000'000, -1}, Case{-1'000'001, -2}}) {
    EXPECT_EQ(Time{c.ns}.Millis(), c.ms) << c.ns;
  }
  // -1.5 ms is floored to -2 ms, so a time before 1970 moves further from zero when truncated.
  EXPECT_EQ(Time{-1'500'000}.TruncatedToMillis(), Time{-2'000'000});

  // The clock is read before and after Now(), so the result can be bounded without knowing its
  // exact value.
  auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Time now = Time::Now();
  auto after =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now.ns);
  EXPECT_GE(after, now.ns);
}

TEST(Time, FormatsRfc3339InUtcWithTrailingFractionZerosDropped) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // 120'000'000 ns is the fraction 120000000 and prints as ".12"; a zero fraction drops the point
  // as well. For -1 ns the second is floored to -1, leaving 999'999'999 as the fraction.
  // 9223372036 is the last whole second whose nanoseconds fit in 64 signed bits.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {1'000'000, "1970-01-01T00:00:00.001Z"},
      {120'000'000, "1970-01-01T00:00:00.12Z"},
      {100'000'000, "1970-01-01T00:00:00.1Z"},
      {999'999'999, "1970-01-01T00:00:00.999999999Z"},
      {1797809328 * kSec + 123'000'000, "2026-12-20T23:28:48.123Z"},
      {1709208000 * kSec, "2024-02-29T12:00:00Z"},
      {951868800 * kSec - 1, "2000-02-29T23:59:59.999999999Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-14182940 * kSec, "1969-07-20T20:17:40Z"},
      {-2208988800 * kSec, "1900-01-01T00:00:00Z"},
      {9223372036 * kSec, "2262-04-11T23:47:16Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(Time{c.ns}), c.text) << c.ns;
}

TEST(Time, ParsesZuluAndNumericOffsetsWithAnyFraction) {
  struct Case {
    const char* text;
    std::int64_t ns;
  };
  // The offset is subtracted to reach UTC: 12:30+03:00 is 09:30Z, the same instant as 09:30+00:00,
  // while 12:30-05:45 is 18:15Z, which is 31500 seconds later.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1970-01-01T00:00:00.0000000019Z", 1},  // digits past the ninth are dropped
      {"1970-01-01T00:00:00.123456789123Z", 123'456'789},
      {"2026-12-20T23:28:48.123Z", 1797809328 * kSec + 123'000'000},
      {"2024-06-01T12:30:00+03:00", 1717234200 * kSec},
      {"2024-06-01T12:30:00-05:45", 1717265700 * kSec},
      {"2024-06-01T09:30:00+00:00", 1717234200 * kSec},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T12:00:00Z", 1709208000 * kSec},
  };
  for (const Case& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message;
    EXPECT_EQ(t->ns, c.ns) << c.text;
  }
}

TEST(Time, RefusesMalformedTexts) {
  // Each entry breaks one rule and keeps the rest of the text plausible, so a parser that skips a
  // single check fails on a single line.
  const char* bad[] = {
      "",
      "2024-06-01",
      "2024-06-01T12:30:00",        // no zone
      "2024-06-01 12:30:00Z",       // blank instead of T
      "2024-6-01T12:30:00Z",        // one-digit month
      "2024-13-01T12:30:00Z",       // month 13
      "2023-02-29T12:00:00Z",       // not a leap year
      "2024-04-31T12:00:00Z",       // April has 30 days
      "2024-06-00T12:00:00Z",       // day 0
      "2024-06-01T24:00:00Z",       // hour 24
      "2024-06-01T12:60:00Z",       // minute 60
      "2024-06-01T12:30:60Z",       // second 60
      "2024-06-01T12:30:00.Z",      // empty fraction
      "2024-06-01T12:30:00,5Z",     // comma as the decimal sign
      "2024-06-01T12:30:00+0300",   // offset without colon
      "2024-06-01T12:30:00+24:00",  // offset hour out of range
      "2024-06-01T12:30:00ZZ",      // trailing text
      "2024-06-01T12:30:00Z ",      // trailing blank
      "9999-12-31T23:59:59Z",       // past the nanosecond range
      "x024-06-01T12:30:00Z",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseRfc3339(b).ok()) << b;
}

TEST(Time, FormatAndParseRoundTrip) {
  // The constant seed repeats the same values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20240601);
  // The bounds lie in the years 1843 and 2255, inside the range of about 9.22 billion seconds
  // either side of 1970 that 64-bit nanoseconds can hold.
  std::uniform_int_distribution<std::int64_t> any(-4'000'000'000LL * kSec, 9'000'000'000LL * kSec);
  std::vector<std::int64_t> values = {0, 1, -1, kSec, -kSec, 1'000'000, 123'456'789};
  for (int i = 0; i < 2000; ++i) values.push_back(any(rng));
  for (std::int64_t ms : {1717234200123LL, -1LL, 0LL}) values.push_back(Time::FromMillis(ms).ns);
  for (std::int64_t ns : values) {
    std::string text = FormatRfc3339(Time{ns});
    auto back = ParseRfc3339(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->ns, ns) << text;
  }
}

// The values are chosen to exercise the encoder: characters that need escaping, Shown entries out
// of order, and a time with a fraction.
Message SampleMessage() {
  Message m;
  m.ID = "m1";
  m.TicketID = "t1";
  m.UserID = "u<1>";
  m.SessionID = "s1";
  m.Message = "hello & bye";
  m.Files = std::vector<std::string>{"a.png", "b.txt"};
  m.Shown = {{"zeta", 2}, {"alpha", 1}};
  m.RequestScreenshot = "acquisition";
  m.CreatedAt = Time{1797809328 * kSec + 123'000'000};
  return m;
}

// Carries a complete message as TopMessage, so the ticket tests also cover nesting. UpdatedAt is 5
// ms after CreatedAt, which keeps the two from being mixed up unnoticed.
Ticket SampleTicket() {
  Ticket t;
  t.ID = "t1";
  t.UserID = "u1";
  t.SessionID = "s1";
  t.AnswererID = "a1";
  t.State = std::string(kStateOpen);
  t.TopMessage = SampleMessage();
  t.Title = "Printer";
  t.CreatedAt = Time{1709208000 * kSec};
  t.UpdatedAt = Time{1709208000 * kSec + 5'000'000};
  t.Rate = -1;
  return t;
}

TEST(RecordJson, MessageFieldsInOrderWithSortedShownAndEscapedText) {
  // Comparing the whole text fixes the member order, the sorting of Shown by key, and the escapes
  // for the angle brackets and the ampersand.
  EXPECT_EQ(json::EncodeJson(ToJson(SampleMessage())),
            R"({"id":"m1","ticket_id":"t1","user_id":"u\u003c1\u003e","session_id":"s1",)"
            R"("message":"hello \u0026 bye","files":["a.png","b.txt"],"shown":{"alpha":1,"zeta":2},)"
            R"("request_screenshot":"acquisition","created_at":"2026-12-20T23:28:48.123Z"})");

  struct Case {
    std::optional<std::vector<std::string>> files;
    const char* json;
  };
  // Absent files and an empty list are different values and stay distinct as null and []. An empty
  // Shown, by contrast, is written as {}.
  for (const Case& c : {Case{std::nullopt, "null"}, Case{std::vector<std::string>{}, "[]"}}) {
    Message m;
    m.Files = c.files;
    bj::value v = ToJson(m);
    EXPECT_EQ(bj::serialize(v.at("files")), c.json);
    EXPECT_EQ(bj::serialize(v.at("shown")), "{}");
  }
}

TEST(RecordJson, TicketFieldsInOrderWithNestedTopMessage) {
  Ticket t = SampleTicket();
  bj::value v = ToJson(t);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  // The JSON names differ from the field names, such as "sess" for SessionID and "ans" for
  // AnswererID, so renaming one here changes what clients read.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user", "sess", "ans", "state", "top_message", "title", "created_at",
                                            "updated_at", "rate"}));
  EXPECT_EQ(bj::serialize(v.at("top_message")), bj::serialize(ToJson(t.TopMessage)));
  EXPECT_EQ(v.at("created_at").as_string(), "2024-02-29T12:00:00Z");
  EXPECT_EQ(v.at("updated_at").as_string(), "2024-02-29T12:00:00.005Z");
  EXPECT_EQ(v.at("rate").as_int64(), -1);
  // Written out instead of using kStateOpen, so a change to the constant's text is noticed.
  EXPECT_EQ(v.at("state").as_string(), "open");
}

TEST(RecordJson, TicketListIsDataAndCountWithNullWhenAbsent) {
  TicketList none;
  EXPECT_EQ(bj::serialize(ToJson(none)), R"({"data":null,"count":0})");
  TicketList empty{std::vector<Ticket>{}, 0};
  EXPECT_EQ(bj::serialize(ToJson(empty)), R"({"data":[],"count":0})");
  // The count is 7 for a list of two, which shows that it is carried as given and not derived from
  // the length of the data.
  TicketList two{std::vector<Ticket>{SampleTicket(), SampleTicket()}, 7};
  two.Data->at(1).ID = "t2";
  bj::value v = ToJson(two);
  ASSERT_EQ(v.at("data").as_array().size(), 2u);
  EXPECT_EQ(v.at("data").as_array()[1].at("id").as_string(), "t2");
  EXPECT_EQ(v.at("count").as_int64(), 7);
}

TEST(RecordJson, RecordsRoundTripThroughTheirJson) {
  Ticket t = SampleTicket();
  auto back = TicketFromJson(ToJson(t));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, t);

  Message m = SampleMessage();
  // Covers the values most easily lost on the way: an absent list, which travels as null, and a
  // time before 1970 that needs all nine fraction digits.
  m.Files.reset();
  m.CreatedAt = Time{-1};
  auto mb = MessageFromJson(ToJson(m));
  ASSERT_TRUE(mb.ok()) << mb.error().message;
  EXPECT_EQ(*mb, m);
}

TEST(RecordJson, DecodesLenientlyLikeClients) {
  // Member names match regardless of case, unknown members are skipped whatever they contain, and
  // a null list reads as absent.
  auto m =
      MessageFromJson(bj::parse(R"({"ID":"m9","Ticket_ID":"t9","message":"hi","extra":{"deep":[1,2]},"files":null,)"
                                R"("created_at":"2024-06-01T12:30:00+03:00"})"));
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->ID, "m9");
  EXPECT_EQ(m->TicketID, "t9");
  EXPECT_EQ(m->Message, "hi");
  EXPECT_FALSE(m->Files.has_value());
  EXPECT_EQ(m->RequestScreenshot, "");  // absent marker reads empty
  EXPECT_EQ(m->CreatedAt.ns, 1717234200 * kSec);

  // Most members are missing here, the times among them, and that is no error; leniency also
  // reaches into the nested message.
  auto t = TicketFromJson(bj::parse(R"({"id":"t1","STATE":"close","top_message":{"id":"m1","shown":{"k":3}}})"));
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->State, "close");
  EXPECT_EQ(t->TopMessage.ID, "m1");
  EXPECT_EQ(t->TopMessage.Shown.at("k"), 3);
  EXPECT_EQ(t->Rate, -1);  // absent rating stays "not rated"
}

TEST(RecordJson, RefusesWrongTypesAndBadTimes) {
  // No value is converted to fit: a number is no text, and text is no number. One bad element
  // refuses the whole list, and the last entry shows that a record must be an object.
  const char* bad_messages[] = {
      R"({"id":5})",
      R"({"files":"a.png"})",
      R"({"files":[1]})",
      R"({"shown":{"k":"v"}})",
      R"({"created_at":"yesterday"})",
      R"({"created_at":12})",
      R"([1,2])",
  };
  for (const char* b : bad_messages) EXPECT_FALSE(MessageFromJson(bj::parse(b)).ok()) << b;
  // A fault inside top_message, here month 13, refuses the entire ticket. The rate must be a whole
  // number, so both "5" and 1.5 are turned down.
  const char* bad_tickets[] = {
      R"({"rate":"5"})",
      R"({"rate":1.5})",
      R"({"top_message":{"created_at":"2024-13-01T00:00:00Z"}})",
      R"({"top_message":"m"})",
      R"({"updated_at":"2024-06-01T12:30:00"})",
      R"("ticket")",
  };
  for (const char* b : bad_tickets) EXPECT_FALSE(TicketFromJson(bj::parse(b)).ok()) << b;
}

// A small record with no encoder of its own, used to show that a Time member becomes text when the
// generic encoder walks the fields.
struct Stamped {
  std::string Name;
  Time At;
};
// Boost.Describe knows only the members listed here, in this order, so a new member must be added
// to the list as well. The macro has to stand in the namespace of the struct.
BOOST_DESCRIBE_STRUCT(Stamped, (), (Name, At))

TEST(RecordJson, TimeFieldsOfDescribedRecordsEncodeAsText) {
  Stamped s{"x", Time{1'000'000}};
  EXPECT_EQ(bj::serialize(json::EncodeRecord(s)), R"({"Name":"x","At":"1970-01-01T00:00:00.001Z"})");
}

}  // namespace
}  // namespace tovane::model

namespace tovane::model {
namespace {

// Unlike files, which turn into null when absent, the attachments member is left out completely,
// so messages without any keep their earlier shape.
TEST(RecordJson, AttachmentsAppearOnlyWhenAMessageHasThem) {
  Message m = SampleMessage();
  EXPECT_FALSE(ToJson(m).as_object().contains("attachments"));
  // The second attachment has no name or type; both are still written, as empty strings. The first
  // shows that text outside ASCII is passed through unescaped.
  m.Attachments = {{"x.png", "Снимок экрана.png", "image/png"}, {"y.bin", "", ""}};
  const boost::json::value v = ToJson(m);
  EXPECT_EQ(
      boost::json::serialize(v.at("attachments")),
      R"([{"object":"x.png","name":"Снимок экрана.png","type":"image/png"},{"object":"y.bin","name":"","type":""}])");
  auto back = MessageFromJson(v);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->Attachments, m.Attachments);
  // Fatal if null, because the next line dereferences the result. The lookup goes by Object, and
  // an unknown one gives null.
  ASSERT_NE(FindAttachment(m, "y.bin"), nullptr);
  EXPECT_EQ(FindAttachment(m, "y.bin")->Object, "y.bin");
  EXPECT_EQ(FindAttachment(m, "z.bin"), nullptr);
}

}  // namespace
}  // namespace tovane::model
