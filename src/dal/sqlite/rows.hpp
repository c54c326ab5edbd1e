// The ticket store's records as rows of the embedded database: the columns
// of the tickets and messages tables and the decoding of a row into a record
// (the full-text documents are built from the rows by the search index,
// embedded/search_index.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/sqlite.hpp"
#include "model/records.hpp"

namespace tovane::dal::sqlite_rows {

using model::Message;
using model::Ticket;

inline constexpr const char* kTicketColumns =
    "seq, id, user_id, session_id, answerer_id, state, top_id, top_ticket_id, top_user_id, top_session_id, "
    "top_message, top_files, top_shown, top_request_screenshot, top_created_at_ms, title, created_at_ms, "
    "updated_at_ms, rate";
inline constexpr const char* kMessageColumns =
    "seq, id, ticket_id, user_id, session_id, message, files, shown, request_screenshot, created_at_ms, "
    "attachments";

inline constexpr const char* kTicketsSearch = "tickets_search";
inline constexpr const char* kMessagesSearch = "messages_search";

struct TicketRow {
  std::int64_t seq = 0;
  Ticket ticket;
};

// A row selected with kTicketColumns / kMessageColumns, in that order.
Result<TicketRow> ReadTicket(const embedded::Statement& q);

// A ticket's columns apart from its top message, which the writer knows
// when it has just written it.
inline constexpr const char* kTicketOwnColumns =
    "seq, id, user_id, session_id, answerer_id, state, title, created_at_ms, updated_at_ms, rate";
// A row selected with kTicketOwnColumns; `top` is the top message as stored.
TicketRow ReadTicketWithTop(const embedded::Statement& q, const Message& top);
Result<Message> ReadMessage(const embedded::Statement& q);

std::optional<std::string> FilesJson(const std::optional<std::vector<std::string>>& files);
// The uploaded files of a message as stored (NULL: none).
std::optional<std::string> AttachmentsJson(const std::vector<model::Attachment>& list);
std::string ShownJson(const std::map<std::string, std::int64_t>& shown);

// The record as stored (times at millisecond precision).
Message StoredMessage(Message m);

// A message as the messages table stores it: the stored record and its
// encoded columns, made by the caller before the write, so the writer
// thread only binds them.
struct MessageRow {
  Message message;
  std::optional<std::string> files;
  std::string shown;
  std::optional<std::string> attachments;

  explicit MessageRow(const Message& m);
};

Error CorruptRow(std::string_view what);

}  // namespace tovane::dal::sqlite_rows
