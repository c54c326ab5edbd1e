// The BSON form of tickets and messages: exact stored documents (field order,
// integer widths, empty arrays against null) and lenient decoding.
#include "dal/mongo/records_bson.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "mongo_standin/standin.hpp"

namespace tovane::dal::mongo_store {
namespace {

using tovane::mongo::Doc;
using tovane::testing::CanonicalJson;

// libbson hands back a heap string that the caller owns, so it is copied into the result before
// bson_free. Canonical extended JSON tags int32 and int64 differently, which lets a plain text
// comparison catch a change of integer width.
std::string Canonical(const Doc& d) {
  char* s = bson_as_canonical_extended_json(d.get(), nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}

// The values sit on both sides of a boundary: 3 fits an int32 while 1 << 40 does not, and
// CreatedAt carries nanoseconds below the millisecond so that the loss of precision on storing
// shows.
model::Message SampleMessage() {
  model::Message m;
  m.ID = "m1";
  m.TicketID = "t1";
  m.UserID = "u1";
  m.SessionID = "s1";
  m.Message = "привет <b>";
  m.Files = std::vector<std::string>{"a.png", "b.pdf"};
  m.Shown = {{"x", 3}, {"y", std::int64_t{1} << 40}};
  m.RequestScreenshot = "response";
  m.CreatedAt = model::Time{1'700'000'000'123'456'789};
  return m;
}

// A BSON date counts milliseconds, so 1700000000123456789 ns is stored as 1700000000123 and the
// last six digits are dropped.
TEST(RecordsBson, MessageIsStoredUnderItsNamesWithItsTypes) {
  EXPECT_EQ(Canonical(EncodeMessage(SampleMessage())),
            CanonicalJson(R"({"_id": "m1", "TicketID": "t1", "UserID": "u1", "SessionID": "s1",
                              "Message": "привет <b>", "Files": ["a.png", "b.pdf"],
                              "Shown": {"x": 3, "y": {"$numberLong": "1099511627776"}},
                              "RequestScreenshot": "response",
                              "CreatedAt": {"$date": {"$numberLong": "1700000000123"}}})"));
}

// One message is encoded twice, first with an engaged but empty vector and then with the optional
// reset. The lookup succeeds only when the key exists, so the null must really be written, not
// left out.
TEST(RecordsBson, FilesGivenEmptyIsAnEmptyArrayAndAbsentIsNull) {
  model::Message m;
  m.Files = std::vector<std::string>{};
  Doc given = EncodeMessage(m);
  m.Files.reset();
  Doc absent = EncodeMessage(m);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, given.get(), "Files"));
  EXPECT_TRUE(BSON_ITER_HOLDS_ARRAY(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, absent.get(), "Files"));
  EXPECT_TRUE(BSON_ITER_HOLDS_NULL(&it));
  // Shown was never filled in, and is still written as an empty document instead of a null.
  ASSERT_TRUE(bson_iter_init_find(&it, given.get(), "Shown"));
  EXPECT_TRUE(BSON_ITER_HOLDS_DOCUMENT(&it));
}

// The rate is stored as an int32 whenever it fits and as an int64 otherwise. The cases take the
// largest int32, a value well past it (2^33 = 8589934592) and the first value below the smallest
// one.
TEST(RecordsBson, TicketIsStoredWithItsTopMessageAndRateWidth) {
  struct Case {
    std::int64_t rate;
    const char* stored;
  };
  // The int64_t{1} in the last case makes the subtraction 64 bits wide; with a plain 1 it would
  // overflow int before reaching the field.
  const Case cases[] = {
      {-1, "-1"},
      {5, "5"},
      {std::numeric_limits<std::int32_t>::max(), "2147483647"},
      {std::int64_t{1} << 33, R"({"$numberLong": "8589934592"})"},
      {std::numeric_limits<std::int32_t>::min() - std::int64_t{1}, R"({"$numberLong": "-2147483649"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rate);
    model::Ticket t;
    t.ID = "t1";
    t.UserID = "";
    t.SessionID = "s1";
    t.AnswererID = "a1";
    t.State = "open";
    t.TopMessage = SampleMessage();
    t.Title = "Принтер";
    t.CreatedAt = model::Time::FromMillis(1000);
    t.UpdatedAt = model::Time::FromMillis(2000);
    t.Rate = tc.rate;
    // The expected top message comes from EncodeMessage itself, so this case checks only how it is
    // embedded. The layout of the message is pinned by MessageIsStoredUnderItsNamesWithItsTypes.
    Doc top = EncodeMessage(t.TopMessage);
    char* top_json = bson_as_canonical_extended_json(top.get(), nullptr);
    std::string expected = std::string(R"({"_id": "t1", "UserID": "", "SessionID": "s1", "AnswererID": "a1",
        "State": "open", "TopMessage": )") +
                           top_json + R"(, "Title": "Принтер",
        "CreatedAt": {"$date": {"$numberLong": "1000"}}, "UpdatedAt": {"$date": {"$numberLong": "2000"}},
        "Rate": )" + tc.stored +
                           "}";
    bson_free(top_json);
    EXPECT_EQ(Canonical(EncodeTicket(t)), CanonicalJson(expected));
    // The encoded document is a temporary that is gone after this statement, so the comparison
    // below relies on the decoded ticket holding its own copies.
    auto back = DecodeTicket(EncodeTicket(t).get());
    ASSERT_TRUE(back.ok()) << back.error().message;
    model::Ticket want = t;
    // Only the top message has a time finer than a millisecond. The ticket's own times were made
    // from whole milliseconds and must come back unchanged.
    want.TopMessage.CreatedAt = t.TopMessage.CreatedAt.TruncatedToMillis();
    EXPECT_EQ(*back, want);
  }
}

// These documents leave out most fields, the _id among them, and must still decode. Files comes
// back as nullopt both when it is null and when it is missing, but as an empty vector when the
// stored array is empty.
TEST(RecordsBson, DecodingAcceptsStoredVariants) {
  struct Case {
    const char* name;
    const char* doc;
    std::int64_t rate;
    std::optional<std::vector<std::string>> files;
    std::string request_screenshot;
    std::int64_t shown_x;
  };
  const Case cases[] = {
      {"int32 values", R"({"Rate": 4, "TopMessage": {"Files": [], "Shown": {"x": 2}}})", 4, std::vector<std::string>{},
       "", 2},
      {"int64 values",
       R"({"Rate": {"$numberLong": "4"}, "TopMessage": {"Files": ["f"], "Shown": {"x": {"$numberLong": "9"}}}})", 4,
       std::vector<std::string>{"f"}, "", 9},
      {"integral double", R"({"Rate": 3.0, "TopMessage": {"Files": null, "Shown": {"x": 1}}})", 3, std::nullopt, "", 1},
      {"marker kept and unknown fields ignored",
       R"({"Rate": -1, "Extra": {"a": 1}, "TopMessage": {"RequestScreenshot": "acquisition", "Shown": {"x": 0}}})", -1,
       std::nullopt, "acquisition", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Doc d = Doc::FromJson(tc.doc);
    auto t = DecodeTicket(d.get());
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->Rate, tc.rate);
    EXPECT_EQ(t->TopMessage.Files, tc.files);
    EXPECT_EQ(t->TopMessage.RequestScreenshot, tc.request_screenshot);
    EXPECT_EQ(t->TopMessage.Shown.at("x"), tc.shown_x);
  }
}

// Each document has one bad value, and the error must name the key nearest to it: a number inside
// TopMessage.Files is reported under Files. A double is refused only when it has a fraction, so
// 1.5 fails here while 3.0 is accepted above.
TEST(RecordsBson, DecodingRefusesWrongTypes) {
  struct Case {
    const char* doc;
    const char* key;
  };
  const Case cases[] = {
      {R"({"_id": {"$oid": "60811e5039ea90352d9e67d0"}})", "_id"},
      {R"({"Rate": "high"})", "Rate"},
      {R"({"Rate": 1.5})", "Rate"},
      {R"({"CreatedAt": "2021-01-01"})", "CreatedAt"},
      {R"({"TopMessage": {"Files": "a.png"}})", "Files"},
      {R"({"TopMessage": {"Files": [1]}})", "Files"},
      {R"({"TopMessage": {"Shown": {"x": "y"}}})", "Shown"},
      {R"({"TopMessage": "text"})", "TopMessage"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    Doc d = Doc::FromJson(tc.doc);
    auto t = DecodeTicket(d.get());
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().message.find(std::string("key ") + tc.key), std::string::npos) << t.error().message;
  }
}

// A bare number under $date is read as milliseconds since the epoch, so 5 becomes FromMillis(5).
// The missing Files and RequestScreenshot are not errors.
TEST(RecordsBson, MessageWithoutMarkerReadsEmpty) {
  Doc d = Doc::FromJson(R"({"_id": "m", "TicketID": "t", "Message": "hi", "CreatedAt": {"$date": 5}})");
  auto m = DecodeMessage(d.get());
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->RequestScreenshot, "");
  EXPECT_EQ(m->Message, "hi");
  EXPECT_EQ(m->CreatedAt, model::Time::FromMillis(5));
  EXPECT_FALSE(m->Files.has_value());
}

}  // namespace
}  // namespace tovane::dal::mongo_store

