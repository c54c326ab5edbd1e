#include "dal/sqlite/text_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "embedded/search_matches.hpp"
#include "embedded/search_tokenizer.hpp"
#include "embedded/sqlite.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace tovane::sqlite {
namespace {

// A database of its own in a fresh folder, without a flush per commit.
struct ScratchDb {
  explicit ScratchDb(const char* prefix) : dir(prefix) {}
  testing_support::TempDir dir;
  std::unique_ptr<embedded::Connection> conn =
      testing_support::Take(embedded::Connection::Open((dir / "search.db").string(), {.durable = false}));
};

// The rows of table `t` that FTS5 itself finds for `expression`, ascending:
// what every faster way of reading the matches must give.
void PlainMatchRows(embedded::Connection& c, const std::string& expression, std::vector<std::int64_t>& out) {
  out.clear();
  auto q = c.Prepare("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid");
  ASSERT_TRUE(q.ok());
  q->Bind(1, expression);
  for (;;) {
    auto step = q->Step();
    ASSERT_TRUE(step.ok()) << step.error().message;
    if (!*step) break;
    out.push_back(q->Int(0));
  }
}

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

// The matches the index reads phrase by phrase are the rows FTS5 itself
// finds for the same expression: words, stemmed words, phrases (which hold
// their words), exclusions, a word the tokenizer splits into a phrase, a
// phrase of no term and searches that find nothing.
TEST(MatchPlan, TheMatchesReadByPhraseAreTheRowsTheExpressionMatches) {
  ScratchDb db("tovane-matches");
  embedded::Connection& c = *db.conn;
  ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE t USING fts5(doc, tokenize = 'tovane_russian')").ok());
  const char* const docs[] = {
      "принтер не печатает",
      "Принтеры и сканер",
      "paper jam in tray two",
      "tray two is empty",
      "paper in the tray",
      "login fails after reset",
      "a—b c",
      "pre paid card",
      "оплата картой не прошла",
      "printer toner low",
      "ink ink ink",
      "jam",
  };
  for (std::size_t i = 0; i < std::size(docs); ++i) {
    auto q = c.Prepare("INSERT INTO t(rowid, doc) VALUES(?1, ?2)");
    ASSERT_TRUE(q.ok());
    // Row numbers with gaps, as a table with deleted rows has them.
    q->Bind(1, static_cast<std::int64_t>(i * 3 + 1)).Bind(2, embedded::SearchDocument({docs[i], "x"}));
    ASSERT_TRUE(q->Run().ok());
  }
  const char* const searches[] = {
      "принтер",
      "принтеры сканер",
      "\"paper jam\"",
      "tray \"paper jam\" \"tray two\"",
      "tray -paper",
      "tray -\"tray two\"",
      "paper -jam -in",
      "a—b",
      "pre-paid",
      "\"«»\" jam",
      "jam \"«»\"",
      "ink -«»",
      "nothing here",
      "tray -tray",
      "x",
      "\"x\" -printer -ink -jam",
  };
  for (const char* search : searches) {
    SCOPED_TRACE(search);
    auto plan = PlanMatch(search);
    ASSERT_TRUE(plan.has_value());
    std::vector<std::int64_t> want;
    ASSERT_NO_FATAL_FAILURE(PlainMatchRows(c, plan->expression, want));
    auto q = c.Prepare(std::string("SELECT ") + embedded::kSearchMatchesFunction +
                       "(t, ?2, ?3, ?4) FROM t WHERE t MATCH ?1 LIMIT 1");
    ASSERT_TRUE(q.ok());
    q->Bind(1, plan->expression)
        .Bind(2, std::int64_t{plan->all})
        .Bind(3, std::int64_t{plan->positives})
        .Bind(4, std::int64_t{plan->phrases});
    auto step = q->Step();
    ASSERT_TRUE(step.ok()) << step.error().message;
    std::vector<std::int64_t> got;
    if (*step) {
      ASSERT_FALSE(q->IsNull(0));
      got = q->Int64s(0);
    }
    EXPECT_EQ(got, want) << plan->expression;
  }
}

// The matches read from the index's pages are the rows FTS5 finds for the
// same expression, whatever the index's state: one merged segment of full
// pages, or many segments of small pages left unmerged, where deleted and
// rewritten documents leave their marks in the newer segments and long
// position lists run over several pages.
TEST(MatchPlan, TheMatchesReadFromThePagesAreTheRowsTheExpressionMatches) {
  struct Layout {
    const char* name;
    const char* settings;  // FTS5 configuration before any document
    const char* finish;    // what is done to the index at the end
    bool one_segment;
  };
  constexpr const char* kSmallUnmerged =
      "INSERT INTO t(t, rank) VALUES('pgsz', 64); INSERT INTO t(t, rank) VALUES('automerge', 0);";
  const Layout layouts[] = {
      {"merged", "", "INSERT INTO t(t) VALUES('optimize')", true},
      {"many small segments", kSmallUnmerged, "", false},
      {"small pages merged", "INSERT INTO t(t, rank) VALUES('pgsz', 64);", "INSERT INTO t(t) VALUES('optimize')", true},
      // A merge stopped after a few pages: its first segments begin later.
      {"halfway through a merge", kSmallUnmerged, "INSERT INTO t(t, rank) VALUES('merge', -4)", false},
  };
  const char* const words[] = {"принтер", "принтеры", "сканер", "paper", "jam",   "tray",
                               "ink",     "login",    "оплата", "card",  "reset", "toner"};
  auto doc = [&](int i, int salt) {
    std::string d;
    for (int k = 0; k < 1 + (i * 7 + salt) % 5; ++k) d += std::string(words[(i * 31 + k * 17 + salt) % 12]) + " ";
    if (i % 50 == 3) {
      for (int k = 0; k < 300; ++k) d += "ink ";  // a position list longer than a small page
    }
    return embedded::SearchDocument({d, "n" + std::to_string(i)});
  };
  const char* const searches[] = {
      "принтер", "сканер -принтер", "paper jam",  "\"paper\" \"jam\"", "ink", "ink -login -card", "toner reset", "n7",
      "n399",    "absent",          "\"«»\" ink", "ink -«»",
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ScratchDb db("tovane-pages");
    embedded::Connection& c = *db.conn;
    ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE t USING fts5(doc, tokenize = 'tovane_russian')").ok());
    ASSERT_TRUE(c.Exec(layout.settings).ok());
    auto run = [&](const char* sql, int from, int to, int step, int salt) {
      ASSERT_TRUE(c.Exec("BEGIN").ok());
      for (int i = from; i < to; i += step) {
        auto q = c.Prepare(sql);
        ASSERT_TRUE(q.ok());
        q->Bind(1, std::int64_t{i}).Bind(2, doc(i, salt));
        ASSERT_TRUE(q->Run().ok());
      }
      ASSERT_TRUE(c.Exec("COMMIT").ok());
    };
    // Rows with gaps, in five transactions (a segment each).
    for (int part = 0; part < 5; ++part)
      run("INSERT INTO t(rowid, doc) VALUES(?1 * 2 + 1, ?2)", part * 80, part * 80 + 80, 1, 0);
    run("UPDATE t SET doc = ?2 WHERE rowid = ?1 * 2 + 1", 0, 400, 5, 1);
    ASSERT_TRUE(c.Exec("BEGIN").ok());
    ASSERT_TRUE(c.Exec("DELETE FROM t WHERE rowid % 7 = 0").ok());
    ASSERT_TRUE(c.Exec("COMMIT").ok());
    ASSERT_TRUE(c.Exec(layout.finish).ok());
    {
      auto q = c.Prepare("SELECT count(DISTINCT segid) FROM t_idx");
      ASSERT_TRUE(q.ok());
      ASSERT_TRUE(*q->Step());
      EXPECT_EQ(q->Int(0) == 1, layout.one_segment);
    }
    for (const char* search : searches) {
      SCOPED_TRACE(search);
      auto plan = PlanMatch(search);
      ASSERT_TRUE(plan.has_value());
      std::vector<std::int64_t> want;
      ASSERT_NO_FATAL_FAILURE(PlainMatchRows(c, plan->expression, want));
      auto got = embedded::ReadPhraseMatches(c, "main", "t", plan->texts, plan->all,
                                             static_cast<std::size_t>(plan->positives));
      ASSERT_TRUE(got.ok()) << got.error().message;
      ASSERT_TRUE(got->has_value()) << "the pages were not read";
      EXPECT_EQ(**got, want) << plan->expression;
    }
    // A phrase of two tokens needs their positions: left to FTS5.
    auto two = embedded::ReadPhraseMatches(c, "main", "t", {"paper jam"}, true, 1);
    ASSERT_TRUE(two.ok());
    EXPECT_FALSE(two->has_value());
  }
}

// The positions read from the pages are where FTS5 itself says a token
// stands (fts5vocab's instances: row, column, offset), in a table of two
// columns, whatever the index's state: one merged segment or many small
// ones, rows replaced and removed in newer segments, a token in both
// columns and many times in one, far into a long column (offsets of
// several bytes), and position lists longer than a page running on over
// the next ones; and, asked for some rows only, the positions of those
// of them that hold the token.
TEST(MatchPlan, ThePositionsReadFromThePagesAreThoseFts5Keeps) {
  struct Layout {
    const char* name;
    const char* settings;  // FTS5 configuration before any document
    const char* finish;    // what is done to the index at the end
  };
  constexpr const char* kSmallUnmerged =
      "INSERT INTO m(m, rank) VALUES('pgsz', 64); INSERT INTO m(m, rank) VALUES('automerge', 0);";
  const Layout layouts[] = {
      {"merged", "", "INSERT INTO m(m) VALUES('optimize')"},
      {"many small segments", kSmallUnmerged, ""},
      {"small pages merged", "INSERT INTO m(m, rank) VALUES('pgsz', 64);", "INSERT INTO m(m) VALUES('optimize')"},
      {"halfway through a merge", kSmallUnmerged, "INSERT INTO m(m, rank) VALUES('merge', -4)"},
  };
  const char* const words[] = {"принтер", "принтеры", "paper", "jam", "tray", "ink", "login", "card"};
  auto column = [&](int i, int salt, int which) {
    std::string d;
    for (int k = 0; k < 1 + (i * 5 + salt + which) % 6; ++k) d += std::string(words[(i * 13 + k * 7 + salt) % 8]) + " ";
    if (which == 1 && i % 40 == 9) {
      for (int k = 0; k < 200; ++k) d += "filler ";
      d += "ink jam";  // offsets past 127: varints of two bytes
    }
    if (which == 0 && i % 90 == 17) {
      for (int k = 0; k < 5000; ++k) d += k % 2 ? "ink " : "tray ";  // longer than any page
    }
    return d;
  };
  const char* const terms[] = {"ink", "jam", "принтер", "tray", "card", "filler", "absent"};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ScratchDb db("tovane-positions");
    embedded::Connection& c = *db.conn;
    ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE m USING fts5(a, b, tokenize = 'tovane_russian');"
                       "CREATE VIRTUAL TABLE v USING fts5vocab(m, 'instance');")
                    .ok());
    ASSERT_TRUE(c.Exec(layout.settings).ok());
    auto run = [&](const char* sql, int from, int to, int step, int salt) {
      ASSERT_TRUE(c.Exec("BEGIN").ok());
      for (int i = from; i < to; i += step) {
        auto q = c.Prepare(sql);
        ASSERT_TRUE(q.ok());
        q->Bind(1, std::int64_t{i}).Bind(2, column(i, salt, 0)).Bind(3, column(i, salt, 1));
        ASSERT_TRUE(q->Run().ok());
      }
      ASSERT_TRUE(c.Exec("COMMIT").ok());
    };
    for (int part = 0; part < 4; ++part)
      run("INSERT INTO m(rowid, a, b) VALUES(?1 * 2 + 1, ?2, ?3)", part * 90, part * 90 + 90, 1, 0);
    run("UPDATE m SET a = ?2, b = ?3 WHERE rowid = ?1 * 2 + 1", 0, 360, 4, 1);
    ASSERT_TRUE(c.Exec("DELETE FROM m WHERE rowid % 11 = 0").ok());
    ASSERT_TRUE(c.Exec(layout.finish).ok());
    for (const char* term : terms) {
      SCOPED_TRACE(term);
      // Where FTS5 says the term stands.
      std::vector<std::pair<std::int64_t, std::uint64_t>> instances;
      {
        auto q = c.Prepare("SELECT doc, col, offset FROM v WHERE term = ?1");
        ASSERT_TRUE(q.ok());
        q->Bind(1, std::string(term));
        for (;;) {
          auto step = q->Step();
          ASSERT_TRUE(step.ok()) << step.error().message;
          if (!*step) break;
          const std::uint64_t col = q->Text(1) == "a" ? 0 : 1;
          instances.emplace_back(q->Int(0), col << 32 | static_cast<std::uint64_t>(q->Int(2)));
        }
      }
      std::sort(instances.begin(), instances.end());
      std::vector<std::int64_t> every;
      for (const auto& [row, position] : instances) {
        if (every.empty() || every.back() != row) every.push_back(row);
      }
      // Some of its rows and some rows without it.
      std::vector<std::int64_t> some;
      for (std::int64_t row = 1; row < 730; row += 5) some.push_back(row);
      const std::vector<std::int64_t>* const selections[] = {nullptr, &some};
      for (const std::vector<std::int64_t>* only : selections) {
        SCOPED_TRACE(only ? "some rows" : "every row");
        embedded::TokenPositions want;
        for (const auto& [row, position] : instances) {
          if (only && !std::binary_search(only->begin(), only->end(), row)) continue;
          if (want.rows.empty() || want.rows.back() != row) {
            if (!want.rows.empty()) want.starts.push_back(want.positions.size());
            want.rows.push_back(row);
          }
          want.positions.push_back(position);
        }
        if (!want.rows.empty()) want.starts.push_back(want.positions.size());
        auto got = embedded::ReadTokenPositions(c, "main", "m", term, only);
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(got->has_value()) << "the pages were not read";
        EXPECT_EQ((*got)->rows, want.rows);
        EXPECT_EQ((*got)->starts, want.starts);
        EXPECT_EQ((*got)->positions, want.positions);
      }
      // The rows alone are those ReadTokenRows gives.
      auto rows = embedded::ReadTokenRows(c, "main", "m", term);
      ASSERT_TRUE(rows.ok() && rows->has_value());
      EXPECT_EQ(**rows, every);
    }
  }
}

