/*
 * Gives each new logger a sink to write to, derives children by copying the parent, and reads an
 * event's level from its type name.
 */
#include "eventlog/logger.hpp"

namespace tovane::eventlog {

namespace {
class NullSink final : public Sink {
 public:
  void Write(Level, std::string_view, std::string_view, const Fields&, const std::source_location&) override {}
  bool Writes(Level) const override { return false; }
};
}  // namespace

// The match is case-sensitive and only at the front: "WarnSlow" gives kWarn, "SlowWarn" throws.
Level LevelOf(std::string_view n) {
  if (n.starts_with("Debug")) return Level::kDebug;
  if (n.starts_with("Info")) return Level::kInfo;
  if (n.starts_with("Warn")) return Level::kWarn;
  if (n.starts_with("Error")) return Level::kError;
  throw std::logic_error("could not determine event level: " + std::string(n));
}

Logger::Logger() : sink_(std::make_shared<NullSink>()) {}
Logger::Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {
  // EmitOne dereferences sink_ without a check, so null is replaced here.
  if (!sink_) sink_ = std::make_shared<NullSink>();
}

Logger Logger::Module(std::string_view name) const {
  Logger l = *this;
  if (!name.empty()) l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return l;
}

Logger Logger::WithFields(Fields fields) const {
  Logger l = *this;
  // Parent fields stay first; a repeated name is appended, not replaced.
  for (auto& f : fields) l.fields_.push_back(std::move(f));
  return l;
}

}  // namespace tovane::eventlog
