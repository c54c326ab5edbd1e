/*
 * Turns messages and tickets into BSON documents and reads them back. Encoding writes a fixed
 * sequence of fields, and a ticket embeds its top message through the same encoder that writes a
 * message of its own. Decoding walks a document once and picks the target member by key, so stored
 * field order does not matter. Each field helper reports a Status, and the first failure ends the
 * walk, so a caller gets either a complete record or an error, never a half-filled one.
 */
#include "dal/mongo/records_bson.hpp"

#include <cstring>

namespace tovane::dal::mongo_store {

using tovane::mongo::BsonField;
using tovane::mongo::Doc;

// Two kinds of emptiness are stored differently here: Files always has a field, null when unset,
// while Attachments has a field only when there is something to list.
Doc EncodeMessage(const model::Message& m) {
  Doc d;
  d.Str("_id", m.ID).Str("TicketID", m.TicketID).Str("UserID", m.UserID).Str("SessionID", m.SessionID);
  d.Str("Message", m.Message);
  // An unset Files and an empty list are distinct values; null against an empty array keeps them
  // apart, and DecodeFiles restores the difference.
  if (m.Files) {
    d.StrArray("Files", *m.Files);
  } else {
    d.Null("Files");
  }
  Doc shown;
  // Shown becomes a nested document whose keys are the map's own keys, so an empty map is stored
  // as an empty document rather than left out.
  for (const auto& [k, v] : m.Shown) shown.Int(k, v);
  d.Sub("Shown", shown);
  d.Str("RequestScreenshot", m.RequestScreenshot);
  d.DateMs("CreatedAt", tovane::mongo::DateMsFromNanos(m.CreatedAt.ns));
  // Leaving the field out loses nothing, since decoding a document without it leaves the vector
  // empty.
  if (!m.Attachments.empty()) {
    Doc list;
    for (std::size_t i = 0; i < m.Attachments.size(); ++i) {
      Doc a;
      a.Str("Object", m.Attachments[i].Object).Str("Name", m.Attachments[i].Name).Str("Type", m.Attachments[i].Type);
      // A BSON array is a document keyed by decimal positions, so two attachments are stored under
      // "0" and "1", in vector order.
      list.Sub(std::to_string(i), a);
    }
    d.Array("Attachments", list);
  }
  return d;
}

Doc EncodeTicket(const model::Ticket& t) {
  Doc d;
  d.Str("_id", t.ID).Str("UserID", t.UserID).Str("SessionID", t.SessionID).Str("AnswererID", t.AnswererID);
  d.Str("State", t.State);
  // The whole message is embedded, its own _id included, so a field added to EncodeMessage also
  // appears inside every ticket encoded from then on.
  d.Sub("TopMessage", EncodeMessage(t.TopMessage));
  d.Str("Title", t.Title);
  d.DateMs("CreatedAt", tovane::mongo::DateMsFromNanos(t.CreatedAt.ns));
  d.DateMs("UpdatedAt", tovane::mongo::DateMsFromNanos(t.UpdatedAt.ns));
  d.Int("Rate", t.Rate);
  return d;
}

namespace {

// Moves a decoded value into its member, or passes the error on and leaves the member as it was.
// This lets each branch of the key chains below be a single assignment to `st`.
template <class T>
Status Assign(Result<T> r, T& out) {
  if (!r) return r.error();
  out = std::move(*r);
  return Ok();
}

// Stored times carry milliseconds and the model nanoseconds, so digits finer than a millisecond do
// not survive a round trip.
Status DecodeTime(const bson_iter_t& it, std::string_view key, model::Time& out) {
  auto ms = BsonField::DateMs(it, key);
  if (!ms) return ms.error();
  out = model::Time{tovane::mongo::NanosFromDateMs(*ms)};
  return Ok();
}

Status DecodeFiles(const bson_iter_t& it, std::optional<std::vector<std::string>>& out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    out.reset();
    return Ok();
  }
  if (!BSON_ITER_HOLDS_ARRAY(&it)) return BsonField::DecodeError("Files", "a list of strings", it);
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return BsonField::DecodeError("Files", "a list of strings", it);
  // Collected in a local so that `out` changes only once every element has proved to be a string.
  std::vector<std::string> files;
  while (bson_iter_next(&child)) {
    auto s = BsonField::Text(child, "Files");
    if (!s) return s.error();
    files.push_back(std::move(*s));
  }
  out = std::move(files);
  return Ok();
}

Status DecodeShown(const bson_iter_t& it, std::map<std::string, std::int64_t>& out) {
  // Cleared first, so null gives an empty map and entries from an earlier value cannot linger.
  out.clear();
  if (BSON_ITER_HOLDS_NULL(&it)) return Ok();
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return BsonField::DecodeError("Shown", "a map of integers", it);
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return BsonField::DecodeError("Shown", "a map of integers", it);
  while (bson_iter_next(&child)) {
    auto v = BsonField::Integer(child, "Shown");
    if (!v) return v.error();
    // Should a key occur twice in the stored document, the later value wins.
    out[bson_iter_key(&child)] = *v;
  }
  return Ok();
}

// Null gives an empty list, the same as a missing field. One element that is not a document fails
// the whole list instead of being skipped, and members missing from an element keep their
// defaults.
Status DecodeAttachments(const bson_iter_t& it, std::vector<model::Attachment>& out) {
  out.clear();
  if (BSON_ITER_HOLDS_NULL(&it)) return Ok();
  bson_iter_t list;
  if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &list))
    return BsonField::DecodeError("Attachments", "a list of documents", it);
  while (bson_iter_next(&list)) {
    bson_iter_t field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&list) || !bson_iter_recurse(&list, &field))
      return BsonField::DecodeError("Attachments", "a list of documents", list);
    model::Attachment a;
    while (bson_iter_next(&field)) {
      std::string_view key = bson_iter_key(&field);
      // Stays as constructed when no branch matches, which is how an unknown key passes the check
      // below.
      Status st;
      if (key == "Object")
        st = Assign(BsonField::Text(field, key), a.Object);
      else if (key == "Name")
        st = Assign(BsonField::Text(field, key), a.Name);
      else if (key == "Type")
        st = Assign(BsonField::Text(field, key), a.Type);
      if (!st) return st;
    }
    out.push_back(std::move(a));
  }
  return Ok();
}

