/*
 * Stores tickets and their messages in MongoDB and passes changes on to live subscribers.
 * MongoDAL::New creates the client pool, pings the server, creates the indexes and, if the
 * settings ask for it, starts one change watcher per collection; a failure at any step returns an
 * error instead of a store. A typical call checks the context, borrows a client through Use,
 * builds its BSON, runs the command and decodes the answer. The write methods do not publish to
 * feed_ themselves: the watchers see the stored changes and publish them from there. The pool in
 * handles_ is shared by calls and watchers, so the destructor ends the watchers first.
 */
#include "dal/mongo/mongo_dal.hpp"

#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "dal/events.hpp"
#include "dal/mongo/change_watcher.hpp"
#include "dal/mongo/records_bson.hpp"
#include "dal/mongo/watch_events.hpp"
#include "eventlog/privacy.hpp"
#include "model/id.hpp"
#include "mongo/driver.hpp"

namespace tovane::dal {

using tovane::mongo::Doc;
using tovane::mongo::ToError;

namespace mongo_internal {
struct Handles {
  // Both watchers keep a reference to this pool, so it has to outlive them.
  std::unique_ptr<tovane::mongo::ClientPool> pool;
};
}  // namespace mongo_internal

namespace {

constexpr const char* kTickets = "tickets";
constexpr const char* kMessages = "messages";

// One line on standard output (the store's progress and diagnostic lines).
void PrintLine(std::string_view line) {
  // One lock for the whole process keeps a line and its newline together when several threads
  // print.
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A borrowed client and one collection of it, for one operation; false when
// no client came free in time (error() tells).
struct Use {
  // Borrowing may wait for a free client. The collection is made only when one was obtained, so
  // test the object before calling get().
  Use(tovane::mongo::ClientPool& pool, const std::string& db, const char* coll) : client(pool.Borrow()) {
    if (client) collection.emplace(client->get(), db, coll);
  }
  explicit operator bool() const { return client.ok(); }
  const Error& error() const { return client.error(); }
  // Valid only when the Use tests true; otherwise `collection` is empty and must not be
  // dereferenced.
  mongoc_collection_t* get() const { return collection->get(); }
  // Declared before `collection` so that it is destroyed after it: the collection handle was made
  // from this client.
  Result<tovane::mongo::PooledClient> client;
  std::optional<tovane::mongo::Collection> collection;
};

// Every page order ends with _id, so tickets updated in the same millisecond
// keep one order from page to page.
Doc VisitorOrder() {
  // Within one State the ticket that has gone longest without an update comes first, the opposite
  // of StaffOrder.
  Doc d;
  d.Int32("State", -1).Int32("UpdatedAt", 1).Int32("_id", 1);
  return d;
}

// Each field runs against the {State, UpdatedAt, _id} index, so the server can walk that index
// backwards instead of sorting when no text search is involved.
Doc StaffOrder() {
  Doc d;
  d.Int32("State", -1).Int32("UpdatedAt", -1).Int32("_id", -1);
  return d;
}

// Read preference primary, whatever the URI says: the reads that decide
// whether a caller may see a ticket never use a lagging secondary.
struct PrimaryReads {
  PrimaryReads() : p(mongoc_read_prefs_new(MONGOC_READ_PRIMARY)) {}
  ~PrimaryReads() { mongoc_read_prefs_destroy(p); }
  PrimaryReads(const PrimaryReads&) = delete;
  PrimaryReads& operator=(const PrimaryReads&) = delete;
  // Owned by this object and freed in the destructor, which is why copying is deleted.
  mongoc_read_prefs_t* p;
};

// Oldest first. For a single ticket this is the order of the {TicketID, CreatedAt, _id} index, so
// no separate sort is needed.
Doc MessageOrder() {
  Doc d;
  d.Int32("CreatedAt", 1).Int32("_id", 1);
  return d;
}

// Find options: sort, a limit (0: none) and a skip (0: none). A negative
// limit asks for at most that many documents in a single batch.
Doc FindOptions(const Doc* sort, std::int64_t limit, std::int64_t skip) {
  Doc o;
  if (sort) o.Sub("sort", *sort);
  if (skip != 0) o.Int64("skip", skip);
  if (limit > 0) o.Int64("limit", limit);
  // A limit of -20 is sent as limit 20 with singleBatch. The smallest 64-bit value has no positive
  // counterpart and negating it would overflow, so it adds no limit at all.
  if (limit < 0 && limit != std::numeric_limits<std::int64_t>::min())
    o.Int64("limit", -limit).Bool("singleBatch", true);
  return o;
}

// The documents skipped for page `page` of `limit` records. The server
// refuses a negative skip; it is refused here the same way, before sending.
Result<std::int64_t> PageSkip(std::int64_t limit, std::int64_t page) {
  // Pages count from 0: limit 20 and page 3 skip 60 documents. A limit of 0 skips nothing whatever
  // the page, and limit -20 with page 1 gives -20, which is refused below.
  std::int64_t skip = 0;
  if (__builtin_mul_overflow(limit, page, &skip)) return Error(ErrorKind::kInvalidArgument, "page out of range");
  if (skip < 0)
    return Error(ErrorKind::kInvalidArgument,
                 "(BadValue) skip value must be non-negative, but received: " + std::to_string(skip));
  return skip;
}

// Collects the whole result in memory. One document that fails to decode fails the entire read, so
// callers get a complete list or an error, never a part.
template <class Rec, class Decode>
Result<std::vector<Rec>> ReadAll(const Context& ctx, mongoc_collection_t* coll, const Doc& filter, const Doc& opts,
                                 Decode decode) {
  tovane::mongo::Cursor cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
  std::vector<Rec> out;
  while (const bson_t* doc = cursor.Next()) {
    auto rec = decode(doc);
    if (!rec) return rec.error();
    out.push_back(std::move(*rec));
    // Checked after each record, so a long read ends soon after its caller gives up.
    if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  }
  // Next() returns null at the end and on failure alike; without this check a broken read would
  // pass for a short list.
  if (auto failure = cursor.Failure()) return *failure;
  return out;
}

// The first document matching `filter`, copied; NotFoundError() when none.
Result<Doc> FindOne(mongoc_collection_t* coll, const Doc& filter, const Doc* projection,
                    const mongoc_read_prefs_t* prefs = nullptr) {
  // A null `prefs` leaves the choice of server to the collection's own read preference.
  Doc opts;
  if (projection) opts.Sub("projection", *projection);
  opts.Int64("limit", 1).Bool("singleBatch", true);
  tovane::mongo::Cursor cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), prefs));
  const bson_t* doc = cursor.Next();
  // The document belongs to the cursor, which ends with this function, so the caller needs a copy.
  if (doc) return Doc::CopyOf(doc);
  if (auto failure = cursor.Failure()) return *failure;
  return NotFoundError();
}

