/*
 * Answers MongoDB commands from collections kept in memory as raw BSON, with replies shaped like a
 * server's. Answer takes the mutex, picks a handler by command name and returns the reply bytes.
 * The handlers select documents with Matches, change them with ApplyUpdate and build replies with
 * Ok, Failure and CursorBatch. Inserts, updates and drops also go through Record, which appends a
 * numbered event to events_ and wakes waiters. Change streams keep only a position in that event
 * list; More reads on from it through Pending, and is the one handler that gives up the mutex
 * while it waits.
 */
#include "mongo_standin/memory_store.hpp"

#include <libstemmer.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <regex>
#include <set>
#include <stdexcept>

namespace tovane::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the whole encoded document, so the result outlives the bson_t, which often just points
// into a command or into another document.
Bytes BytesOf(const bson_t* b) {
  const std::uint8_t* d = bson_get_data(b);
  return {d, d + b->len};
}

// A read-only bson_t over stored bytes.
struct View {
  // The View borrows the bytes of b: they must outlive it and must not change while it is read.
  // Neither branch allocates, so there is nothing to destroy.
  explicit View(const Bytes& b) {
    // Bytes that are no complete BSON document, such as an empty vector, read as an empty
    // document. Callers rely on this for an event without a key and for an empty $set.
    if (!bson_init_static(&v, b.data(), b.size())) bson_init(&v);
  }
  bson_t v;
  const bson_t* get() const { return &v; }
};

// An owned document being built.
struct Out {
  Out() { bson_init(&b); }
  ~Out() { bson_destroy(&b); }
  // A copied bson_t would share its heap buffer with the original, and both destructors would free
  // it.
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  bson_t b;
  Bytes bytes() const { return BytesOf(&b); }
};

// Points out at the bytes of an embedded document or array without copying. It is valid only as
// long as the parent's bytes are and needs no bson_destroy. For any other type the result is false
// and out stays untouched.
bool SubDoc(const bson_iter_t* it, bson_t* out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it) && !BSON_ITER_HOLDS_ARRAY(it)) return false;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(it))
    bson_iter_document(it, &len, &data);
  else
    bson_iter_array(it, &len, &data);
  return bson_init_static(out, data, len);
}

// Matches a literal top-level key and never splits it at dots; Lookup is the one for paths.
bool Key(const bson_t* doc, const char* key, bson_iter_t* it) { return bson_iter_init_find(it, doc, key); }

// Finds a value by a path that may be dotted. Arrays are walked by index key, so "tags.0" reaches
// the first element. The position is written to found only when the result is true.
bool Lookup(const bson_t* doc, const std::string& path, bson_iter_t* found) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  if (path.find('.') == std::string::npos) return bson_iter_find(&it, path.c_str()) && (*found = it, true);
  return bson_iter_find_descendant(&it, path.c_str(), found);
}

// A missing key and a value that is not a string both give an empty string.
std::string Text(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (Key(doc, key, &it) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return {};
}

// Accepts all three plain number types because clients differ in how they encode a count: limit
// may arrive as int32 5, int64 5 or 5.0. A double is cut to its whole part; any other type gives
// the fallback.
std::int64_t Int(const bson_t* doc, const char* key, std::int64_t fallback) {
  bson_iter_t it;
  if (Key(doc, key, &it) && (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it)))
    return bson_iter_as_int64(&it);
  return fallback;
}

bool Flag(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return Key(doc, key, &it) && bson_iter_as_bool(&it);
}

// Builds a success reply. The fields of fill come first and "ok" last, so fill must not append
// "ok" itself.
Bytes Ok(const std::function<void(bson_t*)>& fill = {}) {
  Out o;
  if (fill) fill(&o.b);
  BSON_APPEND_DOUBLE(&o.b, "ok", 1.0);
  return o.bytes();
}

// Builds a failed command reply. Errors of single writes are not reported this way: Insert puts
// them into writeErrors of a reply whose ok is 1.
Bytes Failure(int code, const std::string& msg) {
  Out o;
  BSON_APPEND_DOUBLE(&o.b, "ok", 0.0);
  BSON_APPEND_INT32(&o.b, "code", code);
  BSON_APPEND_UTF8(&o.b, "errmsg", msg.c_str());
  return o.bytes();
}

// ---------------------------------------------------------------- values

int TypeClass(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_EOD:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
      return 1;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return 2;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 3;
    case BSON_TYPE_DOCUMENT:
      return 4;
    case BSON_TYPE_ARRAY:
      return 5;
    case BSON_TYPE_BINARY:
      return 6;
    case BSON_TYPE_OID:
      return 7;
    case BSON_TYPE_BOOL:
      return 8;
    case BSON_TYPE_DATE_TIME:
      return 9;
    case BSON_TYPE_TIMESTAMP:
      return 10;
    default:
      return 11;
  }
}

long double Number(const bson_value_t* v) {
  switch (v->value_type) {
    case BSON_TYPE_INT32:
      return v->value.v_int32;
    case BSON_TYPE_INT64:
      return static_cast<long double>(v->value.v_int64);
    case BSON_TYPE_DOUBLE:
      return v->value.v_double;
    default:
      return 0;
  }
}

// Orders two values by TypeClass first and by content second, returning negative, zero or
// positive. Int32 5, int64 5 and 5.0 are equal, since all three go through Number. Filters,
// sorting, the duplicate check of Insert and $group all share this one notion of equality.
int Compare(const bson_value_t* a, const bson_value_t* b) {
  int ca = TypeClass(a->value_type), cb = TypeClass(b->value_type);
  if (ca != cb) return ca < cb ? -1 : 1;
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (ca) {
    case 1:
      return 0;
    case 2:
      return sign(Number(a), Number(b));
    case 3: {
      // Built with the stored length, so a zero byte inside a string doesn't end the comparison.
      std::string_view x(a->value.v_utf8.str, a->value.v_utf8.len), y(b->value.v_utf8.str, b->value.v_utf8.len);
      return sign(x, y);
    }
    case 4:
    case 5: {
      // Documents and arrays are compared as encoded bytes, so field order and number types count:
      // {a: 1, b: 2} differs from {b: 2, a: 1}, and [int32 1] differs from [int64 1], although the
      // bare numbers are equal.
      std::string_view x(reinterpret_cast<const char*>(a->value.v_doc.data), a->value.v_doc.data_len);
      std::string_view y(reinterpret_cast<const char*>(b->value.v_doc.data), b->value.v_doc.data_len);
      return sign(x, y);
    }
    case 7:
      return bson_oid_compare(&a->value.v_oid, &b->value.v_oid);
    case 8:
      return sign(a->value.v_bool, b->value.v_bool);
    case 9:
      return sign(a->value.v_datetime, b->value.v_datetime);
    default:
      return 0;
  }
}

