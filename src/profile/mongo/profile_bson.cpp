/*
 * Translates between the store's records and BSON documents, and turns BSON into JSON for profile
 * changes. The encoders build documents whose keys must match, letter for letter, the tables
 * passed to DecodeRecord, which walks a document once and hands each known key to the Read
 * overload for its member's type. The JSON side needs no such table: DocumentJson converts
 * whatever keys it finds, and ValueJson and Container call each other for nested values. Both
 * sides stop at the first value they cannot convert and return its error instead of a partial
 * result.
 */
#include "profile/mongo/profile_bson.hpp"

#include <limits>

#include "profile/change_message.hpp"

namespace tovane::profile::mongo_bson {

using tovane::mongo::BsonField;
using tovane::mongo::Doc;

Doc EncodeName(const ProfileName& n) {
  Doc d;
  d.Str("first", n.First).Str("second", n.Second).Str("last", n.Last);
  return d;
}

Doc EncodeAvatar(const ProfileAvatar& a) {
  Doc d;
  d.Str("minified", a.Minified).Str("origin", a.Origin);
  return d;
}

// The ID is written even when it is empty, unlike in EncodeRole. A key added or renamed here needs
// the same change in DecodeProfile, which silently skips keys it does not know.
Doc EncodeProfile(const Profile& p) {
  Doc d;
  d.Str("_id", p.ID).Sub("name", EncodeName(p.Name)).Sub("avatar", EncodeAvatar(p.Avatar)).Int32("sex", p.Sex);
  // BSON dates count milliseconds, so the part of a time below one millisecond does not survive a
  // round trip.
  d.Str("country", p.Country).DateMs("bday", tovane::mongo::DateMsFromNanos(p.BDay.ns)).Str("address", p.Address);
  d.Bool("is_accept_mailing", p.IsAcceptMailing).Str("tariff_id", p.TariffID).Bool("is_deleted", p.IsDeleted);
  d.DateMs("created_at", tovane::mongo::DateMsFromNanos(p.CreatedAt.ns))
      .DateMs("updated_at", tovane::mongo::DateMsFromNanos(p.UpdatedAt.ns))
      .Str("role_id", p.RoleId);
  return d;
}

Doc EncodeRole(const Role& r) {
  Doc d;
  // An empty ID leaves the key out rather than storing an empty string as the role's id.
  if (!r.ID.empty()) d.Str("_id", r.ID);
  d.Str("name", r.Name).Str("description", r.Description);
  return d;
}

namespace {

// The readers of one stored value, chosen by the record member's type.
Status Read(const bson_iter_t& it, std::string_view key, std::string& out) {
  auto v = BsonField::Text(it, key);
  if (!v) return v.error();
  out = std::move(*v);
  return Ok();
}

Status Read(const bson_iter_t& it, std::string_view key, model::Time& out) {
  auto v = BsonField::DateMs(it, key);
  if (!v) return v.error();
  out = model::Time{tovane::mongo::NanosFromDateMs(*v)};
  return Ok();
}

Status Read(const bson_iter_t& it, std::string_view key, std::int32_t& out) {
  auto v = BsonField::Integer(it, key);
  if (!v) return v.error();
  // The value is checked before it is narrowed, so 2147483648 gives a decode error instead of
  // wrapping to a negative number.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return BsonField::DecodeError(key, "a 32-bit integer", it);
  out = static_cast<std::int32_t>(*v);
  return Ok();
}

Status Read(const bson_iter_t& it, std::string_view key, bool& out) {
  auto v = BsonField::Boolean(it, key);
  if (!v) return v.error();
  out = *v;
  return Ok();
}

// Walks the members of an embedded document.
template <class Fn>
Status Members(const bson_iter_t& it, std::string_view key, Fn fn) {
  // A stored null counts as absent: the callback never runs and the record's member keeps the
  // value it had.
  if (BSON_ITER_HOLDS_NULL(&it)) return Ok();
  bson_iter_t child;
  // The type is tested first because bson_iter_recurse also enters arrays, which must be refused
  // here.
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &child))
    return BsonField::DecodeError(key, "an embedded document", it);
  while (bson_iter_next(&child)) {
    if (Status st = fn(std::string_view(bson_iter_key(&child)), child); !st) return st;
  }
  return Ok();
}

Status Read(const bson_iter_t& it, std::string_view key, ProfileName& n) {
  // The dotted names serve only error reports, so a bad value is traced to its full path; matching
  // uses the short key. Unknown members are skipped.
  return Members(it, key, [&](std::string_view k, const bson_iter_t& c) -> Status {
    if (k == "first") return Read(c, "name.first", n.First);
    if (k == "second") return Read(c, "name.second", n.Second);
    if (k == "last") return Read(c, "name.last", n.Last);
    return Ok();
  });
}

Status Read(const bson_iter_t& it, std::string_view key, ProfileAvatar& a) {
  return Members(it, key, [&](std::string_view k, const bson_iter_t& c) -> Status {
    if (k == "minified") return Read(c, "avatar.minified", a.Minified);
    if (k == "origin") return Read(c, "avatar.origin", a.Origin);
    return Ok();
  });
}

Error Invalid() { return Error(ErrorKind::kInvalidArgument, "cannot decode an invalid BSON document"); }

// A stored key and the record member it fills.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> Member(std::string_view key, M T::*member) {
  return {key, member};
}

