// Event records of the Mongo ticket store's change watching (beside the
// store's events in dal/events.hpp). Emitted on the store's "DAL" logger.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "dal/events.hpp"

namespace tovane::dal {

// The change stream of `Collection` could not be opened or broke off; the
// watcher opens it again after a pause, resuming after the last change read.
struct ErrorWatchChanges {
  static constexpr std::string_view kComponent = kDalComponent;
  Error Err;
  std::string Collection;
};
BOOST_DESCRIBE_STRUCT(ErrorWatchChanges, (), (Err, Collection))

// A change of `Collection` could not be decoded into a record; it was skipped.
struct ErrorDecodeChange {
  static constexpr std::string_view kComponent = kDalComponent;
  Error Err;
  std::string Collection;
};
BOOST_DESCRIBE_STRUCT(ErrorDecodeChange, (), (Err, Collection))

// Changes of `Collection` may have been missed (`Reason`); the live
// subscriptions of that collection were ended (`Ended` of them), so their
// viewers read again from the store.
struct ErrorChangesMissed {
  static constexpr std::string_view kComponent = kDalComponent;
  std::string Reason;
  std::string Collection;
  std::int64_t Ended = 0;
};
BOOST_DESCRIBE_STRUCT(ErrorChangesMissed, (), (Reason, Collection, Ended))

// The change stream of `Collection` is open again after a failure;
// `Resumed` tells whether it continues after the last change read.
struct InfoWatchReopened {
  static constexpr std::string_view kComponent = kDalComponent;
  std::string Collection;
  bool Resumed = false;
};
BOOST_DESCRIBE_STRUCT(InfoWatchReopened, (), (Collection, Resumed))

}  // namespace tovane::dal
