/*
 * Opens the database step by step and closes it in an order that lets queued writes finish. Open
 * builds the writer connection, the schema, the search index, the checkpoint connection and the
 * reader pools, then hands both connections to the group writer and starts the index. A step that
 * fails returns its error, and the half-built object is destroyed with the members it has so far.
 */
#include "embedded/database.hpp"

#include <filesystem>
#include <system_error>

#include "embedded/file_sync.hpp"
#include "embedded/schema.hpp"

namespace tovane::embedded {

Result<std::shared_ptr<EmbeddedDatabase>> EmbeddedDatabase::Open(const DatabaseOptions& options) {
  if (options.path.empty()) return Error(ErrorKind::kInvalidArgument, "sqlite: no database path");
  std::filesystem::path parent = std::filesystem::path(options.path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(ErrorKind::kUnavailable, "sqlite: cannot create " + parent.string() + ": " + ec.message());
  }
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<EmbeddedDatabase> db(new EmbeddedDatabase(options));

  Connection::Options writer_options;
  writer_options.durable = options.durable;
  writer_options.cache_kib = options.writer_cache_kib;
  // The group writer sets its own WAL hook and decides when the log is copied; SQLite's automatic
  // checkpoint occupies that same hook.
  writer_options.auto_checkpoint = false;
  auto writer = Connection::Open(options.path, writer_options);
  if (!writer) return writer.error();
  // Runs before the index, the checkpointer and the pools are opened, so they find the schema up
  // to date.
  if (Status st = MigrateSchema(**writer); !st) return st.error();
  SearchIndex::Options index_options;
  index_options.database_path = options.path;
  index_options.durable = options.durable;
  index_options.cache_kib = options.index_cache_kib;
  index_options.max_run_documents = options.index_run_documents;
  auto search = SearchIndex::Open(index_options, **writer);
  if (!search) return search.error();
  db->search_ = std::move(*search);

  Connection::Options checkpoint_options;
  checkpoint_options.durable = options.durable;
  // The group writer runs nothing but checkpoints on this connection, so its cache is small.
  checkpoint_options.cache_kib = 256;
  auto checkpointer = Connection::Open(options.path, checkpoint_options);
  if (!checkpointer) return checkpointer.error();

  db->readers_ = std::make_unique<ReaderPool>(ReaderPool::Options{options.path,
                                                                  options.readers,
                                                                  options.reader_cache_kib,
                                                                  options.query_time_limit,
                                                                  "readers",
                                                                  {{"search", SearchFilePath(options.path)}}});
  db->lookups_ = std::make_unique<ReaderPool>(ReaderPool::Options{
      options.path, options.lookups, options.lookup_cache_kib, options.query_time_limit, "lookups"});
  // One reader opened now, so a file that cannot be read fails the start.
  {
    auto probe = db->readers_->Acquire(Context::Background());
    if (!probe) return probe.error();
  }
  GroupWriter::Options group_options;
  group_options.max_batch = options.max_batch;
  // A plain pointer: the destructor ends the writer before the index goes.
  group_options.search = db->search_.get();
  if (options.durable) {
    // The writer commits to the log and its flush thread flushes it, once
    // for the batches committed meanwhile. The log exists while the
    // writer's connection is open (the schema check read through it).
    auto sync = FileSyncer(options.path + "-wal");
    if (!sync) return sync.error();
    group_options.sync_log = std::move(*sync);
  }
  db->writer_ = std::make_unique<GroupWriter>(std::move(*writer), std::move(*checkpointer), std::move(group_options));
  db->search_->Start();
  return db;
}

// The writer goes first because its last answers still report documents to the index through
// Queued. The null checks cover an Open that failed before the index or the pools existed.
EmbeddedDatabase::~EmbeddedDatabase() {
  writer_.reset();  // finishes the queued writes
  if (search_) search_->Stop();
  if (readers_) readers_->Close();
  if (lookups_) lookups_->Close();
}

}  // namespace tovane::embedded
