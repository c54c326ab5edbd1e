// Translation of the search texts users type (MongoDB's `$text` syntax) into
// FTS5 MATCH expressions for the embedded store.
//
// Syntax: words separated by blanks, "quoted phrases", and a leading minus
// that excludes a word or a phrase. ASCII punctuation inside a word splits it
// into several terms, as the server's tokenizer does. Meaning: a record matches when it holds at
// least one of the words, every phrase, and none of the excluded words and
// phrases; with phrases present the words add nothing (each phrase already
// holds its words). A search of excluded terms only matches nothing.
//
// The expression is built only of double-quoted strings (inner quotes
// doubled) joined by the operators this code writes, so no user text is read
// as FTS5 syntax. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovane::sqlite {

struct TextSearch {
  std::vector<std::string> words;
  std::vector<std::string> phrases;
  std::vector<std::string> excluded;  // words and phrases
};

TextSearch ParseTextSearch(std::string_view search);

// A MATCH expression and the shape of its phrases (one per quoted string,
// in order; `texts` are what they quote): the first `positives` joined by
// AND (`all`) or OR, then the excluded ones.
struct MatchPlan {
  std::string expression;
  std::vector<std::string> texts;
  bool all = false;
  int positives = 0;
  int phrases = 0;
};

// The MATCH expression for `search`, or nullopt when it can match nothing.
std::optional<MatchPlan> PlanMatch(std::string_view search);
std::optional<std::string> MatchExpression(std::string_view search);

// `text` as one FTS5 string: in double quotes, inner quotes doubled.
std::string QuoteFtsString(std::string_view text);

}  // namespace tovane::sqlite
