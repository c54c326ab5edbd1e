/*
 * Converts Ticket and Message records to and from JSON and does the calendar arithmetic for their
 * times. Writing builds objects in field order and formats each Time through FormatRfc3339.
 * Reading first decodes into mirror structs whose times are still text, then copies the fields and
 * parses those times, so a bad time fails the whole record. The functions share no mutable state.
 */
#include "model/records.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "core/json.hpp"

namespace tovane::model {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Floor division and the matching non-negative remainder.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, so a quotient with a remainder and operands of unlike sign is
  // lowered by one: -1 / 1000 gives 0 and becomes -1.
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// For a positive `b` the result lies in 0..b-1: FloorMod(-1, 1000) is 999. This keeps the time of
// day and the fraction non-negative for times before 1970.
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms, valid for the whole int64 nanosecond range).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. The last constant moves day 0 from 0000-03-01 to
  // 1970-01-01: that date gives era 4 and day 135080 of the era, 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

constexpr CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. The last term matters on the
  // era's final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they get the next calendar year.
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, since it indexes the table; callers check the month first.
constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

Error TimeError(std::string_view text, std::string_view why) {
  return Error(ErrorKind::kInvalidArgument,
               "parsing time \"" + std::string(text) + "\" as RFC 3339: " + std::string(why));
}

// Reads exactly `n` decimal digits at `pos`.
bool ReadDigits(std::string_view s, std::size_t& pos, std::size_t n, std::int64_t& out) {
  if (pos + n > s.size()) return false;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Accepts one character, `a` or the alternative `b`, and steps past it; a `b` of '\0' means there
// is no alternative. `pos` stays put on failure.
bool Expect(std::string_view s, std::size_t& pos, char a, char b = '\0') {
  if (pos >= s.size()) return false;
  if (s[pos] != a && (b == '\0' || s[pos] != b)) return false;
  ++pos;
  return true;
}

// JSON mirrors of the records for the lenient decoder; times stay text until
// they are parsed.
struct MessageJson {
  std::string ID;
  std::string TicketID;
  std::string UserID;
  std::string SessionID;
  std::string Text;
  std::optional<std::vector<std::string>> Files;
  std::map<std::string, std::int64_t> Shown;
  std::string RequestScreenshot;
  std::optional<std::string> CreatedAt;
  // The names carry no reference to the fields, so they pair by position: the field order here, in
  // the describe list below and in Message::kJsonNames must stay the same.
  static constexpr auto kJsonNames = Message::kJsonNames;
};
BOOST_DESCRIBE_STRUCT(MessageJson, (),
                      (ID, TicketID, UserID, SessionID, Text, Files, Shown, RequestScreenshot, CreatedAt))

struct TicketJson {
  std::string ID;
  std::string UserID;
  std::string SessionID;
  std::string AnswererID;
  std::string State;
  MessageJson TopMessage;
  std::string Title;
  std::optional<std::string> CreatedAt;
  std::optional<std::string> UpdatedAt;
  // A ticket whose JSON has no rate keeps -1, the same default as Ticket.
  std::int64_t Rate = -1;
  static constexpr auto kJsonNames = Ticket::kJsonNames;
};
BOOST_DESCRIBE_STRUCT(TicketJson, (),
                      (ID, UserID, SessionID, AnswererID, State, TopMessage, Title, CreatedAt, UpdatedAt, Rate))

static_assert(json::JsonNamesMatchFields<MessageJson>() && json::JsonNamesMatchFields<TicketJson>());
// Catches a field added to one name list and forgotten in the other; it compares lengths, not
// order.
static_assert(Message::kJsonNames.size() == Message::kBsonNames.size() &&
                  Ticket::kJsonNames.size() == Ticket::kBsonNames.size(),
              "a record's JSON and stored names come in pairs");

// An absent time leaves `out` as it was, which for a new record is the epoch. An empty string is
// not absent: it goes to the parser and is an error.
Status ParseOptionalTime(const std::optional<std::string>& text, Time& out) {
  if (!text) return Ok();
  auto t = ParseRfc3339(*text);
  if (!t) return t.error();
  out = *t;
  return Ok();
}

Result<Message> FromMirror(const MessageJson& j) {
  Message m;
  m.ID = j.ID;
  m.TicketID = j.TicketID;
  m.UserID = j.UserID;
  m.SessionID = j.SessionID;
  m.Message = j.Text;
  m.Files = j.Files;
  m.Shown = j.Shown;
  m.RequestScreenshot = j.RequestScreenshot;
  if (auto s = ParseOptionalTime(j.CreatedAt, m.CreatedAt); !s) return s.error();
  return m;
}

}  // namespace

