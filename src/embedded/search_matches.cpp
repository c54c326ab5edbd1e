#include "embedded/search_matches.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "embedded/search_tokenizer.hpp"
#include "embedded/sqlite.hpp"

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

// ---- Reading a token's rows from the segments ----------------------------
//
// FTS5 keeps its index in the table's `_data` shadow table as segments of
// leaf pages (rowid: segment id << 37 | page number), listed by the
// structure record (rowid 10), and in `_idx` the first term of each leaf
// page (a prefix of it) with that page's number (shifted left by one). A
// leaf page is a 4-byte header (the offset of the first rowid before the
// page's first term, or 0; the offset of the page footer), the terms and
// their doclists, and the footer: the offsets of the page's terms, as
// varints, each less the one before. The first term of a page is written
// whole (length, bytes), the others as the length they share with the term
// before, the length of the rest and its bytes. A doclist is a rowid, then
// deltas to the next ones; each is followed by its position list: a varint
// of twice its size in bytes (plus 1 when the entry deletes the row from
// the term) and the positions (an entry with the flag and positions
// replaces the row's older entries: a document written again). In a table
// of full detail (FTS5's default) the positions are varints: each offset
// in its column as the difference to the one before plus 2, the first of
// column 0 from 0; a 1 starts another column, its number and its first
// offset plus 2 follow (DecodePositions). A doclist runs on over the next
// pages, and so may a position list, at the start of the next page behind
// its header; on each page the header points at the first whole rowid of
// the doclist on it (0: none). The terms of the main index begin with the
// byte '0'.
//
// Anything else than this layout (another structure version, an offset out
// of its page, rowids that do not grow) makes the reader give up, and the
// caller reads the rows through FTS5.

constexpr std::int64_t kStructureRowid = 10;
constexpr int kSegmentShift = 37;  // 31 bits of page, 5 of height, 1 of doclist index

std::int64_t PageRowid(std::int64_t segment, std::int64_t page) { return (segment << kSegmentShift) + page; }

// A varint of FTS5 (SQLite's: big-endian groups of 7 bits, the ninth byte
// whole); false when it runs past `end`.
[[gnu::always_inline]] inline bool ReadVarint(const unsigned char* p, std::size_t end, std::size_t& i,
                                              std::uint64_t& v) {
  if (i < end && p[i] < 0x80) {  // most deltas and position list sizes
    v = p[i++];
    return true;
  }
  v = 0;
  for (int k = 0; k < 8; ++k) {
    if (i >= end) return false;
    const unsigned char c = p[i++];
    v = (v << 7) | (c & 0x7f);
    if (!(c & 0x80)) return true;
  }
  if (i >= end) return false;
  v = (v << 8) | p[i++];
  return true;
}

struct Segment {
  std::int64_t id, first, last;
};

// The segments of the structure record, the oldest first (the last level
// holds the oldest; within a level the later ones are newer); nullopt when
// the record is not of the layout above.
std::optional<std::vector<Segment>> ParseStructure(std::string_view record) {
  const auto* p = reinterpret_cast<const unsigned char*>(record.data());
  const std::size_t n = record.size();
  std::size_t i = 4;  // the cookie
  std::uint64_t levels = 0, segments = 0, counter = 0;
  if (n < 4 || !ReadVarint(p, n, i, levels) || !ReadVarint(p, n, i, segments) || !ReadVarint(p, n, i, counter)) {
    return std::nullopt;
  }
  if (levels > 64 || segments > 2048) return std::nullopt;
  std::vector<std::vector<Segment>> by_level;
  std::uint64_t seen = 0;
  for (std::uint64_t l = 0; l < levels; ++l) {
    std::uint64_t merging = 0, count = 0;
    if (!ReadVarint(p, n, i, merging) || !ReadVarint(p, n, i, count) || count > segments - seen) return std::nullopt;
    seen += count;
    auto& level = by_level.emplace_back();
    for (std::uint64_t k = 0; k < count; ++k) {
      std::uint64_t id = 0, first = 0, last = 0;
      if (!ReadVarint(p, n, i, id) || !ReadVarint(p, n, i, first) || !ReadVarint(p, n, i, last)) return std::nullopt;
      if (id == 0 || id >= (1u << 16) || first > last || last >= (1u << 31)) return std::nullopt;
      level.push_back(
          {static_cast<std::int64_t>(id), static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)});
    }
  }
  if (seen != segments || i != n) return std::nullopt;
  std::vector<Segment> out;
  for (auto level = by_level.rbegin(); level != by_level.rend(); ++level)
    out.insert(out.end(), level->begin(), level->end());
  return out;
}

