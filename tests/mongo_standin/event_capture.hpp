// EventCapture: a structured-log sink for tests that keeps every entry, so a
// test can assert which events a component emitted, on which logger and with
// which fields. Thread-safe.
#pragma once

#include <boost/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/logger.hpp"

namespace tovane::testing {

class EventCapture final : public eventlog::Sink {
 public:
  struct Entry {
    eventlog::Level level;
    std::string logger;
    std::string message;  // "tovane/dal/mongo!InfoPing"
    boost::json::object fields;
  };

  void Write(eventlog::Level level, std::string_view logger_name, std::string_view message,
             const eventlog::Fields& fields, const std::source_location&) override {
    Entry e{level, std::string(logger_name), std::string(message), {}};
    for (const auto& f : fields) e.fields[f.name] = f.value;
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(e));
  }

  std::vector<Entry> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Entries whose message ends in "!" + event.
  std::vector<Entry> Named(std::string_view event) const {
    std::vector<Entry> out;
    std::string suffix = "!" + std::string(event);
    for (auto& e : Entries())
      if (e.message.ends_with(suffix)) out.push_back(e);
    return out;
  }
  std::size_t Count(std::string_view event) const { return Named(event).size(); }
  // The event names (after the "!") in the order written.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : Entries()) out.push_back(e.message.substr(e.message.find('!') + 1));
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace tovane::testing
