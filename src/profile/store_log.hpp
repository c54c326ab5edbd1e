// The fields that every log entry of a profile store carries: the store's
// MongoDbOptions, with any password left out of the URI. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "eventlog/logger.hpp"
#include "profile/layer.hpp"

namespace tovane::profile {

// `uri` with the password of its user information left out
// ("mongodb://app:secret@db:27017/x" gives "mongodb://app@db:27017/x").
// Texts without user information come back unchanged.
std::string RedactUriPassword(std::string_view uri);

// DalName, URI (redacted), DbTable and Collections, in that order.
eventlog::Fields StoreLogFields(const MongoDbOptions& opts);

// The store's logger: `base` With the fields above.
eventlog::Logger StoreLogger(const eventlog::Logger& base, const MongoDbOptions& opts);

}  // namespace tovane::profile
