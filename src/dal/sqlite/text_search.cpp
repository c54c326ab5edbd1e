/*
 * Parses typed search text into words, phrases and exclusions, then builds one FTS5 MATCH
 * expression from them. ParseTextSearch scans left to right and sorts the terms into three lists.
 * PlanMatch takes the phrases if there are some, else the words, quotes and joins them, and
 * appends the exclusions. MatchExpression makes the same plan and keeps just its expression.
 */
#include "dal/sqlite/text_search.hpp"

namespace tovane::sqlite {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsAsciiDelimiter(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;  // part of a UTF-8 letter or mark
  return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

std::string JoinQuoted(const std::vector<std::string>& terms, std::string_view op) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += op;
    out += QuoteFtsString(t);
  }
  return out;
}

}  // namespace

std::string QuoteFtsString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\0') continue;  // SQLite reads the expression up to its first NUL
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

TextSearch ParseTextSearch(std::string_view s) {
  TextSearch out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (IsBlank(s[i])) {
      ++i;
      continue;
    }
    bool negated = false;
    // A minus before a blank or at the end of the text negates nothing: it falls through to the
    // word scan, where it is a delimiter and yields no term.
    if (s[i] == '-' && i + 1 < s.size() && !IsBlank(s[i + 1])) {
      negated = true;
      ++i;
    }
    if (s[i] == '"') {
      std::size_t close = s.find('"', i + 1);
      // An unclosed quote takes the rest of the text as its phrase.
      std::size_t end = close == std::string_view::npos ? s.size() : close;
      std::string phrase(s.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? s.size() : close + 1;
      // An empty or blank phrase is dropped; a kept one would make PlanMatch ignore the words.
      bool blank = true;
      for (char c : phrase) blank = blank && IsBlank(c);
      if (blank) continue;
      (negated ? out.excluded : out.phrases).push_back(std::move(phrase));
      continue;
    }
    // A word: ASCII punctuation inside it delimits terms ("pre-paid" is
    // the two terms "pre" and "paid", "title:login" is "title" and "login").
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i]) && s[i] != '"') ++i;
    std::string term;
    auto flush = [&] {
      if (!term.empty()) (negated ? out.excluded : out.words).push_back(std::move(term));
      term.clear();
    };
    for (std::size_t k = start; k < i; ++k) {
      if (IsAsciiDelimiter(s[k]))
        flush();
      else
        term += s[k];
    }
    flush();
  }
  return out;
}

// For login -old pre-paid the expression is ("login" OR "pre" OR "paid") NOT ("old"), with
// positives 3 and phrases 4.
std::optional<MatchPlan> PlanMatch(std::string_view search) {
  TextSearch t = ParseTextSearch(search);
  MatchPlan plan;
  std::string positive;
  if (!t.phrases.empty()) {
    positive = JoinQuoted(t.phrases, " AND ");
    plan.all = true;
    plan.positives = static_cast<int>(t.phrases.size());
  } else if (!t.words.empty()) {
    positive = JoinQuoted(t.words, " OR ");
    plan.positives = static_cast<int>(t.words.size());
  } else {
    return std::nullopt;
  }
  plan.expression = "(" + positive + ")";
  if (!t.excluded.empty()) plan.expression += " NOT (" + JoinQuoted(t.excluded, " OR ") + ")";
  plan.phrases = plan.positives + static_cast<int>(t.excluded.size());
  // The lists are moved from only after the expression and the counts were taken from them.
  plan.texts = plan.all ? std::move(t.phrases) : std::move(t.words);
  plan.texts.insert(plan.texts.end(), t.excluded.begin(), t.excluded.end());
  return plan;
}

std::optional<std::string> MatchExpression(std::string_view search) {
  auto plan = PlanMatch(search);
  if (!plan) return std::nullopt;
  return std::move(plan->expression);
}

}  // namespace tovane::sqlite
