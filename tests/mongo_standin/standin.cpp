#include "mongo_standin/standin.hpp"

#include "mongo_standin/memory_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace tovane::testing {

namespace {

// Opcodes of the MongoDB wire protocol, followed by two flag bits of OP_MSG: a checksum trails the
// sections, and the sender expects no reply.
constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::uint32_t kChecksumPresent = 1u << 0;
constexpr std::uint32_t kMoreToCome = 1u << 1;

// Owns one bson_t made by libbson.
struct BsonPtr {
  bson_t* p = nullptr;
  explicit BsonPtr(bson_t* b) : p(b) {}
  ~BsonPtr() {
    if (p) bson_destroy(p);
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
};

// Copies the document out, so the result stays valid after `b` is destroyed or its buffer is
// reused.
std::vector<std::uint8_t> Bytes(const bson_t* b) {
  const std::uint8_t* d = bson_get_data(b);
  return {d, d + b->len};
}

// Parses a reply into BSON bytes. Text that does not parse throws, so a mistyped scripted reply
// fails in the test's own call to Reply.
std::vector<std::uint8_t> FromJson(std::string_view json) {
  bson_error_t err;
  BsonPtr b(
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err));
  if (!b.p) throw std::invalid_argument("stand-in reply is not valid JSON: " + std::string(err.message));
  return Bytes(b.p);
}

// Canonical output keeps the number types, as in { "$numberInt" : "5" }, where relaxed output
// prints a plain 5. libbson allocates the text, so it is copied and released with bson_free.
std::string ToJson(const bson_t* b, bool canonical) {
  std::size_t len = 0;
  char* s = canonical ? bson_as_canonical_extended_json(b, &len) : bson_as_relaxed_extended_json(b, &len);
  if (!s) return "<unprintable BSON>";
  std::string out(s, len);
  bson_free(s);
  return out;
}

// JSON of one value: the value is wrapped as {"v": value}, printed, and the
// wrapper's text removed again.
std::string ValueJson(const bson_iter_t* it, bool canonical) {
  bson_t wrap = BSON_INITIALIZER;
  // libbson prints whole documents, hence the wrapper. An int32 5 prints canonically as { "v" : {
  // "$numberInt" : "5" } } and comes back as { "$numberInt" : "5" }.
  bson_append_value(&wrap, "v", 1, bson_iter_value(const_cast<bson_iter_t*>(it)));
  std::string s = ToJson(&wrap, canonical);
  bson_destroy(&wrap);
  constexpr std::string_view kPrefix = "{ \"v\" : ";
  constexpr std::string_view kSuffix = " }";
  // The prefix and suffix are libbson's own spacing. If its output is spaced otherwise, the
  // wrapper's text is returned whole instead of being cut in the wrong place.
  if (s.size() >= kPrefix.size() + kSuffix.size() && s.starts_with(kPrefix) && s.ends_with(kSuffix))
    return s.substr(kPrefix.size(), s.size() - kPrefix.size() - kSuffix.size());
  return s;
}

// memcpy allows any alignment, which matters because lengths sit at arbitrary offsets in a
// message. The value is taken in host byte order; the protocol is little-endian, so this relies on
// a little-endian host.
std::int32_t ReadI32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutI32(std::vector<std::uint8_t>& out, std::int32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

void PutI64(std::vector<std::uint8_t>& out, std::int64_t v) {
  std::uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}

// Loops because recv may deliver part of a message. False means the peer closed or the read
// failed, also when some bytes had already arrived.
bool ReadFull(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// A document with the fields of `body` (without $query wrapping) and every
// document sequence appended as an array.
struct Sequence {
  std::string identifier;
  // These pointers refer to the receive buffer in Serve and own nothing, so the sequences have to
  // be merged before the next message overwrites it.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> docs;
};

// Gives a command the same shape whether its documents came inline or as sequences. A body
// {insert: "c"} with a sequence "documents" of two documents becomes {insert: "c", documents: [d0,
// d1]}.
std::vector<std::uint8_t> MergeSequences(const bson_t* body, const std::vector<Sequence>& seqs) {
  if (seqs.empty()) return Bytes(body);
  bson_t merged = BSON_INITIALIZER;
  // The noinit variant appends to a destination that is already initialised, hence
  // BSON_INITIALIZER above.
  bson_copy_to_excluding_noinit(body, &merged, "", nullptr);
  for (const auto& s : seqs) {
    bson_t arr;
    bson_append_array_begin(&merged, s.identifier.c_str(), -1, &arr);
    int i = 0;
    for (const auto& [p, n] : s.docs) {
      bson_t d;
      // A document that fails to parse is skipped before the index advances, so the array keys
      // stay consecutive.
      if (!bson_init_static(&d, p, n)) continue;
      std::string key = std::to_string(i++);
      bson_append_document(&arr, key.c_str(), -1, &d);
    }
    bson_append_array_end(&merged, &arr);
  }
  auto out = Bytes(&merged);
  bson_destroy(&merged);
  return out;
}

// MongoDB puts the command name in the first field, so field order matters here. An empty document
// gives an empty name.
std::string FirstKey(const bson_t* b) {
  bson_iter_t it;
  if (bson_iter_init(&it, b) && bson_iter_next(&it)) return bson_iter_key(&it);
  return {};
}

// Looks at the first key of the first pipeline stage, the place MongoDB requires for
// $changeStream. [{$changeStream: {}}, {$match: ...}] qualifies; the same stages in reverse order
// do not.
bool IsChangeStreamAggregate(const ReceivedCommand& cmd) {
  if (cmd.Name() != "aggregate") return false;
  bson_iter_t it, stage;
  if (!bson_iter_init_find(&it, cmd.Document(), "pipeline") || !BSON_ITER_HOLDS_ARRAY(&it)) return false;
  if (!bson_iter_recurse(&it, &stage) || !bson_iter_next(&stage) || !BSON_ITER_HOLDS_DOCUMENT(&stage)) return false;
  bson_iter_t key;
  return bson_iter_recurse(&stage, &key) && bson_iter_next(&key) &&
         std::strcmp(bson_iter_key(&key), "$changeStream") == 0;
}

// Zero is the protocol's mark for an exhausted cursor. Replies without cursor.id, such as errors,
// also yield 0, and Answer relies on that to drop cursors.
std::int64_t CursorIdOf(const std::vector<std::uint8_t>& reply) {
  bson_t b;
  if (!bson_init_static(&b, reply.data(), reply.size())) return 0;
  bson_iter_t it, id;
  if (bson_iter_init(&it, &b) && bson_iter_find_descendant(&it, "cursor.id", &id)) return bson_iter_as_int64(&id);
  return 0;
}

std::string TextOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return {};
}

// Accepts the three numeric types because clients differ in which one they send. A missing or
// non-numeric field gives `fallback`.
std::int64_t Int64Of(const bson_t* doc, const char* key, std::int64_t fallback) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) &&
      (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it)))
    return bson_iter_as_int64(&it);
  return fallback;
}

}  // namespace

