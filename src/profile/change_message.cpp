/*
 * Builds the JSON text of profile change messages. ProfileDocumentJson turns a stored profile into
 * an object, with its times written by FormatRfc3339Local, and EncodeChangeMessage passes a
 * message through SortMembers before encoding it. Sorting comes last, so code that builds a
 * message may add its members in any order. The functions share no state, but the time text
 * depends on the process's time zone.
 */
#include "profile/change_message.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/json.hpp"

namespace tovane::profile {

namespace bj = boost::json;

std::string FormatRfc3339Local(model::Time t) {
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  std::int64_t secs = t.ns / kNsPerSec;
  std::int64_t frac = t.ns % kNsPerSec;
  // Division truncates towards zero, so a negative remainder borrows one second: -1 ns gives
  // second 0 and fraction -1, corrected to second -1 and fraction 999999999.
  if (frac < 0) {
    frac += kNsPerSec;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    // Nine zero-padded digits keep the place value before trailing zeros go: 5 ms is 5000000 ns,
    // printed as 005000000 and cut to .005.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is split off first so that both parts print without a minus: -12600 s gives -03:30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

bj::value SortMembers(const bj::value& v) {
  if (v.is_object()) {
    const bj::object& o = v.get_object();
    std::vector<const bj::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
    bj::object sorted;
    sorted.reserve(members.size());
    // The object keeps insertion order, so filling it in sorted order fixes the order of the
    // output.
    for (const auto* kv : members) sorted.emplace(kv->key(), SortMembers(kv->value()));
    return sorted;
  }
  if (v.is_array()) {
    bj::array a;
    a.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) a.push_back(SortMembers(e));
    return a;
  }
  return v;
}

std::string EncodeChangeMessage(const bj::object& message) { return json::EncodeJson(SortMembers(message)); }

bj::object ProfileDocumentJson(const Profile& p, bool with_role_id) {
  auto stored_time = [](model::Time t) {
    // For example, -1500000 ns truncates to -1 with a negative remainder and so becomes -2 ms.
    std::int64_t ms = t.ns / 1'000'000 - (t.ns % 1'000'000 < 0 ? 1 : 0);  // floor, as the store keeps it
    return bj::value(FormatRfc3339Local(model::Time::FromMillis(ms)));
  };
  bj::object doc;
  doc["_id"] = p.ID;
  doc["name"] = bj::object{{"first", p.Name.First}, {"second", p.Name.Second}, {"last", p.Name.Last}};
  doc["avatar"] = bj::object{{"minified", p.Avatar.Minified}, {"origin", p.Avatar.Origin}};
  doc["sex"] = static_cast<std::int64_t>(p.Sex);
  doc["country"] = p.Country;
  doc["bday"] = stored_time(p.BDay);
  doc["address"] = p.Address;
  doc["is_accept_mailing"] = p.IsAcceptMailing;
  doc["tariff_id"] = p.TariffID;
  doc["is_deleted"] = p.IsDeleted;
  doc["created_at"] = stored_time(p.CreatedAt);
  doc["updated_at"] = stored_time(p.UpdatedAt);
  if (with_role_id) doc["role_id"] = p.RoleId;
  return doc;
}

}  // namespace tovane::profile
