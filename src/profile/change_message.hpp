// The JSON messages of ListenProfile, as both profile adapters write them:
// objects whose members are in ascending byte order of their names at every
// level, times as RFC 3339 text in the process's local time zone with as many
// fractional digits as needed, and <, > and & escaped. Pure functions, safe
// from any thread (the local zone is read through localtime_r).
#pragma once

#include <boost/json.hpp>
#include <string>

#include "model/records.hpp"
#include "profile/layer.hpp"

namespace tovane::profile {

// "2021-03-05T13:04:05.12+03:00"; "Z" when the local offset is zero.
std::string FormatRfc3339Local(model::Time t);

// A copy of `v` with the members of every object, at every depth, sorted in
// ascending byte order of their names.
boost::json::value SortMembers(const boost::json::value& v);

// The message bytes for `message`: members sorted, compact, <>& escaped.
std::string EncodeChangeMessage(const boost::json::object& message);

// A stored profile document under its BSON names (_id, name, avatar, sex,
// country, bday, address, is_accept_mailing, tariff_id, is_deleted,
// created_at, updated_at and, when `with_role_id`, role_id), times at the
// stored millisecond precision in local RFC 3339 text: the message of an
// insert, before sorting.
boost::json::object ProfileDocumentJson(const Profile& p, bool with_role_id = true);

}  // namespace tovane::profile