// Stands for the value of a missing field, so that missing and null compare equal in filters and
// sorting. It has static storage, so its address may be passed around freely.
const bson_value_t kNull = [] {
  bson_value_t v{};
  v.value_type = BSON_TYPE_NULL;
  return v;
}();

// ---------------------------------------------------------------- text

void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length, and the mask on the next line removes its
    // length bits. For 0xD0 0x96, n is 2 and the code point is (0x10 << 6) | 0x16, which is 0x416.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The size test keeps a sequence cut off at the end of the input from being read past it; i
    // then steps beyond the size and the outer loop ends.
    for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Folds ASCII and Russian capitals and leaves everything else as it is. The second Cyrillic range
// has its own distance: 0x401 (Ё) plus 0x50 is 0x451 (ё), while 0x410 (А) plus 0x20 is 0x430 (а).
char32_t Lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::string Lowered(std::string_view s) {
  std::string out;
  for (char32_t c : Decode(s)) PutUtf8(out, Lower(c));
  return out;
}

// Expects a code point that has been through Lower: ASCII capitals are not accepted and would
// split a word. Every code point from 0x80 up counts as part of a word.
bool WordChar(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80; }

// Compared with the lowered word before stemming, so entries must be lower case and in the exact
// form to be dropped.
const std::set<std::string> kRussianStopWords = {"и",  "в",  "во",  "не",  "что", "он",  "на", "я",  "с",  "со", "как",
                                                 "а",  "то", "все", "она", "так", "его", "но", "да", "ты", "к",  "у",
                                                 "же", "вы", "за",  "бы",  "по",  "от",  "о",  "из", "мне"};

// Splits text into lowered, stemmed words without stop words. Stored text and search terms both
// pass through here, so two forms of a word meet at the same stem.
std::vector<std::string> Words(std::string_view text, sb_stemmer* stemmer) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!kRussianStopWords.count(word)) {
      const sb_symbol* s =
          sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
      // The stemmer owns the returned buffer and overwrites it on its next call, so the stem is
      // copied at once. This is also why one stemmer can't serve two threads at a time; Answer
      // holds the mutex while the handlers use it.
      out.emplace_back(reinterpret_cast<const char*>(s), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
    }
    word.clear();
  };
  for (char32_t c : Decode(text)) {
    c = Lower(c);
    if (WordChar(c))
      PutUtf8(word, c);
    else
      flush();
  }
  // A word that reaches the end of the text has no separator after it to trigger the flush.
  flush();
  return out;
}

// Collects the string values of a document at any depth, arrays included. $text searches these, so
// it needs no text index and isn't limited to chosen fields.
void Strings(const bson_t* doc, std::vector<std::string>& out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return;
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      out.emplace_back(s, len);
    } else {
      bson_t sub;
      if (SubDoc(&it, &sub)) Strings(&sub, out);
    }
  }
}

struct TextQuery {
  std::vector<std::string> words, not_words, phrases, not_phrases;
};

// Splits a $text search into words and quoted phrases, each plain or negated by a leading minus.
// For example red -blue "big cat" gives the word red, the negated word blue and the phrase big
// cat. Words are stemmed, phrases only lowered.
TextQuery ParseSearch(std::string_view s, sb_stemmer* stemmer) {
  TextQuery q;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    bool negated = s[i] == '-';
    std::size_t start = negated ? i + 1 : i;
    if (start < s.size() && s[start] == '"') {
      // Without a closing quote the phrase runs to the end of the search text.
      std::size_t close = s.find('"', start + 1);
      std::string_view phrase =
          s.substr(start + 1, close == std::string_view::npos ? std::string_view::npos : close - start - 1);
      (negated ? q.not_phrases : q.phrases).push_back(Lowered(phrase));
      i = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    // A quote also ends a word, so a phrase may follow one without a space. A hyphen inside
    // doesn't end it here, but Words splits there: for -ab-cd both ab and cd are negated.
    std::size_t end = s.find_first_of(" \t\"", start);
    if (end == std::string_view::npos) end = s.size();
    for (auto& w : Words(s.substr(start, end - start), stemmer)) (negated ? q.not_words : q.words).push_back(w);
    // Always moves at least one character past start, so a minus followed by a blank can't stall
    // the loop.
    i = std::max(end, start + 1);
  }
  return q;
}

// Negated terms exclude first, then all phrases must be present, and of the plain words one is
// enough.
bool TextMatches(const bson_t* doc, std::string_view search, sb_stemmer* stemmer) {
  TextQuery q = ParseSearch(search, stemmer);
  // A search with nothing but negated terms, or with stop words only, finds no documents rather
  // than all of them.
  if (q.words.empty() && q.phrases.empty()) return false;
  std::vector<std::string> strings;
  Strings(doc, strings);
  std::set<std::string> words;
  std::vector<std::string> lowered;
  for (const auto& s : strings) {
    for (auto& w : Words(s, stemmer)) words.insert(w);
    lowered.push_back(Lowered(s));
  }
  // A phrase is a plain substring of one lowered string value; it can't begin in one field and end
  // in another.
  auto has_phrase = [&](const std::string& p) {
    return std::any_of(lowered.begin(), lowered.end(),
                       [&](const std::string& s) { return s.find(p) != std::string::npos; });
  };
  for (const auto& w : q.not_words)
    if (words.count(w)) return false;
  for (const auto& p : q.not_phrases)
    if (has_phrase(p)) return false;
  for (const auto& p : q.phrases)
    if (!has_phrase(p)) return false;
  if (q.words.empty()) return true;
  return std::any_of(q.words.begin(), q.words.end(), [&](const std::string& w) { return words.count(w) != 0; });
}

// ---------------------------------------------------------------- filters

bool Matches(const bson_t* doc, const bson_t* filter, sb_stemmer* stemmer);

// Calls `each` with the value at `path`, and with every element when it is
// an array; with null when the path is missing.
template <class Each>
bool AnyValue(const bson_t* doc, const std::string& path, Each each) {
  bson_iter_t it;
  // Passing null for a missing path is what lets {a: null} match documents without a.
  if (!Lookup(doc, path, &it)) return each(&kNull);
  const bson_value_t* v = bson_iter_value(&it);
  // The value is tried whole before its elements, so a condition can equal an entire array as well
  // as one of its members.
  if (each(v)) return true;
  if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_t arr;
    bson_iter_t el;
    if (SubDoc(&it, &arr) && bson_iter_init(&el, &arr))
      while (bson_iter_next(&el))
        if (each(bson_iter_value(&el))) return true;
  }
  return false;
}

// Only the first key decides. An empty document is therefore no operator document and is compared
// as a literal value.
bool IsOperatorDoc(const bson_iter_t* it) {
  bson_t sub;
  bson_iter_t k;
  if (!BSON_ITER_HOLDS_DOCUMENT(it) || !SubDoc(it, &sub) || !bson_iter_init(&k, &sub) || !bson_iter_next(&k))
    return false;
  return bson_iter_key(&k)[0] == '$';
}

