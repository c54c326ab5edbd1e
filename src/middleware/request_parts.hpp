// Request and response texts that the middleware writes: a request target with
// one query parameter's value masked for the log, and the HTTP date format of
// cookie expiries.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovane::middleware {

// `target` with the value of every query pair whose name, percent-decoded
// and compared without regard to case, is `name` replaced by "***" (the rest
// of the target as received). Masks more than Request::QueryValue would read,
// never less.
std::string MaskQueryValue(std::string_view target, std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since the Unix epoch.
std::string HttpDate(std::int64_t unix_seconds);
// The same text without a copy: a view of the calling thread's last
// formatting, valid until that thread's next HttpDate or HttpDateView.
std::string_view HttpDateView(std::int64_t unix_seconds);

}  // namespace tovane::middleware
