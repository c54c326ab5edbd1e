// A submitted form with files (what the upload routes receive), as the
// service reads it: value fields, and file fields with each file's name,
// media type, size and content. Filled by the multipart parser
// (http/multipart.hpp); read-only once parsed, and safe to share between
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace tovane {

// Owns a spooled upload's temporary file and removes it when destroyed
// (defined by the parser that spools, http/multipart.cpp).
struct SpoolFile;

// One file of a form. Its content lives in memory or in a temporary file
// that is removed when the last FormFile referring to it (normally the one
// in the form) is destroyed.
struct FormFile {
  std::string field;     // the form field's name
  std::string filename;  // the file name inside the part (not used for naming)
  std::int64_t size = 0;
  std::string memory;                // content when held in memory
  std::string temp_path;             // content when spooled to disk ("" otherwise)
  std::string content_type;          // the part's Content-Type ("" when absent)
  std::shared_ptr<SpoolFile> spool;  // owner of temp_path (null for memory content)
  // A reader over the content; an error when a spooled file cannot be opened.
  // A reader over memory content borrows `memory`: keep the FormFile alive
  // while reading. Each reader starts at the beginning and is used by one
  // thread at a time.
  Result<ByteReader> Open() const;
};

struct MultipartForm {
  // Value fields in form order (name, value).
  std::vector<std::pair<std::string, std::string>> values;
  // File fields in order of first appearance, each with its files in order.
  std::vector<std::pair<std::string, std::vector<FormFile>>> files;

  std::optional<std::string> FirstValue(std::string_view name) const {
    for (const auto& [k, v] : values)
      if (k == name) return v;
    return std::nullopt;
  }
};

// What an upload route received: the parsed form, or the parser's error
// text, and whether the body was refused before its files were kept (then
// `form`, when set, holds the value fields that came before the refusal).
// The form is borrowed for the duration of the call that reads it.
struct UploadForm {
  const MultipartForm* form = nullptr;
  std::optional<std::string> form_error;
  bool body_refused = false;
};

}  // namespace tovane
