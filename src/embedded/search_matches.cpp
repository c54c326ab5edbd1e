#include "embedded/search_matches.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>

#include "embedded/search_tokenizer.hpp"

namespace tovane::embedded {

namespace {

using Rowids = std::vector<std::int64_t>;

int CollectRowid(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  static_cast<Rowids*>(out)->push_back(api->xRowid(fts));
  return SQLITE_OK;
}

Rowids Union(const Rowids& a, const Rowids& b) {
  Rowids out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Any list (several ascending ones, or nothing) in ascending order, once
// each.
Rowids UnionAll(std::vector<Rowids>::iterator first, std::vector<Rowids>::iterator last) {
  if (first == last) return {};
  Rowids out = std::move(*first);
  for (auto it = first + 1; it != last; ++it) out = Union(out, *it);
  return out;
}

void Matches(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 3) {
    sqlite3_result_error(ctx, "tovane_matches: all, positives and phrases expected", -1);
    return;
  }
  const bool all = sqlite3_value_int(argv[0]) != 0;
  const int positives = sqlite3_value_int(argv[1]);
  const int phrases = sqlite3_value_int(argv[2]);
  if (api->xPhraseCount(fts) != phrases || positives < 1 || positives > phrases) {
    sqlite3_result_null(ctx);
    return;
  }
  std::vector<Rowids> lists(static_cast<std::size_t>(phrases));
  try {
    for (int i = 0; i < phrases; ++i) {
      if (api->xPhraseSize(fts, i) == 0) continue;  // matches nothing
      int rc = api->xQueryPhrase(fts, i, &lists[static_cast<std::size_t>(i)], &CollectRowid);
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      Rowids& list = lists[static_cast<std::size_t>(i)];
      if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    }
    Rowids out = CombineMatches(std::move(lists), all, static_cast<std::size_t>(positives));
    sqlite3_result_blob64(ctx, out.data(), out.size() * sizeof(std::int64_t), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

std::vector<std::int64_t> CombineMatches(std::vector<std::vector<std::int64_t>> phrases, bool all,
                                         std::size_t positives) {
  positives = std::min(positives, phrases.size());
  const auto split = phrases.begin() + static_cast<std::ptrdiff_t>(positives);
  Rowids out;
  if (all && positives > 0) {
    // The shortest list first: each step keeps at most what it had.
    std::sort(phrases.begin(), split, [](const Rowids& a, const Rowids& b) { return a.size() < b.size(); });
    out = std::move(phrases.front());
    for (auto it = phrases.begin() + 1; it != split && !out.empty(); ++it) {
      Rowids kept;
      std::set_intersection(out.begin(), out.end(), it->begin(), it->end(), std::back_inserter(kept));
      out = std::move(kept);
    }
  } else {
    out = UnionAll(phrases.begin(), split);
  }
  if (out.empty() || split == phrases.end()) return out;
  const Rowids excluded = UnionAll(split, phrases.end());
  Rowids kept;
  kept.reserve(out.size());
  std::set_difference(out.begin(), out.end(), excluded.begin(), excluded.end(), std::back_inserter(kept));
  return kept;
}

Status RegisterSearchMatches(sqlite3* db) {
  auto api = Fts5Api(db);
  if (!api) return api.error();
  int rc = (*api)->xCreateFunction(*api, kSearchMatchesFunction, nullptr, &Matches, nullptr);
  if (rc != SQLITE_OK)
    return Error("sqlite: cannot register " + std::string(kSearchMatchesFunction) + ": " +
                 std::string(sqlite3_errstr(rc)));
  return Ok();
}

}  // namespace tovane::embedded