struct Entry {
  std::int64_t rowid;
  bool deletes;
};

// A row of a term as the segments read so far say: it holds the term at
// the positions pool[begin, end) of a pool beside it, or no longer holds
// it (begin == kGone).
constexpr std::uint32_t kGone = 0xffffffff;
struct RowSpan {
  std::int64_t row;
  std::uint32_t begin, end;
};
using TermRows = std::vector<RowSpan>;

// The first index from `from` on whose row is `row` or above (the size of
// `rows` when there is none), by steps that double from there: the rows
// sought one after the other are mostly near each other, and a segment's
// first row may be far into them.
std::size_t SeekRow(const TermRows& rows, std::size_t from, std::int64_t row) {
  if (from >= rows.size() || rows[from].row >= row) return from;
  std::size_t lo = from, step = 1;  // rows[lo] is below `row`
  while (lo + step < rows.size() && rows[lo + step].row < row) {
    lo += step;
    step <<= 1;
  }
  const std::size_t hi = std::min(lo + step, rows.size());  // rows[hi] is `row` or above, or the end
  return static_cast<std::size_t>(std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                                                   rows.begin() + static_cast<std::ptrdiff_t>(hi), row,
                                                   [](const RowSpan& r, std::int64_t x) { return r.row < x; }) -
                                  rows.begin());
}

// What SegmentEntries keeps of a segment's entries when it keeps their
// positions: the segment's entries (`entries`), their positions decoded
// into `pool`, and of the rows in `only` (ascending) alone when given; the
// entries of other rows are left out.
struct PositionSink {
  const TermRows* only = nullptr;
  std::vector<std::uint64_t>* pool = nullptr;
  TermRows entries;
  std::vector<unsigned char> spill;  // a list that runs on into the next pages, gathered
};

// The positions of a position list of full detail (column << 32 | offset,
// ascending) appended to `out`; false when the bytes are not of that
// encoding.
bool DecodePositions(const unsigned char* p, std::size_t n, std::vector<std::uint64_t>& out) {
  constexpr std::uint64_t kLastOffset = 0x7fffffff;
  std::size_t i = 0;
  std::uint64_t column = 0, offset = 0;
  bool any = false;
  while (i < n) {
    std::uint64_t v = 0;
    if (!ReadVarint(p, n, i, v)) return false;
    if (v == 1) {  // another column
      std::uint64_t next = 0;
      if (!ReadVarint(p, n, i, next) || !ReadVarint(p, n, i, v)) return false;
      if (next > kLastOffset || (any && next <= column) || v < 2) return false;
      column = next;
      offset = v - 2;
    } else {
      if (v < 2) return false;
      offset += v - 2;
    }
    if (offset > kLastOffset) return false;
    out.push_back(column << 32 | offset);
    any = true;
  }
  return true;
}

// A leaf page: its bytes, the end of its terms and doclists, and its
// terms' offsets.
struct Leaf {
  const unsigned char* p = nullptr;
  std::size_t size = 0, footer = 0;
  std::vector<std::size_t> terms;

  bool Parse(std::string_view block) {
    p = reinterpret_cast<const unsigned char*>(block.data());
    size = block.size();
    terms.clear();
    if (size < 4) return false;
    footer = (std::size_t{p[2]} << 8) | p[3];
    if (footer < 4 || footer > size) return false;
    std::size_t i = footer, offset = 0;
    while (i < size) {
      std::uint64_t delta = 0;
      if (!ReadVarint(p, size, i, delta)) return false;
      offset += delta;
      if (offset < 4 || offset >= footer || (!terms.empty() && offset <= terms.back())) return false;
      terms.push_back(offset);
    }
    return true;
  }
  std::size_t FirstRowid() const { return (std::size_t{p[0]} << 8) | p[1]; }
};

