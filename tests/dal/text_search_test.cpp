#include "dal/sqlite/text_search.hpp"

#include <gtest/gtest.h>

namespace tovane::sqlite {
namespace {

TEST(MatchExpression, TranslatesTheSearchSyntaxIntoQuotedTerms) {
  struct Case {
    const char* search;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"printer", "(\"printer\")"},
      {"  printer   toner ", "(\"printer\" OR \"toner\")"},
      {"\"paper jam\"", "(\"paper jam\")"},
      {"toner \"paper jam\" \"tray two\"", "(\"paper jam\" AND \"tray two\")"},
      {"printer -toner", "(\"printer\") NOT (\"toner\")"},
      {"printer -\"paper jam\" -ink", "(\"printer\") NOT (\"paper jam\" OR \"ink\")"},
      {"pre-paid", "(\"pre\" OR \"paid\")"},
      {"title:login", "(\"title\" OR \"login\")"},
      {"принтер-сканер", "(\"принтер\" OR \"сканер\")"},
      {"a - b", "(\"a\" OR \"b\")"},
      {"say \"he said \"\"hi\"", "(\"he said \" AND \"hi\")"},
      {"\"open to the end", "(\"open to the end\")"},
      {"-toner", std::nullopt},
      {"-\"paper jam\"", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"\"  \"", std::nullopt},
      {"*", std::nullopt},
      {"NEAR(a b) OR c*", "(\"NEAR\" OR \"a\" OR \"b\" OR \"OR\" OR \"c\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(MatchExpression(c.search), c.expected);
  }
}

TEST(MatchExpression, QuotesAreDoubledInsideStrings) {
  EXPECT_EQ(QuoteFtsString("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteFtsString(""), "\"\"");
  EXPECT_EQ(QuoteFtsString("x OR y"), "\"x OR y\"");
}

// SQLite reads a MATCH expression up to its first NUL: a NUL typed into the
// search once cut the expression inside a quoted string ("unterminated
// string", a 500 for the staff member).
TEST(MatchExpression, NulBytesNeverReachTheExpression) {
  using namespace std::string_literals;
  for (const std::string& in : {"a\0b"s, "\"x\0y\""s, "-\0 word"s,
                                "a\xa2"
                                "bhel\"\"cbhel\"\0"s}) {
    auto expr = MatchExpression(in);
    if (expr) EXPECT_EQ(expr->find('\0'), std::string::npos) << *expr;
  }
  EXPECT_EQ(QuoteFtsString("a\0\"b"s), "\"a\"\"b\"");
}

}  // namespace
}  // namespace tovane::sqlite
