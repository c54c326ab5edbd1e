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
// Handlers find out whether the writer streams with dynamic_cast; a writer
// that is not a StreamingWriter (a BufferedResponse) cannot. One request's
// task only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "http/plain.hpp"

namespace tovane::http {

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
};

}  // namespace tovane::http