// Where the doclist of `key` begins on `leaf` and where the page's part of
// it ends; 0 for the start when the page does not hold the term; nullopt
// when the page is not of the layout above.
std::optional<std::pair<std::size_t, std::size_t>> FindTerm(const Leaf& leaf, std::string_view key) {
  std::string term;
  for (std::size_t k = 0; k < leaf.terms.size(); ++k) {
    std::size_t i = leaf.terms[k];
    std::uint64_t shared = 0, rest = 0;
    if (k > 0 && !ReadVarint(leaf.p, leaf.footer, i, shared)) return std::nullopt;
    if (!ReadVarint(leaf.p, leaf.footer, i, rest)) return std::nullopt;
    if (shared > term.size() || rest > leaf.footer - i) return std::nullopt;
    term.resize(shared);
    term.append(reinterpret_cast<const char*>(leaf.p + i), rest);
    i += rest;
    if (term == key) return std::pair{i, k + 1 < leaf.terms.size() ? leaf.terms[k + 1] : leaf.footer};
    if (term > key) break;  // the terms are in order
  }
  return std::pair<std::size_t, std::size_t>{0, 0};
}

// The two statements SegmentEntries runs for each segment of a table,
// prepared once for all of them.
struct SegmentQueries {
  Statement index, pages;
};

Result<SegmentQueries> PrepareSegmentQueries(Connection& c, const std::string& schema, const std::string& table) {
  auto index = c.Prepare("SELECT pgno FROM " + schema + "." + table +
                         "_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1");
  if (!index) return index.error();
  auto pages = c.Prepare("SELECT id, block FROM " + schema + "." + table + "_data WHERE id >= ?1 AND id <= ?2");
  if (!pages) return pages.error();
  return SegmentQueries{std::move(*index), std::move(*pages)};
}

// The entries of `key` in `segment`, ascending, with their positions
// when `sink` is given; false when the segment is not of the layout above.
[[gnu::flatten]] Result<bool> SegmentEntries(SegmentQueries& queries, const Segment& segment, std::string_view key,
                                             std::vector<Entry>& out, PositionSink* sink = nullptr) {
  std::int64_t page = segment.first;
  {
    Statement& q = queries.index;
    q.Reset();
    q.Bind(1, segment.id).BindBlob(2, key);
    auto step = q.Step();
    if (!step) return step.error();
    if (*step) page = std::max(page, q.Int(0) >> 1);
  }
  if (page > segment.last) return false;
  Statement* q = &queries.pages;
  q->Reset();
  q->Bind(1, PageRowid(segment.id, page)).Bind(2, PageRowid(segment.id, segment.last));
  Leaf leaf;
  auto next_leaf = [&]() -> Result<bool> {
    auto step = q->Step();
    if (!step) return step.error();
    if (!*step || q->Int(0) != PageRowid(segment.id, page)) return false;
    return leaf.Parse(q->Blob(1));
  };
  auto first = next_leaf();
  if (!first || !*first) return first;
  auto found = FindTerm(leaf, key);
  if (!found) return false;
  auto [i, end] = *found;
  if (i == 0) return true;  // not in this segment
  std::int64_t rowid = 0;
  bool whole = true;        // the next rowid is written whole
  bool any = false;         // a rowid was read
  std::size_t only_at = 0;  // sink->only's first row not below `rowid`
  std::size_t pending = 0;  // bytes of the last entry's positions still to come on the next pages
  for (;;) {
    while (i < end) {
      std::uint64_t v = 0, size = 0;
      if (!ReadVarint(leaf.p, end, i, v) || !ReadVarint(leaf.p, end, i, size)) return false;
      if ((size >> 1) > (std::uint64_t{1} << 31)) return false;  // longer than any page run
      const auto value = static_cast<std::int64_t>(v);
      if (!whole && value <= 0) return false;
      const std::int64_t next = whole ? value : rowid + value;
      if (any && next <= rowid) return false;
      rowid = next;
      whole = false;
      any = true;
      const auto bytes = static_cast<std::size_t>(size >> 1);
      if (!sink) {
        out.push_back({rowid, size == 1});  // the flag without positions: the row no longer holds the term
        i += bytes;                         // the positions; they may run on into the next page
        continue;
      }
      if (sink->only) {
        const TermRows& only = *sink->only;
        only_at = SeekRow(only, only_at, rowid);
        if (only_at == only.size() || only[only_at].row != rowid) {
          i += bytes;
          continue;
        }
      }
      if (size == 1) {
        sink->entries.push_back({rowid, kGone, kGone});
        continue;
      }
      std::vector<std::uint64_t>& pool = *sink->pool;
      if (pool.size() + bytes >= kGone) return false;  // beyond what the pool's offsets hold
      const auto begin = static_cast<std::uint32_t>(pool.size());
      if (bytes <= end - i) {
        if (bytes == 1 && leaf.p[i] >= 2 && leaf.p[i] < 0x80) {  // most lists: one offset in column 0
          pool.push_back(leaf.p[i] - 2);
        } else if (!DecodePositions(leaf.p + i, bytes, pool)) {
          return false;
        }
        sink->entries.push_back({rowid, begin, static_cast<std::uint32_t>(pool.size())});
        i += bytes;
      } else {
        sink->entries.push_back({rowid, begin, begin});  // its end once the rest is read
        sink->spill.assign(leaf.p + i, leaf.p + end);
        pending = bytes - (end - i);
        i = end;
      }
    }
    if (end < leaf.footer) {
      if (i != end || pending > 0) return false;
      return true;  // the next term follows on this page
    }
    // The doclist runs on: the rest of the last position list if it is
    // kept, then the next page holding a rowid of it.
    for (;;) {
      if (++page > segment.last) return pending == 0;
      auto more = next_leaf();
      if (!more || !*more) return more;
      end = leaf.terms.empty() ? leaf.footer : leaf.terms.front();
      if (pending > 0) {
        const std::size_t stop = leaf.FirstRowid() != 0 ? leaf.FirstRowid() : end;
        if (stop < 4 || stop > end) return false;
        const std::size_t take = std::min(pending, stop - 4);
        sink->spill.insert(sink->spill.end(), leaf.p + 4, leaf.p + 4 + take);
        pending -= take;
        if (pending > 0 ? stop != leaf.footer : 4 + take != stop) return false;
        if (pending == 0) {
          if (!DecodePositions(sink->spill.data(), sink->spill.size(), *sink->pool)) return false;
          sink->entries.back().end = static_cast<std::uint32_t>(sink->pool->size());
        }
      }
      if (leaf.FirstRowid() != 0) break;
      if (!leaf.terms.empty()) return pending == 0;  // the doclist ended with the last page
    }
    i = leaf.FirstRowid();
    if (i < 4 || i >= end) return false;
    whole = true;
  }
}

