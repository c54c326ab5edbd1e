// The BSON form of the ticket store's records: Ticket and Message documents
// under their stored field names (model::Ticket::kBsonNames and
// model::Message::kBsonNames, in that order), identifiers as strings, times
// as UTC datetimes in milliseconds, Rate and Shown values as 32-bit integers
// when they fit. Decoding takes 32- or 64-bit integers alike, ignores fields
// it does not know and leaves missing fields at their defaults (a missing
// RequestScreenshot reads ""). Pure functions, safe from any thread.
#pragma once

#include <bson/bson.h>

#include "core/result.hpp"
#include "model/records.hpp"
#include "mongo/driver.hpp"

namespace tovane::dal::mongo_store {

tovane::mongo::Doc EncodeMessage(const model::Message& m);
tovane::mongo::Doc EncodeTicket(const model::Ticket& t);

Result<model::Message> DecodeMessage(const bson_t* doc);
Result<model::Ticket> DecodeTicket(const bson_t* doc);

}  // namespace tovane::dal::mongo_store