// `start` points before the first member; bson_iter_t is over-aligned, so
// it is copied into a local rather than passed by value.
Status DecodeMessageFields(const bson_iter_t& start, model::Message& m) {
  bson_iter_t it = start;
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    Status st;
    if (key == "_id")
      st = Assign(BsonField::Text(it, key), m.ID);
    else if (key == "TicketID")
      st = Assign(BsonField::Text(it, key), m.TicketID);
    else if (key == "UserID")
      st = Assign(BsonField::Text(it, key), m.UserID);
    else if (key == "SessionID")
      st = Assign(BsonField::Text(it, key), m.SessionID);
    else if (key == "Message")
      st = Assign(BsonField::Text(it, key), m.Message);
    else if (key == "Files")
      st = DecodeFiles(it, m.Files);
    else if (key == "Shown")
      st = DecodeShown(it, m.Shown);
    else if (key == "RequestScreenshot")
      st = Assign(BsonField::Text(it, key), m.RequestScreenshot);
    else if (key == "CreatedAt")
      st = DecodeTime(it, key, m.CreatedAt);
    else if (key == "Attachments")
      st = DecodeAttachments(it, m.Attachments);
    // Members read before the failure stay set in `m`; both callers drop the record and return
    // only the error.
    if (!st) return st;
  }
  return Ok();
}

Error NotADocument() { return Error(ErrorKind::kInvalidArgument, "cannot decode an invalid BSON document"); }

}  // namespace

Result<model::Message> DecodeMessage(const bson_t* doc) {
  model::Message m;
  bson_iter_t it;
  // A null pointer is refused before libbson sees it. The iterator then stands before the first
  // field, as DecodeMessageFields expects.
  if (!doc || !bson_iter_init(&it, doc)) return NotADocument();
  if (Status st = DecodeMessageFields(it, m); !st) return st.error();
  return m;
}

Result<model::Ticket> DecodeTicket(const bson_t* doc) {
  model::Ticket t;
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) return NotADocument();
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    Status st;
    if (key == "_id")
      st = Assign(BsonField::Text(it, key), t.ID);
    else if (key == "UserID")
      st = Assign(BsonField::Text(it, key), t.UserID);
    else if (key == "SessionID")
      st = Assign(BsonField::Text(it, key), t.SessionID);
    else if (key == "AnswererID")
      st = Assign(BsonField::Text(it, key), t.AnswererID);
    else if (key == "State")
      st = Assign(BsonField::Text(it, key), t.State);
    else if (key == "Title")
      st = Assign(BsonField::Text(it, key), t.Title);
    else if (key == "CreatedAt")
      st = DecodeTime(it, key, t.CreatedAt);
    else if (key == "UpdatedAt")
      st = DecodeTime(it, key, t.UpdatedAt);
    else if (key == "Rate")
      st = Assign(BsonField::Integer(it, key), t.Rate);
    else if (key == "TopMessage") {
      // A null top message leaves t.TopMessage at its defaults and the walk goes on with the next
      // field.
      if (BSON_ITER_HOLDS_NULL(&it)) continue;
      bson_iter_t child;
      if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &child))
        return BsonField::DecodeError(key, "a message", it);
      // The child iterator stands before the embedded message's first field, so the decoder for
      // whole messages serves here unchanged.
      st = DecodeMessageFields(child, t.TopMessage);
    }
    if (!st) return st.error();
  }
  return t;
}

}  // namespace tovane::dal::mongo_store
