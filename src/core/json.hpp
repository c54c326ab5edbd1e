// JSON helpers shared by the request pipeline, the records and the session token.
//
// Records are plain structs described with BOOST_DESCRIBE_STRUCT. A record may
// name its JSON members with `static constexpr std::array<std::string_view, N>
// kJsonNames` in declaration order; without it the field names are used.
//
// DecodeRecord follows the lenient rules clients rely on: member names match
// without regard to letter case, unknown members are ignored, a member of the
// wrong JSON type fails the decode, a JSON null leaves the field as it was.
// EncodeRecord writes every field, in declaration order, under its JSON name.
// EncodeJson writes compact JSON with <, > and & escaped as \u003c, \u003e and
// \u0026. All functions are pure and thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"
#include "core/text.hpp"

namespace tovane::json {

namespace bj = boost::json;

// Compact JSON with the HTML-sensitive characters escaped.
std::string EncodeJson(const bj::value& v);
// The same appended to `out` (whose room is reused when it has enough).
void AppendJson(std::string& out, const bj::value& v);
// Escapes <, > and & in already serialized JSON text.
std::string EscapeHtmlChars(std::string_view serialized);
// Parses the first JSON value of `text`; anything after it is ignored.
// An empty or blank text is an error.
Result<bj::value> ParseFirstValue(std::string_view text);
// The same with the value's memory from `sp` (e.g. a monotonic resource on a
// buffer of the caller: the value must not outlive it).
Result<bj::value> ParseFirstValue(std::string_view text, bj::storage_ptr sp);
// Member names match without regard to ASCII case.
using text::EqualsIgnoreCase;

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <class T>
constexpr bool HasJsonNames = requires {
  T::kJsonNames;
};

// How many public members T describes.
template <class T>
inline constexpr std::size_t kDescribedCount =
    boost::mp11::mp_size<boost::describe::describe_members<T, boost::describe::mod_public>>::value;

// A record's list of JSON names has one name a described field, so a field
// added without its name (or a name without its field) fails to build.
template <class T>
consteval bool JsonNamesMatchFields() {
  if constexpr (HasJsonNames<T>) {
    return T::kJsonNames.size() == kDescribedCount<T>;
  } else {
    return true;
  }
}

// The JSON name of the I-th described field of T.
template <class T, class D>
constexpr std::string_view JsonName(std::size_t index) {
  static_assert(JsonNamesMatchFields<T>(), "kJsonNames must name every described field, in order");
  if constexpr (HasJsonNames<T>) {
    return T::kJsonNames[index];
  } else {
    return D::name;
  }
}

template <class T>
bj::value ToJsonValue(const T& v);
template <class T>
Status FromJsonValue(const bj::value& j, T& out, std::string_view path);

template <Described T>
bj::object EncodeRecordObject(const T& rec) {
  bj::object o;
  std::size_t i = 0;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
    using Dt = decltype(D);
    o[JsonName<T, Dt>(i)] = ToJsonValue(rec.*D.pointer);
    ++i;
  });
  return o;
}

template <Described T>
bj::value EncodeRecord(const T& rec) {
  return EncodeRecordObject(rec);
}

template <class T>
bj::value ToJsonValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return bj::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return bj::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return bj::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bj::value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bj::value(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return bj::value(nullptr);
    return ToJsonValue(*v);
  } else if constexpr (IsVector<T>::value) {
    bj::array a;
    for (const auto& e : v) a.push_back(ToJsonValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    bj::object o;  // std::map iterates in sorted key order
    for (const auto& [k, e] : v) o[k] = ToJsonValue(e);
    return o;
  } else if constexpr (std::is_same_v<T, bj::value>) {
    return v;
  } else if constexpr (Described<T>) {
    return EncodeRecord(v);
  } else {
    return tag_invoke(bj::value_from_tag{}, v);  // a record with its own conversion
  }
}

inline Error TypeError(std::string_view path, std::string_view want) {
  return Error(ErrorKind::kInvalidArgument,
               "json: cannot decode " + std::string(path) + ": expected " + std::string(want));
}

