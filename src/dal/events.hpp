// Event records of the ticket store (both adapters report through them).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tovane::dal {

// Each record below takes this one string as its kComponent, so an edit here changes the component
// of all of them together.
inline constexpr std::string_view kDalComponent = "tovane/dal/mongo";

struct ErrorConnectToDB {
  static constexpr std::string_view kComponent = kDalComponent;
  Error Err;
  std::string MongoURI;  // password left out
};
// Boost.Describe can list only the members named here; a new field must be added to this line too,
// or code that walks the description will not see it.
BOOST_DESCRIBE_STRUCT(ErrorConnectToDB, (), (Err, MongoURI))

struct ErrorPingDB {
  static constexpr std::string_view kComponent = kDalComponent;
  Error Err;
  std::string MongoURI;
};
BOOST_DESCRIBE_STRUCT(ErrorPingDB, (), (Err, MongoURI))

struct InfoPing {
  static constexpr std::string_view kComponent = kDalComponent;
  std::string MongoURI;
  std::int64_t Nanoseconds = 0;  // the ping's duration
};
BOOST_DESCRIBE_STRUCT(InfoPing, (), (MongoURI, Nanoseconds))

struct ErrorCreateIndex {
  static constexpr std::string_view kComponent = kDalComponent;
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorCreateIndex, (), (Err))

struct ErrorInsert {
  static constexpr std::string_view kComponent = kDalComponent;
  Error Err;
  std::string UserID;
  // MongoDAL fills this through eventlog::Private, while UserID goes in as it is.
  std::string SessionID;
};
BOOST_DESCRIBE_STRUCT(ErrorInsert, (), (Err, UserID, SessionID))

}  // namespace tovane::dal
