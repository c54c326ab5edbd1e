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
// Handlers find out whether the writer streams with dynamic_cast; a writer
// that is not a StreamingWriter (a BufferedResponse) cannot. One request's
// task only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "http/plain.hpp"

namespace tovane::http {

class StreamingWriter : public ResponseWriter {
 public:
  // Sends the head (once) and the pending body bytes. An error when the client
  // has gone; every later Write() and Flush() then fails too.
  virtual boost::asio::awaitable<Status> Flush() = 0;
  // Whether the status line and headers are on the wire.
  virtual bool Flushed() const = 0;
};

}  // namespace tovane::http