// ---------------------------------------------------------------- ReceivedCommand

ReceivedCommand::ReceivedCommand(std::string name, std::string db, std::vector<std::uint8_t> bson, int connection)
    : name_(std::move(name)), db_(std::move(db)), bytes_(std::move(bson)), connection_(connection) {
  // view_ borrows the memory of bytes_, so it is set up after bytes_ has taken its final buffer.
  // Bytes that are not a BSON document leave an empty view, and the accessors then find no fields.
  if (!bson_init_static(&view_, bytes_.data(), bytes_.size())) bson_init(&view_);
}

ReceivedCommand::ReceivedCommand(const ReceivedCommand& o)
    : name_(o.name_), db_(o.db_), bytes_(o.bytes_), connection_(o.connection_) {
  // The view is rebuilt over this object's own bytes_. Copying view_ itself would leave it
  // pointing into the source's buffer, which dangles once the source is gone.
  if (!bson_init_static(&view_, bytes_.data(), bytes_.size())) bson_init(&view_);
}

ReceivedCommand& ReceivedCommand::operator=(const ReceivedCommand& o) {
  if (this != &o) {
    name_ = o.name_;
    db_ = o.db_;
    bytes_ = o.bytes_;
    connection_ = o.connection_;
    // Assigning bytes_ may have reallocated or overwritten the buffer the old view pointed to, so
    // the view is set again afterwards.
    if (!bson_init_static(&view_, bytes_.data(), bytes_.size())) bson_init(&view_);
  }
  return *this;
}

