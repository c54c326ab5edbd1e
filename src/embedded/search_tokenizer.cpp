#include "embedded/search_tokenizer.hpp"

#include <libstemmer.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovane::embedded {

namespace {

struct Tokenizer {
  fts5_tokenizer parent{};
  Fts5Tokenizer* parent_instance = nullptr;
  sb_stemmer* stemmer = nullptr;
  bool pairs = false;  // kSearchPairsTokenizer
};

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

struct TokenContext {
  Tokenizer* tokenizer;
  void* caller_context;
  TokenCallback emit;
  int base;  // offset of the current field in the whole text
  // Pairs and triples: the field's two tokens before this one (`count` of
  // them, at most two: none at the start of a field), the last one in
  // previous[1], and where each began.
  std::string previous[2];
  int previous_start[2] = {0, 0};
  int count = 0;
  std::string term;
  // A query's tokens, gathered before its terms are made of them.
  std::vector<std::string>* query = nullptr;
};

bool HasCyrillic(const char* token, int n) {
  for (int i = 0; i + 1 < n; ++i) {
    auto lead = static_cast<unsigned char>(token[i]);
    if (lead == 0xD0 || lead == 0xD1) return true;  // U+0400..U+047F
  }
  return false;
}

// A token as the index holds it: stemmed when it has Cyrillic letters.
std::string_view FinalToken(Tokenizer* tok, const char* token, int n) {
  if (tok->stemmer && HasCyrillic(token, n)) {
    const sb_symbol* stemmed = sb_stemmer_stem(tok->stemmer, reinterpret_cast<const sb_symbol*>(token), n);
    if (stemmed) {
      int len = sb_stemmer_length(tok->stemmer);
      if (len > 0) return std::string_view(reinterpret_cast<const char*>(stemmed), static_cast<std::size_t>(len));
    }
  }
  return std::string_view(token, static_cast<std::size_t>(n));
}

int OnToken(void* ctx_ptr, int flags, const char* token, int n, int start, int end) {
  auto* ctx = static_cast<TokenContext*>(ctx_ptr);
  const std::string_view final_token = FinalToken(ctx->tokenizer, token, n);
  if (!ctx->tokenizer->pairs) {
    return ctx->emit(ctx->caller_context, flags, final_token.data(), static_cast<int>(final_token.size()),
                     ctx->base + start, ctx->base + end);
  }
  if (ctx->query) {
    ctx->query->emplace_back(final_token);
    return SQLITE_OK;
  }
  // The pair of this token and the one before it, from where that one
  // began, and at the same position the triple of the two before it and
  // this one: the first token of a field makes neither, the second only
  // the pair.
  int rc = SQLITE_OK;
  if (ctx->count > 0) {
    ctx->term.assign(ctx->previous[1]);
    ctx->term.push_back(kPairSeparator);
    ctx->term.append(final_token);
    rc = ctx->emit(ctx->caller_context, 0, ctx->term.data(), static_cast<int>(ctx->term.size()), ctx->previous_start[1],
                   ctx->base + end);
  }
  if (rc == SQLITE_OK && ctx->count > 1) {
    ctx->term.insert(0, 1, kPairSeparator);
    ctx->term.insert(0, ctx->previous[0]);
    rc = ctx->emit(ctx->caller_context, FTS5_TOKEN_COLOCATED, ctx->term.data(), static_cast<int>(ctx->term.size()),
                   ctx->previous_start[0], ctx->base + end);
  }
  std::swap(ctx->previous[0], ctx->previous[1]);
  ctx->previous[1].assign(final_token);
  ctx->previous_start[0] = ctx->previous_start[1];
  ctx->previous_start[1] = ctx->base + start;
  ctx->count = std::min(ctx->count + 1, 2);
  return rc;
}

int CreateTokenizer(void* api_ptr, const char** args, int nargs, Fts5Tokenizer** out, bool pairs) {
  auto* api = static_cast<fts5_api*>(api_ptr);
  auto* tok = new (std::nothrow) Tokenizer();
  if (!tok) return SQLITE_NOMEM;
  tok->pairs = pairs;
  void* parent_data = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &parent_data, &tok->parent);
  if (rc == SQLITE_OK) rc = tok->parent.xCreate(parent_data, args, nargs, &tok->parent_instance);
  if (rc == SQLITE_OK) {
    tok->stemmer = sb_stemmer_new("russian", "UTF_8");
    if (!tok->stemmer) rc = SQLITE_NOMEM;
  }
  if (rc != SQLITE_OK) {
    if (tok->parent_instance) tok->parent.xDelete(tok->parent_instance);
    delete tok;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(tok);
  return SQLITE_OK;
}

int Create(void* api_ptr, const char** args, int nargs, Fts5Tokenizer** out) {
  return CreateTokenizer(api_ptr, args, nargs, out, false);
}
int CreatePairs(void* api_ptr, const char** args, int nargs, Fts5Tokenizer** out) {
  return CreateTokenizer(api_ptr, args, nargs, out, true);
}

void Delete(Fts5Tokenizer* p) {
  auto* tok = reinterpret_cast<Tokenizer*>(p);
  if (tok->parent_instance) tok->parent.xDelete(tok->parent_instance);
  if (tok->stemmer) sb_stemmer_delete(tok->stemmer);
  delete tok;
}

// The term of `count` tokens from tokens[from] of a query.
int EmitTerm(void* caller_context, TokenCallback emit, const std::vector<std::string>& tokens, std::size_t from,
             std::size_t count, int n) {
  std::string term = tokens[from];
  for (std::size_t i = from + 1; i < from + count; ++i) {
    term.push_back(kPairSeparator);
    term.append(tokens[i]);
  }
  return emit(caller_context, 0, term.data(), static_cast<int>(term.size()), 0, n);
}

int Tokenize(Fts5Tokenizer* p, void* caller_context, int flags, const char* text, int n, TokenCallback emit) {
  auto* tok = reinterpret_cast<Tokenizer*>(p);
  TokenContext ctx{.tokenizer = tok, .caller_context = caller_context, .emit = emit, .base = 0};
  if (flags & FTS5_TOKENIZE_QUERY) {
    if (!tok->pairs) return tok->parent.xTokenize(tok->parent_instance, &ctx, flags, text, n, OnToken);
    // A phrase of two tokens is its pair; of more, its triples one position
    // apart (they stand where a document's do); of one, no term.
    std::vector<std::string> tokens;
    ctx.query = &tokens;
    int rc = tok->parent.xTokenize(tok->parent_instance, &ctx, flags, text, n, OnToken);
    if (rc != SQLITE_OK) return rc;
    if (tokens.size() == 2) return EmitTerm(caller_context, emit, tokens, 0, 2, n);
    for (std::size_t i = 0; rc == SQLITE_OK && i + 3 <= tokens.size(); ++i) {
      rc = EmitTerm(caller_context, emit, tokens, i, 3, n);
    }
    return rc;
  }
  // A document: tokenize field by field with a gap term between fields. The
  // gap term is the separator itself, which no query term can be (unicode61
  // drops control characters from queries). The pairs of a field follow
  // each other one position apart, and the gap term keeps those of the next
  // field from following them.
  int start = 0;
  for (int i = 0; i <= n; ++i) {
    if (i < n && text[i] != kFieldSeparator) continue;
    ctx.base = start;
    ctx.count = 0;
    int rc = tok->parent.xTokenize(tok->parent_instance, &ctx, flags, text + start, i - start, OnToken);
    if (rc != SQLITE_OK) return rc;
    if (i < n) {
      rc = emit(caller_context, 0, &kFieldSeparator, 1, i, i + 1);
      if (rc != SQLITE_OK) return rc;
    }
    start = i + 1;
  }
  return SQLITE_OK;
}

void AppendField(std::string& doc, bool& first, std::string_view f) {
  if (!first) doc.push_back(kFieldSeparator);
  first = false;
  for (char c : f) doc.push_back(c == kFieldSeparator ? ' ' : c);
}

std::string_view TextOf(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p ? p : "", p ? static_cast<std::size_t>(sqlite3_value_bytes(v)) : 0);
}

