// Removal of secrets from texts that reach logs, diagnostic lines and errors.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovane {

// The URI without the password of its user information:
// "mongodb://u:secret@h1,h2/db?x=1" becomes "mongodb://u@h1,h2/db?x=1", and
// ":secret@h" loses its user information entirely. Everything else is kept.
// The user information runs to the last "@" before the path that follows the
// first "@", so a password holding an unencoded "/", "?", "#" or "@" is still
// removed whole; an ambiguous text is cut rather than shown.
std::string RedactURI(std::string_view uri);

}  // namespace tovane