// The pairs tokenizer: each token after the first of a field makes one
// term with the token before it, at consecutive positions, and each token
// after the second also the triple of the two before it and itself, at the
// position of its pair; a field of one token makes none, one of two no
// triple; the gap term stands between fields, so the pairs and triples of
// two fields never follow each other and no triple takes a token of the
// field before; the tokens are folded and stemmed as the words' tokenizer
// gives them. Read back term by term and position by position (fts5vocab),
// so a term shifted by one token, a first token skipped or a field's last
// tokens carried into the next one shows.
TEST(PairsTokenizer, MakesThePairsAndTriplesOfEachFieldAtConsecutivePositions) {
  ScratchDb db("tovane-pairs");
  embedded::Connection& c = *db.conn;
  ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE p USING fts5(doc, content = '', tokenize = 'tovane_russian_pairs');"
                     "CREATE VIRTUAL TABLE v USING fts5vocab(p, 'instance');")
                  .ok());
  const std::string gap(1, embedded::kFieldSeparator);
  struct Case {
    const char* name;
    std::vector<std::string_view> fields;
    std::vector<std::pair<std::string, int>> terms;  // term, position
  };
  const Case cases[] = {
      {"one field",
       {"One two, THREE four"},
       {{"one two", 0}, {"two three", 1}, {"one two three", 1}, {"three four", 2}, {"two three four", 2}}},
      {"a field of one token between two",
       {"one two three", "four", "five six"},
       {{"one two", 0}, {"two three", 1}, {"one two three", 1}, {gap, 2}, {gap, 3}, {"five six", 4}}},
      {"a field of three after one of two",
       {"x y", "p q r"},
       {{"x y", 0}, {gap, 1}, {"p q", 2}, {"q r", 3}, {"p q r", 3}}},
      {"a repeated word", {"a b a b"}, {{"a b", 0}, {"b a", 1}, {"a b a", 1}, {"a b", 2}, {"b a b", 2}}},
      {"folded and stemmed", {"Café Принтеры"}, {{"cafe принтер", 0}}},
      {"folded, three tokens", {"Éa Bé ÇA"}, {{"ea be", 0}, {"be ca", 1}, {"ea be ca", 1}}},
      {"an empty field", {"", "x y"}, {{gap, 0}, {"x y", 1}}},
      {"one token", {"alone"}, {}},
  };
  std::int64_t row = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++row;
    auto insert = c.Prepare("INSERT INTO p(rowid, doc) VALUES(?1, ?2)");
    ASSERT_TRUE(insert.ok());
    insert->Bind(1, row).Bind(2, embedded::SearchDocument(k.fields));
    ASSERT_TRUE(insert->Run().ok());
    auto q = c.Prepare("SELECT term, offset FROM v WHERE doc = ?1 ORDER BY offset, length(term)");
    ASSERT_TRUE(q.ok());
    q->Bind(1, row);
    std::vector<std::pair<std::string, int>> got;
    for (;;) {
      auto step = q->Step();
      ASSERT_TRUE(step.ok()) << step.error().message;
      if (!*step) break;
      got.emplace_back(q->Text(0), static_cast<int>(q->Int(1)));
    }
    EXPECT_EQ(got, k.terms);
  }
}

