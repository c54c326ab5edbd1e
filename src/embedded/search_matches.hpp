// The matches of a full-text search read without a statement step per
// match: the FTS5 auxiliary function
//
//   tovane_matches(table, all, positives, phrases)
//
// called on the first row of `SELECT ... FROM table WHERE table MATCH expr
// LIMIT 1` reads the row numbers of each phrase of `expr` straight from the
// index and combines them: the first `positives` phrases joined by OR (`all`
// 0) or AND (`all` 1), less the rows of the remaining phrases (joined by OR
// behind one NOT), which is the shape of the expressions that
// dal/sqlite/text_search.hpp writes. Its result is the matching row numbers,
// ascending, as one blob of native 64-bit integers (Statement::Int64s reads
// it); NULL when `expr` does not have `phrases` phrases, so a caller that
// gets NULL reads the matches as rows instead. A phrase without a term
// matches nothing, as FTS5 evaluates it.
//
// An expression that matches nothing gives no row, so the function is not
// called at all: no row is no match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sqlite3;

namespace tovane::embedded {

class Connection;

inline constexpr const char* kSearchMatchesFunction = "tovane_matches";

// Registers tovane_matches on `db` (FTS5 must be there).
Status RegisterSearchMatches(sqlite3* db);

// The same matches read from the index's pages themselves, one statement
// step per page rather than per match: `phrases` are the texts of the
// expression's quoted strings in order (MatchPlan's), in the FTS5 table
// `table` of the attached database `schema`. A phrase of several tokens is
// read from `pairs_table`, the table of the same documents' adjacent pairs
// and triples (kSearchPairsTokenizer): a phrase of two tokens is its one
// pair and one of three its one triple, read from the pages as a token is;
// a longer one the rows where its triples follow each other, read from
// the pages with their positions (ReadTriplePhraseRows), or FTS5's phrase
// of its triples (TriplePhraseRows) when the pages are laid out otherwise.
// All are exact: pairs and triples never span two fields, a field's
// triples stand one position apart, and tokens t1..tn follow each other in
// a field exactly where the triples (t1 t2 t3)..(tn-2 tn-1 tn) follow each
// other. nullopt when a phrase has more than one token and there is no
// `pairs_table` (empty: the pairs do not hold every document yet), or the
// index is laid out otherwise than this reader knows (see ReadTokenRows);
// the caller then uses tovane_matches.
Result<std::optional<std::vector<std::int64_t>>> ReadPhraseMatches(Connection& c, const std::string& schema,
                                                                   const std::string& table,
                                                                   const std::vector<std::string>& phrases, bool all,
                                                                   std::size_t positives,
                                                                   const std::string& pairs_table = {});

// The rows of `phrase` (a text of at least four tokens) in the pairs table
// `pairs_table`: FTS5's phrase of its triples, whose terms are far rarer
// than its words. Ascending.
Result<std::vector<std::int64_t>> TriplePhraseRows(Connection& c, const std::string& schema,
                                                   const std::string& pairs_table, std::string_view phrase);

// The rows of the phrase of `tokens` (at least four, as the tokenizer
// makes them; three are one triple, which ReadTokenRows reads) in the
// pairs table `pairs_table`, read from its pages: the rows whose triples
// (t1 t2 t3)..(tn-2 tn-1 tn) stand one position apart in one column.
// Ascending; nullopt for fewer tokens, when the table keeps no positions of
// its own default kind (a `detail` option) or its pages are laid out
// otherwise than ReadTokenRows knows.
Result<std::optional<std::vector<std::int64_t>>> ReadTriplePhraseRows(Connection& c, const std::string& schema,
                                                                      const std::string& pairs_table,
                                                                      const std::vector<std::string>& tokens);

// The rows whose documents hold `token` (a token as the tokenizer makes
// it), read from the segments FTS5 keeps in the table's `_data` and `_idx`
// (the layout of SQLite 3.40, described in search_matches.cpp); nullopt for
// another layout.
Result<std::optional<std::vector<std::int64_t>>> ReadTokenRows(Connection& c, const std::string& schema,
                                                               const std::string& table, std::string_view token);

// A token's rows with where it stands in each: row rows[i] holds it at
// positions[starts[i]] .. positions[starts[i + 1] - 1], each a column
// number << 32 | the offset in that column, ascending.
struct TokenPositions {
  std::vector<std::int64_t> rows;
  std::vector<std::size_t> starts{0};
  std::vector<std::uint64_t> positions;
};

// ReadTokenRows with each row's positions, of a table whose position lists
// are FTS5's full ones (its default `detail`); only of the rows in `only`
// (ascending) when given. nullopt for another layout.
Result<std::optional<TokenPositions>> ReadTokenPositions(Connection& c, const std::string& schema,
                                                         const std::string& table, std::string_view token,
                                                         const std::vector<std::int64_t>* only = nullptr);

// The tokens kSearchTokenizer makes of `text` as a phrase of a query;
// nullopt when it gives a token more than one form.
Result<std::optional<std::vector<std::string>>> QueryTokens(Connection& c, std::string_view text);

// How the phrases' row numbers combine (ascending lists in, ascending out).
std::vector<std::int64_t> CombineMatches(std::vector<std::vector<std::int64_t>> phrases, bool all,
                                         std::size_t positives);

}  // namespace tovane::embedded