Result<std::int64_t> Count(mongoc_collection_t* coll, const Doc& filter) {
  bson_error_t err;
  Doc reply;
  // Counts the matching documents on the server instead of using the collection's metadata; a
  // negative result signals an error.
  std::int64_t n = mongoc_collection_count_documents(coll, filter.get(), nullptr, nullptr, reply.get(), &err);
  if (n < 0) return ToError(err);
  return n;
}

// The count uses the filter alone, without skip or limit. With 45 matches, limit 20 and skip 40,
// Data holds 5 tickets and Count is 45. List and count are two separate commands, so a write
// landing between them can make them differ.
Result<TicketList> ListWithCount(const Context& ctx, mongoc_collection_t* coll, const Doc& filter, const Doc& opts) {
  auto list = ReadAll<Ticket>(ctx, coll, filter, opts, mongo_store::DecodeTicket);
  if (!list) return list.error();
  auto n = Count(coll, filter);
  if (!n) return n.error();
  TicketList out;
  // With no tickets on the page, Data keeps its initial value, while Count may still be above
  // zero, as on a page past the end.
  if (!list->empty()) out.Data = std::move(*list);
  out.Count = *n;
  return out;
}

// Inserts one document; the context is checked first.
Status InsertOne(const Context& ctx, tovane::mongo::ClientPool& pool, const std::string& db, const char* coll,
                 const Doc& doc) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st;
  Use use(pool, db, coll);
  if (!use) return use.error();
  bson_error_t err;
  if (!mongoc_collection_insert_one(use.get(), doc.get(), nullptr, nullptr, &err)) return ToError(err);
  return Ok();
}

// The one ticket `filter` matches, read from the primary.
Result<Ticket> FindTicket(const Context& ctx, tovane::mongo::ClientPool& pool, const std::string& db,
                          const Doc& filter) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  Use use(pool, db, kTickets);
  if (!use) return use.error();
  PrimaryReads primary;
  // When nothing matches, the NotFoundError of FindOne goes back to the caller unchanged.
  auto doc = FindOne(use.get(), filter, nullptr, primary.p);
  if (!doc) return doc.error();
  return mongo_store::DecodeTicket(doc->get());
}