// Tests one field condition. Operators are joined by and, but each one searches an array by
// itself: [1, 9] passes {$gt: 5, $lt: 3}, because 9 satisfies the first and 1 the second.
bool FieldMatches(const bson_t* doc, const std::string& path, const bson_iter_t* cond) {
  if (!IsOperatorDoc(cond)) {
    // bson_iter_value stores its result inside the iterator, which is why it takes it non-const;
    // the position of cond doesn't move. The pointer lives only as long as cond.
    const bson_value_t* want = bson_iter_value(const_cast<bson_iter_t*>(cond));
    return AnyValue(doc, path, [&](const bson_value_t* v) { return Compare(v, want) == 0; });
  }
  bson_t ops;
  SubDoc(cond, &ops);
  bson_iter_t op;
  bson_iter_init(&op, &ops);
  std::string options;
  // Read before the loop because $options may stand before or after the $regex it belongs to.
  if (bson_iter_t o; bson_iter_init_find(&o, &ops, "$options") && BSON_ITER_HOLDS_UTF8(&o))
    options = bson_iter_utf8(&o, nullptr);
  while (bson_iter_next(&op)) {
    std::string name = bson_iter_key(&op);
    const bson_value_t* arg = bson_iter_value(&op);
    bool ok = true;
    if (name == "$options") continue;
    if (name == "$in") {
      bson_t arr;
      SubDoc(&op, &arr);
      ok = AnyValue(doc, path, [&](const bson_value_t* v) {
        bson_iter_t el;
        bson_iter_init(&el, &arr);
        while (bson_iter_next(&el))
          if (Compare(v, bson_iter_value(&el)) == 0) return true;
        return false;
      });
    } else if (name == "$ne") {
      // Negates the whole search, so an array that contains the value fails even if other elements
      // differ. A missing field passes $ne 5 but fails $ne null.
      ok = !AnyValue(doc, path, [&](const bson_value_t* v) { return Compare(v, arg) == 0; });
    } else if (name == "$exists") {
      bson_iter_t f;
      // Uses Lookup and not AnyValue, since here a field stored as null must count as present,
      // while AnyValue can't tell it from a missing one.
      ok = Lookup(doc, path, &f) == bson_iter_as_bool(&op);
    } else if (name == "$gt" || name == "$gte" || name == "$lt" || name == "$lte") {
      ok = AnyValue(doc, path, [&](const bson_value_t* v) {
        // Compare would order values of different types by class, making every string greater than
        // any number. This test keeps ranges within one type, so a missing field, seen as null,
        // doesn't pass {$lt: 5}.
        if (TypeClass(v->value_type) != TypeClass(arg->value_type)) return false;
        int c = Compare(v, arg);
        return name == "$gt" ? c > 0 : name == "$gte" ? c >= 0 : name == "$lt" ? c < 0 : c <= 0;
      });
    } else if (name == "$regex") {
      std::string pattern = BSON_ITER_HOLDS_UTF8(&op) ? bson_iter_utf8(&op, nullptr) : "";
      auto flags = std::regex::ECMAScript;
      if (options.find('i') != std::string::npos) flags |= std::regex::icase;
      std::regex re(pattern, flags);
      ok = AnyValue(doc, path, [&](const bson_value_t* v) {
        if (v->value_type != BSON_TYPE_UTF8) return false;
        std::string text(v->value.v_utf8.str, v->value.v_utf8.len);
        // std::regex works on single chars, so icase can't pair Cyrillic letters, which take two
        // bytes in UTF-8. Lowered maps them in both text and pattern before the search.
        if (options.find('i') != std::string::npos)
          return std::regex_search(Lowered(text), std::regex(Lowered(pattern), flags));
        return std::regex_search(text, re);
      });
    } else {
      // Throwing makes a filter this evaluator doesn't know stand out, where ignoring the operator
      // would quietly match too much. The exception passes through Answer, whose lock is released
      // on the way.
      throw std::invalid_argument("memory store: unsupported operator " + name);
    }
    if (!ok) return false;
  }
  return true;
}

// Evaluates a whole filter: its top-level entries must all hold, and a null or empty filter
// matches every document. $or and $and call back into this function, so they may nest.
bool Matches(const bson_t* doc, const bson_t* filter, sb_stemmer* stemmer) {
  bson_iter_t it;
  if (!filter || !bson_iter_init(&it, filter)) return true;
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    if (key == "$or" || key == "$and") {
      bson_t arr;
      bson_iter_t el;
      SubDoc(&it, &arr);
      bson_iter_init(&el, &arr);
      bool any = false, all = true;
      while (bson_iter_next(&el)) {
        bson_t sub;
        SubDoc(&el, &sub);
        bool m = Matches(doc, &sub, stemmer);
        any = any || m;
        all = all && m;
      }
      // With an empty list $or fails and $and holds, as any starts false and all starts true.
      if (key == "$or" ? !any : !all) return false;
    } else if (key == "$text") {
      bson_t sub;
      SubDoc(&it, &sub);
      if (!TextMatches(doc, Text(&sub, "$search"), stemmer)) return false;
    } else if (!FieldMatches(doc, key, &it)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- updates

// `doc` with `value` at the dotted `path` (nested documents made as needed).
Bytes SetPath(const bson_t* doc, std::string_view path, const bson_value_t* value) {
  // One path step is handled per call and the rest is left to recursion. Setting "a.b" to 5 in {a:
  // {b: 1}, c: 2} takes head "a", calls itself on {b: 1} with "b", gets {b: 5} and returns {a: {b:
  // 5}, c: 2}.
  std::size_t dot = path.find('.');
  std::string head(path.substr(0, dot));
  Out o;
  bool done = false;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    if (head != bson_iter_key(&it)) {
      // BSON can't be edited in place, so the other fields are copied in their order and the
      // changed one keeps its position. A new field goes to the end.
      bson_append_value(&o.b, bson_iter_key(&it), -1, bson_iter_value(&it));
      continue;
    }
    done = true;
    if (dot == std::string_view::npos) {
      bson_append_value(&o.b, head.c_str(), -1, value);
    } else {
      bson_t sub = BSON_INITIALIZER;
      bson_t inner;
      if (BSON_ITER_HOLDS_DOCUMENT(&it) && SubDoc(&it, &inner)) {
        Bytes nested = SetPath(&inner, path.substr(dot + 1), value);
        View v(nested);
        bson_append_document(&o.b, head.c_str(), -1, v.get());
      } else {
        // The existing value is no document, so it can't hold the rest of the path; it is replaced
        // by a new nested document grown from the empty sub.
        Bytes nested = SetPath(&sub, path.substr(dot + 1), value);
        View v(nested);
        bson_append_document(&o.b, head.c_str(), -1, v.get());
      }
      bson_destroy(&sub);
    }
  }
  if (!done) {
    if (dot == std::string_view::npos) {
      bson_append_value(&o.b, head.c_str(), -1, value);
    } else {
      bson_t empty = BSON_INITIALIZER;
      Bytes nested = SetPath(&empty, path.substr(dot + 1), value);
      View v(nested);
      bson_append_document(&o.b, head.c_str(), -1, v.get());
      bson_destroy(&empty);
    }
  }
  return o.bytes();
}

// Applies {$set: {...}}; the $set document is returned in `set` (empty when none).
Bytes ApplyUpdate(const Bytes& stored, const bson_t* update, Bytes& set) {
  // Works on a copy, so callers can compare the result with the stored bytes and tell a real
  // change from a no-op. Without $set the copy comes back unchanged.
  Bytes doc = stored;
  bson_iter_t it;
  if (!Key(update, "$set", &it)) {
    set.clear();
    return doc;
  }
  bson_t s;
  SubDoc(&it, &s);
  // Every field of $set is reported, also one that already had its value. Record later stores this
  // as updatedFields, with dotted names as they were given.
  set = BytesOf(&s);
  bson_iter_t f;
  bson_iter_init(&f, &s);
  while (bson_iter_next(&f)) {
    View v(doc);
    // The view must be made anew on each turn. SetPath finishes its result before the assignment
    // replaces the bytes that v reads, and the next field then builds on it.
    doc = SetPath(v.get(), bson_iter_key(&f), bson_iter_value(&f));
  }
  return doc;
}

// Sixteen zero-padded hex digits make tokens sort as strings in the order of their numbers.
// Sequence 26 becomes 000000000000001a, and TokenSeq reads it back in base 16.
std::string Token(std::uint64_t seq) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(seq));
  return buf;
}