// tovane_search_doc(kinds, field...): SearchDocument of the fields; kinds
// has one letter per field: 't' a text (NULL: empty), 'j' a JSON array of
// texts, one field each (NULL: none).
void SearchDocumentFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const std::string_view kinds = argc > 0 ? TextOf(argv[0]) : std::string_view();
  if (argc < 1 || kinds.size() != static_cast<std::size_t>(argc - 1)) {
    sqlite3_result_error(ctx, "tovane_search_doc: one kind letter per field", -1);
    return;
  }
  std::string doc;
  bool first = true;
  for (int i = 1; i < argc; ++i) {
    if (kinds[static_cast<std::size_t>(i - 1)] == 't') {
      AppendField(doc, first, TextOf(argv[i]));
      continue;
    }
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    boost::system::error_code ec;
    boost::json::value list = boost::json::parse(TextOf(argv[i]), ec);
    if (ec || !list.is_array()) {
      sqlite3_result_error(ctx, "tovane_search_doc: a list field is not a JSON array", -1);
      return;
    }
    for (const auto& item : list.get_array()) {
      if (item.is_string()) AppendField(doc, first, item.get_string());
    }
  }
  sqlite3_result_text(ctx, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
}

}  // namespace

Result<fts5_api*> Fts5Api(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  fts5_api* api = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return Error("sqlite: " + std::string(sqlite3_errmsg(db)));
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api) return Error("sqlite: FTS5 is not available");
  return api;
}

Status RegisterSearchTokenizer(sqlite3* db) {
  int fn = sqlite3_create_function_v2(db, "tovane_search_doc", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      &SearchDocumentFunction, nullptr, nullptr, nullptr);
  if (fn != SQLITE_OK) return Error("sqlite: cannot register tovane_search_doc: " + std::string(sqlite3_errstr(fn)));
  auto api = Fts5Api(db);
  if (!api) return api.error();
  for (auto [name, create] : {std::pair{std::string(kSearchTokenizer), &Create},
                              std::pair{std::string(kSearchPairsTokenizer), &CreatePairs}}) {
    fts5_tokenizer methods{create, Delete, Tokenize};
    int rc = (*api)->xCreateTokenizer(*api, name.c_str(), *api, &methods, nullptr);
    if (rc != SQLITE_OK) {
      return Error("sqlite: cannot register the search tokenizer " + name + ": " + std::string(sqlite3_errstr(rc)));
    }
  }
  return Ok();
}

std::string SearchDocument(const std::vector<std::string_view>& fields) {
  std::string doc;
  bool first = true;
  for (std::string_view f : fields) AppendField(doc, first, f);
  return doc;
}

}  // namespace tovane::embedded