// Reads the value of the first field: {find: "c"} gives "c". A value that is not a string, as in
// {aggregate: 1} or a getMore with its cursor id, gives an empty string.
std::string ReceivedCommand::Collection() const {
  bson_iter_t it;
  if (bson_iter_init(&it, &view_) && bson_iter_next(&it) && BSON_ITER_HOLDS_UTF8(&it))
    return bson_iter_utf8(&it, nullptr);
  return {};
}

bool ReceivedCommand::Has(std::string_view key) const {
  // The lookup takes a length because a string_view need not end in a nul. It matches top-level
  // fields and does not follow dotted paths.
  bson_iter_t it;
  return bson_iter_init_find_w_len(&it, &view_, key.data(), static_cast<int>(key.size()));
}

// An empty key prints the whole command and an absent field gives an empty string. Number types
// show in the text, so an int32 5 and an int64 5 differ.
std::string ReceivedCommand::Canonical(std::string_view key) const {
  if (key.empty()) return ToJson(&view_, true);
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, &view_, key.data(), static_cast<int>(key.size()))) return {};
  return ValueJson(&it, true);
}

// Follows the same key rules as Canonical, but an int32 5 and an int64 5 both print as 5.
std::string ReceivedCommand::Relaxed(std::string_view key) const {
  if (key.empty()) return ToJson(&view_, false);
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, &view_, key.data(), static_cast<int>(key.size()))) return {};
  return ValueJson(&it, false);
}

// Brings an expected value into the form Canonical returns, so a test can compare the two as
// strings. The wrapper lets a bare scalar parse: 5 becomes {"v": 5} and yields { "$numberInt" :
// "5" }. Bad JSON comes back as a message instead of an exception.
std::string CanonicalJson(std::string_view json_value) {
  std::string wrapped = "{\"v\": " + std::string(json_value) + "}";
  bson_error_t err;
  BsonPtr b(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(wrapped.data()),
                               static_cast<ssize_t>(wrapped.size()), &err));
  if (!b.p) return "<invalid JSON: " + std::string(err.message) + ">";
  bson_iter_t it;
  if (!bson_iter_init_find(&it, b.p, "v")) return "<invalid JSON>";
  return ValueJson(&it, true);
}

// ---------------------------------------------------------------- MongoStandIn

MongoStandIn::MongoStandIn() : MongoStandIn(Options{}) {}

MongoStandIn::MongoStandIn(Options options)
    : options_(options), store_(options.storage ? std::make_unique<MemoryStore>() : nullptr) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("stand-in: socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved because close may overwrite it before the message is built.
    int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error("stand-in: bind/listen: " + std::string(std::strerror(e)));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is set. Connections that arrive earlier
  // wait in the listen backlog.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

MongoStandIn::~MongoStandIn() { Stop(); }  // the store goes after the connections

std::string MongoStandIn::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// The short timeouts make a driver notice a stalled or closed server within seconds. The base
// already has its "?", so `query` is joined with "&" and is given without a leading separator.
std::string MongoStandIn::Uri(std::string_view query) const {
  std::string uri =
      "mongodb://" + HostPort() + "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000&heartbeatFrequencyMS=500";
  if (!query.empty()) uri += "&" + std::string(query);
  return uri;
}

void MongoStandIn::Reply(std::string command, std::string_view reply_json, Predicate when) {
  // Parsed before the lock is taken and the entry added, so a throw leaves the script as it was.
  auto bytes = FromJson(reply_json);
  std::lock_guard lk(mu_);
  // An entry serves one command and is then removed; two replies for "find" answer the first and
  // second matching find in that order. The notify wakes a getMore already waiting for a batch.
  script_.push_back(Scripted{std::move(command), std::move(when), std::move(bytes)});
  cv_.notify_all();
}

void MongoStandIn::Stall(std::string command, Predicate when) {
  std::lock_guard lk(mu_);
  // A stalled command gets no answer: its connection thread waits for Stop and then ends the
  // connection.
  script_.push_back(Scripted{std::move(command), std::move(when), {}, /*stall=*/true});
  cv_.notify_all();
}

void MongoStandIn::Hangup(std::string command, Predicate when) {
  std::lock_guard lk(mu_);
  // An empty reply is the mark of a hang-up. It cannot be confused with a real one, since even an
  // empty BSON document takes five bytes.
  script_.push_back(Scripted{std::move(command), std::move(when), {}});
  cv_.notify_all();
}

// Counts entries no command has consumed yet, stalls and hang-ups included.
std::size_t MongoStandIn::PendingReplies() const {
  std::lock_guard lk(mu_);
  return script_.size();
}

std::string MongoStandIn::CursorReply(std::string_view ns, const std::vector<std::string>& docs_json, std::int64_t id,
                                      bool first_batch) {
  // The id goes through $numberLong because a small plain number would parse as an int32, while
  // cursor ids are int64. `ns` and the documents are spliced in as they stand, so they must
  // already be valid inside JSON.
  std::string out = "{\"cursor\": {\"id\": {\"$numberLong\": \"" + std::to_string(id) + "\"}, \"ns\": \"" +
                    std::string(ns) + "\", \"" + (first_batch ? "firstBatch" : "nextBatch") + "\": [";
  for (std::size_t i = 0; i < docs_json.size(); ++i) {
    if (i) out += ", ";
    out += docs_json[i];
  }
  out += "]}, \"ok\": 1.0}";
  return out;
}

// Built as BSON and then printed, so quotes and backslashes in the message are escaped. The text
// can be passed to Reply.
std::string MongoStandIn::ErrorReply(int code, std::string_view errmsg, const std::vector<std::string>& labels) {
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_DOUBLE(&b, "ok", 0.0);
  BSON_APPEND_INT32(&b, "code", code);
  bson_append_utf8(&b, "errmsg", -1, errmsg.data(), static_cast<int>(errmsg.size()));
  // Drivers read errorLabels to decide on retries; the array is left out when there are no labels.
  if (!labels.empty()) {
    bson_t arr;
    bson_append_array_begin(&b, "errorLabels", -1, &arr);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::string key = std::to_string(i);
      bson_append_utf8(&arr, key.c_str(), -1, labels[i].c_str(), -1);
    }
    bson_append_array_end(&b, &arr);
  }
  std::string s = ToJson(&b, false);
  bson_destroy(&b);
  return s;
}