// A visitor's list: the tickets `filter` matches in the visitor's order (at
// most `limit`, 0 for all), with the count of all it matches.
Result<TicketList> VisitorTickets(const Context& ctx, tovane::mongo::ClientPool& pool, const std::string& db,
                                  const Doc& filter, std::int64_t limit) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  Use use(pool, db, kTickets);
  if (!use) return use.error();
  Doc sort = VisitorOrder();
  // For a user with 30 tickets and a limit of 10, the list has 10 entries and the count is 30.
  return ListWithCount(ctx, use.get(), filter, FindOptions(&sort, limit, 0));
}

// A watcher's handler: decodes each changed document and hands the record on.
template <class Decode, class Publish>
auto DecodeThen(Decode decode, Publish publish) {
  // A decode error is returned without publishing anything; the watcher then logs it and reports a
  // gap.
  return [decode, publish](const bson_t* doc) -> Status {
    auto rec = decode(doc);
    if (!rec) return rec.error();
    publish(*rec);
    return Ok();
  };
}

// A message of a ticket, before its own fields.
Message MessageOf(const std::string& ticketID, const std::string& userID, const std::string& sessionID) {
  Message m;
  m.TicketID = ticketID;
  m.UserID = userID;
  m.SessionID = sessionID;
  return m;
}

}  // namespace

// ---------------------------------------------------------------- construction

Result<std::unique_ptr<MongoDAL>> MongoDAL::New(const Context& ctx, const std::string& mongoURI,
                                                const std::string& database, eventlog::Logger log) {
  // Same as the overload below, with default settings.
  return New(ctx, mongoURI, database, std::move(log), MongoDALSettings{});
}

Result<std::unique_ptr<MongoDAL>> MongoDAL::New(const Context& ctx, const std::string& mongoURI,
                                                const std::string& database, eventlog::Logger log,
                                                const MongoDALSettings& settings) {
  // The events below carry this redacted form; the full URI goes only to the pool.
  const std::string shown_uri = RedactURI(mongoURI);
  tovane::mongo::PoolOptions pool_options;
  pool_options.max_clients = settings.max_clients;
  pool_options.wait_limit = settings.client_wait;
  pool_options.socket_timeout = settings.socket_timeout;
  auto pool = tovane::mongo::ClientPool::Create(mongoURI, pool_options);
  if (!pool) {
    log.Emit(ErrorConnectToDB{pool.error(), shown_uri});
    return pool.error();
  }
  if (Status st = tovane::mongo::CheckContext(ctx); !st) {
    log.Emit(ErrorConnectToDB{st.error(), shown_uri});
    return st.error();
  }
  {
    // The ping's own time limits end with the caller's bound.
    auto before = Clock::System().Steady();
    // With primary preferred a secondary may answer when there is no primary, so a good ping does
    // not promise that the index commands below will be accepted.
    Status ping = (*pool)->PingBy(MONGOC_READ_PRIMARY_PREFERRED, ctx.Deadline());
    auto after = Clock::System().Steady();
    if (!ping) {
      log.Emit(ErrorPingDB{ping.error(), shown_uri});
      return ping.error();
    }
    log.Emit(InfoPing{shown_uri, std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count()});
  }
  PrintLine("dal0");
  auto handles = std::make_unique<mongo_internal::Handles>();
  handles->pool = std::move(*pool);
  // From here the store owns the pool, and an early return destroys it through the destructor,
  // which also stops a watcher that was already started.
  std::unique_ptr<MongoDAL> dal(new MongoDAL(std::move(handles), database, log.Module("DAL")));
  PrintLine("dal1");
  // Indexes come before the watchers and before any caller gets the store: the text searches fail
  // on a collection without a text index.
  if (Status st = dal->CreateTicketIndex(ctx); !st) return st.error();
  PrintLine("dal2");
  if (Status st = dal->CreateMessageIndex(ctx); !st) return st.error();
  PrintLine("dal3");
  // When this is off no watcher exists, so changes in the database are not published to feed_ by
  // the code here.
  if (settings.watch_changes) {
    if (Status st = dal->StartWatching(settings); !st) {
      dal->logger_.Emit(ErrorWatchChanges{st.error(), kTickets});
      return st.error();
    }
  }
  return dal;
}

MongoDAL::MongoDAL(std::unique_ptr<mongo_internal::Handles> handles, std::string database, eventlog::Logger log)
    : handles_(std::move(handles)), database_(std::move(database)), logger_(std::move(log)) {}

