// Keeps the diagnostic lines (core/lines) written while it lives, in order,
// each without its line feed; restores the standard-output sink when it
// goes. One at a time per process. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lines.hpp"

namespace tovane::testing_support {

class RecordingLines {
 public:
  RecordingLines() {
    lines::SetSink([kept = kept_](std::string_view line) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lk(kept->mu);
      kept->lines.emplace_back(line);
    });
  }
  ~RecordingLines() { lines::SetSink(nullptr); }
  RecordingLines(const RecordingLines&) = delete;
  RecordingLines& operator=(const RecordingLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(kept_->mu);
    return kept_->lines;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard lk(kept_->mu);
    return std::exchange(kept_->lines, {});
  }

 private:
  struct Kept {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace tovane::testing_support