void AppendToken(bson_t* b, const char* key, std::uint64_t seq) {
  bson_t t;
  bson_append_document_begin(b, key, -1, &t);
  BSON_APPEND_UTF8(&t, "_data", Token(seq).c_str());
  bson_append_document_end(b, &t);
}

// A token without a string "_data" gives 0.
std::uint64_t TokenSeq(const bson_t* token) { return std::strtoull(Text(token, "_data").c_str(), nullptr, 16); }

void AppendArray(bson_t* b, const char* key, const std::vector<Bytes>& docs) {
  bson_t arr;
  bson_append_array_begin(b, key, -1, &arr);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    View v(docs[i]);
    // BSON arrays are documents whose keys are the decimal positions "0", "1" and so on. The
    // append copies the bytes, so the view may end with each turn.
    bson_append_document(&arr, std::to_string(i).c_str(), -1, v.get());
  }
  bson_append_array_end(b, &arr);
}

// Builds the reply of a command that returns a cursor. An id of 0 tells the driver that nothing is
// left to fetch, so it sends no getMore. Only change streams pass post_batch, the position a
// client can resume from even if the batch is empty.
Bytes CursorBatch(const std::string& ns, std::int64_t id, const std::vector<Bytes>& docs, bool first,
                  std::optional<std::uint64_t> post_batch = std::nullopt) {
  return Ok([&](bson_t* b) {
    bson_t c;
    bson_append_document_begin(b, "cursor", -1, &c);
    BSON_APPEND_INT64(&c, "id", id);
    BSON_APPEND_UTF8(&c, "ns", ns.c_str());
    AppendArray(&c, first ? "firstBatch" : "nextBatch", docs);
    if (post_batch) AppendToken(&c, "postBatchResumeToken", *post_batch);
    bson_append_document_end(b, &c);
  });
}

}  // namespace

// ---------------------------------------------------------------- the store

MemoryStore::MemoryStore() : stemmer_(sb_stemmer_new("russian", "UTF_8")) {}
// The store owns the stemmer made in the constructor. No handler may still be running here, since
// the text filters use it.
MemoryStore::~MemoryStore() { sb_stemmer_delete(static_cast<sb_stemmer*>(stemmer_)); }

// Ends the waits of getMore early: a waiting More wakes, sees the flag and returns what it has,
// perhaps an empty batch. The flag is set under the mutex so that a waiter can't miss it between
// its check and its sleep. Nothing here waits for those calls to return.
void MemoryStore::Stop() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  cv_.notify_all();
}

// Runs one command under the mutex, so each is atomic towards the others, except that More unlocks
// while it waits. The handlers count on the caller holding the lock and don't take it. A command
// name not listed here gives nullopt, which leaves the answer to the caller.
std::optional<Bytes> MemoryStore::Answer(const std::string& name, const std::string& db, const bson_t* cmd,
                                         std::chrono::milliseconds max_await) {
  std::unique_lock lk(mu_);
  // The collection is the string stored under the command's own name, as in {find: "items"} on db
  // app, which gives "app.items". For getMore that value is a number, so ns holds no collection
  // and isn't used.
  const std::string ns = db + "." + Text(cmd, name.c_str());
  if (name == "insert") return Insert(ns, cmd);
  if (name == "find") return Find(ns, cmd);
  if (name == "update") return Update(ns, cmd);
  if (name == "findAndModify") return FindAndModify(ns, cmd);
  if (name == "delete") return Delete(ns, cmd);
  if (name == "aggregate") return Aggregate(ns, cmd);
  if (name == "getMore") return More(lk, cmd, max_await);
  if (name == "killCursors") {
    bson_iter_t it, ids;
    if (Key(cmd, "cursors", &it) && bson_iter_recurse(&it, &ids))
      while (bson_iter_next(&ids)) {
        // The id may belong to a change stream or to the rest of a query, so both maps are tried.
        // A getMore waiting on this stream notices at its next wake-up.
        streams_.erase(bson_iter_as_int64(&ids));
        results_.erase(bson_iter_as_int64(&ids));
      }
    return Ok();
  }
  if (name == "drop") {
    data_.erase(ns);
    Dropped(ns);
    return Ok();
  }
  if (name == "dropDatabase") {
    // The prefix includes the dot, so dropping app leaves app2.items alone.
    for (auto it = data_.begin(); it != data_.end();)
      it = it->first.rfind(db + ".", 0) == 0 ? data_.erase(it) : std::next(it);
    // A set, because several streams may watch one collection and its drop must be recorded only
    // once. Collections that nobody watches get no events here.
    std::set<std::string> watched;
    for (const auto& [id, stream] : streams_)
      if (stream.ns.rfind(db + ".", 0) == 0) watched.insert(stream.ns);
    for (const auto& w : watched) Dropped(w);
    return Ok();
  }
  // Accepted without building anything: filters scan all documents, and Insert checks _id by
  // itself.
  if (name == "createIndexes") return Ok();
  return std::nullopt;
}

