// The diagnostic line sink: escaping, the line feed, whole lines from
// concurrent writers, and the return to standard output.
#include "core/lines.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tovane::lines
