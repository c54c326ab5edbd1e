// MongoStandIn: a small MongoDB server for tests of the Mongo adapters. It
// listens on a free loopback port, speaks the wire protocol libmongoc uses
// (a legacy OP_QUERY handshake answered with OP_REPLY, then OP_MSG with kind 0
// bodies and kind 1 document sequences), records every command it receives
// and answers from a script of reply documents, falling back to the answers
// of an empty database. Cursors behave as a server's do: a getMore names
// its namespace from the command's collection, and a getMore of a cursor
// that no reply left open (or that ended or was killed) fails with
// CursorNotFound (43) unless a reply for it is scripted.
//
// Ownership: the stand-in owns its listening socket, one thread for accepting
// and one thread per connection; the destructor (or Stop()) closes them all and
// joins the threads. Every public member is safe to call from any thread while
// the server runs. Predicates run on server threads under the stand-in's lock:
// keep them pure and quick.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovane::testing {

// One command as the stand-in received it: the body document with every
// document sequence of the message merged into it as an array under the
// sequence's identifier (so an insert carries its "documents" array).
class ReceivedCommand {
 public:
  ReceivedCommand(std::string name, std::string db, std::vector<std::uint8_t> bson, int connection);

  const std::string& Name() const { return name_; }
  const std::string& Db() const { return db_; }
  int Connection() const { return connection_; }
  // The text value of the first key ("tickets" for {find: "tickets"}), or "".
  std::string Collection() const;
  bool Has(std::string_view key) const;
  // Canonical extended JSON of the top-level value under `key` ("" when the
  // key is missing), or of the whole command when `key` is empty. Canonical
  // JSON keeps key order and BSON types, so equal texts mean equal values.
  std::string Canonical(std::string_view key = {}) const;
  // The same in relaxed extended JSON (easier to read in failure messages).
  std::string Relaxed(std::string_view key = {}) const;
  // A read-only view of the whole document, valid while this object lives.
  const bson_t* Document() const { return &view_; }

 private:
  std::string name_;
  std::string db_;
  std::vector<std::uint8_t> bytes_;
  bson_t view_{};
  int connection_ = 0;

 public:
  ReceivedCommand(const ReceivedCommand& o);
  ReceivedCommand& operator=(const ReceivedCommand& o);
};

// Canonical extended JSON of one JSON value written in (relaxed or canonical)
// extended JSON: the form to compare ReceivedCommand::Canonical with. A text
// that does not parse gives "<invalid JSON: ...>", which compares unequal.
std::string CanonicalJson(std::string_view json_value);

class MongoStandIn {
 public:
  struct Options {
    // Answer the handshake as the primary of replica set "rs0".
    bool replica_set = false;
    // Announce logical sessions (the driver then adds lsid to commands).
    bool sessions = false;
    // Upper bound of the wait of a getMore that asks for maxTimeMS while no
    // scripted reply is there for it.
    std::chrono::milliseconds max_await{2000};
    // Change streams opened without a scripted reply end at once (cursor id
    // 0), as on a server that keeps closing them.
    bool close_change_streams = false;
    // Keep data and answer from it as a whole server would (see
    // memory_store.hpp); scripted replies still come first. Meant with
    // replica_set, so that sessions and retryable writes are in play.
    bool storage = false;
    // Refuse every change stream (code 40573), as a server that is not a
    // replica set does.
    bool refuse_change_streams = false;
  };
  using Predicate = std::function<bool(const ReceivedCommand&)>;

  MongoStandIn();
  explicit MongoStandIn(Options options);
  ~MongoStandIn();
  MongoStandIn(const MongoStandIn&) = delete;
  MongoStandIn& operator=(const MongoStandIn&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string HostPort() const;
  // A connection URI for this server; `query` (without a leading "?" or "&")
  // is added to short timeouts that keep failing tests quick.
  std::string Uri(std::string_view query = {}) const;

  // Queues `reply` (extended JSON) for the next command named `command` for
  // which `when` holds. Replies for one command name are used in the order
  // they were queued. Throws std::invalid_argument when the JSON is bad.
  void Reply(std::string command, std::string_view reply_json, Predicate when = {});
  // Queues a hang-up: the matching command gets no answer and its connection
  // is closed, as when the server goes away.
  void Hangup(std::string command, Predicate when = {});
  // Queues a stall: the matching command gets no answer while its
  // connection stays open, as with a server that went away silently. The
  // connection is served again only when the stand-in stops.
  void Stall(std::string command, Predicate when = {});
  // How many queued replies and hang-ups have not been used yet.
  std::size_t PendingReplies() const;

  // Reply builders.
  static std::string CursorReply(std::string_view ns, const std::vector<std::string>& docs_json, std::int64_t id = 0,
                                 bool first_batch = true);
  static std::string ErrorReply(int code, std::string_view errmsg, const std::vector<std::string>& labels = {});

  // The commands received so far, in arrival order (handshakes included).
  std::vector<ReceivedCommand> Commands() const;
  std::vector<ReceivedCommand> Commands(std::string_view name) const;
  // Waits until `count` commands named `name` (and matching `when`) have been
  // received or `limit` passes; returns those received (maybe fewer).
  std::vector<ReceivedCommand> WaitForCommands(std::string_view name, std::size_t count,
                                               std::chrono::milliseconds limit, Predicate when = {}) const;
  // The first command named `name` matching `when`, waiting up to `limit`.
  std::optional<ReceivedCommand> WaitForCommand(std::string_view name, std::chrono::milliseconds limit,
                                                Predicate when = {}) const;
  void ClearCommands();

  // Connections accepted so far, and connections open now.
  std::size_t ConnectionsAccepted() const;
  std::size_t ConnectionsOpen() const;

  // Closes every connection and the listening socket; idempotent.
  void Stop();

 private:
  struct Scripted {
    std::string command;
    Predicate when;
    std::vector<std::uint8_t> reply;  // empty: hang up (or stall)
    bool stall = false;
  };
  struct Conn {
    int fd = -1;
    int id = 0;
    std::thread thread;
    bool open = true;
  };

  void AcceptLoop();
  void Serve(Conn* conn);
  // Answer for `cmd`; nullopt means hang up.
  std::optional<std::vector<std::uint8_t>> Answer(const ReceivedCommand& cmd);
  std::vector<std::uint8_t> DefaultAnswer(const ReceivedCommand& cmd, int connection);
  std::vector<std::uint8_t> HelloAnswer(int connection) const;
  // Both with the lock held.
  // Takes the first matching scripted entry.
  std::optional<Scripted> TakeScripted(const ReceivedCommand& cmd);
  void WaitForStop();  // without the lock held

  Options options_;
  std::unique_ptr<class MemoryStore> store_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Scripted> script_;
  std::vector<ReceivedCommand> log_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::int64_t next_cursor_id_ = 7000;
  std::set<std::int64_t> awaitable_;     // change-stream cursors kept open by getMore
  std::set<std::int64_t> open_cursors_;  // every cursor id a reply left open
  std::size_t accepted_ = 0;
};

}  // namespace tovane::testing
