// The file route, GET /support/file?ticket=ID&name=OBJECT: a ticket's
// attachment streamed from the blob store with the type and name it was
// uploaded with. The service admits the caller and opens the object on the
// work pool; the content then goes out in pieces, each read on the work pool
// and flushed before the next is read, so an object of any size passes in
// bounded memory.
//
// Uploaded content is the visitor's, never the site's: it goes out with
// "X-Content-Type-Options: nosniff" and a sandboxing Content-Security-Policy,
// as "inline" only for raster images (previews) and as "attachment"
// otherwise, and a type that is no plain media type becomes
// application/octet-stream.
#pragma once

#include <string>
#include <string_view>

#include "core/work_pool.hpp"
#include "http/handler.hpp"
#include "service/tovane.hpp"

namespace tovane::app {

inline constexpr const char* kFilePath = "/support/file";

http::Handler FileRoute(service::Tovane& svc, WorkPool& work);

// The media type to answer with for an uploaded type.
std::string SafeMediaType(std::string_view uploaded);
// The Content-Disposition for a file of that name and answer type: an ASCII
// fallback name and the UTF-8 name in RFC 5987 form.
std::string ContentDisposition(std::string_view name, std::string_view media_type);

}  // namespace tovane::app
