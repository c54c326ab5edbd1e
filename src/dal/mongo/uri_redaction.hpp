// The connection URI as the store's events show it: the password of its user
// information left out ("mongodb://app:secret@db/x" gives "mongodb://app@db/x").
// Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovane::dal::mongo_store {

std::string RedactUriPassword(std::string_view uri);

}  // namespace tovane::dal::mongo_store