Time Time::Now(const Clock& clock) { return At(clock.Now()); }

Time Time::At(std::chrono::system_clock::time_point t) {
  return Time{std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()};
}

// Floor division keeps the order of times across the epoch: -1 ns is millisecond -1, not 0.
std::int64_t Time::Millis() const { return FloorDiv(ns, 1'000'000); }

// Splits the nanoseconds into days, second of the day and fraction. For example 1'500'000'000
// gives day 0, second 1 and fraction 500'000'000, written "1970-01-01T00:00:01.5Z".
std::string FormatRfc3339(Time t) {
  const std::int64_t secs = FloorDiv(t.ns, kNanosPerSecond);
  const std::int64_t frac = FloorMod(t.ns, kNanosPerSecond);
  const std::int64_t days = FloorDiv(secs, kSecondsPerDay);
  const std::int64_t sod = FloorMod(secs, kSecondsPerDay);
  const CivilDate date = CivilFromDays(days);

  // Nanoseconds in int64 reach from the year 1677 to 2262, so the year has four digits and the
  // text fits with room to spare.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
                        date.month, date.day, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // The fraction is padded to nine digits so that its leading zeros count, then loses its trailing
  // zeros. The stripping loop ends because a non-zero fraction has a non-zero digit; a zero one
  // must not enter here.
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string_view f(digits, 9);
    while (f.back() == '0') f.remove_suffix(1);
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> ParseRfc3339(std::string_view s) {
  std::size_t pos = 0;
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each step moves `pos` on for the next one, and the chain stops at the first that fails, so the
  // order of the terms is the grammar.
  if (!ReadDigits(s, pos, 4, year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !ReadDigits(s, pos, 2, day) || !Expect(s, pos, 'T', 't') || !ReadDigits(s, pos, 2, hour) ||
      !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, minute) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, second))
    return TimeError(s, "not of the form YYYY-MM-DDTHH:MM:SS");
  if (month < 1 || month > 12) return TimeError(s, "month out of range");
  // Must follow the month check, because DaysInMonth indexes its table by month.
  if (day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month))) return TimeError(s, "day out of range");
  if (hour > 23) return TimeError(s, "hour out of range");
  if (minute > 59) return TimeError(s, "minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return TimeError(s, "second out of range");

  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100'000'000 ns and each next one a tenth of that: ".25" adds
      // 200'000'000 and 50'000'000. Digits past the ninth are stepped over, which truncates rather
      // than rounds.
      if (digits < 9) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return TimeError(s, "empty fraction of a second");
  }

  std::int64_t offset_secs = 0;
  if (pos >= s.size()) return TimeError(s, "missing time zone");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    std::int64_t oh = 0, om = 0;
    if (!ReadDigits(s, pos, 2, oh) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, om))
      return TimeError(s, "bad time zone offset");
    if (oh > 23 || om > 59) return TimeError(s, "time zone offset out of range");
    // The offset is subtracted below to reach UTC: 03:00:00+03:00 is 10800 - 10800 = 0 seconds
    // into the day.
    offset_secs = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return TimeError(s, "bad time zone");
  }
  if (pos != s.size()) return TimeError(s, "extra text after the time");

  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_secs;
  // Four-digit years span about ±8,000 years; nanoseconds in int64 cover ±292.
  constexpr std::int64_t kMaxSecs = INT64_MAX / kNanosPerSecond - 1;
  // Checked before multiplying, since signed overflow is undefined. The one second held back in
  // the limit leaves room for adding the fraction.
  if (secs > kMaxSecs || secs < -kMaxSecs) return TimeError(s, "out of the representable range");
  return Time{secs * kNanosPerSecond + frac_ns};
}

bj::value tag_invoke(bj::value_from_tag, const Time& t) { return bj::value(FormatRfc3339(t)); }

