#include "core/lines.hpp"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace tovane::lines {

namespace {

void ToStandardOutput(std::string_view text) {
  flockfile(stdout);
  fwrite_unlocked(text.data(), 1, text.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

// The whole text, carrying on after a partial write; a failing descriptor
// has nowhere to report to.
void WriteToDescriptor(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex sink_mu;
std::shared_ptr<const Sink> installed;  // null: standard output
std::atomic<bool> has_sink{false};      // whether `installed` is set

}  // namespace

// ---- batches of a thread's lines to standard output ------------------------

struct ThreadLines {
  std::mutex mu;                                   // the owning thread's and the flusher's
  std::string text;                                // for standard output
  std::vector<std::pair<int, std::string>> other;  // for other descriptors, by descriptor
  std::size_t bytes = 0;
  Wake wake;  // empty: the background thread writes the batch out

  std::string& For(int fd) {
    if (fd == 1) return text;
    for (auto& [d, t] : other)
      if (d == fd) return t;
    return other.emplace_back(fd, std::string()).second;
  }

  void WriteOutLocked() {
    if (bytes == 0) return;
    if (!text.empty()) ToStandardOutput(text);
    Drop(text);
    for (auto& [fd, t] : other) {
      WriteToDescriptor(fd, t);
      Drop(t);
    }
    bytes = 0;
  }

 private:
  static void Drop(std::string& t) {
    t.clear();
    if (t.capacity() > 4 * kBatchBytes) t.shrink_to_fit();
  }
};

namespace {

// The buffers of the threads that batch, and the thread that writes out what
// has waited for kBatchDelay.
class Batches {
 public:
  ~Batches() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    std::lock_guard lk(mu_);
    for (ThreadLines* b : buffers_) {
      std::lock_guard blk(b->mu);
      b->WriteOutLocked();
    }
  }

  // A batch with a wake is written out by its own thread; the background
  // thread starts with the first batch that has none.
  void Add(ThreadLines* b) {
    std::lock_guard lk(mu_);
    buffers_.push_back(b);
    if (!b->wake && !flusher_.joinable() && !stop_) flusher_ = std::thread([this] { Run(); });
  }

  void Remove(ThreadLines* b) {
    std::lock_guard lk(mu_);
    std::erase(buffers_, b);
    std::lock_guard blk(b->mu);
    b->WriteOutLocked();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, kBatchDelay);
      for (ThreadLines* b : buffers_) {
        if (b->wake) continue;
        std::lock_guard blk(b->mu);
        b->WriteOutLocked();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ThreadLines*> buffers_;
  std::thread flusher_;
  bool stop_ = false;
};

Batches& AllBatches() {
  static Batches batches;
  return batches;
}

thread_local ThreadLines* batching = nullptr;  // the calling thread's, while it batches

// `line` ends with its line feed.
void Deliver(std::string_view line) {
  if (has_sink.load(std::memory_order_acquire)) {
    std::shared_ptr<const Sink> sink;
    {
      std::lock_guard lk(sink_mu);
      sink = installed;
    }
    if (sink) return (*sink)(line);
  }
  if (!AppendToBatch(1, line)) ToStandardOutput(line);
}

}  // namespace

bool AppendToBatch(int fd, std::string_view text, bool write_out) {
  ThreadLines* b = batching;
  if (!b) return false;
  std::lock_guard lk(b->mu);
  const bool was_empty = b->bytes == 0;
  b->For(fd).append(text);
  b->bytes += text.size();
  if (write_out || b->bytes >= kBatchBytes)
    b->WriteOutLocked();
  else if (was_empty && b->wake)
    b->wake();
  return true;
}

bool BatchHolds() {
  ThreadLines* b = batching;
  if (!b) return false;
  std::lock_guard lk(b->mu);
  return b->bytes > 0;
}

void WriteOutBatch() {
  ThreadLines* b = batching;
  if (!b) return;
  std::lock_guard lk(b->mu);
  b->WriteOutLocked();
}

namespace {

// A line is built in a buffer of its thread, reused from line to line (a
// sink that writes a line of its own meanwhile gets a fresh one); a buffer
// grown by a very long line gives its room back.
template <class Fill>
void BuildAndDeliver(Fill fill) {
  constexpr std::size_t kKeptRoom = 16 * 1024;
  thread_local std::string buffer;
  thread_local bool in_use = false;
  if (in_use) {
    std::string own;
    fill(own);
    own.push_back('\n');
    return Deliver(own);
  }
  in_use = true;
  buffer.clear();
  fill(buffer);
  buffer.push_back('\n');
  Deliver(buffer);
  if (buffer.capacity() > kKeptRoom) std::string().swap(buffer);
  in_use = false;
}

}  // namespace

void Write(std::string_view line) {
  BuildAndDeliver([line](std::string& out) { text::AppendEscapedControls(out, line); });
}

void WriteVerbatim(std::string_view line) {
  BuildAndDeliver([line](std::string& out) { out.append(line); });
}

void SetSink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lk(sink_mu);
  has_sink.store(next != nullptr, std::memory_order_release);
  installed = std::move(next);
}

BatchedThread::BatchedThread() : BatchedThread(Wake()) {}

BatchedThread::BatchedThread(Wake wake) {
  if (batching) return;  // an outer one batches already
  lines_ = new ThreadLines;
  lines_->wake = std::move(wake);
  AllBatches().Add(lines_);
  batching = lines_;
}

BatchedThread::~BatchedThread() {
  if (!lines_) return;
  batching = nullptr;
  AllBatches().Remove(lines_);
  delete lines_;
}

}  // namespace tovane::lines