std::vector<ReceivedCommand> MongoStandIn::Commands() const {
  // Returns copies, so the caller can read them without the lock while connections go on logging.
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<ReceivedCommand> MongoStandIn::Commands(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<ReceivedCommand> out;
  for (const auto& c : log_)
    if (c.Name() == name) out.push_back(c);
  return out;
}

// Scans the whole log on each wake-up, so commands logged before the call count as well. On a
// time-out it returns the matches so far, which may be fewer than `count`. `when` runs with mu_
// held.
std::vector<ReceivedCommand> MongoStandIn::WaitForCommands(std::string_view name, std::size_t count,
                                                           std::chrono::milliseconds limit, Predicate when) const {
  std::unique_lock lk(mu_);
  std::vector<ReceivedCommand> out;
  auto collect = [&] {
    out.clear();
    for (const auto& c : log_)
      if (c.Name() == name && (!when || when(c))) out.push_back(c);
    return out.size() >= count;
  };
  cv_.wait_for(lk, limit, collect);
  collect();
  return out;
}

std::optional<ReceivedCommand> MongoStandIn::WaitForCommand(std::string_view name, std::chrono::milliseconds limit,
                                                            Predicate when) const {
  auto got = WaitForCommands(name, 1, limit, std::move(when));
  if (got.empty()) return std::nullopt;
  // This is the oldest match in the log, not the next to arrive. To wait for a fresh command, call
  // ClearCommands before triggering it.
  return got.front();
}

void MongoStandIn::ClearCommands() {
  std::lock_guard lk(mu_);
  log_.clear();
}

std::size_t MongoStandIn::ConnectionsAccepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

std::size_t MongoStandIn::ConnectionsOpen() const {
  std::lock_guard lk(mu_);
  // Ended connections stay in conns_ until Stop, so the flags are counted rather than the list's
  // size.
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->open; }));
}