// Boost.JSON objects keep insertion order, so the order of these calls is the order clients see.
bj::value ToJson(const Message& m) {
  bj::object o;
  o.reserve(9);
  o.emplace("id", m.ID);
  o.emplace("ticket_id", m.TicketID);
  o.emplace("user_id", m.UserID);
  o.emplace("session_id", m.SessionID);
  o.emplace("message", m.Message);
  o.emplace("files", json::ToJsonValue(m.Files));
  o.emplace("shown", json::ToJsonValue(m.Shown));
  o.emplace("request_screenshot", m.RequestScreenshot);
  o.emplace("created_at", FormatRfc3339(m.CreatedAt));
  if (!m.Attachments.empty()) {
    bj::array a;
    for (const auto& f : m.Attachments)
      a.push_back(bj::object{{"object", f.Object}, {"name", f.Name}, {"type", f.Type}});
    o.emplace("attachments", std::move(a));
  }
  return o;
}

// The first match wins if an object name occurs twice. The pointer leads into `m` and holds only
// while its attachment list is unchanged.
const Attachment* FindAttachment(const Message& m, std::string_view object) {
  for (const auto& a : m.Attachments)
    if (a.Object == object) return &a;
  return nullptr;
}

bj::value ToJson(const Ticket& t) {
  bj::object o;
  o.reserve(10);
  o.emplace("id", t.ID);
  o.emplace("user", t.UserID);
  o.emplace("sess", t.SessionID);
  o.emplace("ans", t.AnswererID);
  o.emplace("state", t.State);
  o.emplace("top_message", ToJson(t.TopMessage));
  o.emplace("title", t.Title);
  o.emplace("created_at", FormatRfc3339(t.CreatedAt));
  o.emplace("updated_at", FormatRfc3339(t.UpdatedAt));
  o.emplace("rate", t.Rate);
  return o;
}

bj::value ToJson(const TicketList& l) {
  bj::object o;
  // Keeps absent and empty apart: no list gives null, a list without tickets gives [].
  if (l.Data) {
    bj::array a;
    a.reserve(l.Data->size());
    for (const auto& t : *l.Data) a.push_back(ToJson(t));
    o.emplace("data", std::move(a));
  } else {
    o.emplace("data", nullptr);
  }
  o.emplace("count", l.Count);
  return o;
}

Result<Message> MessageFromJson(const bj::value& v) {
  auto mirror = json::DecodeRecord<MessageJson>(v);
  if (!mirror) return mirror.error();
  auto m = FromMirror(*mirror);
  // The mirror has no field for attachments, so they are read from the raw value once the record
  // itself has decoded.
  if (m && v.is_object()) {
    if (const bj::value* list = v.as_object().if_contains("attachments"); list && list->is_array()) {
      for (const auto& e : list->as_array()) {
        // Attachments are read leniently: entries that are not objects are skipped, and a missing
        // or non-string field becomes "". None of this fails the message.
        if (!e.is_object()) continue;
        Attachment a;
        auto text = [&](std::string_view key) {
          const bj::value* f = e.as_object().if_contains(key);
          return f && f->is_string() ? std::string(f->as_string()) : std::string();
        };
        a.Object = text("object");
        a.Name = text("name");
        a.Type = text("type");
        m->Attachments.push_back(std::move(a));
      }
    }
  }
  return m;
}

// Stops at the first error, in the decoder, the top message or one of the ticket's own times, and
// returns it without a partial ticket.
Result<Ticket> TicketFromJson(const bj::value& v) {
  auto mirror = json::DecodeRecord<TicketJson>(v);
  if (!mirror) return mirror.error();
  const TicketJson& j = *mirror;
  Ticket t;
  t.ID = j.ID;
  t.UserID = j.UserID;
  t.SessionID = j.SessionID;
  t.AnswererID = j.AnswererID;
  t.State = j.State;
  auto top = FromMirror(j.TopMessage);
  if (!top) return top.error();
  t.TopMessage = std::move(*top);
  t.Title = j.Title;
  if (auto s = ParseOptionalTime(j.CreatedAt, t.CreatedAt); !s) return s.error();
  if (auto s = ParseOptionalTime(j.UpdatedAt, t.UpdatedAt); !s) return s.error();
  t.Rate = j.Rate;
  return t;
}

}  // namespace tovane::model