// A phrase read from the table of pairs and triples (`p`, the same
// documents as `t`) gives the rows of FTS5's positional phrase in `t`:
// phrases of two, three, four words and more, over segments written apart
// (merged or not), rows replaced and removed in newer segments (the terms
// removed with the document they were made of), documents whose pairs or
// triples would over-match without their positions (every triple of a
// phrase present but not one after the other), triples repeated at
// several offsets and in several fields, phrases across two fields, and
// pages so small, or documents so long, that doclists and position lists
// run on over several pages. Phrases of four words and more are read
// from the triples' positions on the pages, not by FTS5's phrase.
TEST(MatchPlan, APhraseReadFromThePairsIsThePositionalPhrase) {
  for (const char* layout :
       {"", "INSERT INTO p(p, rank) VALUES('pgsz', 64);",
        "INSERT INTO p(p, rank) VALUES('pgsz', 64); INSERT INTO p(p, rank) VALUES('automerge', 0);"}) {
    SCOPED_TRACE(layout);
    ScratchDb db("tovane-pairs");
    embedded::Connection& c = *db.conn;
    ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE t USING fts5(doc, tokenize = 'tovane_russian');"
                       "CREATE VIRTUAL TABLE p USING fts5(doc, content = '', tokenize = 'tovane_russian_pairs');")
                    .ok());
    ASSERT_TRUE(c.Exec(layout).ok());
    const char* const texts[] = {"a b a b",     "a b x a b",     "b a b a",        "a b x b c",      "x a b c",
                                 "paper jam",   "jam paper",     "paper jam tray", "Принтер сломан", "принтеры сломаны",
                                 "a b c d e f", "a b c x b c d", "c d e a b c d e"};
    constexpr int kTexts = static_cast<int>(std::size(texts));
    // A long field now and then: "a b c d" again and again, whose triples'
    // position lists run over a page of either size.
    std::string repeated;
    for (int k = 0; k < 4500; ++k) repeated += "a b c d ";
    auto doc = [&](int i, int salt) {
      std::vector<std::string_view> fields = {texts[(i + salt) % kTexts], texts[(i * 3 + salt) % kTexts]};
      const std::string n = "n" + std::to_string(i % 17);
      fields.push_back(n);
      if (i % 37 == 5 + salt) fields.push_back(repeated);
      return embedded::SearchDocument(fields);
    };
    auto write = [&](const char* sql, std::int64_t rowid, const std::string& text) {
      auto q = c.Prepare(sql);
      ASSERT_TRUE(q.ok()) << q.error().message;
      q->Bind(1, rowid).Bind(2, text);
      ASSERT_TRUE(q->Run().ok());
    };
    for (int part = 0; part < 4; ++part) {
      ASSERT_TRUE(c.Exec("BEGIN").ok());
      for (int i = part * 50; i < part * 50 + 50; ++i) {
        write("INSERT INTO t(rowid, doc) VALUES(?1, ?2)", i + 1, doc(i, 0));
        write("INSERT INTO p(rowid, doc) VALUES(?1, ?2)", i + 1, doc(i, 0));
      }
      ASSERT_TRUE(c.Exec("COMMIT").ok());
    }
    // Replaced and removed: the pairs go with the document t holds.
    ASSERT_TRUE(c.Exec("BEGIN").ok());
    for (int i = 0; i < 200; i += 3) {
      ASSERT_TRUE(c.Exec(("INSERT INTO p(p, rowid, doc) SELECT 'delete', rowid, doc FROM t WHERE rowid = " +
                          std::to_string(i + 1))
                             .c_str())
                      .ok());
      if (i % 2 == 0) {
        write("UPDATE t SET doc = ?2 WHERE rowid = ?1", i + 1, doc(i, 1));
        write("INSERT INTO p(rowid, doc) VALUES(?1, ?2)", i + 1, doc(i, 1));
      } else {
        ASSERT_TRUE(c.Exec(("DELETE FROM t WHERE rowid = " + std::to_string(i + 1)).c_str()).ok());
      }
    }
    ASSERT_TRUE(c.Exec("COMMIT").ok());
    const char* const searches[] = {
        "\"a b\"",
        "\"b a\"",
        "\"a b a b\"",
        "\"a b a\"",
        "\"a b c\"",
        "\"x a b c\"",
        "\"paper jam\"",
        "\"jam tray\"",
        "\"paper jam tray\"",
        "\"n3 a\"",
        "\"b c a\"",
        "\"принтеры сломан\"",
        "\"a b\" -\"b c\"",
        "\"a b\" \"jam\"",
        "paper -\"paper jam\"",
        "\"«» a b\"",
        // Three words and more across two fields: no row.
        "\"jam tray a\"",
        "\"jam tray a b\"",
        "\"b c n3\"",
        "\"x a b c n3\"",
        "\"сломаны a b\"",
        // Three and four words read as triples, with other phrases.
        "\"a b x b c\"",
        "\"a b x\"",
        "\"b x a b\"",
        "\"a b c\" \"paper jam tray\"",
        "\"a b a\" -\"b a b a\"",
        "\"принтеры сломаны\" -\"x b c\"",
        // Four words and more from the triples' positions.
        "\"a b c d\"",  // "a b c" and "b c d" apart in "a b c x b c d"
        "\"a b c d e\"",
        "\"a b c d e f\"",
        "\"c d e a b c d e\"",  // "c d e" twice in its field
        "\"x b c d\"",
        "\"a b c x b c d\"",
        "\"b c d a b c\"",  // the long field's repeats, and no other
        "\"d a b c d a b c d a\"",
        "\"c d e f\"",
        "\"e f a b\"",  // across two fields: no row
        "\"a b c d\" -\"d e a b\"",
        "\"b c d e\" \"paper jam tray\"",
        "paper -\"a b c d e\"",
    };
    for (const char* search : searches) {
      SCOPED_TRACE(search);
      auto plan = PlanMatch(search);
      ASSERT_TRUE(plan.has_value());
      std::vector<std::int64_t> want;
      ASSERT_NO_FATAL_FAILURE(PlainMatchRows(c, plan->expression, want));
      auto got = embedded::ReadPhraseMatches(c, "main", "t", plan->texts, plan->all,
                                             static_cast<std::size_t>(plan->positives), "p");
      ASSERT_TRUE(got.ok()) << got.error().message;
      ASSERT_TRUE(got->has_value()) << "the pairs were not read";
      EXPECT_EQ(**got, want) << plan->expression;
      for (const std::string& text : plan->texts) {
        auto tokens = embedded::QueryTokens(c, text);
        ASSERT_TRUE(tokens.ok() && tokens->has_value());
        if ((*tokens)->size() < 4) continue;
        SCOPED_TRACE(text);
        ASSERT_NO_FATAL_FAILURE(PlainMatchRows(c, QuoteFtsString(text), want));
        auto read = embedded::ReadTriplePhraseRows(c, "main", "p", **tokens);
        ASSERT_TRUE(read.ok()) << read.error().message;
        ASSERT_TRUE(read->has_value()) << "the triples' positions were not read";
        EXPECT_EQ(**read, want);
      }
    }
  }
}