void MongoStandIn::Stop() {
  {
    std::lock_guard lk(mu_);
    // Makes a repeated call harmless, as when the destructor follows an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // Change streams of the store wait on the store's own condition variable, which cv_ does not
  // reach.
  if (store_) store_->Stop();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before conns_ is taken over below, so no connection can be added to the list
  // afterwards.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  // The list is moved out under the lock and joined without it, because Serve takes mu_ on its way
  // out and joining with the lock held would deadlock.
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    // The shutdown wakes threads blocked in recv. The descriptors are closed after the joins, so
    // their numbers cannot be reused while a thread still works with them.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void MongoStandIn::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means a client gave up before it was accepted, which says nothing about the
      // listening socket.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    // Without TCP_NODELAY, small replies could be held back by the kernel's batching.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // A connection may be accepted while Stop is under way; it is closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->id = static_cast<int>(++accepted_);
    // The Conn lives on the heap behind a unique_ptr, so this pointer stays valid when conns_
    // grows or is swapped out in Stop.
    Conn* raw = conn.get();
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void MongoStandIn::Serve(Conn* conn) {
  std::vector<std::uint8_t> msg;
  for (;;) {
    // The header is four int32 values: length, request id, the id being responded to, and opcode.
    // The third is not used in a request.
    std::uint8_t header[16];
    if (!ReadFull(conn->fd, header, sizeof header)) break;
    std::int32_t length = ReadI32(header);
    std::int32_t request_id = ReadI32(header + 4);
    std::int32_t op = ReadI32(header + 12);
    // The length includes the 16 header bytes, so 16 means an empty body. The upper bound limits
    // the buffer a single message can claim.
    if (length < 16 || length > 64 * 1024 * 1024) break;
    msg.assign(static_cast<std::size_t>(length) - 16, 0);
    if (!msg.empty() && !ReadFull(conn->fd, msg.data(), msg.size())) break;

    std::optional<ReceivedCommand> cmd;
    bool more_to_come = false;
    if (op == kOpQuery) {
      // flags, full collection name, skip, return, query document.
      if (msg.size() < 4) break;
      std::size_t pos = 4;
      auto nul = std::find(msg.begin() + static_cast<long>(pos), msg.end(), 0);
      if (nul == msg.end()) break;
      std::string full_name(msg.begin() + static_cast<long>(pos), nul);
      // Steps over the nul and the two int32 fields, skip and return. For "admin.$cmd", which
      // starts at 4, the nul is at 14 and the document starts at 23.
      pos = static_cast<std::size_t>(nul - msg.begin()) + 1 + 8;
      if (pos + 4 > msg.size()) break;
      std::size_t doc_len = static_cast<std::size_t>(ReadI32(msg.data() + pos));
      bson_t q;
      if (pos + doc_len > msg.size() || !bson_init_static(&q, msg.data() + pos, doc_len)) break;
      std::string db = full_name.substr(0, full_name.find('.'));
      bson_iter_t it;
      std::vector<std::uint8_t> body;
      // A command may come wrapped in $query. It is unwrapped so that its name is the first key
      // again.
      if (bson_iter_init_find(&it, &q, "$query") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        std::uint32_t n = 0;
        const std::uint8_t* d = nullptr;
        bson_iter_document(&it, &n, &d);
        body.assign(d, d + n);
      } else {
        body = Bytes(&q);
      }
      bson_t b;
      if (!bson_init_static(&b, body.data(), body.size())) break;
      cmd.emplace(FirstKey(&b), db, body, conn->id);
    } else if (op == kOpMsg) {
      if (msg.size() < 4) break;
      std::uint32_t flags;
      std::memcpy(&flags, msg.data(), 4);
      more_to_come = (flags & kMoreToCome) != 0;
      // The four checksum bytes trail the sections and must not be parsed as one.
      std::size_t end = msg.size() - ((flags & kChecksumPresent) ? 4 : 0);
      std::size_t pos = 4;
      const std::uint8_t* body_ptr = nullptr;
      std::size_t body_len = 0;
      std::vector<Sequence> seqs;
      bool bad = false;
      while (pos < end && !bad) {
        std::uint8_t kind = msg[pos++];
        if (pos + 4 > end) {
          bad = true;
          break;
        }
        std::size_t size = static_cast<std::size_t>(ReadI32(msg.data() + pos));
        if (kind == 0) {
          // The pointer stays on the length field because that length is the first part of the
          // BSON document itself.
          body_ptr = msg.data() + pos;
          body_len = size;
          pos += size;
        } else if (kind == 1) {
          std::size_t sec_end = pos + size;
          std::size_t p = pos + 4;
          auto nul = std::find(msg.begin() + static_cast<long>(p), msg.begin() + static_cast<long>(sec_end), 0);
          Sequence s;
          s.identifier.assign(msg.begin() + static_cast<long>(p), nul);
          p = static_cast<std::size_t>(nul - msg.begin()) + 1;
          while (p + 4 <= sec_end) {
            std::size_t dl = static_cast<std::size_t>(ReadI32(msg.data() + p));
            // Five bytes is the smallest BSON document. A shorter length or one past the section
            // ends the sequence but keeps the documents before it.
            if (dl < 5 || p + dl > sec_end) break;
            s.docs.emplace_back(msg.data() + p, dl);
            p += dl;
          }
          seqs.push_back(std::move(s));
          pos = sec_end;
        } else {
          bad = true;
        }
        if (pos > end) bad = true;
      }
      bson_t body;
      if (bad || !body_ptr || !bson_init_static(&body, body_ptr, body_len)) break;
      std::string db;
      bson_iter_t it;
      // OP_MSG has no collection name in its framing; the database travels in the body as "$db".
      if (bson_iter_init_find(&it, &body, "$db") && BSON_ITER_HOLDS_UTF8(&it)) db = bson_iter_utf8(&it, nullptr);
      cmd.emplace(FirstKey(&body), db, MergeSequences(&body, seqs), conn->id);
    } else {
      break;  // an operation this stand-in does not speak
    }

    {
      std::lock_guard lk(mu_);
      log_.push_back(*cmd);
      cv_.notify_all();
    }
    auto answer = Answer(*cmd);
    if (!answer) break;  // scripted hang-up
    // The sender does not read a reply, as with unacknowledged writes, and a stray one would upset
    // the pairing of later replies. The command has still been logged and may have used up a
    // scripted entry.
    if (more_to_come) continue;

    std::vector<std::uint8_t> out;
    // 40 covers the larger framing: 16 header bytes and 20 of OP_REPLY fields make 36, while
    // OP_MSG needs 16 and 5.
    out.reserve(answer->size() + 40);
    PutI32(out, 0);  // length, filled in below
    PutI32(out, request_id + 1000000);
    // The driver pairs a reply with its request through this field.
    PutI32(out, request_id);
    if (op == kOpQuery) {
      PutI32(out, kOpReply);
      PutI32(out, 0);  // response flags
      PutI64(out, 0);  // cursor id
      PutI32(out, 0);  // starting from
      PutI32(out, 1);  // number returned
    } else {
      PutI32(out, kOpMsg);
      PutI32(out, 0);  // flag bits
      // Section kind 0: a single document follows as the body.
      out.push_back(0);
    }
    out.insert(out.end(), answer->begin(), answer->end());
    std::int32_t total = static_cast<std::int32_t>(out.size());
    std::memcpy(out.data(), &total, 4);
    if (!WriteFull(conn->fd, out)) break;
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  // The socket is shut down so the peer sees the end now, but its descriptor stays open until Stop
  // has joined this thread.
  std::lock_guard lk(mu_);
  conn->open = false;
}

// Takes mu_ itself, so the caller must have released it.
void MongoStandIn::WaitForStop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopping_; });
}

