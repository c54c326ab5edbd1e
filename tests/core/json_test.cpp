#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tovane::json {
namespace {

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
  EXPECT_EQ(TraceRecord(r), "{m t [a b] 0 0 {}}");
}

}  // namespace
}  // namespace tovane::json
