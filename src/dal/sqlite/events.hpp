// Event records of the embedded ticket store.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tovane::dal::sqlite_events {

inline constexpr std::string_view kComponent = "tovane/dal/sqlite";

// Emitted when storing a ticket or message fails; SessionID is filled with the output of
// eventlog::Private.
struct ErrorInsert {
  static constexpr std::string_view kComponent = sqlite_events::kComponent;
  Error Err;
  std::string UserID;
  std::string SessionID;
};
// A field left out of this list stays invisible to Boost.Describe reflection.
BOOST_DESCRIBE_STRUCT(ErrorInsert, (), (Err, UserID, SessionID))

}  // namespace tovane::dal::sqlite_events
