#include "dal/mongo/uri_redaction.hpp"

namespace tovane::dal::mongo_store {

std::string RedactUriPassword(std::string_view uri) {
  auto scheme = uri.find("://");
  std::size_t auth_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The user information ends at the last "@" before the first "/", "?" or
  // "#" of the authority (a password may itself hold an unescaped "@").
  auto auth_end = uri.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = uri.size();
  std::string_view authority = uri.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, auth_start));
  out += userinfo.substr(0, colon);
  out += uri.substr(auth_start + at);
  return out;
}

}  // namespace tovane::dal::mongo_store
