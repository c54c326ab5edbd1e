#include "core/lines.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace tovane::lines {

namespace {

void ToStandardOutput(std::string_view line) {
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

std::mutex sink_mu;
std::shared_ptr<const Sink> installed;  // null: standard output

void Deliver(std::string line) {
  line.push_back('\n');
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lk(sink_mu);
    sink = installed;
  }
  if (sink) {
    (*sink)(line);
  } else {
    ToStandardOutput(line);
  }
}

}  // namespace

void Write(std::string_view line) { Deliver(text::EscapeControls(line)); }

void WriteVerbatim(std::string_view line) { Deliver(std::string(line)); }

void SetSink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lk(sink_mu);
  installed = std::move(next);
}

}  // namespace tovane::lines
