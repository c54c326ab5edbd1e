// EmbeddedDatabase: the embedded database file (TQ_DATA_DIR/tovane.db),
// opened once per process and shared by the stores that keep their tables in
// it (the ticket store and the profile store).
//
// It brings the file's schema up to date (embedded/schema.hpp) and owns its
// connections: the one group-commit writer every write of the process goes
// through, the full-text index in its file beside it (search_index.hpp), a pool of readers for queries, searches and
// replays, and a small pool of its own for the short lookups that admit requests (a session's ticket, a profile's
// role), so those never queue behind searches. Queries on the reader pool stop at a time limit. Thread-safe; the stores
// hold it by shared pointer, so it closes when the last one goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "embedded/group_writer.hpp"
#include "embedded/reader_pool.hpp"
#include "embedded/search_index.hpp"

namespace tovane::embedded {

struct DatabaseOptions {
  std::string path;          // the database file; its folder is made when missing
  bool durable = true;       // synchronous=FULL: an answered write survives a power cut
  std::size_t readers = 64;  // reader connections at most (opened on first need)
  std::size_t lookups = 16;  // connections for admission lookups at most
  int max_batch = 256;       // writes committed together at most
  // Page cache of each reader: a staff search at 100,000 tickets reads about
  // this much (with 2 MiB it re-read pages from the file all the time).
  int reader_cache_kib = 8 * 1024;
  int lookup_cache_kib = 1024;
  int writer_cache_kib = 32 * 1024;
  int index_cache_kib = 16 * 1024;
  // Documents one run of the search index takes at most.
  int index_run_documents = 512;
  // The longest a statement of the reader pool may run; zero: no limit.
  std::chrono::milliseconds query_time_limit{10'000};
};

class EmbeddedDatabase {
 public:
  static Result<std::shared_ptr<EmbeddedDatabase>> Open(const DatabaseOptions& options);
  ~EmbeddedDatabase();
  EmbeddedDatabase(const EmbeddedDatabase&) = delete;
  EmbeddedDatabase& operator=(const EmbeddedDatabase&) = delete;

  GroupWriter& Writer() { return *writer_; }
  SearchIndex& Search() { return *search_; }
  ReaderPool& Readers() { return *readers_; }
  ReaderPool& Lookups() { return *lookups_; }
  const DatabaseOptions& Options() const { return options_; }

 private:
  explicit EmbeddedDatabase(DatabaseOptions options) : options_(std::move(options)) {}
  DatabaseOptions options_;
  std::unique_ptr<ReaderPool> readers_;
  std::unique_ptr<ReaderPool> lookups_;
  std::unique_ptr<SearchIndex> search_;
  std::unique_ptr<GroupWriter> writer_;
};

}  // namespace tovane::embedded