// The segments of `table`, the oldest first; nullopt for another layout.
Result<std::optional<std::vector<Segment>>> Segments(Connection& c, const std::string& schema,
                                                     const std::string& table) {
  auto q = c.Prepare("SELECT block FROM " + schema + "." + table + "_data WHERE id = ?1");
  if (!q) return q.error();
  q->Bind(1, kStructureRowid);
  auto step = q->Step();
  if (!step) return step.error();
  if (!*step) return std::optional<std::vector<Segment>>();
  return ParseStructure(q->Blob(0));
}

// A newer segment's entries over what the older ones say: an entry of a
// row replaces the row's (its positions, or that the row is gone), an
// entry of another row is added. The newer rows are mostly past the older
// ones (later tickets) and appended; of the others (documents written
// again, a segment's first rows among the last of the one before), those
// of rows there are found in place, and the rest merged into the stretch
// from the first of them.
void MergeNewer(TermRows& rows, const TermRows& newer) {
  TermRows added;
  std::size_t n = 0, k = 0;
  for (; n < newer.size() && !rows.empty() && newer[n].row <= rows.back().row; ++n) {
    k = SeekRow(rows, k, newer[n].row);
    if (rows[k].row == newer[n].row) {
      rows[k] = newer[n];
    } else if (newer[n].begin != kGone) {
      added.push_back(newer[n]);
    }
  }
  if (!added.empty()) {
    const std::size_t from = SeekRow(rows, 0, added.front().row);
    const TermRows older(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end());
    rows.resize(from);
    std::merge(older.begin(), older.end(), added.begin(), added.end(), std::back_inserter(rows),
               [](const RowSpan& x, const RowSpan& y) { return x.row < y.row; });
  }
  for (; n < newer.size(); ++n) {
    if (newer[n].begin != kGone) rows.push_back(newer[n]);
  }
}

// What reading a term's rows with their positions fills: its rows (`rows`)
// with their positions in `pool`, and a segment's entries on the way. Kept
// from one phrase to the next by a thread, so their buffers are there
// already.
struct TermScratch {
  TermRows rows, segment;
  std::vector<std::uint64_t> pool;
};