// The order matters. Each watcher joins its thread when reset, and those threads borrow from the
// pool and call into feed_, so both must still be alive at that point.
MongoDAL::~MongoDAL() {
  StopAsync();  // the asynchronous writes use the members below
  message_watcher_.reset();
  ticket_watcher_.reset();
}

Status MongoDAL::StartWatching(const MongoDALSettings& settings) {
  mongo_store::WatchSettings ws{settings.watch_await, settings.watch_retry_initial, settings.watch_retry_max};
  // The callbacks capture `this`, so the store must stay at one address while the watchers run;
  // New keeps it behind a unique_ptr.
  ticket_watcher_ = std::make_unique<mongo_store::CollectionWatcher>(
      *handles_->pool, database_, kTickets, logger_,
      DecodeThen(mongo_store::DecodeTicket, [this](const Ticket& t) { feed_.PublishTicket(t); }),
      [this] { return feed_.EndTicketSubscriptions(); }, ws);
  // Each watcher ends only the subscriptions of its own collection after a gap, so trouble with
  // messages leaves ticket viewers connected.
  message_watcher_ = std::make_unique<mongo_store::CollectionWatcher>(
      *handles_->pool, database_, kMessages, logger_,
      DecodeThen(mongo_store::DecodeMessage, [this](const Message& m) { feed_.PublishMessage(m); }),
      [this] { return feed_.EndMessageSubscriptions(); }, ws);
  // On failure both watchers are removed, including the message watcher, which has not started
  // yet.
  if (Status st = ticket_watcher_->Start(); !st) {
    ticket_watcher_.reset();
    message_watcher_.reset();
    return st;
  }
  // If this one fails the ticket watcher is already running; New then drops the store, and the
  // destructor stops it.
  return message_watcher_->Start();
}

namespace {
// The secondary indexes of a collection: one per filter and order of the
// store's reads, each ending with _id like the orders.
std::vector<std::vector<const char*>> SecondaryIndexes(const std::string& collection) {
  // The equality field comes first and the sort fields after it, so one session's or user's
  // tickets can be found without scanning the others.
  if (collection == kTickets)
    return {{"SessionID", "UpdatedAt", "_id"}, {"UserID", "UpdatedAt", "_id"}, {"State", "UpdatedAt", "_id"}};
  if (collection == kMessages) return {{"TicketID", "CreatedAt", "_id"}};
  // A collection with any other name gets the text index alone.
  return {};
}
}  // namespace

// Sends the text index and the secondary indexes in one command. Each failure ends up in `st`, so
// the single Emit near the end reports whichever step failed.
Status MongoDAL::CreateTextIndex(const Context& ctx, const std::string& collection) {
  Status st = tovane::mongo::CheckContext(ctx);
  Use use(*handles_->pool, database_, collection.c_str());
  if (st && !use) st = use.error();
  if (st) {
    // The wildcard text index: every string field, nested ones included, in
    // Russian unless a document or a search names another language. Its name
    // is the one the server derives from the key.
    Doc key;
    key.Str("$**", "text");
    Doc index;
    index.Sub("key", key).Str("name", "$**_text").Str("default_language", "russian");
    Doc indexes;
    indexes.Sub("0", index);
    // Beside it, ascending indexes named as the server would name them.
    int n = 1;
    // Position "0" is taken by the text index, so these start at "1"; for tickets the keys run
    // from "0" to "3". BSON arrays are documents keyed by position, hence the numbers as strings.
    for (const auto& fields : SecondaryIndexes(collection)) {
      Doc secondary_key;
      std::string name;
      for (const char* f : fields) {
        secondary_key.Int32(f, 1);
        if (!name.empty()) name += "_";
        // For SessionID, UpdatedAt and _id the name grows to SessionID_1_UpdatedAt_1__id_1; the
        // double underscore is the separator followed by the one in _id.
        name += std::string(f) + "_1";
      }
      Doc secondary;
      secondary.Sub("key", secondary_key).Str("name", name);
      indexes.Sub(std::to_string(n++), secondary);
    }
    Doc cmd;
    // The command name must be the first key of the document, so createIndexes has to stay ahead
    // of the indexes.
    cmd.Str("createIndexes", collection).Array("indexes", indexes);
    Doc reply;
    bson_error_t err;
    // The server leaves an index alone when an identical one exists, so running this at each start
    // is harmless. An index with the same name but another definition makes the command fail.
    if (!mongoc_collection_write_command_with_opts(use.get(), cmd.get(), nullptr, reply.get(), &err)) st = ToError(err);
  }
  if (!st) logger_.Emit(ErrorCreateIndex{st.error()});
  return st;
}