// Reads a document into a T: each key among `fields` fills its member, other
// keys are skipped; the first value that does not read is the error.
template <class T, class... M>
Result<T> DecodeRecord(const bson_t* doc, Field<T, M>... fields) {
  // A key missing from the document leaves its member as T's own initialization set it; absence is
  // not an error.
  T out;
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) return Invalid();
  while (bson_iter_next(&it)) {
    const std::string_view k = bson_iter_key(&it);
    // The fold below tries the fields in order and stops at the first matching key, storing the
    // result of its Read here. With no match the status stays as constructed, which must count as
    // success for unknown keys to be skipped. Read overloads for built-in types have to be
    // declared above this template, or they are not found.
    Status st;
    (void)((k == fields.key && (st = Read(it, k, out.*(fields.member)), true)) || ...);
    if (!st) return st.error();
  }
  return out;
}

}  // namespace

Result<Profile> DecodeProfile(const bson_t* doc) {
  return DecodeRecord<Profile>(
      doc, Member("_id", &Profile::ID), Member("name", &Profile::Name), Member("avatar", &Profile::Avatar),
      Member("sex", &Profile::Sex), Member("country", &Profile::Country), Member("bday", &Profile::BDay),
      Member("address", &Profile::Address), Member("is_accept_mailing", &Profile::IsAcceptMailing),
      Member("tariff_id", &Profile::TariffID), Member("is_deleted", &Profile::IsDeleted),
      Member("created_at", &Profile::CreatedAt), Member("updated_at", &Profile::UpdatedAt),
      Member("role_id", &Profile::RoleId));
}

Result<Role> DecodeRole(const bson_t* doc) {
  return DecodeRecord<Role>(doc, Member("_id", &Role::ID), Member("name", &Role::Name),
                            Member("description", &Role::Description));
}

// Reads a narrower record than DecodeProfile, with "email" expected at the top level of the
// document beside the profile's own keys.
Result<ProfileListResult> DecodeListResult(const bson_t* doc) {
  return DecodeRecord<ProfileListResult>(
      doc, Member("_id", &ProfileListResult::ID), Member("name", &ProfileListResult::Name),
      Member("sex", &ProfileListResult::Sex), Member("email", &ProfileListResult::Email),
      Member("country", &ProfileListResult::Country), Member("created_at", &ProfileListResult::CreatedAt));
}

namespace {

// Declared ahead because Container needs it for each child while it in turn calls Container for
// documents and arrays.
Result<boost::json::value> ValueJson(const bson_iter_t& it);

Result<boost::json::value> Container(const bson_iter_t& it, bool array) {
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return Error(ErrorKind::kInvalidArgument, "malformed embedded document");
  boost::json::object obj;
  boost::json::array arr;
  // BSON arrays are stored as documents keyed "0", "1" and so on. For an array those keys are
  // dropped and the stored order is kept; for an object a repeated key keeps its last value.
  while (bson_iter_next(&child)) {
    auto v = ValueJson(child);
    if (!v) return v.error();
    if (array) {
      arr.push_back(std::move(*v));
    } else {
      obj[bson_iter_key(&child)] = std::move(*v);
    }
  }
  if (array) return boost::json::value(std::move(arr));
  return boost::json::value(std::move(obj));
}

Result<boost::json::value> ValueJson(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      // Passing the length keeps any zero byte inside the string, where a plain C string would end
      // early.
      return boost::json::value(boost::json::string(s, len));
    }
    case BSON_TYPE_INT32:
      return boost::json::value(static_cast<std::int64_t>(bson_iter_int32(&it)));
    case BSON_TYPE_INT64:
      return boost::json::value(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(&it);
      // Whole doubles become JSON integers, so 3.0 gives 3 while 2.5 stays a double. The range
      // test comes first because casting an out-of-range double to an integer is undefined; within
      // 9e15, below 2^53, every whole number is exact. NaN fails the comparisons and stays a
      // double.
      if (d >= -9e15 && d <= 9e15 && d == static_cast<double>(static_cast<std::int64_t>(d)))
        return boost::json::value(static_cast<std::int64_t>(d));
      return boost::json::value(d);
    }
    case BSON_TYPE_BOOL:
      return boost::json::value(bson_iter_bool(&it));
    case BSON_TYPE_NULL:
      return boost::json::value(nullptr);
    case BSON_TYPE_DATE_TIME:
      return boost::json::value(
          FormatRfc3339Local(model::Time{tovane::mongo::NanosFromDateMs(bson_iter_date_time(&it))}));
    case BSON_TYPE_OID: {
      // An object id prints as 24 hex digits plus the terminating zero.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      return boost::json::value(std::string(hex));
    }
    case BSON_TYPE_DOCUMENT:
      return Container(it, false);
    case BSON_TYPE_ARRAY:
      return Container(it, true);
    default:
      // One value of any other type, at whatever depth, fails the conversion of the whole
      // document, with its key in the message.
      return Error(ErrorKind::kInvalidArgument,
                   "json: unsupported value of " + std::string(bson_iter_key(&it)) + " in a profile change");
  }
}

}  // namespace

Result<boost::json::object> DocumentJson(const bson_t* doc) {
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) return Invalid();
  boost::json::object out;
  while (bson_iter_next(&it)) {
    auto v = ValueJson(it);
    if (!v) return v.error();
    out[bson_iter_key(&it)] = std::move(*v);
  }
  return out;
}

}  // namespace tovane::profile::mongo_bson
