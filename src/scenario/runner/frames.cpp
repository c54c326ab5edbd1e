/*
 * Cuts a byte stream into frames at blank lines. FrameScanner appends arriving bytes to a buffer,
 * and Drain calls SplitFrame on it repeatedly, removing the consumed bytes and passing tokens to
 * the callback. An error, a refusing callback or the end of the stream stops the scanner for good.
 */
#include "scenario/runner/frames.hpp"

namespace tovane::client {

Separator containsDoubleNewline(std::string_view b) {
  static constexpr std::string_view kSeps[] = {"\r\r", "\n\n", "\r\n\n", "\n\r\n", "\r\n\r\n"};
  Separator best;
  for (std::string_view sep : kSeps) {
    auto p = b.find(sep);
    if (p == std::string_view::npos) continue;
    // The earliest match wins. In "a\r\n\r\nb" the four-byte form matches at 1 and "\n\r\n" at 2,
    // so the whole separator is taken.
    if (best.position < 0 || static_cast<long>(p) < best.position) {
      best.position = static_cast<long>(p);
      best.length = sep.size() == 4 ? 4 : sep.size() == 3 ? 3 : 2;
    }
  }
  return best;
}

SplitResult SplitFrame(std::string_view data, bool atEOF) {
  if (atEOF && data.empty()) return {};
  // A keep-alive comment at the head of the buffer is consumed once it is
  // complete; a comment after a data frame waits until that frame is out.
  if (data.find(":ping") != std::string_view::npos && !data.empty() && data.front() == ':') {
    Separator sep = containsDoubleNewline(data);
    if (sep.position >= 0) return {static_cast<std::size_t>(sep.position) + sep.length, std::nullopt, std::nullopt};
    if (atEOF) return {data.size(), std::nullopt, std::nullopt};
    return {};
  }
  if (data.size() <= 6) return {0, std::nullopt, "got bad body: " + std::string(data)};
  Separator sep = containsDoubleNewline(data);
  if (sep.position >= 0) {
    std::size_t end = static_cast<std::size_t>(sep.position);
    std::size_t advance = end + sep.length;
    if (end < 6) return {advance, std::nullopt, std::nullopt};  // shorter than its prefix
    // For "data: hi\n\n" the separator is at 8, so the token is the 2 bytes from offset 6, "hi",
    // and 10 bytes are consumed.
    return {advance, std::string(data.substr(6, end - 6)), std::nullopt};
  }
  if (atEOF) return {data.size(), std::string(data), std::nullopt};
  return {};
}

bool FrameScanner::Drain(bool atEOF) {
  while (!stopped_) {
    if (buf_.empty() && !atEOF) return true;
    SplitResult r = SplitFrame(buf_, atEOF);
    if (r.error) {
      err_ = r.error;
      stopped_ = true;
      return false;
    }
    if (r.advance > buf_.size()) r.advance = buf_.size();
    buf_.erase(0, r.advance);
    if (r.token) {
      if (!on_token_(std::move(*r.token))) {
        stopped_ = true;
        return false;
      }
      continue;
    }
    // Bytes were consumed without a token, as for a keep-alive, so the rest of the buffer may
    // already hold a frame.
    if (r.advance > 0) continue;
    // More data is needed.
    if (atEOF) {
      stopped_ = true;
      return false;
    }
    // Bounds the memory one unfinished frame can take.
    if (buf_.size() >= kMaxTokenSize) {
      err_ = kTokenTooLong;
      stopped_ = true;
      return false;
    }
    return true;
  }
  return false;
}

bool FrameScanner::Feed(std::string_view bytes) {
  if (stopped_) return false;
  buf_.append(bytes);
  return Drain(false);
}

void FrameScanner::Finish() {
  if (!stopped_) Drain(true);
  stopped_ = true;
}

}  // namespace tovane::client
