// Identifiers that the profile and role store makes for new profiles and
// roles: fresh MongoDB ObjectIds (4-byte seconds since the Unix epoch, 5 bytes
// random per process, 3-byte counter from a random start), written as 24
// lower-case hexadecimal digits and stored as text. Both profile adapters use
// them, so identifiers sort by creation second in either deployment.
//
// Thread-safe: the counter is atomic; the per-process bytes are drawn once
// (and drawn again in a child after fork()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovane::profile {

// A fresh ObjectId as 24 lower-case hexadecimal digits.
std::string NewObjectId();

// True when `id` is 24 lower-case hexadecimal digits.
bool IsObjectIdHex(std::string_view id);

// The creation second (Unix time) held in the first four bytes of an
// ObjectId text; nullopt when `id` is not one.
std::optional<std::int64_t> ObjectIdSeconds(std::string_view id);

}  // namespace tovane::profile
