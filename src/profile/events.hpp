// Event records of the profile and role store (both adapters).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tovane::profile {

inline constexpr std::string_view kProfileComponent = "profile/dal";

// Defines an event type that holds one Error and describes its Err member, so that code using
// Boost.Describe can walk the fields without knowing the type. Each use makes a distinct type, so
// the type itself tells which step failed.
#define TOVANE_PROFILE_ERR_EVENT(Name)                                \
  struct Name {                                                       \
    static constexpr std::string_view kComponent = kProfileComponent; \
    Error Err;                                                        \
  };                                                                  \
  BOOST_DESCRIBE_STRUCT(Name, (), (Err))

TOVANE_PROFILE_ERR_EVENT(ErrorDalNewClient)
TOVANE_PROFILE_ERR_EVENT(ErrorDalUnableToConnect)
TOVANE_PROFILE_ERR_EVENT(ErrorDalPingFailed)
TOVANE_PROFILE_ERR_EVENT(ErrorDalDisconnectFailure)
TOVANE_PROFILE_ERR_EVENT(ErrorInsertProfile)
TOVANE_PROFILE_ERR_EVENT(ErrorUpdateProfile)
TOVANE_PROFILE_ERR_EVENT(ErrorGetProfile)
TOVANE_PROFILE_ERR_EVENT(ErrorInitRole)
TOVANE_PROFILE_ERR_EVENT(ErrorInsertRole)
TOVANE_PROFILE_ERR_EVENT(ErrorGetRole)
TOVANE_PROFILE_ERR_EVENT(ErrorGetRoles)
TOVANE_PROFILE_ERR_EVENT(ErrorGetProfileList)
TOVANE_PROFILE_ERR_EVENT(ErrorListenProfile)
#undef TOVANE_PROFILE_ERR_EVENT

struct InfoDalPing {
  static constexpr std::string_view kComponent = kProfileComponent;
  // MongoConnection::Ping fills it with the round trip of the ping alone, without the wait for a
  // pooled client.
  std::int64_t Delay = 0;  // milliseconds
};
BOOST_DESCRIBE_STRUCT(InfoDalPing, (), (Delay))

struct InfoDalConnected {
  static constexpr std::string_view kComponent = kProfileComponent;
};
// The empty member list still makes the type describable, like the events that have fields.
BOOST_DESCRIBE_STRUCT(InfoDalConnected, (), ())

struct InfoDalDisconnected {
  static constexpr std::string_view kComponent = kProfileComponent;
};
BOOST_DESCRIBE_STRUCT(InfoDalDisconnected, (), ())

// The result of one profile update.
struct UpdateResult {
  // A successful update with MatchedCount 0 found no profile with the id; matched 1 and modified 0
  // means that the stored values were already the same.
  std::int64_t MatchedCount = 0;
  std::int64_t ModifiedCount = 0;
  std::int64_t UpsertedCount = 0;
  // Stays empty unless the update inserted a document whose id is text.
  std::string UpsertedID;
};
BOOST_DESCRIBE_STRUCT(UpdateResult, (), (MatchedCount, ModifiedCount, UpsertedCount, UpsertedID))

struct InfoUpdateProfile {
  static constexpr std::string_view kComponent = kProfileComponent;
  UpdateResult Info;
};
BOOST_DESCRIBE_STRUCT(InfoUpdateProfile, (), (Info))

}  // namespace tovane::profile
