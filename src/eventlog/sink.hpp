// The two presets of the structured logger underneath the typed-event logger.
//
// Production: one JSON object a line,
//   {"level":"info","ts":<Unix seconds, fractional>,"logger":"<name, if any>",
//    "caller":"<file>:<line>","msg":"<message>", <base fields>, <With fields>,
//    <event fields>, "stacktrace":"<frames, for error entries>"}
// Per-request entries (expected outcomes and every-entry records such as the
// access log) carry no base fields and no stack trace, so a refused request
// costs two short lines.
// Debug entries are dropped. Entries are limited per level and message:
// within one second of the first such entry the first 100 are written; the
// rest are only counted, and once the second is over one summary line says
// how many were held back:
//   {"level":"warn",...,"msg":"tovane/eventlog!WarnSuppressed", <base fields>,
//    "Event":"<message>","EventLevel":"<level>","Suppressed":N,"Written":100,
//    "WindowSeconds":1}
// (written by the next entry after the second, or when the sink is
// destroyed). Entries whose record asks for every entry (the access log) are
// neither limited nor counted.
//
// Development: one console line an entry, fields separated by tabs:
//   <ISO 8601 local time with milliseconds and offset> <LEVEL> <name, if any>
//   <caller> <message> <JSON object of the fields, if any>
// followed, for error entries, by the stack trace lines. Every level is
// written and nothing is limited.
//
// Both presets leave the stack trace out of expected entries (refusals,
// missing documents: see EntryTraits).
//
// Both write each entry with one write(2) on the given descriptor, under a
// mutex, so entries from concurrent threads never interleave. The sink does
// not own the descriptor. The caller is the Emit call site: its path below
// src/ (or its folder and file name) and its line. Sinks are thread-safe.
// Fields are written as given: keeping secrets out of them is the emitter's duty.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "eventlog/logger.hpp"

namespace tovane::eventlog {

// The wall clock read for entry times and for the sampling windows.
using Clock = std::function<std::chrono::system_clock::time_point()>;

std::shared_ptr<Sink> MakeProductionSink(int fd, Fields base, Clock clock = {});
std::shared_ptr<Sink> MakeDevelopmentSink(int fd, Fields base, Clock clock = {});

// The sampling rule of the production preset.
inline constexpr int kSampleFirst = 100;
inline constexpr std::string_view kSuppressedMessage = "tovane/eventlog!WarnSuppressed";

// "<file>:<line>" as entries show the call site: the path below the last
// "/src/" folder, else the last folder and the file name.
std::string CallerText(std::string_view file, std::uint_least32_t line);
std::string CallerText(const std::source_location& where);

}  // namespace tovane::eventlog