Status MongoDAL::CreateTicketIndex(const Context& ctx) { return CreateTextIndex(ctx, kTickets); }
Status MongoDAL::CreateMessageIndex(const Context& ctx) { return CreateTextIndex(ctx, kMessages); }

// ---------------------------------------------------------------- writes

Result<std::string> MongoDAL::CreateTicket(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                           const std::string& title, const std::string& message) {
  // The first message is embedded in the ticket as TopMessage and is not written to the messages
  // collection here. Returns the new ticket's ID.
  Ticket t;
  t.ID = model::NewID();
  t.CreatedAt = model::Time::Now();
  t.UpdatedAt = model::Time::Now();
  t.TopMessage.ID = model::NewID();
  t.TopMessage.CreatedAt = model::Time::Now();
  t.TopMessage.TicketID = t.ID;
  t.TopMessage.UserID = userID;
  t.TopMessage.SessionID = sessionID;
  t.TopMessage.Message = message;
  // An empty list rather than an unset value: the ticket has a first message, and that message has
  // no files.
  t.TopMessage.Files = std::vector<std::string>{};
  t.UserID = userID;
  t.SessionID = sessionID;
  t.Title = title;
  t.State = std::string(model::kStateOpen);
  // A new ticket starts at -1 and keeps it until SetRate stores another value.
  t.Rate = -1;
  if (Status st = InsertOne(ctx, *handles_->pool, database_, kTickets, mongo_store::EncodeTicket(t)); !st) {
    logger_.Emit(ErrorInsert{st.error(), userID, eventlog::Private(sessionID)});
    return st.error();
  }
  return t.ID;
}

// Shared end of the Put methods. Any ID or CreatedAt the caller filled in is overwritten, and the
// returned message carries the stored values. The ticket is not touched; its TopMessage changes
// only through UpdateTopMessage.
Result<Message> MongoDAL::InsertMessage(const Context& ctx, Message m) {
  m.ID = model::NewID();
  m.CreatedAt = model::Time::Now();
  if (Status st = InsertOne(ctx, *handles_->pool, database_, kMessages, mongo_store::EncodeMessage(m)); !st) {
    logger_.Emit(ErrorInsert{st.error(), m.UserID, eventlog::Private(m.SessionID)});
    return st.error();
  }
  return m;
}

Result<Message> MongoDAL::PutMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                     const std::string& sessionID, const std::string& ticketID,
                                     const std::vector<std::string>& files) {
  Message m = MessageOf(ticketID, userID, sessionID);
  m.Message = message;
  m.Files = files;
  return InsertMessage(ctx, std::move(m));
}

Result<Message> MongoDAL::PutSCResponse(const Context& ctx, const std::string& message, const std::string& userID,
                                        const std::string& sessionID, const std::string& ticketID,
                                        const std::vector<std::string>& files) {
  Message m = MessageOf(ticketID, userID, sessionID);
  m.Message = message;
  m.Files = files;
  // Together with the "acquisition" that PutSCRequest writes, this value tells a screenshot's
  // request from its answer.
  m.RequestScreenshot = "response";
  return InsertMessage(ctx, std::move(m));
}

// Leaves the message text at its default, as a request has no text of its own.
Result<Message> MongoDAL::PutSCRequest(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                       const std::string& ticketID) {
  Message m = MessageOf(ticketID, userID, sessionID);
  m.Files = std::vector<std::string>{};
  m.RequestScreenshot = "acquisition";
  return InsertMessage(ctx, std::move(m));
}

Result<Message> MongoDAL::PutUpload(const Context& ctx, const std::string& message, const std::string& userID,
                                    const std::string& sessionID, const std::string& ticketID,
                                    const std::vector<model::Attachment>& attachments, bool screenshot) {
  Message m = MessageOf(ticketID, userID, sessionID);
  m.Message = message;
  m.Files = std::vector<std::string>{};
  // The object names are repeated in Files in the same order, so two attachments give two entries
  // there. NamedFiles reads only Files and would miss names kept in Attachments alone.
  for (const auto& a : attachments) m.Files->push_back(a.Object);
  m.Attachments = attachments;
  // Marks the upload the same way PutSCResponse does.
  if (screenshot) m.RequestScreenshot = "response";
  return InsertMessage(ctx, std::move(m));
}

