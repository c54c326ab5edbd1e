// libFuzzer target for the event-frame writer of the event streams: for any
// text, the frame is data lines only ("data: " and no CR or LF inside), then
// one blank line that ends the event, so no byte of the text can start a
// field, a comment or an event of its own. The data lines joined with LF give
// back the text with its line breaks as LF; a JSON text carried so reads back
// as the same value, and its compact form is a single data line.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/event_queue.hpp"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// The text with CRLF and CR turned into LF.
std::string LineBreaksAsLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads a frame as an event-stream reader does; the joined data, and checks
// that nothing else is in it. `lines` counts its data lines.
std::string ReadFrame(std::string_view frame, std::size_t& lines) {
  Require(frame.size() >= 2 && frame.substr(frame.size() - 2) == "\n\n");
  Require(frame.find('\r') == std::string_view::npos);
  std::string_view body = frame.substr(0, frame.size() - 1);  // every line ends with LF
  std::string data;
  lines = 0;
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    Require(end != std::string_view::npos);
    std::string_view line = body.substr(0, end);
    Require(line.substr(0, 6) == "data: ");  // never a blank line, comment or other field
    if (lines++ > 0) data.push_back('\n');
    data.append(line.substr(6));
    body.remove_prefix(end + 1);
  }
  Require(lines >= 1);
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string frame = tovane::DataFrame(text);
  std::size_t lines = 0;
  Require(ReadFrame(frame, lines) == LineBreaksAsLf(text));

  // The queued record's frame is the same writer's.
  auto shared = std::make_shared<const std::string>(text);
  tovane::Frame queued = tovane::FrameOf(shared);
  Require(queued.json == shared && queued.bytes && *queued.bytes == frame);

  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return 0;
  // A JSON text reads back whole: the same value from the joined data lines.
  // Compared by their serialized forms, which are equal exactly when the
  // values are, NaN included: Boost.JSON reads a zero with a huge exponent
  // ("0e887") as NaN, which no value equals.
  boost::json::value back = boost::json::parse(ReadFrame(frame, lines), ec);
  Require(!ec && boost::json::serialize(back) == boost::json::serialize(value));
  // Compact JSON is one data line.
  const std::string compact = boost::json::serialize(value);
  const std::string one = tovane::DataFrame(compact);
  Require(one == "data: " + compact + "\n\n");
  Require(ReadFrame(one, lines) == compact && lines == 1);
  return 0;
}
