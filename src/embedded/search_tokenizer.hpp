// The full-text tokenizer of the embedded store: FTS5's unicode61 (case
// folding, word splitting) followed by Snowball's Russian stemmer for words
// with Cyrillic letters, so "принтера" and "Принтеры" index the same term.
// Words in other scripts stay as unicode61 gives them.
//
// Documents are indexed as their text fields joined by kFieldSeparator; the
// tokenizer puts a gap term between fields, so a quoted phrase never matches
// across two fields.
//
// kSearchPairsTokenizer makes the same tokens into pairs and triples: each
// token after the first of a field gives one term, the token before it,
// kPairSeparator and itself, so "a b c d" gives "a b", "b c" and "c d" at
// consecutive positions, with the gap term between fields; each token after
// the second of a field also gives the triple of the two tokens before it
// and itself at the position of its pair ("a b c" beside "b c", "b c d"
// beside "c d"), so a field's triples too follow each other one position
// apart. A query's text gives its one pair for two tokens, its triples one
// position apart for more, and no term for one. Each tokenizer instance
// owns its stemmer; FTS5 creates one per table and connection, and a
// connection is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct fts5_api;

namespace tovane::embedded {

inline constexpr std::string_view kSearchTokenizer = "tovane_russian";
inline constexpr std::string_view kSearchPairsTokenizer = "tovane_russian_pairs";
inline constexpr char kFieldSeparator = '\x1f';
// Between the tokens of a pair or a triple: a blank, which no token holds.
inline constexpr char kPairSeparator = ' ';

// Registers the tokenizers on `db` under kSearchTokenizer and
// kSearchPairsTokenizer, and the SQL
// function that builds a record's document from its columns:
// tovane_search_doc(kinds, field...), one letter of `kinds` per field: 't' a
// text (NULL: an empty one), 'j' a JSON array of texts, a field each (NULL:
// none). It gives SearchDocument of those fields.
Status RegisterSearchTokenizer(sqlite3* db);

// The FTS5 extension interface of `db`.
Result<fts5_api*> Fts5Api(sqlite3* db);

// The text FTS5 indexes for a record with these text fields, in order.
std::string SearchDocument(const std::vector<std::string_view>& fields);

}  // namespace tovane::embedded
