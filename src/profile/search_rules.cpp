/*
 * Turns the raw values of a list request into checked query values. ParseCreateDay reads the day
 * digit by digit, tests it against the calendar and converts it to milliseconds, while ListSkip
 * and ListedRole settle the paging and the role. Bad input comes back as an error result that
 * names the reason.
 */
#include "profile/search_rules.hpp"

#include <limits>

namespace tovane::profile {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from 1 March, so January and February belong to the year before and a leap
  // day falls at the end. For 1/1/1970: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads between `min_digits` and `max_digits` decimal digits from `text` at `pos`.
bool ReadNumber(std::string_view text, std::size_t& pos, std::size_t min_digits, std::size_t max_digits,
                unsigned& out) {
  std::size_t start = pos;
  out = 0;
  while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    out = out * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  return pos - start >= min_digits;
}

Error DayError(std::string_view text, std::string_view why) {
  return Error(ErrorKind::kInvalidArgument,
               "create_day \"" + std::string(text) + "\" is not a day of the form day/month/year: " + std::string(why));
}

}  // namespace

Result<DayBounds> ParseCreateDay(std::string_view text) {
  std::size_t pos = 0;
  unsigned day = 0, month = 0, year = 0;
  // ReadNumber stops after two digits, so "123/1/2021" fails here at the third digit. The test of
  // pos comes before text[pos++], or a text that ends early would be read past its end.
  if (!ReadNumber(text, pos, 1, 2, day) || pos >= text.size() || text[pos++] != '/') return DayError(text, "bad day");
  if (!ReadNumber(text, pos, 1, 2, month) || pos >= text.size() || text[pos++] != '/')
    return DayError(text, "bad month");
  if (!ReadNumber(text, pos, 4, 4, year) || pos != text.size()) return DayError(text, "bad year");
  if (month < 1 || month > 12) return DayError(text, "month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return DayError(text, "day out of range");
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t midnight = DaysFromCivil(year, month, day) * kDayMs;
  return DayBounds{midnight, midnight + kDayMs - 1};
}

std::string ListedRole(const struct GetProfileList& req) {
  return req.Role.empty() ? std::string(kUserRoleID) : req.Role;
}

Result<std::int64_t> ListSkip(const struct GetProfileList& req) {
  if (req.Limit < 0) return Error(ErrorKind::kInvalidArgument, "limit must not be negative");
  if (req.Page < 0) return Error(ErrorKind::kInvalidArgument, "page must not be negative (skip would be negative)");
  // Divides because the product itself could overflow; a Limit of 0 must stay out of the division
  // and gives a skip of 0. Limit 20 and Page 3 skip 60, so pages count from 0.
  if (req.Limit != 0 && req.Page > std::numeric_limits<std::int64_t>::max() / req.Limit)
    return Error(ErrorKind::kInvalidArgument, "page is too large for the limit");
  return req.Limit * req.Page;
}

std::string QuoteRegexMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tovane::profile
