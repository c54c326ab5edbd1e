// The status matchers accept exactly what they say and explain a mismatch.
#include "support/status_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tovane {
namespace {

using ::testing::HasSubstr;
using ::testing::Matches;

// Three and Missing are the two fixed outcomes the cases below share: a value of 3 and a kNotFound
// error.
Result<int> Three() { return 3; }
Result<int> Missing() { return Error(ErrorKind::kNotFound, "no such ticket"); }

TEST(StatusMatchers, MatchOnlyTheirOwnOutcome) {
  EXPECT_TRUE(Matches(IsOk())(Status()));
  EXPECT_FALSE(Matches(IsOk())(Status(Error("broken"))));
  EXPECT_TRUE(Matches(IsOkAndHolds(3))(Three()));
  EXPECT_FALSE(Matches(IsOkAndHolds(4))(Three()));
  // IsOkAndHolds checks ok() before it dereferences, so an error result is a plain mismatch.
  EXPECT_FALSE(Matches(IsOkAndHolds(3))(Missing()));
  EXPECT_TRUE(Matches(ErrorIs(ErrorKind::kNotFound))(Missing()));
  EXPECT_FALSE(Matches(ErrorIs(ErrorKind::kForbidden))(Missing()));
  EXPECT_FALSE(Matches(ErrorIs(ErrorKind::kNotFound))(Three()));
  EXPECT_TRUE(Matches(ErrorIs(ErrorKind::kNotFound, HasSubstr("ticket")))(Missing()));
  // The kind agrees here, so the verdict rests on the text: "no such ticket" does not contain
  // "message".
  EXPECT_FALSE(Matches(ErrorIs(ErrorKind::kNotFound, HasSubstr("message")))(Missing()));
}

TEST(StatusMatchers, AFailureNamesTheErrorItGot) {
  ::testing::StringMatchResultListener listener;
  // "not found" is KindName's wording for the kind and "no such ticket" is the error's own
  // message; both reach the listener through PrintTo.
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), Missing(), &listener));
  EXPECT_THAT(listener.str(), HasSubstr("not found"));
  EXPECT_THAT(listener.str(), HasSubstr("no such ticket"));
}

TEST(StatusMatchers, AssignTakesTheValue) {
  // The macro expands to several statements and declares v in this scope, so it cannot be the
  // unbraced body of an if.
  ASSERT_OK_AND_ASSIGN(int v, Three());
  EXPECT_EQ(v, 3);
}

}  // namespace
}  // namespace tovane