// Appends one change event and wakes the waiting streams. The meaning of extra depends on op: the
// full document for an insert, the $set document for an update, null for drop and invalidate. The
// mutex must be held, as seq_ and events_ have to advance together.
void MemoryStore::Record(const std::string& ns, const char* op, const bson_t* key_doc, const bson_t* extra) {
  Out e;
  // The token in _id is the event's sequence number, which is how OpenStream finds the place to
  // resume from.
  AppendToken(&e.b, "_id", ++seq_);
  BSON_APPEND_UTF8(&e.b, "operationType", op);
  bson_t n;
  bson_append_document_begin(&e.b, "ns", -1, &n);
  // Split at the first dot because collection names may contain dots: app.a.b is db app and
  // collection a.b.
  BSON_APPEND_UTF8(&n, "db", ns.substr(0, ns.find('.')).c_str());
  BSON_APPEND_UTF8(&n, "coll", ns.substr(ns.find('.') + 1).c_str());
  bson_append_document_end(&e.b, &n);
  if (key_doc) BSON_APPEND_DOCUMENT(&e.b, "documentKey", key_doc);
  if (!extra) {
    // drop and invalidate carry nothing more
  } else if (std::strcmp(op, "insert") == 0) {
    BSON_APPEND_DOCUMENT(&e.b, "fullDocument", extra);
  } else {
    bson_t u;
    bson_append_document_begin(&e.b, "updateDescription", -1, &u);
    BSON_APPEND_DOCUMENT(&u, "updatedFields", extra);
    // Updates can only set fields, so this list is always empty; it is there because change events
    // of updates carry it.
    bson_t removed;
    bson_append_array_begin(&u, "removedFields", -1, &removed);
    bson_append_array_end(&u, &removed);
    bson_append_document_end(&e.b, &u);
  }
  // The key is stored next to the event so that Pending can look up the current document later.
  // Waiters woken on the next line go on only when this command releases the mutex.
  events_.push_back(Event{seq_, ns, e.bytes(), key_doc ? BytesOf(key_doc) : Bytes{}});
  cv_.notify_all();
}

namespace {
Bytes KeyOf(const bson_t* doc) {
  Out k;
  bson_iter_t id;
  // A document without _id gives an empty key document.
  if (Key(doc, "_id", &id)) bson_append_value(&k.b, "_id", 3, bson_iter_value(&id));
  return k.bytes();
}
}  // namespace

// Inserts in order and stops at the first duplicate _id; documents before it stay stored and
// recorded. Inserting the ids 1, 2, 1 gives n 2 and a write error with index 2.
Bytes MemoryStore::Insert(const std::string& ns, const bson_t* cmd) {
  Docs& docs = data_[ns];
  bson_iter_t it, el;
  int n = 0, index = 0;
  std::optional<std::pair<int, std::string>> failed;
  if (Key(cmd, "documents", &it) && bson_iter_recurse(&it, &el)) {
    while (bson_iter_next(&el)) {
      bson_t d;
      if (!SubDoc(&el, &d)) continue;
      bson_iter_t id;
      const bson_value_t* idv = Key(&d, "_id", &id) ? bson_iter_value(&id) : &kNull;
      // Scans what is stored, which includes documents added earlier by this same command. Since
      // Compare is used, int32 1 and int64 1 are the same _id.
      bool dup = std::any_of(docs.begin(), docs.end(), [&](const Bytes& stored) {
        View v(stored);
        bson_iter_t sid;
        return Key(v.get(), "_id", &sid) && Compare(bson_iter_value(&sid), idv) == 0;
      });
      if (dup) {
        failed.emplace(index, "E11000 duplicate key error collection: " + ns + " index: _id_ dup key");
        break;
      }
      docs.push_back(BytesOf(&d));
      Bytes key = KeyOf(&d);
      View k(key);
      Record(ns, "insert", k.get(), &d);
      ++n;
      ++index;
    }
  }
  return Ok([&](bson_t* b) {
    BSON_APPEND_INT32(b, "n", n);
    // The command itself succeeds with ok 1; a duplicate is reported per document in writeErrors,
    // where the driver looks for it.
    if (failed) {
      bson_t arr, e;
      bson_append_array_begin(b, "writeErrors", -1, &arr);
      bson_append_document_begin(&arr, "0", -1, &e);
      BSON_APPEND_INT32(&e, "index", failed->first);
      BSON_APPEND_INT32(&e, "code", 11000);
      BSON_APPEND_UTF8(&e, "errmsg", failed->second.c_str());
      bson_append_document_end(&arr, &e);
      bson_append_array_end(b, &arr);
    }
  });
}

Bytes MemoryStore::Find(const std::string& ns, const bson_t* cmd) {
  auto* stemmer = static_cast<sb_stemmer*>(stemmer_);
  // Clauses that are missing stay empty documents: an empty filter matches all, an empty sort
  // keeps the stored order and an empty projection returns whole documents.
  bson_t filter = BSON_INITIALIZER, sort = BSON_INITIALIZER, projection = BSON_INITIALIZER;
  bson_iter_t it;
  bson_t tmp;
  if (Key(cmd, "filter", &it) && SubDoc(&it, &tmp)) bson_copy_to_excluding_noinit(&tmp, &filter, "", nullptr);
  if (Key(cmd, "sort", &it) && SubDoc(&it, &tmp)) bson_copy_to_excluding_noinit(&tmp, &sort, "", nullptr);
  if (Key(cmd, "projection", &it) && SubDoc(&it, &tmp)) bson_copy_to_excluding_noinit(&tmp, &projection, "", nullptr);
  // Pointers to the stored documents avoid copying before skip and limit are applied. They stay
  // valid because the mutex is held and nothing here changes the collection.
  std::vector<const Bytes*> hits;
  for (const auto& d : data_[ns]) {
    View v(d);
    if (Matches(v.get(), &filter, stemmer)) hits.push_back(&d);
  }
  std::vector<std::pair<std::string, int>> keys;
  bson_iter_init(&it, &sort);
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it), static_cast<int>(bson_iter_as_int64(&it)));
  // Stable, so documents with equal keys keep their insertion order and results are repeatable.
  std::stable_sort(hits.begin(), hits.end(), [&](const Bytes* a, const Bytes* b) {
    View va(*a), vb(*b);
    for (const auto& [path, dir] : keys) {
      bson_iter_t ia, ib;
      // A missing sort field counts as null and so comes first in ascending order.
      const bson_value_t* x = Lookup(va.get(), path, &ia) ? bson_iter_value(&ia) : &kNull;
      const bson_value_t* y = Lookup(vb.get(), path, &ib) ? bson_iter_value(&ib) : &kNull;
      int c = Compare(x, y);
      // The first key that differs decides. Both directions use a strict comparison and equal
      // documents give false, as std::stable_sort requires.
      if (c != 0) return dir < 0 ? c > 0 : c < 0;
    }
    return false;
  });
  // A negative limit counts by its size and 0 means no limit. With skip 2 and limit 3 the
  // documents at positions 2, 3 and 4 are returned.
  std::int64_t skip = Int(cmd, "skip", 0), limit = std::abs(Int(cmd, "limit", 0));
  std::vector<Bytes> out;
  std::set<std::string> include;
  bool with_id = true;
  bson_iter_init(&it, &projection);
  while (bson_iter_next(&it)) {
    if (std::strcmp(bson_iter_key(&it), "_id") == 0)
      with_id = bson_iter_as_bool(&it);
    else if (bson_iter_as_bool(&it))
      include.insert(bson_iter_key(&it));
  }
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(skip, 0)); i < hits.size(); ++i) {
    if (limit > 0 && static_cast<std::int64_t>(out.size()) >= limit) break;
    if (include.empty() && with_id) {
      out.push_back(*hits[i]);
      continue;
    }
    View v(*hits[i]);
    Out p;
    bson_iter_t f;
    bson_iter_init(&f, v.get());
    while (bson_iter_next(&f)) {
      std::string key = bson_iter_key(&f);
      // _id follows its own switch, apart from the list: {name: 1} keeps _id and name, {name: 1,
      // _id: 0} keeps name only, and {_id: 0} alone keeps everything else.
      bool keep = key == "_id" ? with_id : (include.empty() || include.count(key));
      if (keep) bson_append_value(&p.b, key.c_str(), -1, bson_iter_value(&f));
    }
    out.push_back(p.bytes());
  }
  bson_destroy(&filter);
  bson_destroy(&sort);
  bson_destroy(&projection);
  // Everything goes out in the first batch with cursor id 0, so a find never leads to a getMore.
  return CursorBatch(ns, 0, out, true);
}