namespace tovane::dal::mongo_store {
namespace {

TEST(RecordsBson, AttachmentsAreKeptBesideTheFilesOnlyWhenThereAreAny) {
  model::Message m = SampleMessage();
  // The second attachment has an empty name and type, which must survive the round trip as empty
  // strings and not make the entry disappear.
  m.Attachments = {{"a.png", "Экран.png", "image/png"}, {"b.pdf", "", ""}};
  Doc d = EncodeMessage(m);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "Attachments"));
  EXPECT_TRUE(BSON_ITER_HOLDS_ARRAY(&it));
  auto back = DecodeMessage(d.get());
  ASSERT_TRUE(back.ok()) << back.error().message;
  model::Message want = m;
  want.CreatedAt = m.CreatedAt.TruncatedToMillis();
  EXPECT_EQ(*back, want);

  // Without attachments the document is as it always was.
  m.Attachments.clear();
  // Unlike Files, which is stored as null when absent, an empty attachment list leaves no key at
  // all.
  Doc plain = EncodeMessage(m);
  EXPECT_FALSE(bson_iter_init_find(&it, plain.get(), "Attachments"));

  // A stored list of another shape is an error, not a silent loss.
  Doc bad = Doc::FromJson(R"({"_id": "m", "Attachments": ["a.png"]})");
  EXPECT_FALSE(DecodeMessage(bad.get()).ok());
}

}  // namespace
}  // namespace tovane::dal::mongo_store
