// The router's path clean-up: the canonical form of a request path.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovane::router {

// The clean form of a request path: rooted at "/", repeated slashes
// collapsed, "." segments removed, ".." segments resolved (never above the
// root), and a trailing slash kept when the path had one. "" becomes "/".
// CleanPath(CleanPath(p)) == CleanPath(p) for every p.
std::string CleanPath(std::string_view path);

// The path written for a Location header from a decoded request path: every
// byte that may not stand for itself in a URL path (controls, blanks,
// non-ASCII, '"', '#', '%', '<', '>', '?', '\\', '^', '`', '{', '|', '}') is
// percent-encoded.
std::string EscapeLocationPath(std::string_view path);

// The query for a Location header: as received, with controls, blanks and
// non-ASCII bytes percent-encoded so the header cannot be split.
std::string EscapeLocationQuery(std::string_view query);

}  // namespace tovane::router