template <class T>
Status FromJsonValue(const bj::value& j, T& out, std::string_view path) {
  if (j.is_null()) {
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsStringMap<T>::value) out = T{};
    return Ok();
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) return TypeError(path, "bool");
    out = j.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t i64 = 0;
    if (j.is_int64()) {
      i64 = j.get_int64();
    } else if (j.is_uint64()) {
      if (j.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return TypeError(path, "integer in range");
      i64 = static_cast<std::int64_t>(j.get_uint64());
    } else if (j.is_double()) {
      double d = j.get_double();
      // Converting a double outside the int64 range is undefined: refuse it first.
      if (!(d >= -0x1p63 && d < 0x1p63)) return TypeError(path, "integer in range");
      if (d != static_cast<double>(static_cast<std::int64_t>(d))) return TypeError(path, "integer");
      i64 = static_cast<std::int64_t>(d);
    } else {
      return TypeError(path, "integer");
    }
    if (i64 < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i64 > 0 && static_cast<std::uint64_t>(i64) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return TypeError(path, "integer in range");
    out = static_cast<T>(i64);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return TypeError(path, "number");
    // A number beyond the double range parses as infinity, which has no JSON
    // form; and a double beyond the field's own range cannot be converted.
    double d = j.to_number<double>();
    if (!(d >= -std::numeric_limits<T>::max() && d <= std::numeric_limits<T>::max()))
      return TypeError(path, "number in range");
    out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(path, "string");
    out = std::string(j.get_string());
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto s = FromJsonValue(j, inner, path); !s) return s;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(path, "array");
    T vec;
    for (const auto& e : j.get_array()) {
      typename T::value_type item{};
      if (auto s = FromJsonValue(e, item, path); !s) return s;
      vec.push_back(std::move(item));
    }
    out = std::move(vec);
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return TypeError(path, "object");
    T m;
    for (const auto& kv : j.get_object()) {
      typename T::mapped_type item{};
      if (auto s = FromJsonValue(kv.value(), item, path); !s) return s;
      m[std::string(kv.key())] = std::move(item);
    }
    out = std::move(m);
  } else if constexpr (std::is_same_v<T, bj::value>) {
    out = j;  // copied into `out`'s own memory: `j`'s may be a caller's buffer
  } else if constexpr (Described<T>) {
    if (!j.is_object()) return TypeError(path, "object");
    Status st;
    for (const auto& kv : j.get_object()) {
      if (!st) break;
      std::size_t i = 0;
      bool matched = false;
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
        using Dt = decltype(D);
        if (!matched && st && EqualsIgnoreCase(kv.key(), JsonName<T, Dt>(i))) {
          matched = true;
          st = FromJsonValue(kv.value(), out.*D.pointer, JsonName<T, Dt>(i));
        }
        ++i;
      });
    }
    return st;
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
  return Ok();
}

// Decodes an object into a fresh, empty record with the lenient rules above.
template <Described T>
Result<T> DecodeRecord(const bj::value& j) {
  T rec{};
  if (auto s = FromJsonValue(j, rec, "record"); !s) return s.error();
  return rec;
}

// Parses the first JSON value of `text` and decodes it into a fresh record.
template <Described T>
Result<T> DecodeRecordText(std::string_view text) {
  auto v = ParseFirstValue(text);
  if (!v) return v.error();
  return DecodeRecord<T>(*v);
}

// Renders values the way trace lines show them: records as {a b c} with their
// fields in declaration order, lists as [a b], texts bare, numbers as a
// standard stream writes them (a character type as its character, floating
// point as %g).
template <class T>
void AppendTrace(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char>) {
    out.push_back(static_cast<char>(v));
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // the room fits every integer
    out.append(buf, end);
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    int n = 0;
    if constexpr (std::is_same_v<T, long double>)
      n = std::snprintf(buf, sizeof buf, "%Lg", v);
    else
      n = std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    if (n > 0) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      AppendTrace(out, *v);
    else
      out.append("<nil>");
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendTrace(out, e);
    }
    out.push_back(']');
  } else if constexpr (Described<T>) {
    out.push_back('{');
    bool first = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
      if (!first) out.push_back(' ');
      first = false;
      AppendTrace(out, v.*D.pointer);
    });
    out.push_back('}');
  } else {
    out.push_back('?');
  }
}

template <class T>
std::string TraceRecord(const T& v) {
  std::string out;
  AppendTrace(out, v);
  return out;
}

}  // namespace tovane::json