Bytes MemoryStore::Update(const std::string& ns, const bson_t* cmd) {
  auto* stemmer = static_cast<sb_stemmer*>(stemmer_);
  int n = 0, modified = 0;
  bson_iter_t it, el;
  if (Key(cmd, "updates", &it) && bson_iter_recurse(&it, &el)) {
    while (bson_iter_next(&el)) {
      bson_t u, q, upd;
      bson_iter_t f;
      // An entry without a q or u document is passed over and counts for nothing.
      if (!SubDoc(&el, &u) || !Key(&u, "q", &f) || !SubDoc(&f, &q) || !Key(&u, "u", &f) || !SubDoc(&f, &upd)) continue;
      const bool multi = Flag(&u, "multi");
      for (auto& d : data_[ns]) {
        View v(d);
        if (!Matches(v.get(), &q, stemmer)) continue;
        // n counts matches and modified counts real changes. Setting a field to the value it
        // already has raises only n and records no event, so streams stay silent.
        ++n;
        Bytes set;
        Bytes after = ApplyUpdate(d, &upd, set);
        if (after != d) {
          ++modified;
          Bytes key = KeyOf(v.get());  // before `d`, which `v` reads, changes
          d = after;
          View s(set);
          View k(key);
          Record(ns, "update", k.get(), s.get());
        }
        if (!multi) break;
      }
    }
  }
  return Ok([&](bson_t* b) {
    BSON_APPEND_INT32(b, "n", n);
    BSON_APPEND_INT32(b, "nModified", modified);
  });
}

// Changes the first matching document and returns it as it was before, or as it is after when
// "new" is set. With no match the value is null and n is 0.
Bytes MemoryStore::FindAndModify(const std::string& ns, const bson_t* cmd) {
  auto* stemmer = static_cast<sb_stemmer*>(stemmer_);
  bson_t q = BSON_INITIALIZER, upd = BSON_INITIALIZER, tmp;
  bson_iter_t it;
  if (Key(cmd, "query", &it) && SubDoc(&it, &tmp)) bson_copy_to_excluding_noinit(&tmp, &q, "", nullptr);
  if (Key(cmd, "update", &it) && SubDoc(&it, &tmp)) bson_copy_to_excluding_noinit(&tmp, &upd, "", nullptr);
  std::optional<Bytes> value;
  for (auto& d : data_[ns]) {
    View v(d);
    if (!Matches(v.get(), &q, stemmer)) continue;
    Bytes set;
    Bytes after = ApplyUpdate(d, &upd, set);
    // Copies the document before it is overwritten below; afterwards the old version would be
    // gone.
    value = Flag(cmd, "new") ? after : d;
    if (after != d) {
      // Taken while v still reads the old bytes; the assignment to d may free them.
      Bytes key = KeyOf(v.get());
      d = after;
      View s(set), k(key);
      Record(ns, "update", k.get(), s.get());
    }
    break;
  }
  bson_destroy(&q);
  bson_destroy(&upd);
  return Ok([&](bson_t* b) {
    bson_t l;
    bson_append_document_begin(b, "lastErrorObject", -1, &l);
    BSON_APPEND_INT32(&l, "n", value ? 1 : 0);
    BSON_APPEND_BOOL(&l, "updatedExisting", value.has_value());
    bson_append_document_end(b, &l);
    if (value) {
      View v(*value);
      BSON_APPEND_DOCUMENT(b, "value", v.get());
    } else {
      BSON_APPEND_NULL(b, "value");
    }
  });
}

Bytes MemoryStore::Delete(const std::string& ns, const bson_t* cmd) {
  auto* stemmer = static_cast<sb_stemmer*>(stemmer_);
  int n = 0;
  bson_iter_t it, el;
  if (Key(cmd, "deletes", &it) && bson_iter_recurse(&it, &el)) {
    while (bson_iter_next(&el)) {
      bson_t d, q;
      bson_iter_t f;
      if (!SubDoc(&el, &d) || !Key(&d, "q", &f) || !SubDoc(&f, &q)) continue;
      // A limit of 1 removes the first match only, any other value all of them.
      const bool one = Int(&d, "limit", 0) == 1;
      Docs& docs = data_[ns];
      for (auto i = docs.begin(); i != docs.end();) {
        View v(*i);
        if (Matches(v.get(), &q, stemmer)) {
          // erase returns the next element, so only the other branch advances. The view v reads
          // the erased bytes and must not be used after this.
          i = docs.erase(i);
          ++n;
          if (one) break;
        } else {
          ++i;
        }
      }
    }
  }
  return Ok([&](bson_t* b) { BSON_APPEND_INT32(b, "n", n); });
}