// The rows of `token` in `table` with their positions into `out`, of the
// rows in `only` alone when given; rows marked gone may remain. False for
// another layout.
[[gnu::flatten]] Result<bool> ReadTermRows(Connection& c, const std::string& schema, const std::string& table,
                                           std::string_view token, const TermRows* only, TermScratch& out) {
  out.rows.clear();
  out.pool.clear();
  auto segments = Segments(c, schema, table);
  if (!segments) return segments.error();
  if (!*segments) return false;
  const std::string key = "0" + std::string(token);
  PositionSink sink{.only = only, .pool = &out.pool};
  std::swap(sink.entries, out.segment);
  auto queries = PrepareSegmentQueries(c, schema, table);
  if (!queries) return queries.error();
  std::vector<Entry> unused;
  bool known = true;
  for (const Segment& segment : **segments) {
    sink.entries.clear();
    auto read = SegmentEntries(*queries, segment, key, unused, &sink);
    if (!read) return read.error();
    if (!*read) {
      known = false;
      break;
    }
    if (sink.entries.empty()) continue;
    if (out.rows.empty()) {  // the oldest segment with the term: what it removes was never there
      std::swap(out.rows, sink.entries);
      continue;
    }
    MergeNewer(out.rows, sink.entries);
  }
  std::swap(sink.entries, out.segment);
  return known;
}

