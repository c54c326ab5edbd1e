// Diagnostic lines: one line at a time, written whole to one sink. By default
// the sink is standard output (one locked write and a flush per line, so the
// lines of concurrent requests never interleave); tests install their own.
// Safe from any thread; SetSink is meant for test set-up, while no line is
// being written.
#pragma once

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

}  // namespace tovane::lines
