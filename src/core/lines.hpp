// Diagnostic lines: one line at a time, written whole to one sink. By default
// the sink is standard output (one locked write and a flush per line, or per
// batch of a BatchedThread's lines, so the lines of concurrent requests never
// interleave); tests install their own.
// Safe from any thread; SetSink is meant for test set-up, while no line is
// being written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace tovane::lines {

// Receives one complete line, its line feed included.
using Sink = std::function<void(std::string_view)>;

// `line` with its control characters escaped (text::EscapeControls) and a
// line feed, so a value inside the line cannot start a line of its own.
void Write(std::string_view line);

// `line` as it is, and a line feed: for lines whose control bytes are meant
// (terminal colours); the caller escapes any value it puts inside.
void WriteVerbatim(std::string_view line);

// Replaces the sink; nullptr restores standard output.
void SetSink(Sink sink);

// While one lives, the lines its thread writes to standard output are kept
// in a buffer of that thread and written out together (one locked write),
// so a busy thread (the server's I/O threads) takes no lock others wait for
// per line, and what it writes while serving one answer costs one write for
// each descriptor it went to. The buffer is written out once it
// holds kBatchBytes (at once, then, for a longer line), after at most about
// kBatchDelay (by a background thread, or by the thread itself when it was
// given a wake: see below), when the BatchedThread ends and whenever the
// thread asks (WriteOutBatch);
// lines of one thread keep their order, and lines are never cut. An
// installed sink still receives every line at once. Create and destroy on
// the same thread; nested ones change nothing.
inline constexpr std::size_t kBatchBytes = 16 * 1024;
inline constexpr std::chrono::milliseconds kBatchDelay{50};

struct ThreadLines;

// For a thread while it batches: adds `text` (whole lines) for descriptor
// `fd` to its batch, written out as above (descriptor 1 is standard output,
// in order with the thread's lines), or at once with all that came before it
// when `write_out`. False, and nothing done, when the calling thread does not
// batch. The descriptor must stay open until the thread's BatchedThread ends.
bool AppendToBatch(int fd, std::string_view text, bool write_out = false);

// Writes out the calling thread's batch now (nothing when it does not batch
// or holds nothing): what a thread wrote before it answers a client is out
// before the answer.
void WriteOutBatch();
// Whether the calling thread batches and its batch holds lines not yet
// written out.
bool BatchHolds();

// Called on the batching thread when a line goes into its empty batch: the
// thread then calls WriteOutBatch() itself within about kBatchDelay (an
// event loop arms a timer), and no background thread writes for it.
using Wake = std::function<void()>;

class BatchedThread {
 public:
  BatchedThread();
  explicit BatchedThread(Wake wake);
  ~BatchedThread();
  BatchedThread(const BatchedThread&) = delete;
  BatchedThread& operator=(const BatchedThread&) = delete;

 private:
  ThreadLines* lines_ = nullptr;  // null when an outer one batches
};

}  // namespace tovane::lines
