// The BSON form of the profile store's records (profile, role, list result)
// and the conversion of stored values to the JSON of ListenProfile's
// messages. Pure functions, safe from any thread.
#pragma once

#include <bson/bson.h>

#include <boost/json.hpp>

#include "core/result.hpp"
#include "mongo/driver.hpp"
#include "profile/layer.hpp"

namespace tovane::profile::mongo_bson {

// Every field of the profile under its stored name, in declaration order.
tovane::mongo::Doc EncodeProfile(const Profile& p);
tovane::mongo::Doc EncodeName(const ProfileName& n);
tovane::mongo::Doc EncodeAvatar(const ProfileAvatar& a);
// _id (left out when empty), name, description.
tovane::mongo::Doc EncodeRole(const Role& r);

Result<Profile> DecodeProfile(const bson_t* doc);
Result<Role> DecodeRole(const bson_t* doc);
Result<ProfileListResult> DecodeListResult(const bson_t* doc);

// A stored document as a JSON object: dates as local RFC 3339 text,
// ObjectIds as hexadecimal text, integral doubles as integers. Types without
// a JSON form (binary, regular expressions, ...) fail.
Result<boost::json::object> DocumentJson(const bson_t* doc);

}  // namespace tovane::profile::mongo_bson