// Replaces the embedded TopMessage and moves UpdatedAt in one atomic step, so no reader sees one
// without the other. Returns NotFoundError when no ticket has this ID.
Status MongoDAL::UpdateTopMessage(const Context& ctx, const std::string& ticketID, const Message& msg) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st;
  Use use(*handles_->pool, database_, kTickets);
  if (!use) return use.error();
  Doc query;
  query.Str("_id", ticketID);
  Doc set;
  set.DateMs("UpdatedAt", model::Time::Now().Millis()).Sub("TopMessage", mongo_store::EncodeMessage(msg));
  Doc update;
  update.Sub("$set", set);
  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  mongoc_find_and_modify_opts_set_update(opts, update.get());
  Doc reply;
  bson_error_t err;
  bool ok = mongoc_collection_find_and_modify_with_opts(use.get(), query.get(), opts, reply.get(), &err);
  // Freed before the first return that follows, so no path leaks the options.
  mongoc_find_and_modify_opts_destroy(opts);
  if (!ok) return ToError(err);
  // The reply holds the ticket as it was before the update; it is decoded
  // only to report a stored ticket that no longer reads as one.
  bson_iter_t it;
  // The server answers with a null "value" when no ticket matched the query.
  if (!bson_iter_init_find(&it, reply.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return NotFoundError();
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t before;
  if (!bson_init_static(&before, data, len)) return Error(ErrorKind::kInvalidArgument, "malformed ticket document");
  auto scratch = mongo_store::DecodeTicket(&before);
  // The update has already been stored by now; an error here speaks of the ticket's earlier
  // contents, not of a failed write.
  if (!scratch) return scratch.error();
  return Ok();
}

// Sets one field of a ticket. A non-null `number` is stored as an integer and `text` is ignored;
// otherwise `text` is stored. `field` becomes a key of $set as it stands, so it must be an exact
// field name, as the constants in the three callers are.
Status MongoDAL::SetTicketField(const Context& ctx, const std::string& ticket, const char* field, std::string_view text,
                                const std::int64_t* number) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st;
  Use use(*handles_->pool, database_, kTickets);
  if (!use) return use.error();
  Doc filter;
  filter.Str("_id", ticket);
  Doc set;
  if (number) {
    set.Int(field, *number);
  } else {
    set.Str(field, text);
  }
  // Each such edit counts as an update, so the ticket also changes its place in the visitor and
  // staff orders.
  set.DateMs("UpdatedAt", model::Time::Now().Millis());
  Doc update;
  update.Sub("$set", set);
  bson_error_t err;
  // Success means the command ran. Unlike UpdateTopMessage, an unknown ticket ID gives no error,
  // because an update that matches nothing is not a failure to the driver.
  if (!mongoc_collection_update_one(use.get(), filter.get(), update.get(), nullptr, nullptr, &err)) return ToError(err);
  return Ok();
}

Status MongoDAL::SetTicketStatus(const Context& ctx, const std::string& ticket, const std::string& status) {
  return SetTicketField(ctx, ticket, "State", status, nullptr);
}

Status MongoDAL::SetRate(const Context& ctx, const std::string& ticket, std::int64_t rate) {
  // The address of the parameter is enough, since the call finishes before `rate` goes out of
  // scope.
  return SetTicketField(ctx, ticket, "Rate", {}, &rate);
}

Status MongoDAL::SetAnswerer(const Context& ctx, const std::string& ticket, const std::string& answerer) {
  return SetTicketField(ctx, ticket, "AnswererID", answerer, nullptr);
}

// ---------------------------------------------------------------- reads

Result<TicketList> MongoDAL::GetTickets4Sess(const Context& ctx, const std::string& sessID) {
  Doc filter;
  filter.Str("SessionID", sessID);
  // Limit 0 returns every ticket of the session.
  return VisitorTickets(ctx, *handles_->pool, database_, filter, 0);
}

Result<Ticket> MongoDAL::GetTicket4Sess(const Context& ctx, const std::string& ticketID, const std::string& sessID) {
  Doc filter;
  // Both conditions must hold, so a ticket of another session gives the same NotFoundError as one
  // that does not exist, and the caller cannot tell which it was.
  filter.Str("_id", ticketID).Str("SessionID", sessID);
  return FindTicket(ctx, *handles_->pool, database_, filter);
}

Result<Ticket> MongoDAL::GetTicket4User(const Context& ctx, const std::string& ticketID, const std::string& userID) {
  Doc filter;
  // Works like GetTicket4Sess with the user as the owner: someone else's ticket reads as not
  // found.
  filter.Str("_id", ticketID).Str("UserID", userID);
  return FindTicket(ctx, *handles_->pool, database_, filter);
}

