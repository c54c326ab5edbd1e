/*
 * Converts between the store's records and their database columns. On the way in, a MessageRow
 * encodes a message's list and map members as JSON text before the write, so the writer thread
 * only binds. On the way out, the readers pick columns by fixed position, so a statement must
 * select the matching column list from rows.hpp in its exact order. JSON that does not have the
 * expected shape becomes a CorruptRow error, and the record read so far is dropped.
 */
#include "dal/sqlite/rows.hpp"

#include <boost/json.hpp>

namespace tovane::dal::sqlite_rows {

using model::Time;

// Keeps two cases apart: an absent list becomes NULL, an empty one the text [], and ParseFiles
// restores each as it was.
std::optional<std::string> FilesJson(const std::optional<std::vector<std::string>>& files) {
  if (!files) return std::nullopt;
  boost::json::array a;
  for (const auto& f : *files) a.emplace_back(f);
  return boost::json::serialize(a);
}

std::string ShownJson(const std::map<std::string, std::int64_t>& shown) {
  boost::json::object o;
  for (const auto& [k, v] : shown) o[k] = v;
  return boost::json::serialize(o);
}

Error CorruptRow(std::string_view what) { return Error("sqlite: stored " + std::string(what) + " cannot be decoded"); }

namespace {

Status ParseFiles(const std::optional<std::string>& text, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (!text) return Ok();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return CorruptRow("Files");
  std::vector<std::string> files;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return CorruptRow("Files");
    files.emplace_back(e.get_string());
  }
  // Assigned only after each element has passed, so a failure leaves the list absent rather than
  // half filled.
  out = std::move(files);
  return Ok();
}

Status ParseShown(const std::string& text, std::map<std::string, std::int64_t>& out) {
  out.clear();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return CorruptRow("Shown");
  for (const auto& kv : v.get_object()) {
    // Boost.JSON holds 3 as int64 but 3.0 as double, so the latter is refused, as is an integer
    // beyond the int64 range.
    if (!kv.value().is_int64()) return CorruptRow("Shown");
    out[std::string(kv.key())] = kv.value().get_int64();
  }
  return Ok();
}

}  // namespace

namespace {

// The ticket's own columns: seq to state at 0-5, then title, created, updated
// and rate from `tail` on (after the top message's columns when they are
// selected too).
TicketRow ReadTicketOwn(const embedded::Statement& q, int tail) {
  TicketRow row;
  Ticket& t = row.ticket;
  row.seq = q.Int(0);
  t.ID = q.Text(1);
  t.UserID = q.Text(2);
  t.SessionID = q.Text(3);
  t.AnswererID = q.Text(4);
  t.State = q.Text(5);
  t.Title = q.Text(tail);
  t.CreatedAt = Time::FromMillis(q.Int(tail + 1));
  t.UpdatedAt = Time::FromMillis(q.Int(tail + 2));
  t.Rate = q.Int(tail + 3);
  return row;
}

// A message's columns from id to created, nine from `first` on (a message
// row's, or a ticket's top message selected beside the ticket).
Status ReadMessageColumns(const embedded::Statement& q, int first, Message& m) {
  m.ID = q.Text(first);
  m.TicketID = q.Text(first + 1);
  m.UserID = q.Text(first + 2);
  m.SessionID = q.Text(first + 3);
  m.Message = q.Text(first + 4);
  if (Status st = ParseFiles(q.OptionalText(first + 5), m.Files); !st) return st;
  if (Status st = ParseShown(q.Text(first + 6), m.Shown); !st) return st;
  m.RequestScreenshot = q.Text(first + 7);
  m.CreatedAt = Time::FromMillis(q.Int(first + 8));
  return Ok();
}

}  // namespace

Result<TicketRow> ReadTicket(const embedded::Statement& q) {
  // Columns 0-5 are the ticket's, 6-14 the nine of its top message, so title starts at 15.
  TicketRow row = ReadTicketOwn(q, 15);
  if (Status st = ReadMessageColumns(q, 6, row.ticket.TopMessage); !st) return st.error();
  return row;
}

TicketRow ReadTicketWithTop(const embedded::Statement& q, const Message& top) {
  // Without the top message's columns, title follows state directly, at 6.
  TicketRow row = ReadTicketOwn(q, 6);
  row.ticket.TopMessage = top;
  // The ticket keeps no uploads of its top message (ReadTicket has none).
  row.ticket.TopMessage.Attachments.clear();
  return row;
}

std::optional<std::string> AttachmentsJson(const std::vector<model::Attachment>& list) {
  // Unlike FilesJson, an empty list is stored as NULL; ParseAttachments turns NULL back into an
  // empty list.
  if (list.empty()) return std::nullopt;
  boost::json::array a;
  for (const auto& f : list) a.push_back(boost::json::object{{"object", f.Object}, {"name", f.Name}, {"type", f.Type}});
  return boost::json::serialize(a);
}

namespace {

Status ParseAttachments(const std::optional<std::string>& text, std::vector<model::Attachment>& out) {
  out.clear();
  if (!text) return Ok();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return CorruptRow("Attachments");
  for (const auto& e : v.get_array()) {
    const auto* o = e.if_object();
    if (!o) return CorruptRow("Attachments");
    model::Attachment a;
    // Pairs each key with the member it fills. All three must be present as strings, so a key
    // added here but not in AttachmentsJson would make stored rows fail to decode.
    for (auto [key, field] : {std::pair{"object", &a.Object}, {"name", &a.Name}, {"type", &a.Type}}) {
      const auto* f = o->if_contains(key);
      if (!f || !f->is_string()) return CorruptRow("Attachments");
      *field = std::string(f->get_string());
    }
    out.push_back(std::move(a));
  }
  return Ok();
}

}  // namespace

Result<Message> ReadMessage(const embedded::Statement& q) {
  Message m;
  // Column 0 is seq, which a Message does not carry; id to created take 1-9, attachments 10.
  if (Status st = ReadMessageColumns(q, 1, m); !st) return st.error();
  if (Status st = ParseAttachments(q.OptionalText(10), m.Attachments); !st) return st.error();
  return m;
}

Message StoredMessage(Message m) {
  // The column holds whole milliseconds, so truncating here makes this record's time equal the one
  // read back later.
  m.CreatedAt = m.CreatedAt.TruncatedToMillis();
  return m;
}

// The encoders read the member message, not m, so it must stay declared before the other members,
// which are initialized in declaration order.
MessageRow::MessageRow(const Message& m)
    : message(StoredMessage(m)),
      files(FilesJson(message.Files)),
      shown(ShownJson(message.Shown)),
      attachments(AttachmentsJson(message.Attachments)) {}

}  // namespace tovane::dal::sqlite_rows
