// Fuzzes the translation of users' search texts into FTS5 MATCH expressions.
// Aborts when an invariant breaks:
//   - outside its double-quoted strings an expression holds only the
//     operators and brackets the translation writes (no user text is syntax);
//   - SQLite's FTS5 accepts every expression it produces (a refusal would be
//     a 500 for the staff member who typed it);
//   - a search of excluded terms only matches nothing (no expression).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dal/sqlite/text_search.hpp"
#include "fuzz_support.hpp"

namespace {

using tovane::fuzzing::Broken;

// Everything outside the quoted strings: blanks, brackets and the operators.
bool OnlyOperatorsOutsideQuotes(const std::string& expr) {
  std::string outside;
  bool quoted = false;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    const char c = expr[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < expr.size() && expr[i + 1] == '"')
          ++i;  // a doubled quote inside
        else
          quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      outside.push_back(' ');
      continue;
    }
    outside.push_back(c);
  }
  if (quoted) return false;
  std::string word;
  auto word_ok = [&] { return word.empty() || word == "AND" || word == "OR" || word == "NOT"; };
  for (char c : outside) {
    if (c == ' ' || c == '(' || c == ')') {
      if (!word_ok()) return false;
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return word_ok();
}

sqlite3* Database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK ||
        sqlite3_exec(d, "CREATE VIRTUAL TABLE t USING fts5(body); INSERT INTO t VALUES ('hello world')", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "cannot open the FTS5 table\n");
      std::abort();
    }
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto expr = tovane::sqlite::MatchExpression(in);
  const auto parsed = tovane::sqlite::ParseTextSearch(in);
  if (!expr) return 0;
  if (parsed.words.empty() && parsed.phrases.empty()) Broken("an excluded-only search has an expression", in, *expr);
  if (!OnlyOperatorsOutsideQuotes(*expr)) Broken("user text outside the quoted strings", in, *expr);

  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(Database(), "SELECT count(*) FROM t WHERE t MATCH ?1", -1, &st, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_bind_text(st, 1, expr->data(), static_cast<int>(expr->size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  std::string why = rc == SQLITE_ROW ? "" : sqlite3_errmsg(Database());
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) Broken(("FTS5 refuses the expression: " + why).c_str(), in, *expr);
  return 0;
}
