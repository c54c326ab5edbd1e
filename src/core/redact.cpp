/*
 * Cuts the password out of a URI by searching for its delimiters, without validating the rest, and
 * returns the text unchanged when it finds no "@" or no colon in the user information.
 */
#include "core/redact.hpp"

namespace tovane {

std::string RedactURI(std::string_view uri) {
  std::size_t start = 0;
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) start = scheme_end + 3;
  const std::string_view rest = uri.substr(start);

  const std::size_t first_at = rest.find('@');
  if (first_at == std::string_view::npos) return std::string(uri);
  // Searching from the first "@" lets a password hold a "/": in "u:a/b@h/db" the authority ends at
  // 7 and last_at is 5.
  const std::size_t authority_end = rest.find_first_of("/?#", first_at);
  const std::size_t last_at = rest.substr(0, authority_end).rfind('@');
  const std::string_view user_info = rest.substr(0, last_at);

  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return std::string(uri);  // a user name only

  std::string out(uri.substr(0, start));
  const std::string_view user = user_info.substr(0, colon);
  if (!user.empty()) {
    out += user;
    out += '@';
  }
  out += rest.substr(last_at + 1);
  return out;
}

}  // namespace tovane
