// StreamingWriter: the server's response writer, which can also send what has
// been written so far while the handler goes on (event streams).
//
// The first Flush() sends the status line and the headers as they were when
// the status was set (200 when none was), in chunked transfer encoding, and
// every body byte written so far; each later Flush() sends the bytes written
// since. Bytes written after a flush wait for the next Flush() or the end of
// the handler, when the server finishes the response properly. A handler that
// never flushes gets its whole response sent with Content-Length afterwards.
//
// WriteFrames() sends the pending bytes and the given pieces in one gather
// write, as one chunk, without copying the pieces (shared event frames).
// Every write of the connection has the server's write time limit: a client
// that takes nothing for that long is disconnected and the write fails.
//
// HandOver() lets a long-lived response (an event stream) outlive its
// handler: once the head is on the wire, the connection's socket is handed to
// the caller as a HandedStream and the request's coroutines may end, freeing
// the request, its parser and buffers; the server keeps the connection
// (and the request context) until the HandedStream ends it.
//
// Handlers find out whether the writer streams with dynamic_cast; a writer
// that is not a StreamingWriter (a BufferedResponse) cannot. One request's
// task only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "http/plain.hpp"

namespace tovane::http {

// A response body written from callbacks on the connection's own I/O thread,
// after its handler has returned. Every call comes from that thread. A write
// has the server's write time limit like any other, but the connection keeps
// no timer for it: whoever writes checks its writes with WriteOverdue() (the
// live streams of a thread, from the one timer they share), and a client
// that took nothing for that long is disconnected and the write fails. The
// request's deadline is off as well, so a handed-over connection waits on
// nothing but its client.
class HandedStream {
 public:
  using Written = std::function<void(bool ok)>;
  virtual ~HandedStream() = default;
  // The connection's I/O thread.
  virtual boost::asio::any_io_executor Executor() = 0;
  // Sends `pieces` in one gather write (one chunk). True when the socket
  // took all of it at once: `done` is not called. Otherwise what was not
  // sent is copied and goes out in the background, and `done` runs on the
  // I/O thread when it completed (false: the client has gone, the connection
  // is closed). One write at a time; either way the pieces may go as soon as
  // this returns.
  virtual bool Write(std::span<const std::string_view> pieces, Written done) = 0;
  // Ends the response (its last chunk, unless the client has gone) and
  // closes the connection; nothing is written afterwards. The request context ends. The last chunk's write is
  // timed by the connection itself.
  virtual void End() = 0;
  // The server's write limit (zero or less: none).
  virtual std::chrono::milliseconds WriteLimit() const = 0;
  // When a Write() is in flight that started at least the write limit before
  // `now` (the steady clock's): disconnects the client (the write fails) and
  // returns true.
  virtual bool WriteOverdue(std::chrono::steady_clock::time_point now) = 0;
};

class StreamingWriter : public ResponseWriter {
 public:
  // Sends the head (once) and the pending body bytes. An error when the client
  // has gone; every later Write() and Flush() then fails too.
  virtual boost::asio::awaitable<Status> Flush() = 0;
  // Flush(), with `pieces` after the pending bytes. The pieces must stay
  // alive until the write completes.
  virtual boost::asio::awaitable<Status> WriteFrames(std::span<const std::string_view> pieces) = 0;
  // Whether the status line and headers are on the wire.
  virtual bool Flushed() const = 0;
  // After a successful Flush() with nothing pending: the connection's socket,
  // from now on written only through the result; the handler should return at
  // once. Null when the response cannot be handed over (not flushed, a HEAD
  // request, a failed write); the handler then goes on as before.
  virtual std::shared_ptr<HandedStream> HandOver() { return nullptr; }
};

}  // namespace tovane::http