// Runs the pipeline over a list of pointers that each stage narrows or replaces; documents are
// copied only where a stage makes new ones or for the reply. A leading $changeStream hands over to
// OpenStream instead.
Bytes MemoryStore::Aggregate(const std::string& ns, const bson_t* cmd) {
  auto* stemmer = static_cast<sb_stemmer*>(stemmer_);
  bson_iter_t it, st;
  if (!Key(cmd, "pipeline", &it) || !bson_iter_recurse(&it, &st)) return Failure(9, "no pipeline");
  std::vector<const Bytes*> docs;
  // Must stay a deque: docs points into it while later stages append, and push_back on a deque
  // leaves existing elements where they are, whereas a vector could move them.
  std::deque<Bytes> made;  // documents the stages produced
  bool first = true;
  std::optional<std::int64_t> count;
  std::int64_t skip = 0, limit = -1;
  while (bson_iter_next(&st)) {
    bson_t stage;
    SubDoc(&st, &stage);
    bson_iter_t k;
    bson_iter_init(&k, &stage);
    bson_iter_next(&k);
    std::string op = bson_iter_key(&k);
    if (first && op == "$changeStream") return OpenStream(ns, cmd, &stage);
    if (first)
      for (const auto& d : data_[ns]) docs.push_back(&d);
    first = false;
    if (op == "$match") {
      bson_t m;
      SubDoc(&k, &m);
      std::vector<const Bytes*> kept;
      for (const Bytes* d : docs) {
        View v(*d);
        if (Matches(v.get(), &m, stemmer)) kept.push_back(d);
      }
      docs.swap(kept);
    } else if (op == "$skip") {
      skip = bson_iter_as_int64(&k);
    } else if (op == "$limit") {
      limit = bson_iter_as_int64(&k);
    } else if (op == "$unwind") {
      // {$unwind: "$path"}: one document per array element; a missing, null
      // or empty array yields none, any other value itself.
      std::string path = BSON_ITER_HOLDS_UTF8(&k) ? bson_iter_utf8(&k, nullptr) : "";
      if (path.size() < 2 || path[0] != '$') return Failure(28812, "$unwind needs a field path");
      path.erase(0, 1);
      std::vector<const Bytes*> out;
      for (const Bytes* d : docs) {
        View v(*d);
        bson_iter_t f;
        if (!Lookup(v.get(), path, &f) || BSON_ITER_HOLDS_NULL(&f)) continue;
        auto emit = [&](const bson_value_t* value) {
          // The rest of the document is copied and only the array is replaced by one element:
          // {_id: 1, tags: ["a", "b"]} yields {_id: 1, tags: "a"} and {_id: 1, tags: "b"}.
          made.push_back(SetPath(v.get(), path, value));
          out.push_back(&made.back());
        };
        bson_t arr;
        bson_iter_t el;
        if (!BSON_ITER_HOLDS_ARRAY(&f)) {
          emit(bson_iter_value(&f));
        } else if (SubDoc(&f, &arr) && bson_iter_init(&el, &arr)) {
          while (bson_iter_next(&el)) emit(bson_iter_value(&el));
        }
      }
      docs.swap(out);
    } else if (op == "$group" && [&] {
                 // Tells grouping by a field, whose _id is a string starting with a dollar sign,
                 // from the counting $group handled in the next branch.
                 bson_t g;
                 bson_iter_t id;
                 return SubDoc(&k, &g) && Key(&g, "_id", &id) && BSON_ITER_HOLDS_UTF8(&id) &&
                        bson_iter_utf8(&id, nullptr)[0] == '$';
               }()) {
      // {$group: {_id: "$path"}}: one {_id: value} per distinct value, in
      // order of first appearance (a missing path groups as null).
      bson_t g;
      bson_iter_t id;
      SubDoc(&k, &g);
      Key(&g, "_id", &id);
      // The added 1 steps over the dollar sign.
      const std::string path = bson_iter_utf8(&id, nullptr) + 1;
      std::vector<const Bytes*> groups;
      for (const Bytes* d : docs) {
        View v(*d);
        bson_iter_t f;
        const bson_value_t* value = Lookup(v.get(), path, &f) ? bson_iter_value(&f) : &kNull;
        bool seen = false;
        for (const Bytes* g2 : groups) {
          View gv(*g2);
          bson_iter_t gi;
          // Equality is that of Compare, so 1 and 1.0 fall into one group, which keeps the form
          // that was seen first.
          if (Key(gv.get(), "_id", &gi) && Compare(bson_iter_value(&gi), value) == 0) seen = true;
        }
        if (seen) continue;
        Out o;
        bson_append_value(&o.b, "_id", -1, value);
        made.push_back(o.bytes());
        groups.push_back(&made.back());
      }
      docs.swap(groups);
    } else if (op == "$group") {
      // The count takes skip and limit into account: 25 documents with skip 20 and limit 10 give
      // 5. The lower bound of 0 covers a skip beyond the end.
      std::int64_t n = static_cast<std::int64_t>(docs.size()) - skip;
      n = std::max<std::int64_t>(n, 0);
      if (limit >= 0) n = std::min(n, limit);
      count = n;
    } else {
      return Failure(40324, "Unrecognized pipeline stage name: '" + op + "'");
    }
  }
  std::vector<Bytes> out;
  if (count) {
    // A count of zero yields no document at all, since a $group over no input makes no group; the
    // reader has to take the empty result as 0.
    if (*count > 0) {
      Out g;
      BSON_APPEND_INT32(&g.b, "_id", 1);
      BSON_APPEND_INT32(&g.b, "n", static_cast<std::int32_t>(*count));
      out.push_back(g.bytes());
    }
  } else {
    for (const Bytes* d : docs) out.push_back(*d);
  }
  // Like a server, the first batch holds at most cursor.batchSize documents
  // (101 when unset); the rest waits for getMore.
  std::int64_t batch = 101;
  bson_iter_t c;
  bson_t copts;
  if (Key(cmd, "cursor", &c) && SubDoc(&c, &copts)) batch = Int(&copts, "batchSize", 101);
  // With 250 documents and batchSize 100, the first 100 are returned now and 150 wait in results_
  // under the cursor id. If all fit, the id is 0 and nothing is kept.
  if (batch <= 0 || static_cast<std::int64_t>(out.size()) <= batch) return CursorBatch(ns, 0, out, true);
  const std::int64_t id = next_cursor_++;
  Results& rest = results_[id];
  rest.ns = ns;
  // Moves the tail out before resize drops those elements from the first batch; the other order
  // would lose them.
  rest.docs.assign(std::make_move_iterator(out.begin() + batch), std::make_move_iterator(out.end()));
  out.resize(static_cast<std::size_t>(batch));
  return CursorBatch(ns, id, out, true);
}

