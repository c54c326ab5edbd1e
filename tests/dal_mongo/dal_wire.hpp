// Shared pieces of the Mongo ticket store's wire tests: a fixture with a
// stand-in server and an event capture, and readers for recorded commands.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "dal/mongo/mongo_dal.hpp"
#include "mongo_standin/event_capture.hpp"
#include "mongo_standin/standin.hpp"

namespace tovane::dal::wire {

using namespace std::chrono_literals;
using tovane::testing::CanonicalJson;
using tovane::testing::MongoStandIn;
using tovane::testing::ReceivedCommand;

// The text at a dotted path of a recorded command ("" when missing).
inline std::string TextAt(const ReceivedCommand& c, const char* path) {
  bson_iter_t it, found;
  if (bson_iter_init(&it, c.Document()) && bson_iter_find_descendant(&it, path, &found) && BSON_ITER_HOLDS_UTF8(&found))
    return bson_iter_utf8(&found, nullptr);
  return {};
}

// The datetime (ms) at a dotted path, or -1 when there is none.
inline std::int64_t DateAt(const ReceivedCommand& c, const char* path) {
  bson_iter_t it, found;
  if (bson_iter_init(&it, c.Document()) && bson_iter_find_descendant(&it, path, &found) &&
      BSON_ITER_HOLDS_DATE_TIME(&found))
    return bson_iter_date_time(&found);
  return -1;
}

inline std::string DateJson(std::int64_t ms) { return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + "\"}}"; }

// Matches commands on one collection (getMore names it under "collection").
inline MongoStandIn::Predicate On(std::string collection) {
  return [collection](const ReceivedCommand& c) {
    if (c.Name() == "getMore") return c.Relaxed("collection") == "\"" + collection + "\"";
    return c.Collection() == collection;
  };
}

class DalWire : public ::testing::Test {
 protected:
  std::unique_ptr<MongoDAL> Open(bool watch = false) {
    MongoDALSettings s;
    s.watch_changes = watch;
    s.watch_await = 50ms;
    s.watch_retry_initial = 10ms;
    s.watch_retry_max = 50ms;
    auto d = MongoDAL::New(ctx_, server_.Uri(), "support", eventlog::Logger(events_), s);
    if (!d.ok()) {
      ADD_FAILURE() << "New failed: " << d.error().message;
      return nullptr;
    }
    return std::move(*d);
  }
  std::vector<ReceivedCommand> Sent(std::string_view name) { return server_.Commands(name); }

  MongoStandIn server_;
  std::shared_ptr<tovane::testing::EventCapture> events_ = std::make_shared<tovane::testing::EventCapture>();
  Context ctx_ = Context::Background();
};

}  // namespace tovane::dal::wire
