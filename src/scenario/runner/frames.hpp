// Reading an event stream frame by frame on the client side: the frame
// splitter, the blank-line finder and a scanner that applies the splitter to
// the bytes as they arrive. Pure functions and a single-threaded scanner.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovane::client {

// The first blank-line separator (CR CR, LF LF, CR LF LF, LF CR LF or
// CR LF CR LF) in `bytes`: its position and length, or position -1.
struct Separator {
  long position = -1;
  std::size_t length = 0;
};
Separator containsDoubleNewline(std::string_view bytes);

// What the splitter answers: how many bytes to consume, an optional token and
// an optional error (which stops the scanner).
struct SplitResult {
  std::size_t advance = 0;
  std::optional<std::string> token;
  std::optional<std::string> error;
};
// The event-stream frame splitter. Frames are "data: " + value + a blank line;
// the 6-byte prefix is skipped, keep-alive comments (":ping") are consumed
// without a token, a separator inside the prefix yields no token.
SplitResult SplitFrame(std::string_view data, bool atEOF);

inline constexpr std::size_t kMaxTokenSize = 65536;
inline constexpr const char* kTokenTooLong = "bufio.Scanner: token too long";

// Applies SplitFrame to a growing buffer and hands out tokens.
class FrameScanner {
 public:
  explicit FrameScanner(std::function<bool(std::string)> on_token) : on_token_(std::move(on_token)) {}
  // Adds bytes; false once the scanner stopped (error or the consumer quit).
  bool Feed(std::string_view bytes);
  // The end of the stream: yields what is left.
  void Finish();
  bool Stopped() const { return stopped_; }
  // The error that stopped the scanner (none at a clean end).
  const std::optional<std::string>& Err() const { return err_; }

 private:
  bool Drain(bool atEOF);
  std::function<bool(std::string)> on_token_;
  std::string buf_;
  bool stopped_ = false;
  std::optional<std::string> err_;
};

}  // namespace tovane::client