Result<TicketList> MongoDAL::YieldUserTickets(const Context& ctx, const std::string& userID, std::int64_t limit) {
  Doc filter;
  filter.Str("UserID", userID);
  // The count is of this user's tickets (the filter of the list).
  return VisitorTickets(ctx, *handles_->pool, database_, filter, limit);
}

// Hands the ticket's stored messages to `yield` one by one, oldest first, without gathering them
// in memory. Errors come only from borrowing a client, from a message that does not decode and
// from `yield` itself.
Status MongoDAL::YieldMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield) {
  // A context that has already ended counts as a quiet stop, just as it does inside the loop, so
  // this returns Ok.
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return Ok();
  Use use(*handles_->pool, database_, kMessages);
  if (!use) return use.error();
  Doc filter;
  filter.Str("TicketID", ticketID);
  Doc sort = MessageOrder();
  Doc opts = FindOptions(&sort, 0, 0);
  tovane::mongo::Cursor cursor(mongoc_collection_find_with_opts(use.get(), filter.get(), opts.get(), nullptr));
  // A cursor that fails or a context that ends stops the replay quietly: what
  // was handed out stays handed out, and the live part takes over.
  while (const bson_t* doc = cursor.Next()) {
    auto m = mongo_store::DecodeMessage(doc);
    if (!m) return m.error();
    // An error from the callback ends the replay and is passed on, unlike a context that ends.
    if (Status st = yield(*m); !st) return st;
    if (ctx.Done()) break;
  }
  return Ok();
}

namespace {
// Adds the full-text condition {$text: {$search: text}} to `filter`.
void AddTextSearch(Doc& filter, const std::string& text) {
  // Relies on the wildcard text index that New creates; MongoDB rejects $text on a collection
  // without a text index. Callers leave out an empty search, so the condition is added only when
  // there is text.
  Doc search;
  search.Str("$search", text);
  filter.Sub("$text", search);
}
}  // namespace

// `skip` is a page number, not a count of documents: limit 20 with skip 2 starts at the 41st
// ticket. An empty state or search leaves that condition out, and with both empty every ticket
// matches.
Result<TicketList> MongoDAL::GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                           std::int64_t limit, std::int64_t skip) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  // Done before a client is borrowed, so a page out of range is refused without taking one from
  // the pool.
  auto skipped = PageSkip(limit, skip);
  if (!skipped) return skipped.error();
  Doc filter;
  if (!state.empty()) filter.Str("State", state);
  if (!srch.empty()) AddTextSearch(filter, srch);
  Doc sort = StaffOrder();
  Use use(*handles_->pool, database_, kTickets);
  if (!use) return use.error();
  return ListWithCount(ctx, use.get(), filter, FindOptions(&sort, limit, *skipped));
}

// `offset` is a page number, multiplied by `limit` as in GetTicketPage. No total is returned here.
Result<std::optional<std::vector<Message>>> MongoDAL::GetMessagesPage(const Context& ctx, const std::string& search,
                                                                      const std::string& ticketID, std::int64_t limit,
                                                                      std::int64_t offset) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  auto skipped = PageSkip(limit, offset);
  if (!skipped) return skipped.error();
  // One ticket's messages when a ticket is named; a search without a ticket
  // searches the messages of every ticket.
  Doc filter;
  if (!ticketID.empty()) filter.Str("TicketID", ticketID);
  if (!search.empty()) AddTextSearch(filter, search);
  Doc sort = MessageOrder();
  Use use(*handles_->pool, database_, kMessages);
  if (!use) return use.error();
  auto list = ReadAll<Message>(ctx, use.get(), filter, FindOptions(&sort, limit, *skipped), mongo_store::DecodeMessage);
  if (!list) return list.error();
  std::optional<std::vector<Message>> out;
  // A page without messages gives an empty optional rather than an empty list, so callers must
  // test it before use.
  if (!list->empty()) out = std::move(*list);
  return out;
}

