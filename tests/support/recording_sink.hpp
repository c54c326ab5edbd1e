// A log sink that keeps every entry written through a logger, for tests that
// check what was logged. Thread-safe.
//
//   auto sink = std::make_shared<RecordingSink>();
//   eventlog::Logger logger(sink);
//   ...
//   EXPECT_EQ(sink->Count("ErrorGetRole"), 1u);
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/logger.hpp"

namespace tovane::testing_support {

class RecordingSink final : public eventlog::Sink {
 public:
  struct Entry {
    eventlog::Level level;
    std::string logger;
    std::string message;  // "profile/dal!ErrorGetRole"
    eventlog::Fields fields;
    std::uint_least32_t line = 0;  // the caller's source line

    // The field's value, or null when the entry has no such field.
    boost::json::value Field(std::string_view name) const {
      for (const auto& f : fields)
        if (f.name == name) return f.value;
      return nullptr;
    }
    bool Has(std::string_view name) const {
      for (const auto& f : fields)
        if (f.name == name) return true;
      return false;
    }
    // The field's text, or "" when it is missing or not a string.
    std::string Text(std::string_view name) const {
      const auto v = Field(name);
      return v.is_string() ? std::string(v.as_string()) : std::string();
    }
  };

  void Write(eventlog::Level level, std::string_view logger_name, std::string_view message,
             const eventlog::Fields& fields, const std::source_location& caller) override {
    std::lock_guard lk(mu_);
    entries_.push_back(Entry{level, std::string(logger_name), std::string(message), fields, caller.line()});
  }

  std::vector<Entry> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.message);
    return out;
  }
  // Entries whose message is `event`, or ends in "!" + `event`.
  std::vector<Entry> Named(std::string_view event) const {
    const std::string suffix = "!" + std::string(event);
    std::vector<Entry> out;
    for (const auto& e : Entries())
      if (e.message == event || e.message.ends_with(suffix)) out.push_back(e);
    return out;
  }
  std::size_t Count(std::string_view event) const { return Named(event).size(); }
  // The event names (after the "!") in the order written.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.message.substr(e.message.find('!') + 1));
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

}  // namespace tovane::testing_support
