// The diagnostic line sink: escaping, the line feed, whole lines from
// concurrent writers, and the return to standard output.
#include "core/lines.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace tovane::lines {
namespace {

class LinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      got_.emplace_back(line);
    });
  }
  void TearDown() override { SetSink(nullptr); }

  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

TEST_F(LinesTest, WriteEscapesControlsAndEndsTheLine) {
  Write("dal0");
  Write("name a\nforged line\r\t\x01\x7f end");
  WriteVerbatim("\x1b[36mcoloured\x1b[0m");
  const std::vector<std::string> want = {
      "dal0\n",
      "name a\\nforged line\\r\\t\\x01\\x7f end\n",
      "\x1b[36mcoloured\x1b[0m\n",
  };
  EXPECT_EQ(Got(), want);
}

// Lines are built in a buffer the thread reuses: a long line, shorter ones
// after it and a line written from inside the sink must each arrive whole.
TEST(LinesBuffer, ReusedBufferKeepsEveryLineWhole) {
  std::vector<std::string> got;
  bool nested = false;
  SetSink([&](std::string_view line) {
    if (!nested && line.starts_with("outer")) {
      nested = true;
      Write("inner\x02");  // before the outer line is read
    }
    got.emplace_back(line);
  });
  const std::string long_line(40000, 'x');
  Write(long_line);
  Write("short\n");
  Write("outer line");
  WriteVerbatim("after");
  SetSink(nullptr);
  // The nested line is delivered first; the outer line, read after it, must
  // be as it was written.
  const std::vector<std::string> want = {long_line + "\n", "short\\n\n", "inner\\x02\n", "outer line\n", "after\n"};
  EXPECT_EQ(got, want);
}

TEST_F(LinesTest, ConcurrentWritersDeliverWholeLines) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Write("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  const auto got = Got();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : got) {
    EXPECT_EQ(line.rfind("writer ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(LinesStandardOutput, NullSinkRestoresStandardOutput) {
  std::string captured_by_sink;
  SetSink([&](std::string_view line) { captured_by_sink += line; });
  Write("to the sink");
  SetSink(nullptr);
  ::testing::internal::CaptureStdout();
  Write("to standard output\x02");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(captured_by_sink, "to the sink\n");
  EXPECT_EQ(out, "to standard output\\x02\n");
}

// Standard output sent to a file for one test, readable while it runs.
class StandardOutputFile {
 public:
  StandardOutputFile() {
    char name[] = "/tmp/tovane-lines-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~StandardOutputFile() {
    Restore();
    close(fd_);
    std::remove(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

std::string NumberedLines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Everything a batching thread wrote is out, in order, once it ends, and
// only then are its short lines sure to be; a long line goes out at once with
// what came before it.
TEST(LinesBatchedThread, ItsLinesAreAllOutInOrderWhenItEndsAndALongLineAtOnce) {
  StandardOutputFile out;
  const std::string long_line(kBatchBytes + 100, 'x');
  std::string after_long;
  std::thread writer([&] {
    BatchedThread batched;
    for (int i = 0; i < 1000; ++i) Write("line " + std::to_string(i));
    Write(long_line);
    after_long = out.Text();
    for (int i = 1000; i < 1010; ++i) Write("line " + std::to_string(i));
  });
  writer.join();
  const std::string all = out.Text();
  out.Restore();
  EXPECT_EQ(after_long, NumberedLines(0, 1000) + long_line + "\n");
  EXPECT_EQ(all, NumberedLines(0, 1000) + long_line + "\n" + NumberedLines(1000, 1010));
}

// A thread that wrote a line and then waits has it written out for it.
TEST(LinesBatchedThread, AnIdleThreadsLinesGoOutWithinTheDelay) {
  StandardOutputFile out;
  BatchedThread batched;
  BatchedThread nested;  // changes nothing
  Write("waiting\x01");
  const bool seen = testing_support::WaitUntil([&] { return out.Text() == "waiting\\x01\n"; });
  out.Restore();
  EXPECT_TRUE(seen) << out.Text();
}

// A thread given a wake writes its own batch out: the wake comes once per
// batch (when a line goes into an empty one), the background thread leaves
// that batch alone however long it waits, and the thread's own write-out and
// its end write everything in order.
TEST(LinesBatchedThread, AThreadWithAWakeWritesItsOwnBatchOut) {
  StandardOutputFile out;
  int wakes = 0;
  std::string after_wait, after_write_out;
  {
    BatchedThread others;  // another thread's batch keeps the background thread going
    std::thread writer([&] {
      BatchedThread batched([&] { ++wakes; });
      Write("one");
      Write("two");
      EXPECT_EQ(wakes, 1);
      std::this_thread::sleep_for(kBatchDelay * 4);
      after_wait = out.Text();
      WriteOutBatch();
      after_write_out = out.Text();
      Write("three");
      EXPECT_EQ(wakes, 2);
    });
    writer.join();
  }
  const std::string all = out.Text();
  out.Restore();
  EXPECT_EQ(after_wait, "");
  EXPECT_EQ(after_write_out, "one\ntwo\n");
  EXPECT_EQ(all, "one\ntwo\nthree\n");
}

// Many batching threads at once: every line whole, none lost.
TEST(LinesBatchedThread, ConcurrentBatchingThreadsLoseAndCutNothing) {
  StandardOutputFile out;
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      BatchedThread batched;
      for (int i = 0; i < kLines; ++i) Write("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  const std::string all = out.Text();
  out.Restore();
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0, count = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start, end - start);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "each thread's lines in order";
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// An installed sink is not batched: it has each line as it is written.
TEST(LinesBatchedThread, AnInstalledSinkReceivesEachLineAtOnce) {
  std::vector<std::string> got;
  SetSink([&](std::string_view line) { got.emplace_back(line); });
  {
    BatchedThread batched;
    Write("one");
    EXPECT_EQ(got, std::vector<std::string>{"one\n"});
  }
  SetSink(nullptr);
}

}  // namespace
}  // namespace tovane::lines
