// Rules of the profile list search that both profile adapters apply the same
// way: the registration-day filter, the paging checks and the default role.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "profile/layer.hpp"

namespace tovane::profile {

// The open interval of one registration day, in milliseconds since the Unix
// epoch (UTC): a profile is on the day when after_ms < created_at < before_ms.
// The first and the last millisecond of the day are outside, as the database
// filter has always had it ($gt midnight, $lt 23:59:59.999).
struct DayBounds {
  std::int64_t after_ms = 0;   // midnight UTC of the day
  std::int64_t before_ms = 0;  // 23:59:59.999 UTC of the same day
};

// Reads a `create_day` text: day/month/year, day and month in one or two
// digits, the year in four, separated by "/". Any other form, or a day that
// does not exist (31/2/2021), is an kInvalidArgument error.
Result<DayBounds> ParseCreateDay(std::string_view text);

// The role whose profiles a request lists: its `Role`, or the standard user
// role when that is empty.
std::string ListedRole(const struct GetProfileList& req);

// Checks `Limit` and `Page`: both must be 0 or more (a negative skip or limit
// is refused, as the database refuses a negative skip), and Limit × Page must
// fit the skip counter. Returns the number of profiles to skip.
Result<std::int64_t> ListSkip(const struct GetProfileList& req);

// Escapes every character that carries meaning in a regular expression, so
// that the text matches itself literally (for the MongoDB $regex filters).
std::string QuoteRegexMeta(std::string_view text);

}  // namespace tovane::profile
