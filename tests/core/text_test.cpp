// Percent-decoding and ASCII case folding, as the query, path, cookie and
// multipart parsers use them.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovane::text {
namespace {

// Strict decoding yields nullopt for the whole input at the first bad escape, while the lenient
// form keeps the bad characters and carries on: in "a%4g%41" the "%4g" stays and "%41" still
// becomes "A".
TEST(PercentDecode, StrictAndLenientFormsAgreeOnGoodInputAndDifferOnBad) {
  struct Case {
    std::string in;
    Plus plus;
    std::optional<std::string> strict;
    std::string lenient;
  };
  // "%2B" stays a plus even under kBlank, since only a plus written in the input turns into a
  // space. The NUL case gives its length because a bare "\0" literal would make an empty string.
  const Case cases[] = {
      {"", Plus::kBlank, "", ""},
      {"a+b", Plus::kBlank, "a b", "a b"},
      {"a+b", Plus::kLiteral, "a+b", "a+b"},
      {"%41%62c", Plus::kLiteral, "Abc", "Abc"},
      {"%e2%82%ac", Plus::kLiteral, "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%2B", Plus::kBlank, "+", "+"},
      {"%00", Plus::kLiteral, std::string(1, '\0'), std::string(1, '\0')},
      {"100%", Plus::kLiteral, std::nullopt, "100%"},
      {"%4", Plus::kLiteral, std::nullopt, "%4"},
      {"%zz1", Plus::kLiteral, std::nullopt, "%zz1"},
      {"a%4g%41", Plus::kLiteral, std::nullopt, "a%4gA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.strict);
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus), c.lenient);
  }
}

TEST(CaseFolding, OnlyAsciiLettersFold) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abd"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "ab"));
  // The last bytes, 0x89 and 0xa9, differ by 32 just as ASCII cases do.
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é are not ASCII
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));                // 0x5b and 0x7b differ by 32 too
  EXPECT_EQ(AsciiLowerCopy("MiXeD-42"), "mixed-42");
  EXPECT_EQ(HexDigit('F'), 15);
  EXPECT_EQ(HexDigit('g'), -1);
}

}  // namespace
}  // namespace tovane::text
