// The conversation's records: Ticket and Message, their field order, BSON
// names (store) and JSON names (clients), and the reporter identity record.
// Plain values; copies may be kept and changed freely.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tovane::model {

// A point in time: nanoseconds since the Unix epoch, UTC. The stores keep
// milliseconds; JSON shows RFC 3339 with the fraction's trailing zeros dropped.
struct Time {
  std::int64_t ns = 0;
  // The wall-clock time of `clock`.
  static Time Now(const Clock& clock = Clock::System());
  static Time At(std::chrono::system_clock::time_point t);
  static Time FromMillis(std::int64_t ms) { return Time{ms * 1'000'000}; }
  std::int64_t Millis() const;  // floor division
  Time TruncatedToMillis() const { return FromMillis(Millis()); }
  auto operator<=>(const Time&) const = default;
};

// RFC 3339 text in UTC ("2026-12-20T23:28:48.123Z"), up to nine fraction digits.
std::string FormatRfc3339(Time t);
// Reads an RFC 3339 date-time: "Z" or a numeric offset ("+03:00"), any number
// of fraction digits (those past the ninth are dropped).
Result<Time> ParseRfc3339(std::string_view text);

// Lets JSON encoders and the event logger write a Time as its RFC 3339 text.
boost::json::value tag_invoke(boost::json::value_from_tag, const Time& t);

// An uploaded file as the visitor sent it: the blob store's object name, the
// file's own name and its media type (both "" when the upload gave none).
struct Attachment {
  std::string Object;
  std::string Name;
  std::string Type;
  bool operator==(const Attachment&) const = default;
};

struct Message {
  std::string ID;
  std::string TicketID;
  std::string UserID;
  std::string SessionID;
  std::string Message;
  std::optional<std::vector<std::string>> Files;  // absent: BSON/JSON null
  std::map<std::string, std::int64_t> Shown;
  std::string RequestScreenshot;  // "", "acquisition" or "response"
  Time CreatedAt;
  // The uploaded files of Files, in the same order. Kept beside the list of
  // object names, which stays as it is; written (JSON "attachments", BSON
  // "Attachments") only when not empty.
  std::vector<Attachment> Attachments;

  static constexpr std::array<std::string_view, 9> kJsonNames{
      "id", "ticket_id", "user_id", "session_id", "message", "files", "shown", "request_screenshot", "created_at"};
  static constexpr std::array<std::string_view, 9> kBsonNames{
      "_id", "TicketID", "UserID", "SessionID", "Message", "Files", "Shown", "RequestScreenshot", "CreatedAt"};
  bool operator==(const struct Message&) const = default;
};

struct Ticket {
  std::string ID;
  std::string UserID;
  std::string SessionID;
  std::string AnswererID;
  std::string State;  // "open" or "close"
  struct Message TopMessage;
  std::string Title;
  Time CreatedAt;
  Time UpdatedAt;
  std::int64_t Rate = -1;

  static constexpr std::array<std::string_view, 10> kJsonNames{
      "id", "user", "sess", "ans", "state", "top_message", "title", "created_at", "updated_at", "rate"};
  static constexpr std::array<std::string_view, 10> kBsonNames{
      "_id", "UserID", "SessionID", "AnswererID", "State", "TopMessage", "Title", "CreatedAt", "UpdatedAt", "Rate"};
  bool operator==(const Ticket&) const = default;
};

// A list of tickets with the count the store gives beside it. An absent list
// (nothing matched) is written as JSON null.
struct TicketList {
  std::optional<std::vector<Ticket>> Data;
  std::int64_t Count = 0;
};

// The reporter identity of the staff notification.
struct Additional {
  std::string Email;
  std::int64_t Uid = 0;
};

inline constexpr std::string_view kStateOpen = "open";
inline constexpr std::string_view kStateClose = "close";

// The attachment of `m` stored under `object`, or nullptr.
const Attachment* FindAttachment(const Message& m, std::string_view object);

// JSON forms for clients, in field order, times as RFC 3339.
boost::json::value ToJson(const Message& m);
boost::json::value ToJson(const Ticket& t);
boost::json::value ToJson(const TicketList& l);  // {"data": [...] | null, "count": N}
Result<Message> MessageFromJson(const boost::json::value& v);
Result<Ticket> TicketFromJson(const boost::json::value& v);

}  // namespace tovane::model
