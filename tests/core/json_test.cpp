/*
 * Checks how described structs are turned into JSON, read back from it and shown in trace lines.
 * One record type with text, optional, integer and nested fields runs through decoding and
 * encoding, so the same names and field order are tested both ways. Decoding returns a result that
 * must be tested with ok() before its record is read.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>

namespace tovane::json {
namespace {

// Without a kJsonNames list the member's own name is the key: it encodes as "A" and, with case
// ignored, "a" decodes into it.
struct Inner {
  std::string A;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (A))

struct Req {
  std::string Message;
  std::string TicketID;
  std::optional<std::vector<std::string>> Files;
  std::int64_t Amount = 0;
  std::uint8_t Tariff = 0;
  Inner In;
  // Paired by position with the described members, so both lists must keep the same order: the
  // fourth name, "amt", belongs to Amount.
  static constexpr std::array<std::string_view, 6> kJsonNames{"message", "ticket", "files", "amt", "tariff", "in"};
};
BOOST_DESCRIBE_STRUCT(Req, (), (Message, TicketID, Files, Amount, Tariff, In))

TEST(JsonRecord, DecodesLenientlyByJsonNameWithoutRegardToCase) {
  auto r = DecodeRecordText<Req>(
      R"({"MESSAGE":"hi","Ticket":"t1","files":["a"],"amt":5,"unknown":{"x":1},"in":{"a":"z"}} trailing)");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->Message, "hi");
  EXPECT_EQ(r->TicketID, "t1");
  ASSERT_TRUE(r->Files.has_value());
  EXPECT_EQ(r->Files->size(), 1u);
  EXPECT_EQ(r->Amount, 5);
  EXPECT_EQ(r->In.A, "z");
}

TEST(JsonRecord, RefusesWrongTypesEmptyBodiesAndOutOfRangeNumbers) {
  // Nothing is coerced or wrapped: "5" is no number, 1.5 no integer, and 256 and -1 fall just
  // outside the 0 to 255 of Tariff.
  const char* bad[] = {"",
                       "   ",
                       R"({"amt":"5"})",
                       R"({"message":5})",
                       R"({"tariff":256})",
                       R"({"tariff":-1})",
                       R"({"files":"a"})",
                       R"({"amt":1.5})",
                       "{",
                       "[1,2]"};
  for (const char* b : bad) EXPECT_FALSE(DecodeRecordText<Req>(b).ok()) << b;
  // A null is accepted and leaves the field at its default.
  auto nul = DecodeRecordText<Req>(R"({"message":null,"amt":3})");
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(nul->Message, "");
  EXPECT_EQ(nul->Amount, 3);
}

TEST(JsonRecord, EncodesInDeclarationOrderAndEscapesHtmlCharacters) {
  Req r;
  r.Message = "<b>&";
  r.TicketID = "t";
  EXPECT_EQ(EncodeJson(EncodeRecord(r)),
            R"({"message":"\u003cb\u003e\u0026","ticket":"t","files":null,"amt":0,"tariff":0,"in":{"A":""}})");
}

TEST(JsonRecord, TraceShowsFieldValuesInBraces) {
  Req r;
  r.Message = "m";
  r.TicketID = "t";
  r.Files = std::vector<std::string>{"a", "b"};
  // The trailing {} is the nested record, whose only field is an empty string.
  EXPECT_EQ(TraceRecord(r), "{m t [a b] 0 0 {}}");
}

// Trace lines show numbers as a standard stream writes them.
TEST(JsonRecord, TraceShowsNumbersAsAStreamWritesThem) {
  auto streamed = [](const auto& v) {
    std::ostringstream os;
    // A stream would write this type as a character, so 200 is widened to get its digits.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::uint8_t>)
      os << static_cast<unsigned>(v);
    else
      os << v;
    return os.str();
  };
  auto same = [&](const auto& v) { EXPECT_EQ(TraceRecord(v), streamed(v)); };
  // At a stream's default six digits 123456789.0 becomes 1.23457e+08 and a third 0.333333.
  for (double d : {0.0, -0.0, 3.0, 0.1, -2.5, 123456789.0, 1e20, 1.5e-7, 1.0 / 3.0, std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::infinity()})
    same(d);
  same(0.1f);
  same(16777217.0f);
  same(static_cast<long double>(2.0) / 3);
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()})
    same(i);
  same(std::numeric_limits<std::uint64_t>::max());
  same(std::int32_t{-42});
  same(std::uint8_t{200});
  same('x');
  // A plain stream would write 1 and 0 here, so the words are spelled out.
  EXPECT_EQ(TraceRecord(true), "true");
  EXPECT_EQ(TraceRecord(false), "false");
  EXPECT_EQ(TraceRecord(std::optional<int>()), "<nil>");
  EXPECT_EQ(TraceRecord(std::vector<double>{0.5, 2}), "[0.5 2]");
}

}  // namespace
}  // namespace tovane::json
