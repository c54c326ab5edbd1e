// SseWrapper: mounts an event stream (the ticket feed, a conversation) on a
// route. The DataEmitter is called on the request's task with the request
// context plus the entry "url" (the first `ticket` query value, or "") and
// returns the queue its producers send on, or nullptr to refuse the client
// (401 "no token"). The adapter then writes each value as one event:
//   a record  -> "data: <json>\n\n"
//   an error  -> "data: <message>\n\n" (one "data: " line per line of the
//                message), after which the stream ends
//   nothing   -> no bytes
// flushing each frame at once, and a ":ping\n\n" comment after
// `ping_interval` without a value. No byte goes out before the first frame
// or ping. The stream ends when the request context ends (client gone,
// server stopping), after an error value, when the queue overflowed (the
// client fell behind), or on a fault; whatever ends it closes the queue, so
// producers blocked in Send() fail at once. A fault (a write to a client that
// has gone, a fault in the emitter) is printed as "sse tov err <what>" and
// ends the request without reaching the recovery middleware.
//
// The writer must be a StreamingWriter (the server's); any other gets 424
// "flushing is not allowed". The handler holds no per-request state; the
// emitter must be safe for concurrent calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/handler.hpp"
#include "core/event_queue.hpp"

namespace tovane::http_adapters {

struct SseOptions {
  std::chrono::milliseconds ping_interval{10'000};
};

http::Handler SseWrapper(DataEmitter emitter, SseOptions opts = {});

// Writes the ping frame and flushes it. Throws std::runtime_error when the
// write fails or the writer cannot stream ("streaming unsupported").
boost::asio::awaitable<void> SSEPing(http::ResponseWriter& w);

}  // namespace tovane::http_adapters