// Collects the distinct file names found in the messages' Files. Every failure on the way returns
// an error, so a caller never takes a partial set for the full one.
Result<std::unordered_set<std::string>> MongoDAL::NamedFiles(const Context& ctx) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  Use use(*handles_->pool, database_, kMessages);
  if (!use) return use.error();
  // $unwind drops the messages whose Files is missing, null or empty.
  Doc unwind, group_id, group, stages, pipeline;
  // Two messages with Files [a, b] and [b] unwind to a, b, b; grouping by name then leaves a and
  // b, so each name crosses the network once.
  unwind.Str("$unwind", "$Files");
  group_id.Str("_id", "$Files");
  group.Sub("$group", group_id);
  stages.Sub("0", unwind).Sub("1", group);
  pipeline.Array("pipeline", stages);
  // The group may outgrow the server's in-memory stage limit.
  Doc opts;
  opts.Bool("allowDiskUse", true);
  // Reading from the primary keeps a name that was just written from being missed on a secondary
  // that lags behind.
  PrimaryReads primary;
  tovane::mongo::Cursor cursor(
      mongoc_collection_aggregate(use.get(), MONGOC_QUERY_NONE, pipeline.get(), opts.get(), primary.p));
  std::unordered_set<std::string> names;
  while (const bson_t* doc = cursor.Next()) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) return Error("a group of the attachment names has no _id");
    if (BSON_ITER_HOLDS_NULL(&it)) continue;  // a null element of some Files
    // A value of another type fails the call instead of being skipped, which would leave the set
    // short without notice.
    if (!BSON_ITER_HOLDS_UTF8(&it)) return tovane::mongo::BsonField::DecodeError("Files", "a list of strings", it);
    auto name = tovane::mongo::BsonField::Text(it, "Files");
    if (!name) return name.error();
    // Empty names are dropped, as they name no file.
    if (!name->empty()) names.insert(std::move(*name));
    if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  }
  // A cursor that broke off looks like one that finished, so the set is returned only after this
  // check.
  if (auto failure = cursor.Failure()) return *failure;
  return names;
}

// Reads a user's email and display id from two other databases, both looked up by the same _id. A
// user missing from either gives NotFoundError, even if the other part was found.
Result<Additional> MongoDAL::GetAdditionalData(const Context& ctx, const std::string& id) {
  if (Status st = tovane::mongo::CheckContext(ctx); !st) return st.error();
  // One client serves both lookups, as its collections may lie in different databases; Use is tied
  // to a single collection.
  auto borrowed = handles_->pool->Borrow();
  if (!borrowed) return borrowed.error();
  const tovane::mongo::PooledClient& client = *borrowed;
  Doc filter;
  filter.Str("_id", id);
  Additional out;
  {
    tovane::mongo::Collection users(client.get(), "tq-identity", "tp-users");
    Doc projection;
    // Only the needed field is fetched; the server adds _id by default.
    projection.Int32("Identities", 1);
    auto doc = FindOne(users.get(), filter, &projection);
    if (!doc) return doc.error();
    bson_iter_t it;
    // A missing or null list is accepted and leaves Email at its default, whereas any other type
    // that is not an array is a decode error.
    if (bson_iter_init_find(&it, doc->get(), "Identities") && !BSON_ITER_HOLDS_NULL(&it)) {
      bson_iter_t list;
      if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &list))
        return tovane::mongo::BsonField::DecodeError("Identities", "a list of identities", it);
      while (bson_iter_next(&list)) {
        bson_iter_t field;
        if (!BSON_ITER_HOLDS_DOCUMENT(&list) || !bson_iter_recurse(&list, &field))
          return tovane::mongo::BsonField::DecodeError("Identities", "an identity", list);
        // Declared inside the loop so that an entry lacking one of the two keys cannot inherit the
        // value of the entry before it.
        std::string name, value;
        while (bson_iter_next(&field)) {
          std::string_view key = bson_iter_key(&field);
          // Other keys are skipped without looking at their type, so extra fields of an identity
          // do no harm.
          if (key != "Name" && key != "Identity") continue;
          auto text = tovane::mongo::BsonField::Text(field, key);
          if (!text) return text.error();
          (key == "Name" ? name : value) = std::move(*text);
        }
        PrintLine(name + " " + eventlog::Private(value));
        // Compared only after the whole entry is read, because Name and Identity may come in
        // either order. If several entries are named email, the last one wins.
        if (name == "email") out.Email = value;
      }
    }
  }
  {
    tovane::mongo::Collection profiles(client.get(), "profile", "profile");
    Doc projection;
    projection.Int32("display_id", 1);
    auto doc = FindOne(profiles.get(), filter, &projection);
    if (!doc) return doc.error();
    bson_iter_t it;
    // A profile without display_id is accepted and leaves Uid at its default; one that does not
    // read as an integer is an error.
    if (bson_iter_init_find(&it, doc->get(), "display_id")) {
      auto uid = tovane::mongo::BsonField::Integer(it, "display_id");
      if (!uid) return uid.error();
      out.Uid = *uid;
    }
  }
  return out;
}

}  // namespace tovane::dal
