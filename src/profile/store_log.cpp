/*
 * Builds a logger whose entries carry the store's options, passing the URI through the password
 * removal before it becomes a field.
 */
#include "profile/store_log.hpp"

namespace tovane::profile {

std::string RedactUriPassword(std::string_view uri) {
  auto scheme = uri.find("://");
  std::size_t auth_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first "/", "?" or "#" after the scheme; the user
  // information is what comes before its last "@".
  auto auth_end = uri.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = uri.size();
  std::string_view authority = uri.substr(auth_start, auth_end - auth_start);
  // The last "@" ends the user information, so a password that itself contains "@" is still cut
  // whole.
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

eventlog::Fields StoreLogFields(const MongoDbOptions& opts) {
  return {
      {"DalName", boost::json::value(opts.DalName)},
      {"URI", boost::json::value(RedactUriPassword(opts.URI))},
      {"DbTable", boost::json::value(opts.DbTable)},
      {"Collections", boost::json::value(opts.Collections)},
  };
}

eventlog::Logger StoreLogger(const eventlog::Logger& base, const MongoDbOptions& opts) {
  return base.WithFields(StoreLogFields(opts));
}

}  // namespace tovane::profile