// The caller holds mu_. The oldest matching entry is moved out and erased; entries that do not
// match keep their place, so one command's script does not block another's.
std::optional<MongoStandIn::Scripted> MongoStandIn::TakeScripted(const ReceivedCommand& cmd) {
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    if (it->command == cmd.Name() && (!it->when || it->when(cmd))) {
      Scripted s = std::move(*it);
      script_.erase(it);
      return s;
    }
  }
  return std::nullopt;
}

// Chooses the reply for one command; nullopt tells Serve to end the connection without one.
std::optional<std::vector<std::uint8_t>> MongoStandIn::Answer(const ReceivedCommand& cmd) {
  if (store_) {
    std::optional<Scripted> scripted;
    {
      // The lock covers just the script lookup. The store may wait for a change below, and holding
      // mu_ that long would block other connections and the test.
      std::lock_guard lk(mu_);
      scripted = TakeScripted(cmd);
    }
    if (scripted) {
      if (scripted->stall) WaitForStop();
      // A stall entry has an empty reply too, so it ends here as a hang-up once the wait is over.
      if (scripted->reply.empty()) return std::nullopt;
      return std::move(scripted->reply);
    }
    if (auto stored = store_->Answer(cmd.Name(), cmd.Db(), cmd.Document(), options_.max_await)) return stored;
    // DefaultAnswer reads and changes the cursor sets, which mu_ guards.
    std::lock_guard lk(mu_);
    return DefaultAnswer(cmd, cmd.Connection());
  }
  std::unique_lock lk(mu_);
  auto scripted = TakeScripted(cmd);
  bool awaitable_more = false;
  std::int64_t cursor_id = cmd.Name() == "getMore" ? Int64Of(cmd.Document(), "getMore", 0) : 0;
  if (!scripted && cmd.Name() == "getMore") {
    awaitable_more = awaitable_.count(cursor_id) != 0;
    if (awaitable_more) {
      // An awaitData cursor: wait for a scripted batch as a server waits for
      // new data, up to the requested time.
      auto wait = std::chrono::milliseconds(Int64Of(cmd.Document(), "maxTimeMS", 1000));
      // The option caps the client's wish: maxTimeMS 5000 with a max_await of 200 ms waits 200 ms.
      wait = std::min(wait, options_.max_await);
      auto deadline = std::chrono::steady_clock::now() + wait;
      // Uses the same match as TakeScripted and keeps the lock on waking, so the entry that ended
      // the wait is still there to take. After a time-out the default answer returns an empty
      // batch with the cursor still open.
      cv_.wait_until(lk, deadline, [&] {
        if (stopping_) return true;
        return std::any_of(script_.begin(), script_.end(),
                           [&](const Scripted& s) { return s.command == cmd.Name() && (!s.when || s.when(cmd)); });
      });
      if (stopping_) return std::nullopt;
      scripted = TakeScripted(cmd);
    }
  }
  std::vector<std::uint8_t> reply;
  if (scripted) {
    if (scripted->stall) {
      // WaitForStop locks mu_ again, so it must be released first.
      lk.unlock();
      WaitForStop();
      return std::nullopt;
    }
    if (scripted->reply.empty()) return std::nullopt;
    // A scripted batch with id 0 ends the cursor. An error reply has no cursor id and reads as 0,
    // so it ends the cursor as well.
    if (cmd.Name() == "getMore" && CursorIdOf(scripted->reply) == 0) awaitable_.erase(cursor_id);
    if (IsChangeStreamAggregate(cmd)) {
      std::int64_t id = CursorIdOf(scripted->reply);
      // A scripted change stream cursor is registered like a default one, so its later getMores
      // wait for data.
      if (id != 0) awaitable_.insert(id);
    }
    reply = std::move(scripted->reply);
  } else if (cmd.Name() == "getMore" && open_cursors_.count(cursor_id) == 0) {
    // Reached by an unscripted getMore on a cursor that was not opened here or has ended.
    return FromJson(ErrorReply(43, "cursor id " + std::to_string(cursor_id) + " not found"));
  } else {
    reply = DefaultAnswer(cmd, cmd.Connection());
  }
  if (cmd.Name() == "find" || cmd.Name() == "aggregate" || cmd.Name() == "getMore") {
    // Tracks the cursors a client may continue. A scripted find with id 7 opens 7; a default
    // getMore on it replies with id 0 and closes it, and the next getMore on 7 gets error 43.
    std::int64_t id = CursorIdOf(reply);
    if (cmd.Name() == "getMore" && id != cursor_id) open_cursors_.erase(cursor_id);
    if (id != 0) open_cursors_.insert(id);
  }
  return reply;
}

