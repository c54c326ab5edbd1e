/*
 * Tests the event-stream reader in layers: finding a blank-line separator, cutting one frame from
 * a buffer, then scanning frames out of chunks. SplitFrame returns how many bytes to consume along
 * with a token, an error or neither; no advance and neither of them means that more input is
 * needed. FrameScanner hands tokens to a callback as chunks are fed, and the tests read its error
 * after Finish.
 */
#include "scenario/runner/frames.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovane::client {
namespace {

TEST(ContainsDoubleNewline, FindsTheEarliestOfTheFiveSeparators) {
  // Position is -1 when there is no separator, and the length is then not compared. In the "data:
  // a" case the CR is at 7 and the inner LF LF at 8, so the earlier three-byte match wins.
  struct Case {
    std::string in;
    long pos;
    std::size_t len;
  } cases[] = {
      {"abc", -1, 0},
      {"a\n\nb", 1, 2},
      {"a\r\rb", 1, 2},
      {"a\r\n\r\nb", 1, 4},
      {"a\r\n\nb", 1, 3},
      {"a\n\r\nb", 1, 3},
      {"data: a\r\n\n\r\n\r\n", 7, 3},  // CR LF LF comes before the LF LF inside it
      {"x\n\n\r\n\r\n", 1, 2},
  };
  for (const auto& c : cases) {
    Separator s = containsDoubleNewline(c.in);
    EXPECT_EQ(s.position, c.pos) << c.in;
    if (c.pos >= 0) EXPECT_EQ(s.length, c.len) << c.in;
  }
}

TEST(SplitFrame, CutsTheValueOutOfADataFrame) {
  // The advance covers prefix, value and separator: "data: X" with LF LF is 6 + 1 + 2 = 9. A
  // keep-alive, or a separator found within the first six bytes, is consumed without a token. A
  // bare "data: " is an error even before the end of input.
  struct Case {
    std::string in;
    bool atEOF;
    std::size_t advance;
    std::optional<std::string> token;
    std::optional<std::string> error;
  } cases[] = {
      {"data: X\n\n", false, 9, "X", std::nullopt},
      {"data: X\r\n\r\n", false, 11, "X", std::nullopt},
      {"data: a\r\n\n\r\n\r\n", false, 10, "a", std::nullopt},
      {"data: ", false, 0, std::nullopt, "got bad body: data: "},
      {"data: {\"a\":1}", false, 0, std::nullopt, std::nullopt},       // waits for the blank line
      {"data: {\"a\":1}", true, 13, "data: {\"a\":1}", std::nullopt},  // last frame, prefix kept
      {"", true, 0, std::nullopt, std::nullopt},
      {":ping\n\ndata: X\n\n", false, 7, std::nullopt, std::nullopt},  // keep-alive consumed
      {":ping\n", false, 0, std::nullopt, std::nullopt},               // incomplete keep-alive
      {"ab\n\ncdefgh", false, 4, std::nullopt, std::nullopt},          // separator inside the prefix
  };
  for (const auto& c : cases) {
    SplitResult r = SplitFrame(c.in, c.atEOF);
    EXPECT_EQ(r.advance, c.advance) << c.in;
    // Compared as optionals, so a missing token is not the same as an empty one.
    EXPECT_EQ(r.token, c.token) << c.in;
    EXPECT_EQ(r.error, c.error) << c.in;
  }
}

// Stops feeding once Feed returns false, but still calls Finish before reading the error. `err` is
// overwritten on each call, so a test can reuse it.
std::vector<std::string> ScanAll(const std::vector<std::string>& chunks, std::optional<std::string>* err) {
  std::vector<std::string> tokens;
  FrameScanner s([&](std::string t) {
    tokens.push_back(std::move(t));
    return true;
  });
  for (const auto& c : chunks)
    if (!s.Feed(c)) break;
  s.Finish();
  *err = s.Err();
  return tokens;
}

TEST(FrameScanner, KeepAlivesDoNotStopTheFramesThatFollow) {
  std::optional<std::string> err;
  // The last chunk holds a ping and a frame together, so after dropping the ping the scanner must
  // go on within the same buffer.
  auto tokens = ScanAll({"data: {\"n\":1}\n\n", ":ping\n\n", ":ping\n\ndata: {\"n\":2}\n\n"}, &err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(tokens, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
}

TEST(FrameScanner, FramesSplitAcrossReadsAreJoined) {
  std::optional<std::string> err;
  // The second cut falls between the two newlines of the separator, so neither chunk contains a
  // whole one.
  auto tokens = ScanAll({"data: {\"message\":", "\"test\"}\n", "\ndata: two\n\n"}, &err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(tokens, (std::vector<std::string>{"{\"message\":\"test\"}", "two"}));
}

TEST(FrameScanner, ReportsBadBodiesAndOverlongTokens) {
  std::optional<std::string> err;
  ScanAll({"data: "}, &err);
  EXPECT_EQ(err, std::optional<std::string>("got bad body: data: "));
  // The prefix takes the input past kMaxTokenSize while no separator has arrived.
  ScanAll({"data: " + std::string(kMaxTokenSize, 'x')}, &err);
  EXPECT_EQ(err, std::optional<std::string>(kTokenTooLong));
}

}  // namespace
}  // namespace tovane::client