// A pairs table whose position lists may not be the full ones (declared
// with a `detail` option) is not read from its pages: a phrase of four
// words and more is FTS5's phrase of its triples there, the rows of the
// positional phrase where FTS5 keeps the positions, and an error where it
// keeps none, never a list of rows it did not check.
TEST(MatchPlan, APairsTableOfAnotherDetailIsLeftToFts5sPhrase) {
  struct Case {
    const char* name;
    const char* options;
    bool phrases;  // FTS5 answers a phrase there
  };
  const Case cases[] = {
      {"detail full, named", ", detail = full", true},
      {"detail of columns", ", detail = column", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDb db("tovane-pairs");
    embedded::Connection& c = *db.conn;
    const std::string schema =
        "CREATE VIRTUAL TABLE t USING fts5(doc, tokenize = 'tovane_russian');"
        "CREATE VIRTUAL TABLE p USING fts5(doc, content = '', tokenize = 'tovane_russian_pairs'" +
        std::string(k.options) + ");";
    ASSERT_TRUE(c.Exec(schema.c_str()).ok());
    const char* const docs[] = {"a b c d", "a b c x b c d", "x a b c d e", "d c b a"};
    for (std::size_t i = 0; i < std::size(docs); ++i) {
      for (const char* table : {"t", "p"}) {
        auto q = c.Prepare(std::string("INSERT INTO ") + table + "(rowid, doc) VALUES(?1, ?2)");
        ASSERT_TRUE(q.ok());
        q->Bind(1, static_cast<std::int64_t>(i + 1)).Bind(2, embedded::SearchDocument({docs[i]}));
        ASSERT_TRUE(q->Run().ok());
      }
    }
    auto tokens = embedded::QueryTokens(c, "a b c d");
    ASSERT_TRUE(tokens.ok() && tokens->has_value());
    auto read = embedded::ReadTriplePhraseRows(c, "main", "p", **tokens);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_FALSE(read->has_value());
    auto got = embedded::ReadPhraseMatches(c, "main", "t", {"a b c d"}, true, 1, "p");
    if (!k.phrases) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    std::vector<std::int64_t> want;
    ASSERT_NO_FATAL_FAILURE(PlainMatchRows(c, "\"a b c d\"", want));
    EXPECT_EQ(want, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(**got, want);
  }
}

// A structure record of another layout (a later version's fields) or a
// leaf page whose offsets run out of it is not guessed at: the reader
// gives no list, and the caller reads the rows through FTS5.
TEST(MatchPlan, AnIndexOfAnotherLayoutIsLeftToFts5) {
  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"a longer structure record", "UPDATE t_data SET block = block || x'00' WHERE id = 10"},
      {"a page footer past the page", "UPDATE t_data SET block = x'0000ffff' || substr(block, 5) WHERE id > 10"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDb db("tovane-pages");
    embedded::Connection& c = *db.conn;
    ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE t USING fts5(doc, tokenize = 'tovane_russian');"
                       "INSERT INTO t(doc) VALUES('paper jam'), ('jam');")
                    .ok());
    auto before = embedded::ReadTokenRows(c, "main", "t", "jam");
    ASSERT_TRUE(before.ok() && before->has_value());
    EXPECT_EQ(**before, (std::vector<std::int64_t>{1, 2}));
    ASSERT_TRUE(c.Exec(k.change).ok());
    auto after = embedded::ReadTokenRows(c, "main", "t", "jam");
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_FALSE(after->has_value());
  }
}