// Whether `table` of `schema` is an FTS5 table declared without a `detail`
// option, so that its position lists are the full ones DecodePositions
// reads.
Result<bool> KeepsFullPositions(Connection& c, const std::string& schema, const std::string& table) {
  auto q = c.Prepare("SELECT sql FROM " + schema + ".sqlite_schema WHERE type = 'table' AND name = ?1");
  if (!q) return q.error();
  q->Bind(1, table);
  auto step = q->Step();
  if (!step) return step.error();
  if (!*step) return false;
  std::string sql(q->Text(0));
  std::transform(sql.begin(), sql.end(), sql.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
  return sql.find("using fts5") != std::string::npos && sql.find("detail") == std::string::npos;
}

struct TokenList {
  std::vector<std::string> tokens;
  bool colocated = false;
};

int CollectToken(void* ctx, int flags, const char* token, int n, int, int) {
  auto* list = static_cast<TokenList*>(ctx);
  if (flags & FTS5_TOKEN_COLOCATED) list->colocated = true;
  list->tokens.emplace_back(token, static_cast<std::size_t>(n));
  return SQLITE_OK;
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

Result<std::optional<std::vector<std::int64_t>>> ReadTokenRows(Connection& c, const std::string& schema,
                                                               const std::string& table, std::string_view token) {
  auto segments = Segments(c, schema, table);
  if (!segments) return segments.error();
  if (!*segments) return std::optional<Rowids>();
  const std::string key = "0" + std::string(token);
  Rowids rows;
  auto queries = PrepareSegmentQueries(c, schema, table);
  if (!queries) return queries.error();
  std::vector<Entry> entries;
  for (const Segment& segment : **segments) {
    entries.clear();
    auto read = SegmentEntries(*queries, segment, key, entries);
    if (!read) return read.error();
    if (!*read) return std::optional<Rowids>();
    if (entries.empty()) continue;
    // A newer segment's entry of a row replaces what the older ones say.
    // Its rows are mostly past the older ones' (later tickets): those are
    // appended, the stretch they overlap is merged.
    const auto overlap = std::lower_bound(rows.begin(), rows.end(), entries.front().rowid);
    const Rowids older(overlap, rows.end());
    rows.erase(overlap, rows.end());
    rows.reserve(rows.size() + older.size() + entries.size());
    std::size_t k = 0;
    for (const Entry& e : entries) {
      while (k < older.size() && older[k] < e.rowid) rows.push_back(older[k++]);
      if (k < older.size() && older[k] == e.rowid) ++k;
      if (!e.deletes) rows.push_back(e.rowid);
    }
    rows.insert(rows.end(), older.begin() + static_cast<std::ptrdiff_t>(k), older.end());
  }
  return std::optional<Rowids>(std::move(rows));
}

Result<std::optional<TokenPositions>> ReadTokenPositions(Connection& c, const std::string& schema,
                                                         const std::string& table, std::string_view token,
                                                         const std::vector<std::int64_t>* only) {
  TermRows wanted;
  if (only) {
    for (std::int64_t row : *only) wanted.push_back({row, 0, 0});
  }
  TermScratch read;
  auto known = ReadTermRows(c, schema, table, token, only ? &wanted : nullptr, read);
  if (!known) return known.error();
  if (!*known) return std::optional<TokenPositions>();
  TokenPositions out;
  for (const RowSpan& r : read.rows) {
    if (r.begin == kGone) continue;
    out.rows.push_back(r.row);
    out.positions.insert(out.positions.end(), read.pool.begin() + r.begin, read.pool.begin() + r.end);
    out.starts.push_back(out.positions.size());
  }
  return std::optional<TokenPositions>(std::move(out));
}

[[gnu::flatten]] Result<std::optional<std::vector<std::int64_t>>> ReadTriplePhraseRows(
    Connection& c, const std::string& schema, const std::string& pairs_table, const std::vector<std::string>& tokens) {
  if (tokens.size() < 4) return std::optional<Rowids>();
  auto full = KeepsFullPositions(c, schema, pairs_table);
  if (!full) return full.error();
  if (!*full) return std::optional<Rowids>();
  std::vector<std::string> triples;
  for (std::size_t i = 0; i + 3 <= tokens.size(); ++i) {
    triples.push_back(tokens[i]);
    for (std::size_t k = i + 1; k < i + 3; ++k) {
      triples.back().push_back(kPairSeparator);
      triples.back().append(tokens[k]);
    }
  }
  // The phrase's starts: where its first triple stands; each next triple
  // keeps those it stands one position further from, in the rows still in,
  // and only those rows' positions are decoded.
  struct Scratch {
    TermScratch in, next;
  };
  thread_local Scratch scratch;
  TermScratch& in = scratch.in;
  TermScratch& next = scratch.next;
  auto first = ReadTermRows(c, schema, pairs_table, triples.front(), nullptr, in);
  if (!first) return first.error();
  if (!*first) return std::optional<Rowids>();
  Rowids out;
  for (std::size_t t = 1; t < triples.size() && !in.rows.empty(); ++t) {
    auto read = ReadTermRows(c, schema, pairs_table, triples[t], &in.rows, next);
    if (!read) return read.error();
    if (!*read) return std::optional<Rowids>();
    // The last triple gives the rows; the others the starts still in,
    // gathered in `next`'s segment buffers and then swapped into `in`.
    const bool last = t + 1 == triples.size();
    TermRows& kept = next.segment;
    kept.clear();
    std::vector<std::uint64_t> starts_kept;
    if (last) out.reserve(next.rows.size());
    const std::uint64_t* const starts = in.pool.data();
    const std::uint64_t* const positions = next.pool.data();
    const RowSpan* further = next.rows.data();
    const RowSpan* const further_end = further + next.rows.size();
    for (const RowSpan& r : in.rows) {
      if (r.begin == kGone) continue;
      while (further != further_end && further->row < r.row) ++further;
      if (further == further_end) break;
      if (further->row != r.row || further->begin == kGone) continue;
      // Both ascending: a start stays when the triple stands t further.
      const auto before = static_cast<std::uint32_t>(starts_kept.size());
      const std::uint64_t* q = positions + further->begin;
      const std::uint64_t* const q_end = positions + further->end;
      bool found = false;
      for (std::uint32_t s = r.begin; s < r.end && q != q_end; ++s) {
        const std::uint64_t want = starts[s] + t;
        while (q != q_end && *q < want) ++q;
        if (q == q_end || *q != want) continue;
        found = true;
        if (last) break;
        starts_kept.push_back(starts[s]);
      }
      if (!found) continue;
      if (last) {
        out.push_back(r.row);
      } else {
        kept.push_back({r.row, before, static_cast<std::uint32_t>(starts_kept.size())});
      }
    }
    if (!last) {
      std::swap(in.rows, kept);
      in.pool = std::move(starts_kept);
    }
  }
  // A thread keeps buffers of at most this many rows between phrases
  // (256 KB each, 1.5 MB in all).
  constexpr std::size_t kKeptRows = std::size_t{1} << 14;
  for (TermScratch* buffers : {&in, &next}) {
    if (buffers->rows.capacity() > kKeptRows || buffers->segment.capacity() > kKeptRows ||
        buffers->pool.capacity() > 2 * kKeptRows)
      *buffers = TermScratch();
  }
  return std::optional<Rowids>(std::move(out));
}

Result<std::optional<std::vector<std::string>>> QueryTokens(Connection& c, std::string_view text) {
  auto api = Fts5Api(c.Raw());
  if (!api) return api.error();
  fts5_tokenizer tokenizer{};
  void* data = nullptr;
  const std::string name(kSearchTokenizer);
  int rc = (*api)->xFindTokenizer(*api, name.c_str(), &data, &tokenizer);
  if (rc != SQLITE_OK) return Error("sqlite: no tokenizer " + name);
  Fts5Tokenizer* instance = nullptr;
  rc = tokenizer.xCreate(data, nullptr, 0, &instance);
  if (rc != SQLITE_OK) return c.ErrorOf(rc);
  // As the expression quotes it (QuoteFtsString): without NUL bytes.
  std::string bytes;
  bytes.reserve(text.size());
  for (char ch : text) {
    if (ch != '\0') bytes.push_back(ch);
  }
  TokenList list;
  rc = tokenizer.xTokenize(instance, &list, FTS5_TOKENIZE_QUERY, bytes.data(), static_cast<int>(bytes.size()),
                           &CollectToken);
  tokenizer.xDelete(instance);
  if (rc != SQLITE_OK) return c.ErrorOf(rc);
  if (list.colocated) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(list.tokens));
}

Result<std::optional<std::vector<std::int64_t>>> ReadPhraseMatches(Connection& c, const std::string& schema,
                                                                   const std::string& table,
                                                                   const std::vector<std::string>& phrases, bool all,
                                                                   std::size_t positives,
                                                                   const std::string& pairs_table) {
  std::vector<Rowids> lists;
  lists.reserve(phrases.size());
  for (const std::string& phrase : phrases) {
    auto tokens = QueryTokens(c, phrase);
    if (!tokens) return tokens.error();
    if (!*tokens || ((*tokens)->size() > 1 && pairs_table.empty())) return std::optional<Rowids>();
    const std::vector<std::string>& words = **tokens;
    if (words.empty()) {  // a phrase of no term matches nothing
      lists.emplace_back();
      continue;
    }
    if (words.size() > 3) {
      // The triples' positions from the pages; else FTS5's phrase of them.
      auto read = ReadTriplePhraseRows(c, schema, pairs_table, words);
      if (!read) return read.error();
      if (*read) {
        lists.push_back(std::move(**read));
        continue;
      }
      auto rows = TriplePhraseRows(c, schema, pairs_table, phrase);
      if (!rows) return rows.error();
      lists.push_back(std::move(*rows));
      continue;
    }
    // One word, or the one pair of two, or the one triple of three.
    std::string term = words.front();
    for (std::size_t i = 1; i < words.size(); ++i) {
      term.push_back(kPairSeparator);
      term.append(words[i]);
    }
    auto rows = ReadTokenRows(c, schema, words.size() == 1 ? table : pairs_table, term);
    if (!rows) return rows.error();
    if (!*rows) return std::optional<Rowids>();
    lists.push_back(std::move(**rows));
  }
  return std::optional<Rowids>(CombineMatches(std::move(lists), all, positives));
}

Result<std::vector<std::int64_t>> TriplePhraseRows(Connection& c, const std::string& schema,
                                                   const std::string& pairs_table, std::string_view phrase) {
  // The phrase as one FTS5 string (inner quotes doubled, without NUL bytes,
  // which end the expression): the table's tokenizer makes it the phrase of
  // its triples.
  std::string expression = "\"";
  for (char ch : phrase) {
    if (ch == '\0') continue;
    if (ch == '"') expression += '"';
    expression += ch;
  }
  expression += '"';
  auto q = c.Prepare(std::string("SELECT ") + kSearchMatchesFunction + "(" + pairs_table + ", 1, 1, 1) FROM " + schema +
                     "." + pairs_table + " WHERE " + pairs_table + " MATCH ?1 LIMIT 1");
  if (!q) return q.error();
  q->Bind(1, expression);
  auto step = q->Step();
  if (!step) return step.error();
  if (!*step || q->IsNull(0)) return Rowids();
  return q->Int64s(0);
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