std::vector<std::uint8_t> MongoStandIn::HelloAnswer(int connection) const {
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&b, "helloOk", true);
  BSON_APPEND_BOOL(&b, "ismaster", true);
  BSON_APPEND_BOOL(&b, "isWritablePrimary", true);
  // Storage implies a replica set because MongoDB offers change streams there and not on a
  // standalone server. The set lists this address as its single member, so a driver's discovery
  // finds no other host.
  if (options_.replica_set || options_.storage) {
    std::string host = HostPort();
    BSON_APPEND_UTF8(&b, "setName", "rs0");
    BSON_APPEND_INT32(&b, "setVersion", 1);
    bson_t hosts;
    bson_append_array_begin(&b, "hosts", -1, &hosts);
    BSON_APPEND_UTF8(&hosts, "0", host.c_str());
    bson_append_array_end(&b, &hosts);
    BSON_APPEND_UTF8(&b, "primary", host.c_str());
    BSON_APPEND_UTF8(&b, "me", host.c_str());
  }
  BSON_APPEND_INT32(&b, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(&b, "maxMessageSizeBytes", 48000000);
  BSON_APPEND_INT32(&b, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(
      &b, "localTime",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Drivers take this field as the sign that the server supports sessions; without it they send no
  // session ids.
  if (options_.sessions || options_.replica_set || options_.storage)
    BSON_APPEND_INT32(&b, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(&b, "connectionId", connection);
  BSON_APPEND_INT32(&b, "minWireVersion", 0);
  BSON_APPEND_INT32(&b, "maxWireVersion", 13);
  BSON_APPEND_DOUBLE(&b, "ok", 1.0);
  auto out = Bytes(&b);
  bson_destroy(&b);
  return out;
}

// Answers as an empty server would. The caller holds mu_, since change streams and killCursors
// alter the cursor sets.
std::vector<std::uint8_t> MongoStandIn::DefaultAnswer(const ReceivedCommand& cmd, int connection) {
  const std::string& name = cmd.Name();
  if (name == "hello" || name == "isMaster" || name == "ismaster") return HelloAnswer(connection);

  // A getMore names its collection under "collection"; an aggregate of a
  // whole database (a number in place of the collection) answers as
  // "$cmd.aggregate".
  std::string coll = name == "getMore" ? TextOf(cmd.Document(), "collection") : cmd.Collection();
  std::string ns = cmd.Db() + "." + (coll.empty() ? "$cmd.aggregate" : coll);
  if (name == "find") return FromJson(CursorReply(ns, {}));
  if (name == "aggregate") {
    if (IsChangeStreamAggregate(cmd)) {
      if (options_.refuse_change_streams)
        return FromJson(ErrorReply(40573, "The $changeStream stage is only supported on replica sets"));
      if (options_.close_change_streams) return FromJson(CursorReply(ns, {}));
      std::int64_t id = ++next_cursor_id_;
      // Marks the cursor as one whose getMores wait for data; Answer adds the same id to the open
      // cursors from the reply.
      awaitable_.insert(id);
      return FromJson(CursorReply(ns, {}, id));
    }
    return FromJson(CursorReply(ns, {}));
  }
  if (name == "getMore") {
    std::int64_t id = Int64Of(cmd.Document(), "getMore", 0);
    // A change stream goes on with an empty batch under its own id; other cursors end with id 0.
    bool keep = awaitable_.count(id) != 0;
    return FromJson(CursorReply(ns, {}, keep ? id : 0, false));
  }
  if (name == "insert") {
    bson_iter_t it, docs;
    int n = 0;
    // Counts the documents without keeping them. Those sent as a sequence are included, because
    // Serve has merged them into the array.
    if (bson_iter_init_find(&it, cmd.Document(), "documents") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &docs))
      while (bson_iter_next(&docs)) ++n;
    return FromJson("{\"n\": " + std::to_string(n) + ", \"ok\": 1.0}");
  }
  if (name == "killCursors") {
    bson_iter_t it, ids;
    if (bson_iter_init_find(&it, cmd.Document(), "cursors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &ids))
      while (bson_iter_next(&ids)) {
        // Removed from both sets, so an unscripted getMore on a killed cursor gets error 43.
        awaitable_.erase(bson_iter_as_int64(&ids));
        open_cursors_.erase(bson_iter_as_int64(&ids));
      }
    return FromJson(R"({"ok": 1.0})");
  }
  if (name == "update") return FromJson(R"({"n": 0, "nModified": 0, "ok": 1.0})");
  if (name == "delete" || name == "count") return FromJson(R"({"n": 0, "ok": 1.0})");
  if (name == "findAndModify")
    return FromJson(R"({"lastErrorObject": {"n": 0, "updatedExisting": false}, "value": null, "ok": 1.0})");
  if (name == "createIndexes")
    return FromJson(
        R"({"createdCollectionAutomatically": false, "numIndexesBefore": 1, "numIndexesAfter": 2, "ok": 1.0})");
  if (name == "buildInfo" || name == "buildinfo")
    return FromJson(R"({"version": "5.0.0", "versionArray": [5, 0, 0, 0], "ok": 1.0})");
  // Commands not handled above succeed with a bare ok, so housekeeping such as ping needs no
  // script.
  return FromJson(R"({"ok": 1.0})");
}

}  // namespace tovane::testing