// An expression of another shape than the caller describes gives no list,
// so the caller reads the rows instead of trusting a wrong combination.
TEST(MatchPlan, AnotherShapeOfExpressionGivesNoList) {
  ScratchDb db("tovane-matches");
  embedded::Connection& c = *db.conn;
  ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE t USING fts5(doc); INSERT INTO t(doc) VALUES('a b');").ok());
  auto q = c.Prepare(std::string("SELECT ") + embedded::kSearchMatchesFunction +
                     "(t, 0, 1, 1) FROM t WHERE t MATCH '\"a\" OR \"b\"' LIMIT 1");
  ASSERT_TRUE(q.ok());
  auto step = q->Step();
  ASSERT_TRUE(step.ok()) << step.error().message;
  ASSERT_TRUE(*step);
  EXPECT_TRUE(q->IsNull(0));
}

TEST(MatchPlan, CombinesThePhrasesAsTheExpressionJoinsThem) {
  using List = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    std::vector<List> phrases;
    bool all;
    std::size_t positives;
    List expected;
  };
  const Case cases[] = {
      {"one word", {{1, 4, 9}}, false, 1, {1, 4, 9}},
      {"words overlap", {{1, 4, 9}, {2, 4, 10}, {}}, false, 3, {1, 2, 4, 9, 10}},
      {"phrases all", {{1, 4, 9, 12}, {4, 12}, {0, 4, 5, 12, 20}}, true, 3, {4, 12}},
      {"a phrase of no term", {{1, 4}, {}}, true, 2, {}},
      {"exclusions", {{1, 2, 3, 4, 5}, {2}, {4, 5, 6}}, false, 1, {1, 3}},
      {"everything excluded", {{1, 2}, {3}, {1, 2}}, false, 2, {3}},
      {"phrases less a word", {{1, 2, 3}, {2, 3}, {3}}, true, 2, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(embedded::CombineMatches(c.phrases, c.all, c.positives), c.expected);
  }
}

// tovane_among tests membership in an ascending blob of integers, at its
// ends, between its values and in an empty blob.
TEST(MatchPlan, AmongFindsExactlyTheIntegersOfTheBlob) {
  ScratchDb db("tovane-matches");
  const std::vector<std::int64_t> values = {-5, 0, 3, 8, 1'000'000'000'000};
  const std::vector<std::int64_t> none;
  for (const auto* list : {&values, &none}) {
    for (std::int64_t x : std::vector<std::int64_t>{-6, -5, 0, 1, 3, 7, 8, 9, 999'999'999'999, 1'000'000'000'000}) {
      auto q = db.conn->Prepare("SELECT tovane_among(?1, ?2)");
      ASSERT_TRUE(q.ok());
      q->Bind(1, x).BindInt64sStatic(2, *list);
      auto step = q->Step();
      ASSERT_TRUE(step.ok() && *step);
      const bool want = std::find(list->begin(), list->end(), x) != list->end();
      EXPECT_EQ(q->Int(0), want ? 1 : 0) << x << " in a list of " << list->size();
    }
  }
}

}  // namespace
}  // namespace tovane::sqlite
