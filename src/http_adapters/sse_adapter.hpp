// SseWrapper: mounts an event stream (the ticket feed, a conversation) on a
// route. The DataEmitter is called on the request's task with the request
// context plus the entry "url" (the first `ticket` query value, or "") and
// returns the queue its producers send on, or nullptr to refuse the client
// (401 "no token"); an emitter that throws StreamRefused gets its status
// (429) with Retry-After. The status line and headers go out at once; then
// the adapter writes each value as one event:
//   a record  -> "data: <json>\n\n"
//   a frame   -> its bytes as they are (shared, never copied)
//   an error  -> "data: <message>\n\n" (one "data: " line per line of the
//                message), after which the stream ends
//   nothing   -> no bytes
// Once the headers are out, the handler returns: the stream's socket is
// handed over (StreamingWriter::HandOver) to the live streams of its I/O
// thread, each a small record (socket, queue, write in flight, ping time),
// and the request's coroutines, parser and buffers are freed; a HEAD request
// ends after the headers. Whatever is queued when the stream's thread gets to
// it goes out in one gather write. A ":ping\n\n" comment goes out after
// `ping_interval` (on the route's clock) without a write; the pings of all
// streams of an I/O thread come from one timer of that thread. Each I/O
// thread is also the delivery lane of its streams (the context carries it to
// the emitter under kLaneContextKey): the change feed hands it a change once,
// the thread offers it to each of its streams that subscribed, then writes
// them a slice per turn, so requests on its other connections are served in
// between. Values queued from other threads (a replay's pages) wake the
// stream's thread the same way, one hand-off for many streams. The stream
// ends when the request context ends (client gone,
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
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/event_queue.hpp"
#include "http/handler.hpp"

namespace tovane::http_adapters {

struct SseOptions {
  std::chrono::milliseconds ping_interval{10'000};
  const Clock* clock = &Clock::System();  // when a stream last wrote; must outlive the streams
};

http::Handler SseWrapper(DataEmitter emitter, SseOptions opts = {});

// Writes the ping frame and flushes it. Throws std::runtime_error when the
// write fails or the writer cannot stream ("streaming unsupported").
boost::asio::awaitable<void> SSEPing(http::ResponseWriter& w);

}  // namespace tovane::http_adapters