// Registers a change stream and returns an empty first batch with its starting position. No events
// are read here; the first getMore does that.
Bytes MemoryStore::OpenStream(const std::string& ns, const bson_t* cmd, const bson_t* stage) {
  Stream s;
  s.ns = ns;
  // By default a stream sees only events recorded after it was opened. A token given below moves
  // this back, and the older events are still in events_ to be replayed.
  s.after = seq_;
  bson_t opts, token;
  bson_iter_t it;
  if (Key(stage, "$changeStream", &it) && SubDoc(&it, &opts)) {
    s.update_lookup = Text(&opts, "fullDocument") == "updateLookup";
    for (const char* key : {"resumeAfter", "startAfter"}) {
      if (!Key(&opts, key, &it) || !SubDoc(&it, &token)) continue;
      s.after = TokenSeq(&token);
      // Only startAfter may follow an invalidate, as on a real server.
      const bool after_invalidate = std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
        View ev(e.doc);
        return e.seq == s.after && Text(ev.get(), "operationType") == "invalidate";
      });
      if (after_invalidate && std::strcmp(key, "resumeAfter") == 0)
        return Failure(260, "cannot resume a change stream after an invalidate event; use startAfter");
    }
  }
  bson_iter_t p, st;
  if (Key(cmd, "pipeline", &p) && bson_iter_recurse(&p, &st)) {
    bson_iter_next(&st);  // the $changeStream stage
    while (bson_iter_next(&st)) {
      bson_t stg, m;
      bson_iter_t k;
      // Copied, because the filters are needed by every later getMore while the command belongs to
      // the caller.
      if (SubDoc(&st, &stg) && Key(&stg, "$match", &k) && SubDoc(&k, &m)) s.matches.push_back(BytesOf(&m));
    }
  }
  std::int64_t id = ++next_cursor_;
  // Read before s is moved into the map. It goes out as the resume token, so the client holds a
  // valid position before the first event.
  const std::uint64_t at = s.after;
  streams_.emplace(id, std::move(s));
  return CursorBatch(ns, id, {}, true, at);
}

// Returns the document as it is now, not as it was at the event, so several updates in a row may
// all show the latest state. Empty bytes mean it no longer exists; even an empty BSON document has
// five bytes.
Bytes MemoryStore::FullDocument(const std::string& ns, const bson_t* key) const {
  auto it = data_.find(ns);
  bson_iter_t want;
  if (it == data_.end() || !Key(key, "_id", &want)) return {};
  for (const auto& d : it->second) {
    View v(d);
    bson_iter_t id;
    if (Key(v.get(), "_id", &id) && Compare(bson_iter_value(&id), bson_iter_value(&want)) == 0) return d;
  }
  return {};
}

// The drop has to be recorded first: Pending stops at the invalidate, so a drop after it would
// never reach the stream.
void MemoryStore::Dropped(const std::string& ns) {
  Record(ns, "drop", nullptr, nullptr);
  Record(ns, "invalidate", nullptr, nullptr);
}

// Collects the events of the stream's collection after its position. It leaves the stream
// unchanged and hands back the new position in last; More decides when to store it.
std::vector<Bytes> MemoryStore::Pending(const Stream& s, std::uint64_t& last, bool& invalidated) {
  auto* stemmer = static_cast<sb_stemmer*>(stemmer_);
  std::vector<Bytes> out;
  invalidated = false;
  for (const auto& e : events_) {
    if (e.seq <= s.after || e.ns != s.ns) continue;
    View ev(e.doc);
    if (Text(ev.get(), "operationType") == "invalidate") {
      // Not subject to the stream's $match; the stream ends with it.
      out.push_back(e.doc);
      last = e.seq;
      invalidated = true;
      return out;
    }
    Bytes doc = e.doc;
    // The document is joined on before the $match stages run, so they can filter on fields of
    // fullDocument. Inserts already carry theirs.
    if (s.update_lookup && Text(ev.get(), "operationType") == "update") {
      View k(e.key);
      Bytes full = FullDocument(e.ns, k.get());
      Out o;
      bson_concat(&o.b, ev.get());
      if (full.empty()) {
        BSON_APPEND_NULL(&o.b, "fullDocument");
      } else {
        View f(full);
        BSON_APPEND_DOCUMENT(&o.b, "fullDocument", f.get());
      }
      doc = o.bytes();
    }
    View d(doc);
    bool pass = std::all_of(s.matches.begin(), s.matches.end(), [&](const Bytes& m) {
      View mv(m);
      return Matches(d.get(), mv.get(), stemmer);
    });
    if (pass) out.push_back(doc);
  }
  // Advances past events that were filtered out or belong to other collections too, so they aren't
  // scanned again and the resume token keeps moving.
  last = seq_;
  return out;
}

// Serves getMore for both kinds of cursor: stored query results are answered at once, change
// streams wait for events until the deadline. The lock comes in by reference because the wait has
// to release it.
Bytes MemoryStore::More(std::unique_lock<std::mutex>& lk, const bson_t* cmd, std::chrono::milliseconds max_await) {
  const std::int64_t id = Int(cmd, "getMore", 0);
  if (auto r = results_.find(id); r != results_.end()) {
    // The next batchSize documents of a query's results (all the rest when unset).
    std::int64_t want = Int(cmd, "batchSize", 0);
    std::size_t n =
        want > 0 ? std::min<std::size_t>(static_cast<std::size_t>(want), r->second.docs.size()) : r->second.docs.size();
    std::vector<Bytes> batch(std::make_move_iterator(r->second.docs.begin()),
                             std::make_move_iterator(r->second.docs.begin() + static_cast<std::ptrdiff_t>(n)));
    r->second.docs.erase(r->second.docs.begin(), r->second.docs.begin() + static_cast<std::ptrdiff_t>(n));
    // Copied because r may be erased two lines further on, before the reply is built.
    std::string ns = r->second.ns;
    const bool done = r->second.docs.empty();
    if (done) results_.erase(r);
    return CursorBatch(ns, done ? 0 : id, batch, false);
  }
  auto found = streams_.find(id);
  if (found == streams_.end()) return Failure(43, "cursor id " + std::to_string(id) + " not found");
  // The client's maxTimeMS, 1000 ms when unset, is capped by max_await so that the caller controls
  // how long a call may block.
  auto wait = std::min(std::chrono::milliseconds(Int(cmd, "maxTimeMS", 1000)), max_await);
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<Bytes> batch;
  std::uint64_t last = 0;
  bool invalidated = false;
  for (;;) {
    // Looked up again on each turn: the wait releases the mutex, and a killCursors meanwhile may
    // have erased the stream and any iterator to it.
    auto s = streams_.find(id);
    if (s == streams_.end()) return Failure(43, "cursor id " + std::to_string(id) + " not found");
    batch = Pending(s->second, last, invalidated);
    if (invalidated) {
      // The stream ends with its invalidate event: it is erased, the reply has cursor id 0, and
      // last is the position that startAfter accepts. The name is copied first because erasing
      // destroys it.
      std::string ns = s->second.ns;
      streams_.erase(s);
      return CursorBatch(ns, 0, batch, false, last);
    }
    if (!batch.empty() || stopping_ || std::chrono::steady_clock::now() >= deadline) {
      // The position is stored only together with a reply that carries the events up to it. An
      // empty batch at the deadline is a normal answer, and the cursor stays open.
      s->second.after = last;
      return CursorBatch(s->second.ns, id, batch, false, last);
    }
    // Releases the mutex while asleep so that other commands can write, and takes it again on
    // waking. A wake-up through Record, Stop, the deadline or no cause at all leads to the same
    // fresh check at the top of the loop.
    cv_.wait_until(lk, deadline);
  }
}

}  // namespace tovane::testing
