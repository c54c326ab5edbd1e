// Incremental multipart/form-data parser for the upload routes.
//
// The server feeds the request body to a MultipartParser in chunks of any
// size, as they arrive from the connection (a delimiter may be split across
// any number of chunks), and calls Finish() at the end of the body. Value
// fields land in MultipartForm::values; parts that carry a file name land in
// MultipartForm::files, grouped by field name in order of first appearance.
//
// Memory: file content stays in memory until the form's total in-memory file
// content would pass `memory_budget`; the file being received at that moment
// and every later file that does not fit are spooled to a temporary file
// (created with O_EXCL, mode 0600) in `temp_dir`. Value fields together may
// hold at most `memory_budget` bytes as well. Temporary files belong to the
// FormFile records of the form and are removed when the last of them goes,
// i.e. when the form is destroyed; when parsing fails (or a parser is
// destroyed before Finish()) they are removed at once.
//
// Field names and file names are made valid UTF-8 (http/utf8.hpp) as they
// are read.
//
// Limits refuse hostile bodies early: more than `max_parts` parts gives
// "too many parts", a part header block above `max_header_bytes` gives
// "part header too large". A body that ends before the closing delimiter is an
// error. Error texts are short phrases that the upload handler puts after
// "can not parse multipart ".
//
// A MultipartParser belongs to one request and is not safe for concurrent
// use; the form it returns is read-only and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/plain.hpp"

namespace tovane::http {

// The boundary of a "multipart/form-data; boundary=..." Content-Type value.
// Any other media type, a missing or malformed boundary is an error.
Result<std::string> BoundaryFromContentType(std::string_view contentType);

struct MultipartLimits {
  std::size_t memory_budget = 10 << 20;  // file bytes held in memory per form
  std::size_t max_parts = 1000;
  std::size_t max_header_bytes = 16 << 10;  // one part's header block
  std::string temp_dir;                     // "" = $TMPDIR, else /tmp
};

// Lets the owner of a parser decide, from the value fields that came first,
// whether a file part may be received at all: called when a file part's
// headers have been read, before any of its bytes is kept (in memory or in
// a temporary file). An error ends parsing with that error.
using FileGate = std::function<Status(const MultipartForm& so_far, std::string_view field)>;

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits = {}, FileGate gate = {});
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next piece of the body. After the first error every later
  // call returns that error again and the form's temporary files are gone.
  Status Feed(std::string_view chunk);

  // Ends the body: the form when the closing delimiter was seen, an error
  // otherwise. Call once.
  Result<std::shared_ptr<MultipartForm>> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Parses a whole body at once (tests, small callers).
Result<std::shared_ptr<MultipartForm>> ParseMultipart(std::string_view body, std::string boundary,
                                                      MultipartLimits limits = {});

}  // namespace tovane::http
