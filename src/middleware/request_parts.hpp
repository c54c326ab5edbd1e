// Small readers of request parts that the middleware needs: the first cookie
// of a name, the first value of a query parameter, a request target with one
// query parameter's value masked for the log, and the HTTP date format of
// cookie expiries. They follow the rules browsers and Go-style servers use
// (cookies from every Cookie header, pairs split on ";"; query pairs split on
// "&", "+" as a blank, percent-decoding, malformed pairs skipped).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/plain.hpp"

namespace tovane::middleware {

// The value of the first well-formed cookie called `name` (case-sensitive)
// among all Cookie headers; surrounding double quotes are removed.
std::optional<std::string> FirstCookie(const http::Headers& headers, std::string_view name);

// The first value of the query parameter `name`, percent-decoded; "" when it
// is absent. Pairs holding ";" or a bad percent escape are skipped.
std::string FirstQueryValue(std::string_view raw_query, std::string_view name);

// `target` with the value of every query pair whose decoded name is `name`
// replaced by "***" (the rest of the target as received).
std::string MaskQueryValue(std::string_view target, std::string_view name);

// Decodes %XX escapes (and "+" as a blank when `plus_as_blank`); nullopt on a
// malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_blank);

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since the Unix epoch.
std::string HttpDate(std::int64_t unix_seconds);

}  // namespace tovane::middleware
